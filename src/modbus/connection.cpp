#include "modbus/connection.h"

#include "platform/textconv.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace quelby {

FrameFormat FrameFormatOf(std::string_view protocol) {
  const LinkKind* kind = FindLinkKind(protocol);
  return kind == nullptr ? FrameFormat::Rtu : kind->Format;
}

CaptureConnection CaptureConnectionOf(const ConnectionSettings& settings, std::string name) {
  const LinkKind& kind = settings.Kind();
  CaptureConnection capture{
      std::move(name), std::string(kind.DisplayName), CaptureCarrier::Serial, kind.Format, {}, 0};
  if (kind.Id == DemoLinkId) {
    capture.Carrier = CaptureCarrier::Stream;
    capture.Host = "127.0.0.1";
    capture.Port = 502;
  } else if (kind.Uses(NetworkSettings)) {
    capture.Carrier =
        kind.Nature == LinkNature::Stream ? CaptureCarrier::Stream : CaptureCarrier::Datagram;
    capture.Host = settings.Host;
    capture.Port = static_cast<uint16_t>(TryStrToInt(settings.TcpPort).value_or(502));
  }
  return capture;
}

namespace {

constexpr std::string_view TimeoutText = "TIMEOUT";
constexpr std::string_view NotOpenText = "Not connected";
constexpr std::string_view DisconnectText = "Disconnect";

}  // namespace

Connection::Connection(uint16_t id) : id_(id) {}

// No events: the sinks may be gone by now.
Connection::~Connection() {
  if (link_) link_->Close();
}

bool Connection::Open(const ConnectionSettings& settings, std::string& failure) {
  Close();
  const LinkKind& kind = settings.Kind();
  protocol_ = std::string(kind.Id);
  recovery_.reset();
  master_.reset();
  interrupt_.Clear();
  link_ = kind.MakeLink(settings);
  link_->SetInterrupt(&interrupt_);
  framing_ = &FramingOf(kind.Format);
  master_ = std::make_unique<ModbusMaster>(*link_, *framing_, tap_);
  master_->SendPause = kind.Uses(SendPauseSetting)
                           ? std::chrono::microseconds(int64_t{settings.SendPause} * 1000)
                           : std::chrono::microseconds::zero();
  recovery_ = std::make_unique<LinkRecovery>(*link_, *framing_, tap_, GuardTime,
                                             static_cast<LinkWatcher*>(this));
  master_->NumberStreamTransactions = keepStreams_;
  recovery_->KeepStreamAfterSilence = keepStreams_;
  GuardTime = settings.GuardTime;
  name_ = settings.Name.empty() ? link_->Description() : settings.Name;
  last_ = Exchange{};
  timedOut_ = false;

  const bool linked = link_->Open();
  Reopened(linked);
  recovery_->Reset();
  openFailureDetail_ = linked ? std::string() : link_->OpenFailureDetail();
  if (!linked && !kind.OpenFailure.empty()) {
    failure = std::string(kind.OpenFailure);
    link_->Close();
    return false;
  }
  open_ = true;
  reported_ = CurrentStatus();
  reportedError_ = link_->ErrorText();
  return true;
}

void Connection::Close() {
  if (link_) {
    NoteLinkLost();
    if (link_->IsOpen()) Closing(DisconnectText);
    link_->Close();
  }
  open_ = false;
}

void Connection::Tell(LinkEventKind kind, std::string_view text) {
  if (!frames_.HasSinks()) return;
  const LinkEndpoints endpoints = link_->Endpoints();
  if (endpoints.LocalPort != 0) localPort_ = endpoints.LocalPort;
  frames_.PublishEvent({id_, kind, text, std::chrono::system_clock::now(), endpoints.PeerHost,
                        endpoints.PeerPort, localPort_});
}

void Connection::Closing(std::string_view why) {
  if (!linkUp_) return;
  Tell(LinkEventKind::ClosedByUs, why);
  linkUp_ = false;
}

void Connection::Reopening() {
  NoteLinkLost();
  Tell(LinkEventKind::Reconnecting, link_->ErrorText());
}

void Connection::Reopened(bool up) {
  if (!up) return;
  localPort_ = 0;
  linkUp_ = true;
  Tell(LinkEventKind::Connected, link_->Description());
}

void Connection::NoteLinkLost() {
  if (!linkUp_ || link_->IsOpen()) return;
  linkUp_ = false;
  Tell(LinkEventKind::ClosedByPeer, link_->ErrorText());
}

int32_t Connection::ModbusTransaction(uint8_t function, uint8_t deviceId, uint16_t address,
                                      uint16_t count, std::span<uint16_t> values) {
  // What Modbus forbids is refused before anything else, with or without a link.
  if (const int32_t refused =
          ModbusMaster::Refusal(function, deviceId, address, count, values.size());
      refused != ReplyOk) {
    last_ = Exchange{refused};
    return refused;
  }
  return Attempt([&] { return master_->Run(function, deviceId, address, count, values); });
}

int32_t Connection::RawTransaction(std::span<const uint8_t> unitPdu) {
  return Attempt([&] { return master_->RunRaw(unitPdu); });
}

int32_t Connection::RequestTransaction(std::span<const uint8_t> unitPdu) {
  if (const int32_t refused = CheckUnitPdu(unitPdu); refused != ReplyOk) {
    last_ = Exchange{refused};
    return refused;
  }
  return Attempt([&] { return master_->RunRequest(unitPdu); });
}

std::span<const uint8_t> Connection::LastReply() const {
  return master_ ? master_->LastReply() : std::span<const uint8_t>();
}

template <typename Run>
int32_t Connection::Attempt(Run run) {
  if (!open_) {
    last_ = Exchange{LinkDown};
    return LinkDown;
  }
  if (interrupt_.Raised()) {
    last_ = Exchange{ExchangeStopped};
    return ExchangeStopped;
  }
  if (const int32_t ready = recovery_->Prepare(); ready != ReplyOk) {
    last_ = Exchange{ready};
    NoteLinkLost();
    ReportStatus();
    return ready;
  }
  Exchange exchange = run();
  if (!interrupt_.Raised() && recovery_->Resend(exchange)) exchange = run();
  NoteLinkLost();
  recovery_->Note(exchange);
  last_ = exchange;
  if (link_->Nature() == LinkNature::SerialLine && exchange.Awaited &&
      exchange.Fault != ReplyFault::LinkLost) {
    timedOut_ = exchange.Fault == ReplyFault::Nothing;
  }
  ReportStatus();
  return exchange.Result;
}

void Connection::Recover() {
  // Stopped: the renewal stays owed (a connect now would only be cut short, and say so).
  if (!open_ || interrupt_.Raised() || !recovery_->RenewalOwed()) return;
  recovery_->Recover();
  NoteLinkLost();
  ReportStatus();
}

int32_t Connection::Settle() {
  if (!open_) return ReplyOk;
  const int32_t result = recovery_->Settle();
  NoteLinkLost();
  ReportStatus();
  return result;
}

std::optional<TlsState> Connection::Tls() const {
  // The link is replaced only by Open, which runs while no one else looks.
  if (const auto* tls = dynamic_cast<const TlsLink*>(link_.get())) return tls->State();
  return std::nullopt;
}

std::string Connection::LinkErrorText() const { return link_ ? link_->ErrorText() : std::string(); }

std::string Connection::ErrorText(int32_t result) const {
  if (result == LinkDown) {
    std::string text = LinkErrorText();
    if (!text.empty()) return text;
  }
  if (result == ReplyInvalid && last_.Result == ReplyInvalid) return ResultText(result, last_.Flaw);
  return ResultText(result);
}

Connection::Status Connection::CurrentStatus() const {
  // A link that is down hides an earlier timeout, but timedOut_ keeps it.
  if (!link_ || !link_->IsOpen()) return Status::Down;
  return timedOut_ ? Status::Timeout : Status::Up;
}

std::string Connection::StatusText() const {
  switch (CurrentStatus()) {
    case Status::Up:
      return link_->Description();
    case Status::Timeout:
      return std::string(TimeoutText);
    case Status::Down:
      break;
  }
  if (!link_ || link_->ErrorText().empty()) return std::string(NotOpenText);
  return link_->ErrorText();
}

void Connection::SetStatusCallback(std::function<void(std::string_view)> callback) {
  statusCallback_ = std::move(callback);
}

void Connection::ReportStatus() {
  const Status status = CurrentStatus();
  // Compared without building the text: this runs after every exchange.
  if (status == reported_ && (status != Status::Down || link_->ErrorText() == reportedError_)) {
    return;
  }
  reported_ = status;
  // Kept only while down, so a new reason is reported even when the status stays Down.
  reportedError_ = status == Status::Down ? link_->ErrorText() : std::string();
  if (statusCallback_) statusCallback_(StatusText());
}

}  // namespace quelby
