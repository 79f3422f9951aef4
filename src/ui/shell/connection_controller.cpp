#include "ui/shell/connection_controller.h"

#include <QMessageBox>
#include <optional>

#include "files/connection_settings.h"
#include "files/settings_file.h"
#include "platform/textconv.h"
#include "traffic/frame_summary.h"
#include "ui/common/standard_error.h"
#include "ui/windows/data_window.h"

namespace quelby {

ConnectionController::ConnectionController(QWidget* window, DataWindowTable& dataWindows,
                                           std::atomic<int32_t>& scanRate, std::string settingsPath,
                                           FrameRingSink& monitor)
    : monitor_(monitor),
      window_(window),
      dataWindows_(dataWindows),
      scanRate_(scanRate),
      settingsPath_(std::move(settingsPath)) {
  // The transports' texts for panel 0 come from the polling thread.
  hooks.ShowStatusText = [this](std::string_view text) {
    if (shuttingDown_) return;
    QMetaObject::invokeMethod(
        this,
        [this, text = QString::fromUtf8(text.data(), int(text.size()))] { emit StatusText(text); },
        Qt::QueuedConnection);
  };
  hooks.ShowOpenError = [this](std::string_view message) {
    const QString text = QString::fromUtf8(message.data(), int(message.size()));
    QMessageBox box(QMessageBox::NoIcon, text, text, QMessageBox::Ok);
    box.setInformativeText(QString::fromStdString(serialPort.OpenFailureText()));
    box.exec();
  };
}

ConnectionController::~ConnectionController() {
  Shutdown();
  logWriter.StopLogging();
  CloseLogFile(logFile_);
  logFile_ = -1;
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
    const ConnectionSettings settings =
        ReadConnectionSettings(IniFile(settingsPath_), master.ProtocolMode.load());
    master.ProtocolMode = settings.ProtocolMode;
    master.GuardTime = settings.GuardTime;
    scanRate_ = settings.ScanRate;
    if (settings.ProtocolMode == ModbusRtu) {
      if (serialPort.OpenSerialPort(settings.Serial) == 0) {
        engine.DelayBetweenPolls = settings.DelayBetweenPolls;
        const std::string text = settings.Port + " " + std::to_string(settings.Serial.Bitrate);
        serialPort.SetConnectionText(text);
        IdentifyConnection({text, false, {}, 0});
        engine.Start();
        emit StatusText(QString::fromStdString(text));
        connected_ = true;
        emit StateChanged();
      }
    } else {
      tcpClient.RemoteHost = settings.Host;
      tcpClient.RemotePort = settings.TcpPort;
      tcpClient.Timeout = settings.Timeout;
      IdentifyConnection({tcpClient.ConnectionText(), true, settings.Host,
                          static_cast<uint16_t>(TryStrToInt(settings.TcpPort).value_or(502))});
      // A failed connect still connects the program: the engine keeps trying, and panel 0 says
      // what is wrong until the link is there.
      const bool linked = tcpClient.Connect();
      engine.SetHigherPriority();
      engine.Start();
      emit StatusText(
          QString::fromStdString(linked ? tcpClient.ConnectionText() : tcpClient.LinkErrorText()));
      connected_ = true;
      emit StateChanged();
    }
    StartLog(settings.LogSizeLimit);
  } catch (const ConversionError& error) {
    ShowStandardError(window_, QString::fromUtf8(error.what()));
  }
}

void ConnectionController::IdentifyConnection(MonitoredConnection connection) {
  if (connectionId_ == 0 || connection.Name != connectionName_) {
    ++connectionId_;
    connectionName_ = connection.Name;
    monitor_.SetConnection(connectionId_, std::move(connection));
    statistics.Reset();
  }
  frameLog_.SetConnectionId(connectionId_);
}

void ConnectionController::Disconnect() {
  if (!connected_ || disconnecting_) return;
  disconnecting_ = true;
  emit StateChanged();
  // The engine parks at the end of its cycle; the main thread goes on serving its calls
  // meanwhile, and finishes the disconnect when it hears that it has parked.
  engine.StopRequest = true;
}

void ConnectionController::FinishDisconnect() {
  if (!disconnecting_) return;
  if (master.ProtocolMode.load() == ModbusRtu) {
    serialPort.CloseSerialPort();
  } else {
    tcpClient.Disconnect();
  }
  disconnecting_ = false;
  connected_ = false;
  emit StateChanged();
  emit StatusText(QStringLiteral("Not connected"));
  StopLog();
  emit Disconnected();
}

void ConnectionController::StartLog(uint64_t sizeLimit) {
  // The file of a Connect whose port failed to open is still held: release it first, so the
  // file is never open twice. What was queued meanwhile goes into the new file.
  StopLog();
  constexpr const char* name = "Transmission.log";
  logFile_ = CreateLogFile(name);
  logWriter.SetLogFile(logFile_, name, sizeLimit);
  logWriter.StartLogging();
}

void ConnectionController::StopLog() {
  logWriter.StopLogging();
  CloseLogFile(logFile_);
  logFile_ = -1;
  logWriter.SetLogFile(-1);
}

int32_t ConnectionController::EngineHost::DataWindowCount() {
  return controller_.dataWindows_.DataWindowCount();
}

bool ConnectionController::EngineHost::TakeWindow(int32_t slot, PollDefinition& poll,
                                                  WriteRequest& write, bool& writePending) {
  return controller_.dataWindows_.Take(slot, poll, write, writePending);
}

int32_t ConnectionController::EngineHost::ScanRate() {
  return controller_.scanRate_.load(std::memory_order_relaxed);
}

void ConnectionController::EngineHost::Synchronize(ResultCall call) {
  ConnectionController& c = controller_;
  const int32_t slot = c.engine.CurrentWindow.load();
  if (call == ResultCall::CountPoll) {
    // Reads nothing of the poll buffer: it need not hold the engine. Posted calls run in order,
    // so the count still changes before the poll's result shows.
    if (c.shuttingDown_) return;
    QMetaObject::invokeMethod(
        &c, [&c, slot] { c.RunResultCall(ResultCall::CountPoll, slot); }, Qt::QueuedConnection);
    return;
  }
  c.NoteExchange(call);
  // Like a blocking queued call, but one that a shutting-down main window can release.
  std::unique_lock lock(c.syncLock_);
  if (c.shuttingDown_) return;
  const uint64_t ticket = ++c.syncIssued_;
  QMetaObject::invokeMethod(
      &c,
      [&c, call, slot, ticket] {
        c.RunResultCall(call, slot);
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

namespace {

// The result calls that end an exchange, one per exchange, and the result each shows.
std::optional<int32_t> EndingResult(ResultCall call, const PollBufferRecord& pollBuffer) {
  switch (call) {
    case ResultCall::ShowValues:
    case ResultCall::ShowTimeout:
    case ResultCall::ShowInvalidResponse:
    case ResultCall::ShowError:
      return pollBuffer.Result;
    case ResultCall::ShowWriteResult:
      return pollBuffer.WriteResult;
    default:
      return std::nullopt;
  }
}

}  // namespace

void ConnectionController::NoteExchange(ResultCall call) {
  const std::optional<int32_t> result = EndingResult(call, engine.PollBuffer);
  if (!result) return;
  if (*result == ReplyTimeout) monitor_.OnTimeout(frameLog_.ConnectionId());
  responseMicros_ = frameLog_.ResponseMicros();
  replyCheck_ =
      *result == ReplyInvalid
          ? SummarizeReply(frameLog_.LastReply(),
                           master.ProtocolMode.load() == ModbusTcp ? Framing::Tcp : Framing::Rtu,
                           frameLog_.LastRequest())
                .Check
          : FrameCheck::Ok;
}

void ConnectionController::CountExchange(ResultCall call, DataWindow* window) {
  const std::optional<int32_t> result = EndingResult(call, engine.PollBuffer);
  if (!result) return;
  statistics.AddResult(*result, responseMicros_, replyCheck_);
  if (window != nullptr) window->CountExchange(*result, responseMicros_, replyCheck_);
}

void ConnectionController::RunResultCall(ResultCall call, int32_t slot) {
  if (shuttingDown_) return;
  DataWindowModel* model = dataWindows_.At(slot);
  // Every window of the table is a data window; a closed one left its slot while its poll ran.
  auto* window = static_cast<DataWindow*>(model);
  CountExchange(call, window);
  if (model == nullptr) return;
  switch (call) {
    case ResultCall::CountPoll:
      window->CountPoll();
      break;
    case ResultCall::ShowValues:
      // A definition changed while the poll ran: its values are of other registers, and the
      // next poll brings the right ones.
      if (window->PolledAsDefined(engine.PollBuffer)) window->ShowValues(engine.PollBuffer);
      break;
    case ResultCall::CountError:
      window->CountError();
      break;
    case ResultCall::ShowTimeout:
      window->ShowTimeout();
      break;
    case ResultCall::ShowInvalidResponse:
      window->ShowInvalidResponse();
      break;
    case ResultCall::ShowError:
      window->ShowError(engine.PollBuffer);
      break;
    case ResultCall::ShowWriteResult:
      window->ShowWriteResult(engine.PollBuffer);
      break;
  }
}

}  // namespace quelby
