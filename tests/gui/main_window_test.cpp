// The application end to end: the main window, its commands, Connect and Disconnect, and data
// windows polling the libmodbus test peer over TCP and over a pseudo-terminal pair.

#include "shell/main_window.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStatusTipEvent>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <fstream>

#include "modal_catcher.h"
#include "peer_process.h"
#include "shell/splash_screen.h"
#include "windows/data_window.h"

using namespace quelby;

namespace {

QString Cell(Ti* window, int column, int row) {
  QTableWidgetItem* item = window->StringGrid1->item(row, column);
  return item ? item->text() : QString();
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::string settings_;
  std::unique_ptr<TMainForm> form_;

  void WriteSettings(const std::string& text) {
    std::ofstream(settings_, std::ios::binary) << text;
  }

  void MakeForm() {
    form_ = std::make_unique<TMainForm>(settings_);
    form_->ShowSplashAtStart = false;
    form_->show();
    QTRY_COMPARE(form_->PanelText(0), QString("Not connected"));
  }

  std::string TcpSettings(uint16_t port, int scanRate = 0) {
    return "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
           "TCPPort=" + std::to_string(port) + "\r\n[General]\r\nTimeout=300\r\nScanRate=" +
           std::to_string(scanRate) + "\r\n";
  }

  // A holding-register window polling `address`.
  Ti* HoldingWindow(uint16_t address, int length = 10) {
    Ti* window = form_->FileNew1Execute();
    window->ComboBox1->setCurrentIndex(2);
    window->EAddress->setText(QString::number(address));
    window->ELength->setText(QString::number(length));
    return window;
  }

  void Disconnect() {
    if (!form_->Connected()) return;
    QSignalSpy done(form_.get(), &TMainForm::Disconnected);
    form_->Disconnect1Click();
    QVERIFY(done.wait(10000));
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    QDir::setCurrent(dir_.path());  // Transmission.log goes to the current directory
    settings_ = dir_.filePath("QuPlovane.ini").toStdString();
    QFile::remove(QString::fromStdString(settings_));
    QFile::remove(dir_.filePath("Transmission.log"));
  }

  void cleanup() {
    if (form_) Disconnect();
    form_.reset();
  }

  void startUpWithoutSettings() {
    MakeForm();
    QCOMPARE(form_->windowTitle(), QString("Quelby! Modbus Master Simulator"));
    QVERIFY(!form_->AddressingConvention.load());
    QVERIFY(form_->Connec1->isEnabled());
    QVERIFY(!form_->Disconnect1->isEnabled());
    QVERIFY(!form_->CloseAll1->isEnabled());
    QVERIFY(!form_->EditCut1->isEnabled());
    QVERIFY(form_->EditPaste1->isEnabled());
    QVERIFY(!form_->SpeedButton1->isEnabled());
    for (QLabel* panel : form_->StatusPanels) QCOMPARE(panel->width(), 150);
    QTRY_COMPARE(form_->PanelText(1), QString("Tx : 0 B    0.000 KB/s"));
    QCOMPARE(form_->PanelText(3), QString("Requests : 0   0.00/s"));
  }

  void splashClosesByItselfOrOnAClick() {
    QVERIFY(QRegularExpression("^[A-Z][a-z]{2} [ 123][0-9] [0-9]{4}$")
                .match(BuildDateText())
                .hasMatch());
    // The 3 s count from the splash's creation.
    QElapsedTimer clock;
    clock.start();
    TSplashScreenForm splash(nullptr);
    QCOMPARE(splash.lblBuildDate->text(), BuildDateText());
    splash.exec();
    QVERIFY2(clock.elapsed() >= 2900, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(clock.elapsed() < 8000);

    // As the About box: no timer, it stays until clicked.
    splash.Timer1->stop();
    splash.show();
    QTest::qWait(100);
    QVERIFY(splash.isVisible());
    QTest::mouseClick(&splash, Qt::LeftButton);
    QVERIFY(!splash.isVisible());
  }

  void hintsGoToPanelZero() {
    MakeForm();
    form_->Connec1->showStatusText(form_.get());
    QCOMPARE(form_->PanelText(0), QString("Connect"));
    form_->HelpAbout1->showStatusText(form_.get());
    QCOMPARE(form_->PanelText(0),
             QString("Displays program information, version number, and copyright"));
    QCOMPARE(form_->HelpAbout1->toolTip(), QString("About"));
    QStatusTipEvent empty{QString()};
    QApplication::sendEvent(form_.get(), &empty);
    QCOMPARE(form_->PanelText(0), QString());
  }

  void fileNewCaptionsAndSlots() {
    MakeForm();
    Ti* first = form_->FileNew1Execute();
    Ti* second = form_->FileNew1Execute();
    Ti* third = form_->FileNew1Execute();
    QCOMPARE(first->Frame()->windowTitle(), QString("NONAME1"));
    QCOMPARE(third->Frame()->windowTitle(), QString("NONAME3"));
    QVERIFY(form_->CloseAll1->isEnabled());
    second->Frame()->close();
    QTRY_COMPARE(form_->MdiArea->subWindowList().size(), 2);
    QCOMPARE(form_->DataWindowCount(), 3);
    QVERIFY(form_->DataWindows.At(1) == nullptr);
    Ti* fourth = form_->FileNew1Execute();
    QCOMPARE(fourth->Frame()->windowTitle(), QString("NONAME3"));  // captions may repeat
    QCOMPARE(fourth->WindowIndex, 3);

    form_->CloseAll1Click();
    QTRY_COMPARE(form_->MdiArea->subWindowList().size(), 0);
    QVERIFY(!form_->CloseAll1->isEnabled());
    for (int slot = 0; slot < 4; ++slot) QVERIFY(form_->DataWindows.At(slot) == nullptr);
  }

  void sixtySixthWindowIsRefused() {
    MakeForm();
    for (int i = 0; i < DataWindowTable::Capacity; ++i) {
      Ti* window = form_->FileNew1Execute();
      QVERIFY(window != nullptr);
      window->Frame()->close();
    }
    test::ModalCatcher catcher;
    QVERIFY(form_->FileNew1Execute() == nullptr);
    QTRY_COMPARE(catcher.Texts().size(), 1);
    QVERIFY(catcher.Texts()[0].contains("65"));
    QCOMPARE(form_->DataWindowCount(), DataWindowTable::Capacity);
  }

  void pollsOverTcpInSeveralWindows() {
    auto peer = test::TestPeer::StartTcp();
    WriteSettings(TcpSettings(peer->Port()));
    MakeForm();
    Ti* decimal = HoldingWindow(100);
    Ti* closed = HoldingWindow(0);
    Ti* silent = HoldingWindow(QUELBY_PEER_SILENT);
    Ti* exception = HoldingWindow(QUELBY_PEER_EXCEPTION_ADDRESS(2));
    closed->Frame()->close();
    form_->Connect1Click();
    QVERIFY(form_->Connected());
    QCOMPARE(form_->PanelText(0), QString("127.0.0.1:%1").arg(peer->Port()));
    QVERIFY(!form_->Connec1->isEnabled());

    QTRY_COMPARE_WITH_TIMEOUT(Cell(decimal, 2, 1),
                              QString::number(quelby_peer_holding_register(100)), 5000);
    QCOMPARE(Cell(decimal, 2, 10), QString::number(quelby_peer_holding_register(109)));
    QTRY_COMPARE_WITH_TIMEOUT(silent->LError->text(), QString("Modbus message timeout"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(silent->ErrorCount >= 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(exception->LError->text(),
                              QString("Modbus exception 2: Illegal data address"), 5000);
    QVERIFY(decimal->LError->text().isEmpty());

    // Another format shows at the next poll.
    decimal->RBHexadecimal->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(
        Cell(decimal, 2, 1),
        QString("%1").arg(quelby_peer_holding_register(100), 4, 16, QChar('0')).toUpper(), 5000);

    QTRY_VERIFY_WITH_TIMEOUT(form_->Traffic.RxFrames.load() > 3, 5000);
    QTRY_VERIFY(form_->PanelText(4).startsWith("Responses : "));
    Disconnect();
    QCOMPARE(form_->PanelText(0), QString("Not connected"));
    QVERIFY(form_->Connec1->isEnabled());
    QVERIFY(!form_->Disconnect1->isEnabled());
    QVERIFY(QFile(dir_.filePath("Transmission.log")).size() > 0);
  }

  void tcpConnectWhereNobodyListensStillConnects() {
    uint16_t port = 0;
    {
      auto peer = test::TestPeer::StartTcp();
      port = peer->Port();
    }  // stopped: nothing listens there now
    WriteSettings(TcpSettings(port));
    MakeForm();
    Ti* window = HoldingWindow(0);
    form_->Connect1Click();
    QVERIFY(form_->Connected());
    // Connected (the engine keeps trying), but panel 0 says what is wrong, and so do the
    // windows: no connection is not a timeout.
    const QString refused = QString("No connection to 127.0.0.1:%1: Connection refused").arg(port);
    QCOMPARE(form_->PanelText(0), refused);
    QTRY_VERIFY_WITH_TIMEOUT(window->LError->text().startsWith("No connection"), 5000);
    QCOMPARE(form_->Traffic.TxFrames.load(), 0u);

    // The slave comes up: the link is made, panel 0 shows the address again, polls succeed.
    auto peer = test::TestPeer::StartTcp({.port = port});
    QTRY_COMPARE_WITH_TIMEOUT(form_->PanelText(0), QString("127.0.0.1:%1").arg(port), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(window, 2, 1), QString::number(quelby_peer_holding_register(0)),
                              5000);
  }

  void connectReadsGuardTimeAndLogSizeLimit() {
    auto peer = test::TestPeer::StartTcp();
    WriteSettings(TcpSettings(peer->Port()));
    MakeForm();
    form_->Connect1Click();
    QCOMPARE(form_->Master.GuardTime.load(), 300);  // absent: the timeout
    QCOMPARE(form_->LogThread.SizeLimit(), uint64_t{100} * 1024 * 1024);
    Disconnect();

    WriteSettings(TcpSettings(peer->Port()) + "GuardTime=2500\r\nLogSizeLimit=3\r\n");
    form_->Connect1Click();
    QCOMPARE(form_->Master.GuardTime.load(), 2500);
    QCOMPARE(form_->LogThread.SizeLimit(), uint64_t{3} * 1024 * 1024);
    Disconnect();

    WriteSettings(TcpSettings(peer->Port()) + "LogSizeLimit=0\r\n");
    form_->Connect1Click();
    QCOMPARE(form_->LogThread.SizeLimit(), uint64_t{0});
  }

  void pollsOverASerialLine() {
    test::PtyPair pty;
    auto peer = test::TestPeer::StartRtu(pty.SlavePath());
    WriteSettings("[Protocol]\r\nProtocol=ModbusRTU\r\n[RTUPortSettings]\r\nPort=" +
                  pty.MasterPath() + "\r\n[General]\r\nTimeout=300\r\nScanRate=0\r\n");
    MakeForm();
    Ti* window = HoldingWindow(7, 20);
    window->RBSwFloat->setChecked(true);
    form_->Connect1Click();
    QVERIFY(form_->Connected());
    QCOMPARE(form_->PanelText(0), QString::fromStdString(pty.MasterPath() + " 115200"));
    QTRY_VERIFY_WITH_TIMEOUT(window->OkCount >= 2, 5000);
    QVERIFY(!Cell(window, 2, 1).isEmpty());
    QVERIFY(Cell(window, 2, 2).isEmpty());  // the second register of the pair
    QCOMPARE(window->RegisterValues[0], quelby_peer_holding_register(7));
  }

  void missingPortKeepsTheNotConnectedState() {
    WriteSettings("[RTUPortSettings]\r\nPort=/dev/quelby-no-such-port\r\n");
    MakeForm();
    test::ModalCatcher catcher;
    form_->Connect1Click();
    QTRY_COMPARE(catcher.Texts(), QStringList{"Port opening error!"});
    QVERIFY(!form_->Connected());
    QVERIFY(form_->Connec1->isEnabled());
    QCOMPARE(form_->PanelText(0), QString("Not connected"));
    QVERIFY(QFile::exists(dir_.filePath("Transmission.log")));
  }

  void badTimeoutEndsConnectWithItsMessage() {
    WriteSettings("[Protocol]\r\nProtocol=ModbusTCP\r\n[General]\r\nTimeout=12a\r\n");
    MakeForm();
    test::ModalCatcher catcher;
    form_->Connect1Click();
    QTRY_COMPARE(catcher.Texts(), QStringList{"'12a' is not a valid integer value"});
    QVERIFY(!form_->Connected());
  }

  void disconnectWhileAPollWaitsForItsReply() {
    auto peer = test::TestPeer::StartTcp();
    WriteSettings(TcpSettings(peer->Port()));
    MakeForm();
    Ti* window = HoldingWindow(QUELBY_PEER_DELAY_ADDRESS(200));
    form_->Connect1Click();
    QTRY_VERIFY_WITH_TIMEOUT(window->PollCount >= 2, 5000);
    QSignalSpy done(form_.get(), &TMainForm::Disconnected);
    form_->Disconnect1Click();
    QVERIFY(form_->Disconnecting());
    QVERIFY(done.wait(5000));
    // The poll in flight was finished and shown before the connection closed.
    QCOMPARE(window->OkCount, window->PollCount);
    QVERIFY(!form_->Connected());
  }

  void closingWhileConnectedStopsTheEngineFirst() {
    auto peer = test::TestPeer::StartTcp();
    WriteSettings(TcpSettings(peer->Port()));
    MakeForm();
    HoldingWindow(0);
    HoldingWindow(QUELBY_PEER_DELAY_ADDRESS(50));
    form_->Connect1Click();
    QTRY_VERIFY_WITH_TIMEOUT(form_->Traffic.RxFrames.load() >= 2, 5000);
    form_->close();
    form_.reset();  // must not hang or touch a destroyed window
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
