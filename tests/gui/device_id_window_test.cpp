// Tools > Device identification: the window reads a slave over a connection's engine (a canned
// server that streams its objects over two replies, the demo device and the test peer, which
// lacks function 43), shows the objects and each request's result, says when the connection is
// not connected, and copies and saves the text. The scan dialog opens it on a found slave.

#include "ui/tools/device_id_window.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "hex_bytes.h"
#include "peer_form.h"
#include "peer_process.h"
#include "ui/dialogs/scan_dialog.h"
#include "ui/shell/demo_workspace.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

using namespace quelby;

namespace {

using Bytes = std::vector<uint8_t>;
using test::Hex;

// A Modbus TCP slave on 127.0.0.1 that answers each request (unit + PDU) it knows with its canned
// reply, and any other with exception 1. One connection at a time, on a thread of its own.
class CannedServer {
 public:
  explicit CannedServer(std::map<Bytes, Bytes> replies) : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t Port() const { return port_; }
  int Requests() const { return requests_; }

 private:
  // Waits for `fd` to be readable, checking for the stop now and then.
  bool Readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&wait, 1, 50) > 0) return true;
    }
    return false;
  }
  bool ReadAll(int fd, uint8_t* into, std::size_t size) {
    while (size > 0) {
      if (!Readable(fd)) return false;
      const ssize_t got = read(fd, into, size);
      if (got <= 0) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void Serve() {
    while (Readable(listener_)) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      uint8_t header[7];
      while (ReadAll(client, header, sizeof(header))) {
        const std::size_t length = (header[4] << 8 | header[5]);
        Bytes request(length);
        request[0] = header[6];
        if (length < 2 || !ReadAll(client, request.data() + 1, length - 1)) break;
        ++requests_;
        const auto known = replies_.find(request);
        const Bytes reply = known != replies_.end()
                                ? known->second
                                : Bytes{request[0], static_cast<uint8_t>(request[1] | 0x80), 0x01};
        Bytes frame{header[0],
                    header[1],
                    0,
                    0,
                    static_cast<uint8_t>(reply.size() >> 8),
                    static_cast<uint8_t>(reply.size())};
        frame.insert(frame.end(), reply.begin(), reply.end());
        if (write(client, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
      }
      close(client);
    }
  }

  std::map<Bytes, Bytes> replies_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Basic objects over two replies ("more follows"), regular refused, one private object.
const std::map<Bytes, Bytes> StreamingDevice{
    {{0x01, 0x2B, 0x0E, 0x01, 0x00}, Hex("01 2B 0E 01 83 FF 02 02 00 04 'ACME' 01 03 'X-1'")},
    {{0x01, 0x2B, 0x0E, 0x01, 0x02}, Hex("01 2B 0E 01 83 00 00 01 02 03 '2.0'")},
    {{0x01, 0x2B, 0x0E, 0x02, 0x00}, {0x01, 0xAB, 0x02}},
    {{0x01, 0x2B, 0x0E, 0x03, 0x00}, Hex("01 2B 0E 03 83 00 00 01 80 02 'ok'")},
    {{0x01, 0x11}, Hex("01 11 05 07 00 'A-1'")}};

const char* StreamingDeviceText =
    "Device identification of unit 1 on Connection 1\n"
    "Conformity level: 0x83 (extended, individual access too)\n"
    "\n"
    "Id    Name                  Value\n"
    "0x00  VendorName            \"ACME\"\n"
    "0x01  ProductCode           \"X-1\"\n"
    "0x02  MajorMinorRevision    \"2.0\"\n"
    "0x80  Private object 0x80   \"ok\"\n"
    "\n"
    "Server ID: 07 00 \"A-1\"\n"
    "Run indicator: OFF\n"
    "\n"
    "Requests:\n"
    "Basic from object 0x00: 2 objects, more follows from 0x02\n"
    "Basic from object 0x02: 1 object\n"
    "Regular from object 0x00: Modbus exception 2: Illegal data address\n"
    "Extended from object 0x00: 1 object\n"
    "Report server ID: 5 bytes\n";

}  // namespace

class DeviceIdWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::string settings_;
  std::unique_ptr<MainWindow> form_;

  DeviceIdWindow* OpenWindow() {
    form_->Actions().deviceIdAction->trigger();
    auto* window = form_->findChild<DeviceIdWindow*>("DeviceIdentification");
    return window != nullptr && window->isVisible() && !window->isModal() ? window : nullptr;
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    QDir::setCurrent(dir_.path());
    settings_ = dir_.filePath("QuPlovane.ini").toStdString();
  }

  void cleanup() {
    if (form_) QVERIFY(test::DisconnectAndWait(*form_));
    form_.reset();
  }

  void readsAStreamOverTwoRepliesAndCopiesAndSavesIt() {
    CannedServer server(StreamingDevice);
    QVERIFY(server.Port() != 0);
    std::ofstream(settings_, std::ios::binary) << test::TcpSettings(server.Port());
    form_ = test::ShownForm(settings_);
    DeviceIdWindow* window = OpenWindow();
    QVERIFY(window != nullptr);
    QCOMPARE(window->connectionCombo->currentText(), QString("Connection 1"));

    // Not connected: nothing is sent, and the window says why.
    window->readButton->click();
    QCOMPARE(window->statusLabel->text(), QString("Connection 1 is not connected"));
    QCOMPARE(server.Requests(), 0);
    QCOMPARE(window->objectTable->rowCount(), 0);

    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
    QSignalSpy finished(window, &DeviceIdWindow::ReadingFinished);
    window->ReadDevice(0, 1);
    QVERIFY(!window->readButton->isEnabled());
    QVERIFY(finished.wait(10000));
    QCOMPARE(window->ReportText(), QString(StreamingDeviceText));
    QCOMPARE(window->statusLabel->text(), QString("Read with 5 requests"));
    QCOMPARE(server.Requests(), 5);
    QCOMPARE(window->objectTable->rowCount(), 4);
    QCOMPARE(window->objectTable->item(3, 0)->text(), QString("0x80"));
    QCOMPARE(window->objectTable->item(3, 1)->text(), QString("Private object 0x80"));
    QCOMPARE(window->objectTable->item(3, 2)->text(), QString("\"ok\""));
    QCOMPARE(window->requestTable->rowCount(), 5);
    QCOMPARE(window->requestTable->item(1, 1)->text(), QString("01 2B 0E 01 02"));
    QCOMPARE(window->conformityLabel->text(),
             QString("Conformity level: 0x83 (extended, individual access too)"));
    QVERIFY(window->serverIdLabel->text().contains("Run indicator: OFF"));

    window->copyButton->click();
    QCOMPARE(QApplication::clipboard()->text(), QString(StreamingDeviceText));
    const QString path = dir_.filePath("acme");
    window->chooseFile = [&](QFileDialog&) { return path; };
    window->saveButton->click();
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(saved.readAll()), QString(StreamingDeviceText));
  }

  void readsTheDemoDeviceWhileItsWindowsPoll_data() {
    QTest::addColumn<bool>("served");
    QTest::newRow("demo link") << false;
    QTest::newRow("quelby-cli serve over TCP") << true;
  }

  void readsTheDemoDeviceWhileItsWindowsPoll() {
    QFETCH(bool, served);
    std::unique_ptr<test::RunningCommand> server;
    if (served) {
      server = std::make_unique<test::RunningCommand>(
          std::vector<std::string>{QUELBY_CLI, "serve", "--tcp", "0"});
      const std::string said = server->AwaitOutput("\n", 5000, true);
      QVERIFY2(said.find("serving the demo device on ") != std::string::npos, said.c_str());
      const auto port = static_cast<uint16_t>(std::stoi(said.substr(said.rfind(':') + 1)));
      std::ofstream(settings_, std::ios::binary) << test::TcpSettings(port);
      form_ = test::ShownForm(settings_);
      test::NewHoldingWindow(*form_, 0);
      form_->Connection().Connect();
    } else {
      QVERIFY(WriteDemoSettings(settings_));
      form_ = test::ShownForm(settings_);
      OpenDemoWorkspace(*form_);
    }
    QVERIFY(form_->Connection().Connected());
    DeviceIdWindow* window = OpenWindow();
    QVERIFY(window != nullptr);
    QSignalSpy finished(window, &DeviceIdWindow::ReadingFinished);
    window->ReadDevice(0, 1);
    QVERIFY(finished.wait(10000));
    // The demo device streams its extended objects over two replies.
    QCOMPARE(window->requestTable->rowCount(), 5);
    QCOMPARE(window->requestTable->item(3, 1)->text(), QString("01 2B 0E 03 80"));
    for (int row = 0; row < 5; ++row) {
      QVERIFY2(window->requestTable->item(row, 2)->foreground() != QBrush(Qt::darkRed),
               qPrintable(window->requestTable->item(row, 2)->text()));
    }
    // The basic, regular and private objects, each once.
    QCOMPARE(window->objectTable->rowCount(), 9);
    QCOMPARE(window->objectTable->item(6, 1)->text(), QString("UserApplicationName"));
    QCOMPARE(window->objectTable->item(8, 0)->text(), QString("0x81"));
    QVERIFY(window->ReportText().contains("\nRun indicator: ON\n"));
    // The polls went on around the requests, and none of them failed.
    for (DataWindow* data : form_->OpenDataWindows()) {
      const auto before = data->Document().OkCount;
      QTRY_VERIFY_WITH_TIMEOUT(data->Document().OkCount >= before + 2, 5000);
      QCOMPARE(data->Document().ErrorCount, 0);
    }
  }

  void opensFromTheScanOnAFoundSlaveThatLacksFunction43() {
    test::PeerOptions options;
    options.answerUnits = {4};
    const auto peer = test::TestPeer::StartTcp(options);
    std::ofstream(settings_, std::ios::binary) << test::TcpSettings(peer->Port());
    form_ = test::ShownForm(settings_);
    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
    form_->Actions().scanDevicesAction->trigger();
    auto* scan = form_->findChild<ScanDialog*>("ScanDialog");
    QVERIFY(scan != nullptr);
    scan->firstUnitSpin->setValue(3);
    scan->lastUnitSpin->setValue(5);
    scan->timeoutSpin->setValue(100);
    QSignalSpy scanned(scan, &ScanDialog::Finished);
    scan->scanButton->click();
    QVERIFY(scanned.wait(20000));
    QCOMPARE(scan->resultTable->rowCount(), 1);
    scan->resultTable->selectRow(0);
    QVERIFY(scan->deviceIdButton->isEnabled());

    scan->deviceIdButton->click();
    auto* window = form_->findChild<DeviceIdWindow*>("DeviceIdentification");
    QVERIFY(window != nullptr && window->isVisible());
    QCOMPARE(window->unitSpin->value(), 4);
    QSignalSpy finished(window, &DeviceIdWindow::ReadingFinished);
    QVERIFY(window->Reading());
    QVERIFY(finished.wait(10000));
    // The test peer (libmodbus) lacks function 43 (its exception comes, if at all, after the
    // timeout), so only the basic objects were asked; it reports its server ID with the run
    // indicator on.
    QCOMPARE(window->requestTable->rowCount(), 2);
    QCOMPARE(window->requestTable->item(0, 2)->foreground(), QBrush(Qt::darkRed));
    QCOMPARE(window->requestTable->item(1, 0)->text(), QString("Report server ID"));
    QCOMPARE(window->requestTable->item(1, 2)->text(), QString("10 bytes"));
    QCOMPARE(window->objectTable->rowCount(), 0);
    const QString text = window->ReportText();
    QVERIFY2(text.contains("\nNo objects\n") && text.contains("\nRun indicator: ON\n"),
             qPrintable(text));
  }
};

QTEST_MAIN(DeviceIdWindowTest)
#include "device_id_window_test.moc"
