#include "session/connection_session.h"

#include "demo/demo_device.h"
#include "platform/textconv.h"
#include "platform/version.h"
#include "traffic/frame_summary.h"
#include "transport/link_kinds.h"
#include "transport/tls_certificate.h"

namespace quelby {

ConnectionSession::ConnectionSession(WindowSource& windows, OutcomeSink& sink,
                                     std::atomic<int32_t>& scanRate, TransmissionLog* log,
                                     uint16_t id)
    : connection(id), windows_(windows), sink_(sink), scanRate_(scanRate), log_(log) {
  if (log_) connection.Frames().Subscribe(log_->writer);
}

ConnectionSession::~ConnectionSession() {
  Shutdown();
  if (!log_) return;
  connection.Frames().Unsubscribe(log_->writer);
  if (connected_) log_->Release();
}

void ConnectionSession::SetStatusCallback(StatusCallback callback) {
  connection.SetStatusCallback([this, callback = std::move(callback)](std::string_view text) {
    if (!shuttingDown_) callback(text);
  });
}

void ConnectionSession::Shutdown() {
  shuttingDown_ = true;
  engine.Quit();
}

ExchangeStatistics ConnectionSession::Statistics() const {
  std::lock_guard lock(statisticsLock_);
  return statistics_;
}

std::string ConnectionSession::StatisticsText(char decimalSeparator) const {
  std::lock_guard lock(statisticsLock_);
  return statistics_.SummaryText(decimalSeparator);
}

void ConnectionSession::ResetStatistics() {
  std::lock_guard lock(statisticsLock_);
  statistics_.Reset();
}

ConnectResult ConnectionSession::Connect(const ConnectRequest& request) {
  if (connected_ || disconnecting_) return {};
  ConnectionSettings settings;
  try {
    settings = ParseConnectionSettings(request.Keys, connection.Protocol());
  } catch (const ConversionError& error) {
    return {ConnectResult::Status::BadSettings, error.what(), {}, {}, {}};
  }
  // The scan rate is the program's, kept beside the first connection's keys: another connection
  // connected first takes it from there too, rather than polling without a pause.
  if (!request.ScanRate) {
    scanRate_ = settings.ScanRate;
  } else if (const std::optional<int32_t> rate = TryStrToInt(*request.ScanRate)) {
    scanRate_ = *rate;
  }
  settings.Name = request.Name;
  if (settings.Kind().Uses(TlsSetting)) settings.Tls.KeyPassphrase = request.KeyPassphrase;
  return Connect(std::move(settings));
}

ConnectResult ConnectionSession::Connect(ConnectionSettings settings) {
  if (connected_ || disconnecting_) return {};
  if (settings.Kind().Id == DemoLinkId && !settings.Demo) {
    if (!demoDevice_) demoDevice_ = std::make_shared<DemoDevice>(ProgramVersion);
    settings.Demo = demoDevice_;
  }
  ConnectResult result;
  if (settings.Kind().Uses(TlsSetting) && !settings.Tls.KeyFile.empty()) {
    result.Warning = KeyFileWarning(settings.Tls.KeyFile).value_or("");
  }
  std::string failure;
  const bool opened = connection.Open(settings, failure);
  // Before the engine starts and before Hold, which keeps a log in use from being made anew.
  if (log_) log_->Open(settings.LogSizeLimit);
  if (opened) {
    if (settings.DelayBetweenPolls) engine.DelayBetweenPolls = *settings.DelayBetweenPolls;
    // Read before the engine starts: from then on the polling thread owns the link's status.
    result.Text = connection.StatusText();
    result.Outcome = ConnectResult::Status::Opened;
    engine.Start();
    connected_ = true;
    if (log_) log_->Hold();
  } else {
    result.Outcome = ConnectResult::Status::NotOpened;
    result.Text = std::move(failure);
    result.Detail = connection.OpenFailureDetail();
  }
  result.Settings = std::move(settings);
  return result;
}

uint64_t ConnectionSession::SendRequest(std::vector<uint8_t> unitPdu, RequestDone done) {
  if (!connected_ || disconnecting_ || shuttingDown_) return 0;
  return engine.Submit(std::move(unitPdu), std::move(done));
}

bool ConnectionSession::Disconnect() {
  if (!connected_ || disconnecting_) return false;
  disconnecting_ = true;
  // The engine parks at the end of its cycle; the caller goes on meanwhile and finishes the
  // disconnect when it hears that it has parked.
  engine.StopRequest = true;
  return true;
}

void ConnectionSession::FinishDisconnect() {
  if (!disconnecting_) return;
  connection.Close();
  disconnecting_ = false;
  connected_ = false;
  if (log_) log_->Release();
}

void ConnectionSession::Host::Deliver(const ExchangeOutcome& outcome) {
  ConnectionSession& s = session_;
  if (s.shuttingDown_) return;
  // A poll cut short is counted as the window's poll and nothing else.
  if (outcome.Result != ExchangeStopped || outcome.IsWrite()) {
    std::lock_guard lock(s.statisticsLock_);
    s.statistics_.AddResult(outcome.Result, outcome.ResponseMicros, CheckOf(outcome.Flaw));
  }
  s.sink_.Deliver(outcome);
}

void ConnectionSession::Host::Parked() {
  if (session_.parked_) session_.parked_();
}

}  // namespace quelby
