#include "ui/shell/connection_controller.h"

#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <optional>

#include "demo/demo_device.h"
#include "files/settings_file.h"
#include "modbus/poll_observer.h"
#include "platform/textconv.h"
#include "platform/version.h"
#include "traffic/frame_summary.h"
#include "transport/connection_settings.h"
#include "ui/common/standard_error.h"
#include "ui/shell/demo_workspace.h"

namespace quelby {

namespace {

// How the monitor's summaries read the frames of a kind of link.
std::optional<std::chrono::microseconds> ResponseTimeOf(const PollBufferRecord& buffer) {
  if (buffer.ResponseMicros < 0) return std::nullopt;
  return std::chrono::microseconds(buffer.ResponseMicros);
}

}  // namespace

TransmissionLog::~TransmissionLog() { Close(); }

void TransmissionLog::Open(uint64_t sizeLimit) {
  if (holders_ > 0) return;
  // The file of a Connect whose port failed to open is still held: release it first, so the
  // file is never open twice. What was queued meanwhile goes into the new file.
  Close();
  constexpr const char* name = "Transmission.log";
  file_ = CreateLogFile(name);
  writer.SetLogFile(file_, name, sizeLimit);
  writer.StartLogging();
}

void TransmissionLog::Release() {
  if (holders_ > 0 && --holders_ == 0) Close();
}

void TransmissionLog::Close() {
  writer.StopLogging();
  CloseLogFile(file_);
  file_ = -1;
  writer.SetLogFile(-1);
}

ConnectionController::ConnectionController(QWidget* window, Workspace& dataWindows,
                                           PollResultHub& results, std::atomic<int32_t>& scanRate,
                                           SettingsStore& settings, FrameRingSink& monitor,
                                           TransmissionLog& log, uint16_t id, int index)
    : connection(id),
      logWriter(log.writer),
      window_(window),
      dataWindows_(dataWindows),
      results_(results),
      monitor_(monitor),
      scanRate_(scanRate),
      settings_(settings),
      log_(log),
      index_(index),
      name_(QString("Connection %1").arg(index + 1)) {
  // The connection's status texts come from the polling thread.
  connection.SetStatusCallback([this](std::string_view text) { ShowLinkStatus(text); });
  connection.Frames().Subscribe(logWriter);
  connection.Frames().Subscribe(monitor_);
  connect(this, &ConnectionController::StatusText, this,
          [this](const QString& text) { status_ = text; });
}

void ConnectionController::SetName(const QString& name) {
  name_ = name;
  if (monitored_.Name.empty()) return;
  monitored_.Name = name.toStdString();
  monitor_.SetConnection(connection.Id(), monitored_);
}

void ConnectionController::ShowLinkStatus(std::string_view text) {
  if (shuttingDown_) return;
  QMetaObject::invokeMethod(
      this,
      [this, text = QString::fromUtf8(text.data(), int(text.size()))] { emit StatusText(text); },
      Qt::QueuedConnection);
}

ConnectionController::~ConnectionController() {
  Shutdown();
  connection.Frames().Unsubscribe(logWriter);
  connection.Frames().Unsubscribe(monitor_);
  if (connected_) log_.Release();
}

void ConnectionController::Shutdown() {
  {
    std::lock_guard lock(syncLock_);
    shuttingDown_ = true;
  }
  syncDone_.notify_all();
  engine.Quit();
}

void ConnectionController::Connect() {
  if (connected_ || disconnecting_) return;
  try {
    // Every Connect sees the file as it is now: it may have been edited by hand.
    settings_.Reload();
    ConnectionSettings settings =
        ParseConnectionSettings(settings_.Connection(index_), connection.Protocol());
    // The scan rate is the program's, kept beside the first connection's keys: another connection
    // connected first takes it from there too, rather than polling without a pause.
    if (index_ == 0) {
      scanRate_ = settings.ScanRate;
    } else if (const std::optional<int32_t> rate = TryStrToInt(settings_.General().ScanRate)) {
      scanRate_ = *rate;
    }
    settings.Name = name_.toStdString();
    if (settings.Kind().Id == DemoLinkId) {
      if (!demoDevice_) demoDevice_ = std::make_shared<DemoDevice>(ProgramVersion);
      settings.Demo = demoDevice_;
    }
    std::string failure;
    const bool opened = connection.Open(settings, failure);
    // Before the engine starts and before Hold, which keeps a log in use from being made anew.
    log_.Open(settings.LogSizeLimit);
    // What the monitor shows of the connection and how a capture file writes its frames.
    const FrameFormat format = FrameFormatOf(settings.Kind().Id);
    const bool network = settings.Kind().Uses(NetworkSettings);
    monitored_ = {connection.Name(), format, network ? settings.Host : std::string(),
                  static_cast<uint16_t>(network ? TryStrToInt(settings.TcpPort).value_or(502) : 0)};
    monitor_.SetConnection(connection.Id(), monitored_);
    if (opened) {
      if (settings.DelayBetweenPolls) engine.DelayBetweenPolls = *settings.DelayBetweenPolls;
      // The pause after each request on a network link is a sleep that should end on time.
      if (settings.Kind().Uses(SendPauseSetting)) engine.SetHigherPriority();
      engine.Start();
      // A network link that did not connect still connects the program: the engine keeps
      // trying, and panel 0 says what is wrong until the link is there.
      emit StatusText(QString::fromStdString(connection.StatusText()));
      connected_ = true;
      log_.Hold();
      emit StateChanged();
    } else {
      const QString text = QString::fromStdString(failure);
      QMessageBox box(QMessageBox::NoIcon, text, text, QMessageBox::Ok);
      box.setInformativeText(QString::fromStdString(connection.OpenFailureDetail()));
      box.exec();
    }
  } catch (const ConversionError& error) {
    ShowStandardError(window_, QString::fromUtf8(error.what()));
  }
}

namespace {

constexpr std::chrono::milliseconds DisconnectGrace{1000};

}  // namespace

void ConnectionController::Disconnect() {
  if (!connected_ || disconnecting_) return;
  disconnecting_ = true;
  emit StateChanged();
  // The engine parks at the end of its cycle; the main thread goes on serving its calls
  // meanwhile, and finishes the disconnect when it hears that it has parked. A reply on its way
  // is awaited for a while; an exchange that would wait out a long timeout is cut short then
  // (the next Connect opens the link anew).
  engine.StopRequest = true;
  QTimer::singleShot(DisconnectGrace, this, [this] {
    if (disconnecting_) connection.Interrupt();
  });
}

void ConnectionController::FinishDisconnect() {
  if (!disconnecting_) return;
  connection.Close();
  disconnecting_ = false;
  connected_ = false;
  emit StateChanged();
  emit StatusText(QStringLiteral("Not connected"));
  log_.Release();
  emit Disconnected();
}

int32_t ConnectionController::EngineHost::DataWindowCount() {
  return controller_.dataWindows_.DataWindowCount();
}

bool ConnectionController::EngineHost::TakeWindow(int32_t slot, PollDefinition& poll,
                                                  WriteRequest& write, bool& writePending) {
  return controller_.dataWindows_.Take(slot, poll, write, writePending,
                                       controller_.connection.Id());
}

int32_t ConnectionController::EngineHost::ScanRate() {
  return controller_.scanRate_.load(std::memory_order_relaxed);
}

void ConnectionController::EngineHost::Synchronize(ResultCall call) {
  ConnectionController& c = controller_;
  const int32_t slot = c.engine.CurrentWindow.load();
  const PollBufferRecord& buffer = c.engine.PollBuffer;
  switch (call) {
    case ResultCall::CountPoll: {
      // Needs nothing of the poll buffer but its definition: it need not hold the engine. Posted
      // calls run in order, so the count still changes before the poll's result shows.
      if (c.shuttingDown_) return;
      const PollStart start{c.connection.Id(),
                            slot,
                            {buffer.Function, buffer.DeviceID, buffer.Address, buffer.Count}};
      QMetaObject::invokeMethod(
          &c,
          [&c, start] {
            if (c.shuttingDown_) return;
            WindowDocument* window = c.dataWindows_.At(start.Slot);
            if (window != nullptr && window->ConnectionId == start.ConnectionId) {
              c.results_.PollStarted(*window, start);
            }
          },
          Qt::QueuedConnection);
      return;
    }
    case ResultCall::CountError:
      // An observer counts the error with the result that follows.
      return;
    default:
      break;
  }
  // Like a blocking queued call, but one that a shutting-down main window can release.
  std::unique_lock lock(c.syncLock_);
  if (c.shuttingDown_) return;
  const uint64_t ticket = ++c.syncIssued_;
  QMetaObject::invokeMethod(
      &c,
      [&c, call, slot, ticket] {
        c.PublishResult(call, slot);
        {
          std::lock_guard done(c.syncLock_);
          c.syncCompleted_ = ticket;
        }
        c.syncDone_.notify_all();
      },
      Qt::QueuedConnection);
  c.syncDone_.wait(lock, [&] { return c.syncCompleted_ >= ticket || c.shuttingDown_; });
}

void ConnectionController::EngineHost::Parked() {
  QMetaObject::invokeMethod(
      &controller_, [this] { controller_.FinishDisconnect(); }, Qt::QueuedConnection);
}

void ConnectionController::PublishResult(ResultCall call, int32_t slot) {
  if (shuttingDown_) return;
  WindowDocument* window = dataWindows_.At(slot);
  if (window == nullptr) return;  // closed while its poll ran
  // The polling thread waits meanwhile: the buffer is stable for the length of the call.
  const PollBufferRecord& buffer = engine.PollBuffer;
  const int32_t ended = call == ResultCall::ShowWriteResult ? buffer.WriteResult : buffer.Result;
  if (ended == ReplyTimeout) monitor_.OnTimeout(connection.Id());
  // An invalid reply whose checksum failed is counted as a checksum error.
  FrameCheck check = FrameCheck::Ok;
  if (ended == ReplyInvalid) {
    const LastFrames last = monitor_.Last(connection.Id());
    check = SummarizeReply(last.Reply, monitored_.Format, last.Request).Check;
  }
  statistics.AddResult(ended, buffer.ResponseMicros, check);
  // A window moved to another connection while this one polled it: the poll is no longer its
  // own. A write is: the user hears how it ended wherever the window is now.
  if (window->ConnectionId != connection.Id() && call != ResultCall::ShowWriteResult) return;
  if (call == ResultCall::ShowWriteResult) {
    const WriteResult result{connection.Id(),
                             slot,
                             buffer.Write,
                             buffer.WriteResult,
                             buffer.WriteResult == ReplyOk ? std::string_view() : buffer.ErrorText,
                             buffer.Time,
                             ResponseTimeOf(buffer),
                             check};
    results_.Publish(*window, result);
    return;
  }
  const bool ok = buffer.Result == ReplyOk;
  const PollResult result{connection.Id(),
                          slot,
                          {buffer.Function, buffer.DeviceID, buffer.Address, buffer.Count},
                          buffer.Result,
                          ok ? std::string_view() : std::string_view(buffer.ErrorText),
                          ok ? std::span<const uint16_t>(buffer.Values.data(), buffer.Count)
                             : std::span<const uint16_t>(),
                          buffer.Time,
                          ResponseTimeOf(buffer),
                          check};
  results_.Publish(*window, result);
}

}  // namespace quelby
