// Tools > Scan for devices: the dialog scans the test peer on a worker thread, lists what it
// finds, opens a data window on a found slave, and lets go of its worker when closed.

#include "ui/dialogs/scan_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>

#include "modal_catcher.h"
#include "peer_form.h"
#include "peer_process.h"
#include "platform/ini_file.h"
#include "transport/connection_settings.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

using namespace quelby;

class ScanDialogTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::string settings_;
  std::unique_ptr<MainWindow> form_;

  // Overwrites the settings file before the form is constructed, so init() has no need to remove
  // the one a previous test left.
  void MakeForm(const std::string& settingsText) {
    std::ofstream(settings_, std::ios::binary) << settingsText;
    form_ = std::make_unique<MainWindow>(settings_);
    form_->showSplashAtStart = false;
    form_->show();
  }

  // The dialog as Tools > Scan for devices shows it, asking units `first` to `last`.
  ScanDialog* OpenDialog(int first, int last) {
    // The trigger returns with the dialog still open, so the dialog does not block. A null result
    // means it was not found or not visible, which callers must check first.
    form_->Actions().scanDevicesAction->trigger();
    ScanDialog* dialog = form_->findChild<ScanDialog*>("ScanDialog");
    if (dialog == nullptr || !dialog->isVisible()) return nullptr;
    dialog->firstUnitSpin->setValue(first);
    dialog->lastUnitSpin->setValue(last);
    // Silent units cost a full timeout each, so a short one keeps the scans brief: of units 1 to
    // 10 with two answering, eight run into it.
    dialog->timeoutSpin->setValue(100);
    return dialog;
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    // Keeps files written to the current directory inside the temporary one.
    QDir::setCurrent(dir_.path());
    settings_ = dir_.filePath("QuPlovane.ini").toStdString();
  }

  void cleanup() {
    if (form_) QVERIFY(test::DisconnectAndWait(*form_));
    form_.reset();
  }

  void listsTheSlavesFoundAndOpensAWindowOnOne() {
    test::PeerOptions options;
    options.answerUnits = {3, 7};
    const auto peer = test::TestPeer::StartTcp(options);
    MakeForm(test::TcpSettings(peer->Port()));
    QVERIFY(form_->menuBar()->findChild<QMenu*>("Tools1") != nullptr);
    ScanDialog* dialog = OpenDialog(1, 10);
    QVERIFY(dialog != nullptr);
    QVERIFY(dialog->currentLinkLabel->text().contains(QString::number(peer->Port())));
    dialog->addressSpin->setValue(4);

    // Created before the click, so that even a very quick scan cannot finish unseen.
    QSignalSpy finished(dialog, &ScanDialog::Finished);
    dialog->scanButton->click();
    // No events are processed after the click, so the buttons must be switched by the click itself
    // and not by the worker's first report.
    QVERIFY(!dialog->scanButton->isEnabled());
    QVERIFY(dialog->cancelButton->isEnabled());
    QVERIFY(finished.wait(20000));
    QCOMPARE(dialog->resultTable->rowCount(), 2);
    const QString where = "127.0.0.1:" + QString::number(peer->Port());
    const QString answer = QString("holding register 4 = %1").arg(quelby_peer_holding_register(4));
    // Rows come in the order the units were asked, so unit 3 is in row 0 and unit 7 in row 1, both
    // with the same register value.
    for (const auto& [row, unit] : {std::pair{0, "3"}, std::pair{1, "7"}}) {
      QCOMPARE(dialog->resultTable->item(row, 0)->text(), QString(unit));
      QCOMPARE(dialog->resultTable->item(row, 1)->text(), where);
      QVERIFY(dialog->resultTable->item(row, 2)->text().endsWith(" ms"));
      QCOMPARE(dialog->resultTable->item(row, 3)->text(), answer);
    }
    QCOMPARE(dialog->progressBar->value(), dialog->progressBar->maximum());
    QCOMPARE(dialog->statusLabel->text(), QString("2 slaves answered."));
    QVERIFY(dialog->scanButton->isEnabled());

    // A double-click opens a data window that polls the slave where the probe read.
    dialog->resultTable->selectRow(1);
    // Emits the table's signal directly in place of a mouse double-click. Row 1 is the one for
    // unit 7, which the new window must take over.
    emit dialog->resultTable->cellDoubleClicked(1, 0);
    QCOMPARE(form_->OpenDataWindows().size(), 1);
    DataWindow* window = form_->OpenDataWindows().front();
    QCOMPARE(window->deviceIdEdit->text(), QString("7"));
    // Index 2 is the entry that NewHoldingWindow() also picks for holding registers.
    QCOMPARE(window->functionCombo->currentIndex(), 2);
    QCOMPARE(window->addressEdit->text(), QString("4"));
    QVERIFY(dialog->openWindowButton->isEnabled());
  }

  // Hosts and ports: the one that refuses is counted, the slave found is polled on the
  // connection that already goes there.
  void scansHostsAndPorts() {
    test::PeerOptions options;
    options.answerUnits = {2};
    const auto peer = test::TestPeer::StartTcp(options);
    MakeForm(test::TcpSettings(peer->Port()));
    ScanDialog* dialog = OpenDialog(1, 3);
    QVERIFY(dialog != nullptr);
    dialog->hostsButton->setChecked(true);
    QVERIFY(dialog->hostsEdit->isEnabled());
    dialog->hostsEdit->setText("127.0.0.1, 127.0.0.2");
    dialog->portsEdit->setText("70000");
    {
      test::ModalCatcher catcher;
      dialog->scanButton->click();
      QCOMPARE(catcher.Texts().size(), 1);
      QVERIFY(catcher.Texts().front().startsWith("Ports: "));
    }
    dialog->portsEdit->setText(QString::number(peer->Port()));
    QSignalSpy finished(dialog, &ScanDialog::Finished);
    dialog->scanButton->click();
    QVERIFY(finished.wait(20000));
    QCOMPARE(dialog->resultTable->rowCount(), 1);
    QCOMPARE(dialog->resultTable->item(0, 1)->text(), "127.0.0.1:" + QString::number(peer->Port()));
    QCOMPARE(dialog->resultTable->item(0, 4)->text(), QString());
    QCOMPARE(dialog->statusLabel->text(),
             QString("1 slave answered. 1 of the hosts and ports could not be connected to."));
    QCOMPARE(dialog->progressBar->value(), 6);
    dialog->openWindowButton->click();
    QCOMPARE(form_->Connections().Count(), 1);
    QCOMPARE(form_->OpenDataWindows().size(), 1);
    QCOMPARE(form_->OpenDataWindows().front()->deviceIdEdit->text(), QString("2"));
  }

  void closingTheDialogCancelsTheScan() {
    test::PeerOptions options;
    options.answerUnits = {250};  // nobody the scan asks
    const auto peer = test::TestPeer::StartTcp(options);
    MakeForm(test::TcpSettings(peer->Port()));
    ScanDialog* dialog = OpenDialog(1, 247);
    QVERIFY(dialog != nullptr);
    dialog->scanButton->click();
    // One step of progress shows that the worker is running, with most of the 247 units still to
    // be asked.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->progressBar->value() >= 1, 10000);
    QVERIFY(dialog->Scanning());
    dialog->close();
    // Checked without a wait, so close() must itself have ended the scan by the time it returns.
    QVERIFY(!dialog->Scanning());
    QVERIFY(dialog->progressBar->value() < 247);
  }

  void refusesTheSerialPortTheConnectionUses() {
    test::PtyPair pty;
    const auto peer = test::TestPeer::StartRtu(pty.SlavePath());
    MakeForm("[Protocol]\r\nProtocol=ModbusRTU\r\n[RTUPortSettings]\r\nPort=" + pty.MasterPath() +
             "\r\nBitrate=9600\r\nParity=EVEN\r\n[General]\r\nTimeout=300\r\nScanRate=0\r\n");
    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
    ScanDialog* dialog = OpenDialog(1, 3);
    QVERIFY(dialog != nullptr);
    dialog->serialButton->setChecked(true);
    dialog->portCombo->setEditText(QString::fromStdString(pty.MasterPath()));
    {
      test::ModalCatcher catcher;
      dialog->scanButton->click();
      QCOMPARE(catcher.Texts(), QStringList(form_->Connection().Name() + " uses " +
                                            QString::fromStdString(pty.MasterPath()) +
                                            ". Disconnect it first to scan it."));
    }
    QVERIFY(!dialog->Scanning());

    // Disconnected, the port is the scan's: the slave answers at each setting tried.
    QVERIFY(test::DisconnectAndWait(*form_));
    for (QCheckBox* parity : dialog->parityChecks) parity->setChecked(parity->text() == "EVEN");
    QSignalSpy finished(dialog, &ScanDialog::Finished);
    dialog->scanButton->click();
    QVERIFY(finished.wait(20000));
    QCOMPARE(dialog->resultTable->rowCount(), 2);  // 9600 and 19200, checked at first
    QCOMPARE(dialog->resultTable->item(0, 1)->text(), QString("9600 EVEN"));
    QCOMPARE(dialog->resultTable->item(1, 1)->text(), QString("19200 EVEN"));
    // Found at the connection's own settings: its window polls on that connection.
    dialog->resultTable->selectRow(0);
    dialog->openWindowButton->click();
    QCOMPARE(form_->Connections().Count(), 1);
    QCOMPARE(form_->OpenDataWindows().size(), 1);
    QCOMPARE(form_->OpenDataWindows().front()->Document().ConnectionId,
             form_->Connections().At(0).connection.Id());
    // Found at other settings than the connection's: the window polls on a connection made for
    // them, which a second window for the same settings shares.
    dialog->resultTable->selectRow(1);
    dialog->openWindowButton->click();
    QCOMPARE(form_->Connections().Count(), 2);
    const ConnectionController& found = form_->Connections().At(1);
    QCOMPARE(found.Name(), QString::fromStdString(pty.MasterPath()) + " 19200 EVEN");
    const ConnectionSettings settings =
        ReadConnectionSettings(IniFile(settings_), found.connection.Protocol(), SectionsOf(1));
    QCOMPARE(settings.Serial.Bitrate, 19200);
    QCOMPARE(settings.Serial.Parity, 2);
    QCOMPARE(settings.Timeout, 300);  // the connection's, not the probe's
    dialog->openWindowButton->click();
    QCOMPARE(form_->Connections().Count(), 2);
    QList<DataWindow*> windows = form_->OpenDataWindows();
    QCOMPARE(windows.size(), 3);
    windows.removeFirst();
    for (const DataWindow* window : windows) {
      QCOMPARE(window->Document().ConnectionId, found.connection.Id());
      QCOMPARE(window->deviceIdEdit->text(), QString("1"));
    }
    // Both connections on one port: the second cannot open it, and is told which holds it.
    form_->Connections().At(0).Connect();
    QVERIFY(form_->Connections().At(0).Connected());
    test::ModalCatcher catcher;
    form_->Connections().At(1).Connect();
    QTRY_COMPARE(catcher.Texts(), QStringList{"Port opening error!"});
    QCOMPARE(catcher.InformativeTexts(),
             QStringList(QString::fromStdString(pty.MasterPath()) + " is held by the connection " +
                         form_->Connections().At(0).Name() + "."));
  }
};

// Supplies main() with an application object, which the widgets need. The moc output follows
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(ScanDialogTest)
#include "scan_dialog_test.moc"
