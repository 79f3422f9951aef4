#include "ui/shell/connection_controller.h"

#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <optional>

#include "demo/demo_device.h"
#include "files/settings_file.h"
#include "platform/textconv.h"
#include "platform/version.h"
#include "traffic/frame_summary.h"
#include "transport/connection_settings.h"
#include "ui/common/standard_error.h"
#include "ui/shell/demo_workspace.h"
#include "workspace/poll_observer.h"

namespace quelby {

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
                                           std::atomic<int32_t>& scanRate, SettingsStore& settings,
                                           FrameRingSink& monitor, TransmissionLog& log,
                                           uint16_t id, int index)
    : connection(id),
      logWriter(log.writer),
      window_(window),
      dataWindows_(dataWindows),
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
  shuttingDown_ = true;
  engine.Quit();
}

ExchangeStatistics ConnectionController::Statistics() const {
  std::lock_guard lock(statisticsLock_);
  return statistics_;
}

std::string ConnectionController::StatisticsText(char decimalSeparator) const {
  std::lock_guard lock(statisticsLock_);
  return statistics_.SummaryText(decimalSeparator);
}

void ConnectionController::ResetStatistics() {
  std::lock_guard lock(statisticsLock_);
  statistics_.Reset();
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

void ConnectionController::EngineHost::Deliver(const ExchangeOutcome& outcome) {
  ConnectionController& c = controller_;
  if (c.shuttingDown_) return;
  if (outcome.Result == ExchangeStopped && !outcome.IsWrite()) {
    c.dataWindows_.Deliver(outcome);  // counted as a poll, nothing else
    return;
  }
  if (outcome.Result == ReplyTimeout) c.monitor_.OnTimeout(c.connection.Id());
  {
    std::lock_guard lock(c.statisticsLock_);
    c.statistics_.AddResult(outcome.Result, outcome.ResponseMicros, CheckOf(outcome.Flaw));
  }
  c.dataWindows_.Deliver(outcome);
}

void ConnectionController::EngineHost::Parked() {
  QMetaObject::invokeMethod(
      &controller_, [this] { controller_.FinishDisconnect(); }, Qt::QueuedConnection);
}

}  // namespace quelby
