#include "ui/shell/connection_controller.h"

#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <utility>

#include "platform/textconv.h"
#include "traffic/frame_summary.h"
#include "transport/connection_settings.h"
#include "transport/link_kinds.h"
#include "transport/tls_certificate.h"
#include "transport/tls_link.h"
#include "ui/common/main_thread.h"
#include "ui/common/standard_error.h"
#include "ui/common/tls_kind.h"
#include "ui/dialogs/tls_dialogs.h"

namespace quelby {

ConnectionController::ConnectionController(QWidget* window, Workspace& dataWindows,
                                           std::atomic<int32_t>& scanRate, SettingsStore& settings,
                                           FrameRingSink& monitor, TransmissionLog& log,
                                           uint16_t id, int index)
    : windows_(dataWindows, id),
      outcomes_(windows_, monitor, id),
      session_(windows_, outcomes_, scanRate, &log, id),
      logWriter(log.writer),
      window_(window),
      monitor_(monitor),
      settings_(settings),
      index_(index),
      name_(QString("Connection %1").arg(index + 1)) {
  session_.SetStatusCallback([this](std::string_view text) { ShowLinkStatus(text); });
  // The engine parks on the polling thread; the disconnect ends on the main thread.
  session_.SetParkedCallback([this] {
    QMetaObject::invokeMethod(
        this, [this] { FinishDisconnect(); }, Qt::QueuedConnection);
  });
  connection.Frames().Subscribe(monitor_);
  connect(this, &ConnectionController::StatusText, this, [this](const QString& text) {
    status_ = text;
    // After everyone has heard the text: the question waits for the user.
    QMetaObject::invokeMethod(this, &ConnectionController::OfferTrust, Qt::QueuedConnection);
  });
}

ConnectionController::~ConnectionController() {
  session_.Shutdown();
  connection.Frames().Unsubscribe(monitor_);
}

void ConnectionController::SetName(const QString& name) {
  AssertMainThread();
  name_ = name;
  if (monitored_.Name.empty()) return;
  monitored_.Name = name.toStdString();
  monitor_.SetConnection(connection.Id(), monitored_);
}

void ConnectionController::ShowLinkStatus(std::string_view text) {
  if (session_.ShuttingDown()) return;
  QMetaObject::invokeMethod(
      this,
      [this, text = QString::fromUtf8(text.data(), int(text.size()))] {
        AssertMainThread("ConnectionController::ShowLinkStatus (posted)");
        emit StatusText(text);
      },
      Qt::QueuedConnection);
}

void ConnectionController::Connect() {
  AssertMainThread();
  if (Connected() || Disconnecting()) return;
  // Every Connect sees the file as it is now: it may have been edited by hand.
  settings_.Reload();
  ConnectRequest request{settings_.Connection(index_), name_.toStdString(), {}, {}};
  if (index_ != 0) request.ScanRate = settings_.General().ScanRate;
  if (IsTlsKind(request.Keys.Protocol) && !PrepareTls(request)) return;
  trustOffered_ = false;
  const ConnectResult result = session_.Connect(request);
  if (!result.Opened()) passphrase_.clear();
  // A note beside the window, not a question: polling starts all the same. The reconnect after
  // a trusted server is the same Connect to the user.
  if (!result.Warning.empty() && !reconnect_) {
    auto* note = new QMessageBox(QMessageBox::Warning, name_,
                                 QString::fromStdString(result.Warning), QMessageBox::Ok, window_);
    note->setObjectName("KeyFileWarning");
    note->setAttribute(Qt::WA_DeleteOnClose);
    note->setModal(false);
    note->show();
  }
  if (result.Outcome == ConnectResult::Status::BadSettings) {
    ShowStandardError(window_, QString::fromStdString(result.Text));
    return;
  }
  // What the monitor shows of the connection and how a capture file writes its frames.
  const ConnectionSettings& settings = result.Settings;
  monitored_ = CaptureConnectionOf(settings, connection.Name());
  monitor_.SetConnection(connection.Id(), monitored_);
  where_ = QString::fromStdString(settings.Host + ":" + settings.TcpPort);
  if (result.Opened()) {
    // The pause after each request on a network link is a sleep that should end on time.
    if (settings.Kind().Uses(SendPauseSetting)) session_.engine.SetHigherPriority();
    // A network link that did not connect still connects the program: the engine keeps
    // trying, and panel 0 says what is wrong until the link is there.
    emit StatusText(QString::fromStdString(result.Text));
    emit StateChanged();
  } else {
    const QString text = QString::fromStdString(result.Text);
    QMessageBox box(QMessageBox::NoIcon, text, text, QMessageBox::Ok);
    QString detail = QString::fromStdString(result.Detail);
    // Our own process holds it: which of our connections says more than the process would.
    const std::string& port = settings.Serial.PortName;
    if (const QString holder =
            portHolder && settings.Kind().Uses(SerialLineSettings) ? portHolder(port) : QString();
        !holder.isEmpty()) {
      detail = QStringLiteral("%1 is held by the connection %2.")
                   .arg(QString::fromStdString(port), holder);
    }
    box.setInformativeText(detail);
    box.exec();
  }
}

bool ConnectionController::PrepareTls(ConnectRequest& request) {
  const std::string& key = request.Keys.TlsKeyFile;
  if (key.empty()) return true;
  if (!PrivateKeyIsEncrypted(key)) return true;
  if (reconnect_) {
    request.KeyPassphrase = std::exchange(passphrase_, {});
    return true;
  }
  const QString path = QString::fromStdString(key);
  const std::optional<std::string> passphrase =
      askPassphrase ? askPassphrase(path) : AskKeyPassphrase(window_, name_, path);
  if (!passphrase) return false;
  request.KeyPassphrase = *passphrase;
  passphrase_ = *passphrase;
  return true;
}

void ConnectionController::OfferTrust() {
  if (trustOffered_ || !Connected() || Disconnecting()) return;
  const std::optional<TlsState> tls = connection.Tls();
  if (!tls || tls->Failure != TlsFailure::SelfSignedUnknown || !tls->Server) return;
  // Once a Connect: the engine's retries meet the same certificate again and again.
  trustOffered_ = true;
  const CertificateFacts server = *tls->Server;
  bool trusted = false;
  if (askTrust) {
    trusted = askTrust(server);
  } else {
    TrustServerDialog dialog(window_, name_, where_, server);
    trusted = dialog.exec() == QDialog::Accepted;
  }
  if (!trusted) return;
  ConnectionKeys keys = settings_.Connection(index_);
  keys.TlsPin = server.Sha256;
  try {
    settings_.SaveConnection(index_, keys);
  } catch (const IniWriteError& error) {
    ShowStandardError(window_, QString::fromLocal8Bit(error.what()));
    return;
  }
  if (!Connected() || Disconnecting()) return;
  reconnect_ = true;
  Disconnect();
}

namespace {

constexpr std::chrono::milliseconds DisconnectGrace{1000};

}  // namespace

void ConnectionController::Disconnect() {
  AssertMainThread();
  if (!session_.Disconnect()) return;
  emit StateChanged();
  // The main thread goes on serving the engine's calls meanwhile. A reply on its way is awaited
  // for a while; an exchange that would wait out a long timeout is cut short then (the next
  // Connect opens the link anew).
  QTimer::singleShot(DisconnectGrace, this, [this] {
    if (Disconnecting()) session_.Interrupt();
  });
}

void ConnectionController::FinishDisconnect() {
  AssertMainThread();
  if (!Disconnecting()) return;
  session_.FinishDisconnect();
  emit StateChanged();
  emit StatusText(QStringLiteral("Not connected"));
  emit Disconnected();
  if (reconnect_) {
    Connect();  // with the passphrase held for it
    reconnect_ = false;
  }
  passphrase_.clear();
}

void ConnectionController::Outcomes::Deliver(const ExchangeOutcome& outcome) {
  if (outcome.Result == ReplyTimeout) monitor_.OnTimeout(id_);
  windows_.Deliver(outcome);
}

}  // namespace quelby
