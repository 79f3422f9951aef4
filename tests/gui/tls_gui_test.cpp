// Modbus TCP Security in the desktop program, against socat's TLS front (OPENSSL-LISTEN) in front
// of the libmodbus test peer, with certificates the test makes: the passphrase asked at Connect,
// trust on first use of a self-signed server, the connection list's TLS details and the monitor's
// marking of the decrypted frames.
#include <sys/stat.h>

#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peer_form.h"
#include "peer_process.h"
#include "platform/ini_file.h"
#include "test_pki.h"
#include "transport/tls_link.h"
#include "tshark.h"
#include "ui/dialogs/connections_dialog.h"
#include "ui/dialogs/tls_dialogs.h"
#include "ui/monitor/traffic_monitor.h"
#include "ui/monitor/traffic_monitor_model.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"
#include "wait.h"

namespace quelby {

namespace {

// socat speaking TLS with the certificate `name` to us and plain Modbus TCP to the peer;
// `clientCa` non-empty: it asks for a client certificate signed by it.
std::unique_ptr<test::SocatFront> StartFront(const test::TestPki& pki, const std::string& name,
                                             uint16_t peerPort, const std::string& clientCa = {}) {
  std::string options = "cert=" + pki.Cert(name) + ",key=" + pki.Key(name);
  options += clientCa.empty() ? ",verify=0" : ",verify=1,cafile=" + clientCa;
  return std::make_unique<test::SocatFront>("OPENSSL-LISTEN", options, peerPort);
}

std::string TlsKeysText(uint16_t port, const test::TestPki& pki, const std::string& client) {
  return "[Protocol]\r\nProtocol=ModbusTCPSecurity\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
         "TCPPort=" +
         std::to_string(port) + "\r\nTLSCertFile=" + pki.Cert(client) +
         "\r\nTLSKeyFile=" + pki.Key(client) + "\r\nTLSCA=" + pki.Cert("ca") +
         "\r\n[General]\r\nTimeout=1000\r\nScanRate=20\r\n";
}

QByteArray FileText(const std::string& path) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TlsGuiTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::TestPki> pki_;
  std::unique_ptr<test::TestPeer> peer_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::string settings_;
  std::unique_ptr<MainWindow> form_;

  void Store(const std::string& text) {
    QFile file(QString::fromStdString(settings_));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), qint64(text.size()));
  }
  // The main window on the settings stored, with a holding-register window on connection 1.
  DataWindow* ShowForm() {
    form_ = test::ShownForm(settings_);
    return test::NewHoldingWindow(*form_, 0, 4);
  }

 private slots:
  void initTestCase() {
    pki_ = std::make_unique<test::TestPki>();
    pki_->MakeUsualSet();
    QVERIFY(QFile::exists(QString::fromStdString(pki_->Cert("self-signed"))));
    QVERIFY(QFile::exists(QString::fromStdString(pki_->Key("locked"))));
    peer_ = test::TestPeer::StartTcp();
  }
  void cleanupTestCase() {
    peer_.reset();
    pki_.reset();
  }
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    settings_ = dir_->filePath("QuPlovane.ini").toStdString();
  }
  void cleanup() {
    if (form_) QVERIFY(test::DisconnectAndWait(*form_));
    form_.reset();
    dir_.reset();
  }

  // The unknown self-signed server is shown once a Connect, however often the engine retries;
  // "Trust and pin" writes its fingerprint and connects again, and then the windows poll.
  void trustOnFirstUsePinsAndReconnects() {
    const auto front = StartFront(*pki_, "self-signed", peer_->Port());
    Store(TlsKeysText(front->Port(), *pki_, "client"));
    DataWindow* window = ShowForm();
    ConnectionController& connection = form_->Connection();
    const std::string fingerprint = test::TestPki::Sha256Fingerprint(pki_->Cert("self-signed"));
    int asked = 0;
    bool trust = false;
    connection.askTrust = [&](const CertificateFacts& server) {
      ++asked;
      // The dialog the user sees says what an SSH client would.
      TrustServerDialog dialog(form_.get(), connection.Name(), "127.0.0.1", server);
      [&] {
        QCOMPARE(dialog.fingerprintLabel->text().remove('\n'), QString::fromStdString(fingerprint));
        QVERIFY(dialog.subjectLabel->text().contains("CN="));
        QCOMPARE(dialog.subjectLabel->text(), dialog.issuerLabel->text());
        QVERIFY(dialog.validityLabel->text().contains(" UTC to "));
        QCOMPARE(dialog.trustButton->text(), QString("Trust and pin"));
      }();
      QTimer::singleShot(0, &dialog,
                         [&] { (trust ? dialog.trustButton : dialog.cancelButton)->click(); });
      return dialog.exec() == QDialog::Accepted;
    };

    // Cancel: the connection keeps failing with its text, and is not asked about again.
    connection.Connect();
    QTRY_COMPARE_WITH_TIMEOUT(asked, 1, test::kWaitTimeoutMs);
    QCOMPARE(connection.connection.Tls()->Failure, TlsFailure::SelfSignedUnknown);
    for (int i = 0; i < 3; ++i) emit connection.StatusText("retrying");
    test::Settle();
    QCOMPARE(asked, 1);
    QVERIFY(connection.Connected());
    QVERIFY(!IniFile(settings_).HasKey("TCPPortSettings", "TLSPin"));
    QVERIFY(window->Document().OkCount == 0);

    // The next Connect asks again; trusted, it pins and polls.
    QVERIFY(test::DisconnectAndWait(*form_));
    trust = true;
    QSignalSpy ended(&connection, &ConnectionController::Disconnected);
    connection.Connect();
    QTRY_COMPARE_WITH_TIMEOUT(asked, 2, test::kWaitTimeoutMs);
    QCOMPARE(IniFile(settings_).ReadString("TCPPortSettings", "TLSPin", ""), fingerprint);
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= 1, test::kWaitTimeoutMs);
    QCOMPARE(ended.count(), 1);  // the reconnect
    QVERIFY(connection.Connected());
    QCOMPARE(connection.connection.Tls()->Failure, TlsFailure::None);
    QCOMPARE(asked, 2);
  }

  // An encrypted key's passphrase is asked at every Connect and reaches the link, never the
  // file; a wrong one fails with its text and is asked for again at the next Connect. A key file
  // others may read is told in a note that does not stop polling.
  void passphraseAskedAtConnectAndNeverStored() {
    const auto front = StartFront(*pki_, "server", peer_->Port(), pki_->Cert("ca"));
    Store(TlsKeysText(front->Port(), *pki_, "locked"));
    QVERIFY(chmod(pki_->Key("locked").c_str(), 0644) == 0);
    DataWindow* window = ShowForm();
    ConnectionController& connection = form_->Connection();
    std::vector<QString> asked;
    std::string answer = "not it";
    connection.askPassphrase = [&](const QString& keyPath) {
      asked.push_back(keyPath);
      return std::optional<std::string>(answer);
    };
    const auto notes = [] {
      int shown = 0;
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->objectName() == "KeyFileWarning" && box->isVisible()) {
          shown += box->text().contains("chmod 600") ? 1 : 0;
          box->close();
        }
      }
      return shown;
    };

    connection.Connect();
    QCOMPARE(asked, std::vector<QString>{QString::fromStdString(pki_->Key("locked"))});
    QCOMPARE(notes(), 1);
    QVERIFY(connection.Connected());
    QTRY_VERIFY_WITH_TIMEOUT(connection.connection.Tls().has_value() &&
                                 connection.connection.Tls()->Failure == TlsFailure::OwnCertificate,
                             test::kWaitTimeoutMs);
    const QString failure = QString::fromStdString(connection.connection.Tls()->FailureText);
    QVERIFY(!failure.isEmpty());
    // Whole where it is told: panel 0 and the window's error line (their tooltips when long).
    QTRY_VERIFY_WITH_TIMEOUT(form_->PanelText(0).contains(failure), test::kWaitTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(window->errorLabel->text().contains(failure), test::kWaitTimeoutMs);

    QVERIFY(test::DisconnectAndWait(*form_));
    answer = "secret";
    connection.Connect();
    QCOMPARE(asked.size(), 2u);
    QCOMPARE(notes(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= 2, test::kWaitTimeoutMs);
    QVERIFY(!FileText(settings_).contains("secret"));
    QVERIFY(!FileText(settings_).contains("not it"));

    // The list of connections tells the TLS of the connection, our role included.
    form_->ShowConnections();
    ConnectionsDialog* list = form_->connectionsDialog;
    list->Refresh();
    const QString details = list->table->item(0, ConnectionsDialog::SecurityColumn)->text();
    QVERIFY2(details.startsWith("TLSv1."), qPrintable(details));
    QVERIFY2(details.contains("server CN=") && details.contains("; until 20"), qPrintable(details));
    QVERIFY2(details.endsWith("Role: Operator"), qPrintable(details));
    list->close();

    // The monitor shows the decrypted frames, marked, and its search finds them by the mark.
    form_->ShowTrafficMonitor();
    TrafficMonitorModel& model = *form_->trafficMonitor->model;
    QTRY_VERIFY_WITH_TIMEOUT((model.Refresh(), model.rowCount() >= 2), test::kWaitTimeoutMs);
    const QString name =
        model.data(model.index(0, TrafficMonitorModel::ConnectionColumn), Qt::DisplayRole)
            .toString();
    QCOMPARE(name, QString::fromStdString(connection.connection.Name()) + " (TLS)");
    const int all = model.rowCount();
    model.SetFilter({-1, -1, -1, false, "tls"});
    QCOMPARE(model.rowCount(), all);
    model.SetFilter({});

    // A capture file has them as Modbus/TCP on the TLS port, for Wireshark to decode.
    if (!test::HaveTshark()) QSKIP("tshark is not installed");
    const QString capture = dir_->filePath("tls.pcapng");
    QVERIFY(form_->trafficMonitor->ExportPcap(capture));
    bool ok = false;
    std::string error;
    const std::string port = std::to_string(front->Port());
    const test::TsharkRows rows = test::Tshark(
        capture.toStdString(), {"frame.interface_description", "frame.protocols", "tcp.dstport"},
        {"-o", "mbtcp.tcp.port:" + port, "-Y", "modbus"}, ok, error);
    QVERIFY2(ok, error.c_str());
    QVERIFY(rows.size() >= 2);
    QCOMPARE(rows[0],
             (std::vector<std::string>{"Modbus TCP Security", "raw:ip:tcp:mbtcp:modbus", port}));
  }

  // The passphrase is typed into a password field; Cancel connects nothing.
  void passphraseDialogHidesWhatIsTyped() {
    for (const bool accept : {true, false}) {
      QLineEdit::EchoMode echo = QLineEdit::Normal;
      QString label;
      QTimer answer;
      connect(&answer, &QTimer::timeout, this, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        answer.stop();
        echo = dialog->textEchoMode();
        label = dialog->labelText();
        dialog->setTextValue("secret");
        accept ? dialog->accept() : dialog->reject();
      });
      answer.start(10);
      const std::optional<std::string> passphrase =
          AskKeyPassphrase(nullptr, "Connection 1", "keys/locked.key");
      QCOMPARE(echo, QLineEdit::Password);
      QVERIFY2(label.contains("keys/locked.key"), qPrintable(label));
      QCOMPARE(passphrase, accept ? std::optional<std::string>("secret") : std::nullopt);
    }
  }

  // What the list says of a handshake: version, cipher, the server's subject and expiry, our
  // role; nothing for a handshake that failed.
  void detailsTextOfAHandshake() {
    TlsState tls;
    tls.Version = "TLSv1.2";
    tls.Cipher = "ECDHE-RSA-AES128-GCM-SHA256";
    CertificateFacts server;
    server.Subject = "CN=plc";
    server.NotAfter = std::chrono::system_clock::time_point(std::chrono::seconds(1830297600));
    tls.Server = server;
    tls.Ours = CertificateFacts{};
    QCOMPARE(TlsDetailsText(tls), QString("TLSv1.2, ECDHE-RSA-AES128-GCM-SHA256; server CN=plc; "
                                          "until 2028-01-01 00:00:00 UTC; no role"));
    tls.Ours->Role = "Viewer";
    QVERIFY(TlsDetailsText(tls).endsWith("; Role: Viewer"));
    tls.Failure = TlsFailure::Expired;
    QCOMPARE(TlsDetailsText(tls), QString());
  }
};

}  // namespace quelby

QTEST_MAIN(quelby::TlsGuiTest)
#include "tls_gui_test.moc"
