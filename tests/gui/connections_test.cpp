// Several connections at once: each with its own engine, the windows choosing theirs, the list of
// connections, and what the window files keep of a window's connection.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>

#include "demo/demo_device.h"
#include "files/settings_store.h"
#include "modal_catcher.h"
#include "peer_form.h"
#include "peer_process.h"
#include "platform/ini_file.h"
#include "traffic/traffic_stats.h"
#include "transport/demo_link.h"
#include "ui/dialogs/connection_settings_dialog.h"
#include "ui/dialogs/connections_dialog.h"
#include "ui/shell/demo_workspace.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"
#include "ui/windows/data_window_file.h"

using namespace quelby;

class ConnectionsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::string settings_;
  std::unique_ptr<MainWindow> form_;

  // The settings file `text`, then the main window on it.
  void MakeForm(const std::string& text) {
    std::ofstream(settings_, std::ios::binary) << text;
    form_ = test::ShownForm(settings_);
    QTRY_VERIFY(!form_->PanelText(0).isEmpty());
  }

  // A holding-register window on connection `index`.
  DataWindow* Window(int index, int address, int length = 10) {
    DataWindow* window = test::NewHoldingWindow(*form_, address, length);
    window->connectionCombo->setCurrentIndex(index);
    return window;
  }

  bool DisconnectAll() {
    ConnectionSet& set = form_->Connections();
    for (int i = 0; i < set.Count(); ++i) {
      if (!set.At(i).Connected()) continue;
      QSignalSpy done(&set.At(i), &ConnectionController::Disconnected);
      set.At(i).Disconnect();
      if (!done.wait(10000)) return false;
    }
    return true;
  }

  static std::string SerialSection(const std::string& port, const std::string& name) {
    return "[Connection2]\r\nProtocol=ModbusRTU\r\nName=" + name + "\r\nPort=" + port +
           "\r\nTimeout=300\r\n";
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    QDir::setCurrent(dir_.path());
    settings_ = dir_.filePath("QuPlovane.ini").toStdString();
    QFile::remove(QString::fromStdString(settings_));
    QFile::remove(dir_.filePath("Transmission.log"));
  }

  void cleanup() {
    if (form_) QVERIFY(DisconnectAll());
    form_.reset();
  }

  // A TCP slave that keeps one exchange waiting for a minute does not hold up the windows of a
  // serial line: they go on polling while that one exchange is still open.
  void aSilentConnectionHoldsNoOtherBack() {
    auto tcpPeer = test::TestPeer::StartTcp();
    test::PtyPair pty;
    auto rtuPeer = test::TestPeer::StartRtu(pty.SlavePath());
    MakeForm(
        "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1"
        "\r\nTCPPort=" +
        std::to_string(tcpPeer->Port()) + "\r\n[General]\r\nTimeout=60000\r\nScanRate=0\r\n" +
        SerialSection(pty.MasterPath(), "Serial"));
    QCOMPARE(form_->Connections().Count(), 2);
    QCOMPARE(form_->Connections().At(1).Name(), QString("Serial"));

    DataWindow* tcp = Window(0, 100);
    DataWindow* silent = Window(0, QUELBY_PEER_SILENT);
    DataWindow* serial = Window(1, 7);
    QCOMPARE(serial->ConnectionName(), QString("Serial"));
    form_->Actions().connectAction->trigger();
    QVERIFY(form_->Connections().AllConnected());
    QVERIFY(!form_->Actions().connectAction->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(tcp->Document().OkCount >= 1, 5000);
    QCOMPARE(tcp->Document().RegisterValues[0], quelby_peer_holding_register(100));
    // The silent window's poll has begun and will not end for a minute.
    QTRY_VERIFY_WITH_TIMEOUT(silent->Document().PollCount >= 1, 5000);
    const int32_t before = serial->Document().OkCount;
    QTRY_VERIFY_WITH_TIMEOUT(serial->Document().OkCount >= before + 20, 10000);
    QCOMPARE(serial->Document().RegisterValues[0], quelby_peer_holding_register(7));
    QCOMPARE(silent->Document().ErrorCount + silent->Document().OkCount, 0);
    QVERIFY(form_->Connections().At(1).traffic.RxFrames.load() >= 20);

    // The status bar's totals count both connections.
    ConnectionSet& set = form_->Connections();
    TrafficCounters total;
    set.SumTraffic(total);
    QVERIFY(total.TxFrames.load() >=
            set.At(0).traffic.TxFrames.load() + set.At(1).traffic.TxFrames.load() - 1);
    QVERIFY(form_->PanelText(0).contains("Serial: "));

    // The slave going away ends the open exchange at once.
    tcpPeer->Stop();
    QTRY_VERIFY_WITH_TIMEOUT(silent->Document().ErrorCount >= 1, 5000);
  }

  // A window moved to another connection is polled by that one's engine: the one it left may
  // disconnect and the window goes on.
  void aWindowMovesBetweenConnections() {
    auto first = test::TestPeer::StartTcp();
    auto second = test::TestPeer::StartTcp();
    MakeForm(test::TcpSettings(first->Port()) +
             "[Connection2]\r\nProtocol=ModbusTCP\r\nIPAddress=127.0.0.1\r\nTCPPort=" +
             std::to_string(second->Port()) + "\r\nTimeout=300\r\n");
    DataWindow* window = Window(0, 3);
    form_->Connections().ConnectAll();
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= 1, 5000);
    QCOMPARE(form_->Connections().At(1).traffic.TxFrames.load(), 0u);

    window->connectionCombo->setCurrentIndex(1);
    QVERIFY(window->Changed());
    QSignalSpy done(&form_->Connection(), &ConnectionController::Disconnected);
    form_->Connection().Disconnect();
    QVERIFY(done.wait(10000));
    const int32_t moved = window->Document().OkCount;
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= moved + 3, 5000);
    QVERIFY(form_->Connections().At(1).traffic.RxFrames.load() >= 3);
    QVERIFY(form_->Actions().connectAction->isEnabled());
    QVERIFY(form_->Actions().disconnectAction->isEnabled());

    // A new window takes the active window's connection.
    form_->mdiArea->setActiveSubWindow(window->Frame());
    DataWindow* next = form_->Commands().NewWindow();
    QCOMPARE(next->Document().ConnectionId, window->Document().ConnectionId);

    // One transmission log has the frames of both, until the last has disconnected.
    QVERIFY(DisconnectAll());
    QFile log(dir_.filePath("Transmission.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().count("<rx>") >= 4);
  }

  // Connect is there while some connection is not connected, Disconnect while one is: adding
  // and removing connections changes that as much as connecting does.
  void connectAndDisconnectFollowTheList() {
    auto peer = test::TestPeer::StartTcp();
    MakeForm(test::TcpSettings(peer->Port()));
    QAction* connectAction = form_->Actions().connectAction;
    QAction* disconnectAction = form_->Actions().disconnectAction;
    ConnectionSet& set = form_->Connections();
    set.ConnectAll();
    QTRY_VERIFY(!connectAction->isEnabled());
    QVERIFY(disconnectAction->isEnabled());

    // The same slave again, under another name.
    const ConnectionKeys keys = ReadConnectionKeys(IniFile(settings_), SectionsOf(0));
    QCOMPARE(form_->AddConnection("Second", keys), 1);
    QVERIFY(connectAction->isEnabled());
    QVERIFY(disconnectAction->isEnabled());

    set.At(1).Connect();
    QTRY_VERIFY(!connectAction->isEnabled());
    QSignalSpy done(&set.At(1), &ConnectionController::Disconnected);
    set.At(1).Disconnect();
    QVERIFY(done.wait(10000));
    QVERIFY(connectAction->isEnabled());

    QString error;
    QVERIFY2(set.Remove(1, error), qPrintable(error));
    QVERIFY(!connectAction->isEnabled());
    QVERIFY(disconnectAction->isEnabled());
  }

  // The window file keeps the connection by name; a file naming none opens on the first, one
  // naming a connection that is gone opens on the first and says so.
  void windowFilesKeepTheirConnection() {
    MakeForm("[Protocol]\r\nProtocol=ModbusTCP\r\n" + SerialSection("/dev/quelby-none", "Serial"));
    DataWindow* window = Window(1, 5);
    const QString path = dir_.filePath("serial.qpf");
    SaveWindowFile(*window, path);
    QCOMPARE(IniFile(path.toStdString()).ReadString("Connection", "Name", ""), "Serial");

    QVERIFY(form_->Commands().OpenFile(path));
    auto* reopened = form_->OpenDataWindows().back();
    QCOMPARE(reopened->ConnectionName(), QString("Serial"));
    QCOMPARE(reopened->Document().ConnectionId, form_->Connections().At(1).connection.Id());
    QVERIFY(reopened->errorLabel->text().isEmpty());

    // Written by a program without connections of its own.
    const QString old = dir_.filePath("old.qpf");
    std::ofstream(old.toStdString(), std::ios::binary)
        << "[DataDefinition]\r\nDeviceID=1\r\nAddress=0\r\nLength=10\r\nFunction=3\r\n";
    form_->mdiArea->setActiveSubWindow(window->Frame());
    QVERIFY(form_->Commands().OpenFile(old));
    QCOMPARE(form_->OpenDataWindows().back()->ConnectionName(), QString("Connection 1"));

    IniFile(path.toStdString()).WriteString("Connection", "Name", "Gone");
    QVERIFY(form_->Commands().OpenFile(path));
    DataWindow* orphan = form_->OpenDataWindows().back();
    QCOMPARE(orphan->ConnectionName(), QString("Connection 1"));
    QCOMPARE(orphan->errorLabel->text(),
             QString("No connection \"Gone\": polled on \"Connection 1\""));
  }

  // The list knows the connections by their plain values alone and their links by the
  // settings, whose change shows at once.
  void theListShowsPlainValuesAndFollowsTheSettings() {
    std::ofstream(settings_, std::ios::binary)
        << "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=10.0.0.1\r\n";
    SettingsStore store(settings_);
    QWidget parent;
    ConnectionsHost host;
    host.entries = [] {
      return std::vector<ConnectionEntry>{{7, 0, "Drives", ConnectionEntry::State::Connected,
                                           "10.0.0.1:502", 12, 11, 1, "11 ok, 1 timeout",
                                           std::nullopt}};
    };
    ConnectionsDialog dialog(&parent, store, std::move(host));
    const auto text = [&dialog](int column) { return dialog.table->item(0, column)->text(); };
    QCOMPARE(text(ConnectionsDialog::NameColumn), QString("Drives"));
    QCOMPARE(text(ConnectionsDialog::LinkColumn), QString("Modbus TCP, 10.0.0.1:502"));
    QCOMPARE(text(ConnectionsDialog::StateColumn), QString("Connected: 10.0.0.1:502"));
    QCOMPARE(text(ConnectionsDialog::SentColumn), QString("12"));
    QCOMPARE(text(ConnectionsDialog::ReceivedColumn), QString("11"));
    QCOMPARE(text(ConnectionsDialog::ErrorsColumn), QString("1"));
    // The error count is of the last exchanges only, and says so.
    QCOMPARE(dialog.table->horizontalHeaderItem(ConnectionsDialog::ErrorsColumn)->text(),
             QString("Errors (last 1000)"));
    QCOMPARE(text(ConnectionsDialog::StatisticsColumn), QString("11 ok, 1 timeout"));
    QVERIFY(!dialog.connectButton->isEnabled());
    QVERIFY(dialog.disconnectButton->isEnabled());
    QVERIFY(!dialog.removeButton->isEnabled());  // the first stays

    ConnectionKeys keys = store.Connection(0);
    keys.Protocol = "ModbusRTU";
    keys.Port = "/dev/ttyUSB1";
    keys.Bitrate = "9600";
    store.SaveConnection(0, keys);
    QCOMPARE(text(ConnectionsDialog::LinkColumn), QString("Modbus RTU, /dev/ttyUSB1 9600"));
  }

  // The list: add (the settings dialog gives the keys), rename, remove; the windows follow.
  void theListAddsRenamesAndRemoves() {
    auto peer = test::TestPeer::StartTcp();
    MakeForm(test::TcpSettings(peer->Port(), 40));
    DataWindow* window = Window(0, 0);
    QCOMPARE(window->connectionCombo->count(), 1);

    form_->ShowConnections();
    ConnectionsDialog* dialog = form_->connectionsDialog;
    QVERIFY(dialog != nullptr && dialog->isVisible());
    QCOMPARE(dialog->objectName(), QString("ConnectionsDialog"));
    QCOMPARE(dialog->table->rowCount(), 1);

    QString answer = "Pump";
    dialog->askName = [&](const QString&, bool& ok) {
      ok = true;
      return answer;
    };
    // The settings dialog, shown modally on the new connection, gets its keys.
    QTimer::singleShot(0, this, [this] {
      ConnectionSettingsDialog* settings = form_->connectionSettingsDialog;
      settings->tcpButton->click();
      settings->ipAddressEdit->setText("127.0.0.1");
      settings->tcpPortEdit->setText("1502");
      settings->okButton->click();
    });
    dialog->OnAdd();
    ConnectionSet& set = form_->Connections();
    QCOMPARE(set.Count(), 2);
    QCOMPARE(set.At(1).Name(), QString("Pump"));
    QCOMPARE(IniFile(settings_).ReadString("Connection2", "Protocol", ""), "ModbusTCP");
    QCOMPARE(window->connectionCombo->count(), 2);
    QCOMPARE(dialog->table->rowCount(), 2);

    // A name in use is refused, another one taken everywhere.
    dialog->table->selectRow(1);
    answer = "connection 1";
    {
      test::ModalCatcher catcher;
      dialog->OnRename();
      QCOMPARE(catcher.Texts().size(), 1);
    }
    answer = "Boiler";
    dialog->OnRename();
    QCOMPARE(set.At(1).Name(), QString("Boiler"));
    QCOMPARE(window->connectionCombo->itemText(1), QString("Boiler"));
    QCOMPARE(IniFile(settings_).ReadString("Connection2", "Name", ""), "Boiler");

    // Connected before the first, another connection polls at the program's scan rate too.
    dialog->OnConnect();
    QCOMPARE(form_->scanRate.load(), 40);
    QSignalSpy parked(&set.At(1), &ConnectionController::Disconnected);
    dialog->OnDisconnect();
    QVERIFY(parked.wait(10000));

    // Connect one from the list: the counters show there.
    window->connectionCombo->setCurrentIndex(0);
    dialog->table->selectRow(0);
    dialog->OnConnect();
    QVERIFY(set.At(0).Connected());
    QVERIFY(!set.At(1).Connected());
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= 2, 5000);
    dialog->Refresh();
    QVERIFY(dialog->table->item(0, ConnectionsDialog::SentColumn)->text().toInt() >= 2);
    QVERIFY(dialog->table->item(0, ConnectionsDialog::StatisticsColumn)->text().contains("ok"));
    QCOMPARE(dialog->table->item(1, ConnectionsDialog::StateColumn)->text(),
             QString("Not connected"));
    QVERIFY(dialog->table->item(1, ConnectionsDialog::LinkColumn)->text().startsWith("Modbus TCP"));

    // Removing a connection sends its windows to the first.
    window->connectionCombo->setCurrentIndex(1);
    dialog->table->selectRow(1);
    dialog->OnRemove();
    QCOMPARE(set.Count(), 1);
    QCOMPARE(window->Document().ConnectionId, set.At(0).connection.Id());
    QCOMPARE(window->connectionCombo->count(), 1);
    QVERIFY(!IniFile(settings_).HasKey("Connection2", "Protocol"));
  }

  // The status bar's totals keep what a removed connection sent and received, so its rates do
  // not read the shrinking totals as a wrap of the counters.
  void removingAConnectionMakesNoRateJump() {
    auto peer = test::TestPeer::StartTcp();
    MakeForm(test::TcpSettings(peer->Port()) +
             "[Connection2]\r\nProtocol=ModbusTCP\r\nName=Peer\r\nIPAddress=127.0.0.1\r\n"
             "TCPPort=" +
             std::to_string(peer->Port()) + "\r\n");
    ConnectionSet& set = form_->Connections();
    QCOMPARE(set.Count(), 2);
    DataWindow* window = Window(1, 0);
    set.At(1).Connect();
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= 3, 5000);
    QVERIFY(DisconnectAll());
    QVERIFY(set.At(1).traffic.TxBytes.load() > 0);

    using Clock = TrafficStatistics::Clock;
    const Clock::time_point t0{std::chrono::seconds(1000)};
    TrafficStatistics stats;
    TrafficCounters before;
    set.SumTraffic(before);
    const auto shown = stats.Tick(before, t0, '.');
    QString error;
    QVERIFY2(set.Remove(1, error), qPrintable(error));
    TrafficCounters after;
    set.SumTraffic(after);
    QCOMPARE(after.TxBytes.load(), before.TxBytes.load());
    QCOMPARE(after.RxFrames.load(), before.RxFrames.load());
    const auto panels = stats.Tick(after, t0 + std::chrono::milliseconds(200), '.');
    for (int i = 0; i < 4; ++i) {
      // Nothing moved in between: each panel's rate is 0, its total the same.
      const std::string total = shown[i].substr(0, shown[i].rfind("   "));
      QCOMPARE(panels[i], total + (i < 2 ? "   0.000 KB/s" : "   0.00/s"));
    }
  }

  // quelby --demo: the demo device as the one connection and three windows polling it, live.
  void theDemoWorkspacePollsAtOnce() {
    QVERIFY(WriteDemoSettings(settings_));
    form_ = test::ShownForm(settings_);
    OpenDemoWorkspace(*form_);
    const QList<DataWindow*> windows = form_->OpenDataWindows();
    QCOMPARE(windows.size(), 3);
    QVERIFY(form_->Connection().Connected());
    QCOMPARE(form_->Connection().Name(), QString("Demo device"));
    for (DataWindow* window : windows) {
      QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= 2, 5000);
      QVERIFY(window->errorLabel->text().isEmpty());
      QVERIFY(!window->Changed());
    }
    // Input registers 40-43 hold pi in both word orders; 60-68 the device's name as text.
    DataWindow* text = windows[2];
    QCOMPARE(text->Document().Function, 4);
    QCOMPARE(text->Document().RegisterValues[0], 0x5175);  // "Qu"
    QVERIFY(text->asciiCheck->isChecked());
    QCOMPARE(windows[0]->Format().Display, DisplayFormat::Float);
    QCOMPARE(windows[1]->Document().Function, 1);
  }

  // The demo device is the connection's for as long as the program runs: a holding register and
  // a coil written keep their values over Disconnect and Connect.
  void theDemoDeviceKeepsWritesOverDisconnect() {
    QVERIFY(WriteDemoSettings(settings_));
    form_ = test::ShownForm(settings_);
    OpenDemoWorkspace(*form_);
    DataWindow* coils = form_->OpenDataWindows()[1];
    DataWindow* holding = test::NewHoldingWindow(*form_, 50, 2);
    QTRY_VERIFY_WITH_TIMEOUT(holding->Document().OkCount >= 1 && coils->Document().OkCount >= 1,
                             5000);
    QCOMPARE(holding->Document().RegisterValues[0], demo::HoldingRegisterPattern(50));
    QCOMPARE(coils->Document().RegisterValues[5], 1);

    // Written as another master on the line would, while the windows poll.
    auto* link = dynamic_cast<DemoLink*>(form_->Connection().connection.Link());
    QVERIFY(link != nullptr);
    uint8_t reply[DemoDevice::MaxPduSize];
    const uint8_t writeRegister[] = {0x06, 0x00, 50, 0x12, 0x34};
    const uint8_t coilOff[] = {0x05, 0x00, 5, 0x00, 0x00};
    QCOMPARE(link->Device().Handle(1, writeRegister, reply), sizeof writeRegister);
    QCOMPARE(link->Device().Handle(1, coilOff, reply), sizeof coilOff);

    QVERIFY(test::DisconnectAndWait(*form_));
    // What the windows hold now is put out of the way: only a poll after Connect brings a value.
    holding->Document().RegisterValues[0] = 0;
    holding->Document().RegisterValues[1] = 0;
    coils->Document().RegisterValues[5] = 1;
    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
    QTRY_COMPARE_WITH_TIMEOUT(holding->Document().RegisterValues[1],
                              demo::HoldingRegisterPattern(51), 5000);
    QCOMPARE(holding->Document().RegisterValues[0], 0x1234);
    QTRY_COMPARE_WITH_TIMEOUT(coils->Document().RegisterValues[5], 0, 5000);
  }
};

QTEST_MAIN(ConnectionsTest)
#include "connections_test.moc"
