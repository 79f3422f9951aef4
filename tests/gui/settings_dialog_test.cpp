#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <atomic>
#include <memory>
#include <vector>

#include "files/settings_file.h"
#include "files/settings_store.h"
#include "modal_catcher.h"
#include "ui/dialogs/connection_settings_dialog.h"
#include "ui/dialogs/scan_rate_dialog.h"

namespace quelby {

namespace {

const char* const WrittenDefaults =
    "[Protocol]\r\n"
    "Protocol=ModbusRTU\r\n"
    "[RTUPortSettings]\r\n"
    "Port=COM1\r\n"
    "Bitrate=115200\r\n"
    "Parity=NONE\r\n"
    "StopBits=1\r\n"
    "Timeout=1000\r\n"
    "DelayBetweenPolls=5\r\n"
    "DTRActive=1\r\n"
    "DTRInactive=0\r\n"
    "RTSActive=1\r\n"
    "RTSInactive=0\r\n"
    "RTSOnTX=0\r\n"
    "[TCPPortSettings]\r\n"
    "IPAddress=127.0.0.1\r\n"
    "TCPPort=502\r\n"
    "[General]\r\n"
    "Timeout=1000\r\n"
    "DelayBetweenPolls=5\r\n"
    "AddressingConvention=0\r\n";

// The checked states of dtrActiveButton, dtrInactiveButton, rtsActiveButton, rtsInactiveButton,
// rtsOnTransmitButton as "10100".
QString LineStates(const ConnectionSettingsDialog& form) {
  QString states;
  // The order of this list fixes the digit positions: two DTR buttons, then three RTS buttons.
  // "10010" therefore means DTR active and RTS inactive. The expected strings in the tests depend
  // on it.
  for (const QRadioButton* button :
       {form.dtrActiveButton, form.dtrInactiveButton, form.rtsActiveButton, form.rtsInactiveButton,
        form.rtsOnTransmitButton}) {
    states += button->isChecked() ? '1' : '0';
  }
  return states;
}

}  // namespace

class SettingsDialogTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QWidget> mainWindow_;
  std::atomic<bool> addressing_{false};
  std::atomic<int32_t> scanRate_{1000};
  std::vector<std::unique_ptr<SettingsStore>> stores_;

  // Must name the same file as Store and Stored, or a test would prepare and inspect a file the
  // dialog never touches.
  std::string Path() const { return dir_->filePath("QuPlovane.ini").toStdString(); }

  // Replaces the whole file. It is opened without text translation, so the bytes land exactly as
  // given and a test can choose LF or CRLF itself.
  void Store(const QByteArray& text) const {
    QFile file(dir_->filePath("QuPlovane.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
  }

  // The marker keeps a file that does not exist apart from one that is empty, which would give an
  // empty array. Tests use it to prove that nothing was written.
  QByteArray Stored() const {
    QFile file(dir_->filePath("QuPlovane.ini"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  // The settings of the file at `path` (the test's own by default), as it is now; they last
  // until the test ends.
  SettingsStore& StoreOn(const std::string& path = {}) {
    return *stores_.emplace_back(std::make_unique<SettingsStore>(path.empty() ? Path() : path));
  }
  std::unique_ptr<ConnectionSettingsDialog> MakeSettings(std::string path = {}) {
    return std::make_unique<ConnectionSettingsDialog>(mainWindow_.get(), addressing_,
                                                      StoreOn(path));
  }
  std::unique_ptr<ScanRateDialog> MakeSetup(std::string path = {}) {
    return std::make_unique<ScanRateDialog>(mainWindow_.get(), scanRate_, StoreOn(path));
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    mainWindow_ = std::make_unique<QWidget>();
    mainWindow_->setGeometry(100, 50, 800, 600);
    addressing_ = false;
    scanRate_ = 1000;
  }
  void cleanup() {
    mainWindow_.reset();
    stores_.clear();
    dir_.reset();
  }

  // ---- Connection settings dialog ----

  void settingsWithoutFileShowsTheDefaults() {
    addressing_ = true;
    auto form = MakeSettings();
    QCOMPARE(form->windowTitle(), QString("Connection settings"));
    // The original's 473 x 325, grown as much as the fields of the later kinds of link need.
    QVERIFY(form->width() >= 473 && form->height() >= 325);
    QVERIFY(form->rtuButton->isChecked());
    QVERIFY(!form->tcpButton->isChecked());
    // The defaults Connect works with: what the dialog shows is what is in effect.
    QCOMPARE(form->portCombo->currentText(), QString("COM1"));
    QCOMPARE(form->bitrateCombo->currentText(), QString("115200"));
    QCOMPARE(form->parityCombo->currentText(), QString("NONE"));
    QCOMPARE(form->stopBitsCombo->currentText(), QString("1"));
    QCOMPARE(LineStates(*form), QString("10100"));
    QCOMPARE(form->ipAddressEdit->text(), QString("127.0.0.1"));
    QCOMPARE(form->tcpPortEdit->text(), QString("502"));
    QCOMPARE(form->timeoutEdit->text(), QString("1000"));
    QCOMPARE(form->delayEdit->text(), QString("5"));
    QVERIFY(form->addressesButton->isChecked());
    QVERIFY(!form->numbersButton->isChecked());
    QCOMPARE(addressing_.load(), false);

    // The lists the user picks from.
    QCOMPARE(form->portCombo->itemText(0), QString("COM1"));
    QCOMPARE(form->portCombo->itemText(8), QString("COM9"));
    QCOMPARE(form->bitrateCombo->count(), 8);
    QCOMPARE(form->parityCombo->itemText(4), QString("SPACE"));
    QCOMPARE(form->stopBitsCombo->count(), 2);

    // Modbus RTU enabling; the protocol, addressing and general groups always enabled.
    for (QWidget* enabled : std::initializer_list<QWidget*>{
             form->rtuBox, form->portCombo, form->stopBitsCombo, form->dtrInactiveButton,
             form->rtsOnTransmitButton, form->protocolBox, form->generalBox, form->timeoutEdit,
             form->addressingBox}) {
      QVERIFY2(enabled->isEnabled(), qPrintable(enabled->objectName()));
    }
    for (QWidget* disabled :
         std::initializer_list<QWidget*>{form->tcpBox, form->ipAddressEdit, form->tcpPortEdit}) {
      QVERIFY2(!disabled->isEnabled(), qPrintable(disabled->objectName()));
    }
    QCOMPARE(Stored(), QByteArray("<missing>"));  // loading writes nothing
  }

  // A long device name, as /dev/serial/by-id gives them, shows whole in the port field; the
  // dialog widens for it and keeps its design size otherwise.
  void settingsPortFieldFitsLongDeviceNames() {
    const QString name = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    Store("[RTUPortSettings]\r\nPort=" + name.toLatin1() + "\r\n");
    auto form = MakeSettings();
    form->show();
    // The layout has its final widths only once the window is up, so the field is measured after
    // this wait.
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(form->portCombo->currentText(), name);
    QLineEdit* edit = form->portCombo->lineEdit();
    // The visible text needs its own advance plus a few pixels for the space at both sides of the
    // field. On failure the actual width is printed.
    QVERIFY2(edit->width() >= edit->fontMetrics().horizontalAdvance(name) + 4,
             qPrintable(QString::number(edit->width())));
    // none.ini does not exist, so this second dialog shows the short default port and gives the
    // width without a long name. Only the width may grow; the next check holds the height to the
    // same comparison.
    QVERIFY(form->width() > MakeSettings(dir_->filePath("none.ini").toStdString())->width());
    QCOMPARE(form->height(), MakeSettings(dir_->filePath("none.ini").toStdString())->height());
    QVERIFY(form->width() <= form->screen()->availableGeometry().width());
  }

  // With no file beforehand, every byte found afterwards comes from the dialog. The real button is
  // clicked here, which also covers its connection to the OK handling. The dialog is shown first,
  // since otherwise the check that it has closed would prove nothing.
  void settingsOkWritesEveryKeyInOrder() {
    auto form = MakeSettings();
    form->show();
    QTest::mouseClick(form->okButton, Qt::LeftButton);
    QVERIFY(!form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QCOMPARE(Stored(), QByteArray(WrittenDefaults));
  }

  // Each row stores only some of the keys, and the others keep their defaults, which correspond to
  // "10100". The keys are applied in the order DTRActive, DTRInactive, RTSActive, RTSInactive,
  // RTSOnTX. With both DTR keys set, the later DTRInactive unchecks the first button, which gives
  // "01" and the default RTS part "100".
  void settingsLineControlFollowsTheLoadOrder_data() {
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("written");
    // Written as DTRActive, DTRInactive, RTSActive, RTSInactive, RTSOnTX.
    QTest::newRow("both DTR keys set") << QByteArray("DTRActive=1\nDTRInactive=1\n") << "01100"
                                       << "01100";
    // A false key checks nothing, so with all three at 0 the RTS group has no checked button at
    // all. That state has to survive OK as three zeros instead of turning back into a default.
    QTest::newRow("all RTS keys 0")
        << QByteArray("RTSActive=0\nRTSInactive=0\nRTSOnTX=0\n") << "10000"
        << "10000";
    QTest::newRow("all DTR keys 0") << QByteArray("DTRActive=0\nDTRInactive=0\n") << "00100"
                                    << "00100";
    // All three keys ask for their button, and the buttons exclude each other, so the one set last
    // stays: RTSOnTX gives "001" after the default "10".
    QTest::newRow("last true RTS key wins")
        << QByteArray("RTSActive=1\nRTSInactive=1\nRTSOnTX=1\n") << "10001"
        << "10001";
    // 0x0 reads as 0 and $10 as 16, which counts as true, so DTR becomes "01". The words abc and
    // yes are no numbers and leave the defaults, 1 for RTSActive and 0 for RTSOnTX, so RTS stays
    // "100".
    QTest::newRow("hexadecimal and words")
        << QByteArray("DTRActive=0x0\nDTRInactive=$10\nRTSActive=abc\nRTSOnTX=yes\n") << "01100"
        << "01100";
  }
  void settingsLineControlFollowsTheLoadOrder() {
    QFETCH(QByteArray, keys);
    QFETCH(QString, shown);
    QFETCH(QString, written);
    Store("[RTUPortSettings]\n" + keys);
    auto form = MakeSettings();
    QCOMPARE(LineStates(*form), shown);

    form->show();
    form->OnOkClicked();
    const IniFile file(Path());
    QString stored;
    // Same order as in LineStates, so the stored digits can be compared with a state string. A
    // missing key would add "?" and make the comparison fail.
    for (const char* key : {"DTRActive", "DTRInactive", "RTSActive", "RTSInactive", "RTSOnTX"}) {
      stored += QString::fromStdString(file.ReadString("RTUPortSettings", key, "?"));
    }
    QCOMPARE(stored, written);
  }

  void settingsRadioClicksStayExclusive() {
    // RTSActive=0 together with the defaults of the other two RTS keys leaves that group without a
    // checked button. The test thus also covers the first click into an empty group.
    Store("[RTUPortSettings]\nRTSActive=0\n");
    auto form = MakeSettings();
    form->show();
    QCOMPARE(LineStates(*form), QString("10000"));
    form->rtsInactiveButton->click();
    QCOMPARE(LineStates(*form), QString("10010"));
    form->rtsOnTransmitButton->click();
    QCOMPARE(LineStates(*form), QString("10001"));
    form->rtsOnTransmitButton->click();  // a checked radio button stays checked
    QCOMPARE(LineStates(*form), QString("10001"));
    // The two groups are independent: this click swaps the first two digits and leaves the RTS
    // part at "001", just as the RTS clicks left the DTR part alone.
    form->dtrInactiveButton->click();
    QCOMPARE(LineStates(*form), QString("01001"));
  }

  void settingsProtocolText_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("tcp");
    QTest::newRow("ModbusTCP") << QByteArray("ModbusTCP") << true;
    QTest::newRow("lower case") << QByteArray("modbustcp") << false;
    QTest::newRow("ModbusRTU") << QByteArray("ModbusRTU") << false;
    QTest::newRow("empty") << QByteArray("") << false;
  }
  void settingsProtocolText() {
    QFETCH(QByteArray, stored);
    QFETCH(bool, tcp);
    Store("[protocol]\r\nPROTOCOL=" + stored + "\r\n");
    auto form = MakeSettings();
    QCOMPARE(form->tcpButton->isChecked(), tcp);
    QCOMPARE(form->rtuButton->isChecked(), !tcp);
    QCOMPARE(form->rtuBox->isEnabled(), !tcp);
    QCOMPARE(form->rtsActiveButton->isEnabled(), !tcp);
    QCOMPARE(form->tcpBox->isEnabled(), tcp);
    QCOMPARE(form->tcpPortEdit->isEnabled(), tcp);
    QVERIFY2(form->delayEdit->isEnabled(), "every kind pauses between polls");
  }

  // The later kinds of link: under "Other:", with the fields each uses enabled.
  void settingsOtherKindsOfLink_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("serial");
    QTest::addColumn<bool>("ascii");
    QTest::newRow("ASCII") << QByteArray("ModbusASCII") << "Modbus ASCII" << true << true;
    QTest::newRow("RTU over TCP") << QByteArray("ModbusRTUoverTCP") << "Modbus RTU over TCP"
                                  << false << false;
    QTest::newRow("UDP") << QByteArray("ModbusUDP") << "Modbus UDP" << false << false;
    QTest::newRow("RTU over UDP") << QByteArray("ModbusRTUoverUDP") << "Modbus RTU over UDP"
                                  << false << false;
  }
  void settingsOtherKindsOfLink() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, shown);
    QFETCH(bool, serial);
    QFETCH(bool, ascii);
    Store("[Protocol]\r\nProtocol=" + stored + "\r\n");
    auto form = MakeSettings();
    QVERIFY(form->otherButton->isChecked());
    QVERIFY(!form->rtuButton->isChecked() && !form->tcpButton->isChecked());
    QCOMPARE(form->otherCombo->currentText(), shown);
    QCOMPARE(form->rtuBox->isEnabled(), serial);
    QCOMPARE(form->dataBitsCombo->isEnabled(), ascii);
    QCOMPARE(form->charTimeoutEdit->isEnabled(), ascii);
    QCOMPARE(form->tcpBox->isEnabled(), !serial);
    QCOMPARE(form->sendPauseEdit->isEnabled(), !serial);
    QVERIFY(form->delayEdit->isEnabled());
    form->OnOkClicked();
    QCOMPARE(IniFile(Path()).ReadString("Protocol", "Protocol", ""), stored.toStdString());
  }

  // The demo device inside the program: neither port nor address.
  void settingsDemoDeviceUsesNoPortOrAddress() {
    // Here both groups are disabled, unlike the other kinds under otherButton, where one of the
    // two is always in use. The send pause goes with the address fields and rests as well.
    Store("[Protocol]\r\nProtocol=Demo\r\n");
    auto form = MakeSettings();
    QVERIFY(form->otherButton->isChecked());
    QCOMPARE(form->otherCombo->currentText(), QString("Demo device"));
    QVERIFY(!form->rtuBox->isEnabled());
    QVERIFY(!form->tcpBox->isEnabled());
    QVERIFY(!form->sendPauseEdit->isEnabled());
    form->OnOkClicked();
    QCOMPARE(IniFile(Path()).ReadString("Protocol", "Protocol", ""), std::string("Demo"));
  }

  void settingsOtherKindChosenAndItsKeysWritten() {
    auto form = MakeSettings();
    form->show();
    form->otherCombo->setCurrentIndex(form->otherCombo->findText("Modbus ASCII"));
    // QComboBox sends activated only for a choice by the user, not for setCurrentIndex. The test
    // therefore sends it itself, which is what makes the dialog check otherButton and switch the
    // groups.
    emit form->otherCombo->activated(form->otherCombo->currentIndex());
    QVERIFY(form->otherButton->isChecked());
    QVERIFY(form->dataBitsCombo->isEnabled() && !form->tcpBox->isEnabled());
    form->dataBitsCombo->setEditText("7");
    form->charTimeoutEdit->setText("500");
    form->guardTimeEdit->setText("2500");
    form->logSizeEdit->setText("0");
    form->OnOkClicked();
    const IniFile file(Path());
    QCOMPARE(file.ReadString("Protocol", "Protocol", ""), std::string("ModbusASCII"));
    QCOMPARE(file.ReadString("RTUPortSettings", "DataBits", ""), std::string("7"));
    QCOMPARE(file.ReadString("RTUPortSettings", "InterCharTimeout", ""), std::string("500"));
    QCOMPARE(file.ReadString("General", "GuardTime", ""), std::string("2500"));
    QCOMPARE(file.ReadString("General", "LogSizeLimit", ""), std::string("0"));
    // HasKey is needed here, because ReadString with a default would not tell a missing key from
    // one that holds the same text.
    QVERIFY2(!file.HasKey("TCPPortSettings", "SendPause"), "left at its default: not written");

    // A dialog made from that file shows them again; back to Modbus RTU, the ASCII fields rest.
    auto again = MakeSettings();
    QCOMPARE(again->dataBitsCombo->currentText(), QString("7"));
    QCOMPARE(again->guardTimeEdit->text(), QString("2500"));
    again->rtuButton->click();
    QVERIFY(!again->dataBitsCombo->isEnabled() && !again->charTimeoutEdit->isEnabled());
    QVERIFY(again->rtuBox->isEnabled());
  }

  // The fields of Modbus TCP Security serve that kind alone.
  void settingsTlsFieldsOnlyForTheirKind_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("tls");
    QTest::newRow("RTU") << QByteArray("ModbusRTU") << false;
    QTest::newRow("TCP") << QByteArray("ModbusTCP") << false;
    QTest::newRow("UDP") << QByteArray("ModbusUDP") << false;
    QTest::newRow("Demo") << QByteArray("Demo") << false;
    QTest::newRow("TLS") << QByteArray("ModbusTCPSecurity") << true;
  }
  void settingsTlsFieldsOnlyForTheirKind() {
    QFETCH(QByteArray, stored);
    QFETCH(bool, tls);
    Store("[Protocol]\r\nProtocol=" + stored + "\r\n");
    auto form = MakeSettings();
    for (QWidget* field : std::initializer_list<QWidget*>{
             form->tlsBox, form->certFileEdit, form->certFileButton, form->keyFileEdit,
             form->keyFileButton, form->caEdit, form->caFileButton, form->caFolderButton,
             form->serverNameEdit, form->pinEdit}) {
      QVERIFY2(field->isEnabled() == tls, qPrintable(field->objectName()));
    }
    if (tls) {
      QVERIFY(form->otherButton->isChecked());
      QCOMPARE(form->otherCombo->currentText(), QString("Modbus TCP Security"));
      QVERIFY(form->tcpBox->isEnabled() && !form->rtuBox->isEnabled());
    }
  }

  // Chosen in the list, the kind takes its own port when the field held the usual one; its keys
  // go to the network section, the pin as NormalizedSha256 writes it, and come back.
  void settingsTlsKeysWrittenAndReadBack() {
    auto form = MakeSettings();
    form->show();
    form->otherCombo->setCurrentIndex(form->otherCombo->findText("Modbus TCP Security"));
    emit form->otherCombo->activated(form->otherCombo->currentIndex());
    QCOMPARE(form->tcpPortEdit->text(), QString("802"));
    form->ipAddressEdit->setText("plc.example");
    QCOMPARE(form->serverNameEdit->placeholderText(), QString("plc.example"));
    form->certFileEdit->setText("/etc/quelby/me.pem");
    form->keyFileEdit->setText("/etc/quelby/me.key");
    form->caEdit->setText("/etc/quelby/ca");
    form->serverNameEdit->setText("plc-7");
    const QString pin =
        "ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 "
        "ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89";
    form->pinEdit->setText(pin);
    form->OnOkClicked();
    QVERIFY(!form->isVisible());
    const std::string normalized =
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
        "67:89";
    QCOMPARE(form->pinEdit->text(), QString::fromStdString(normalized));
    const IniFile file(Path());
    QCOMPARE(file.ReadString("Protocol", "Protocol", ""), std::string("ModbusTCPSecurity"));
    QCOMPARE(file.ReadString("TCPPortSettings", "TCPPort", ""), std::string("802"));
    QCOMPARE(file.ReadString("TCPPortSettings", "TLSCertFile", ""),
             std::string("/etc/quelby/me.pem"));
    QCOMPARE(file.ReadString("TCPPortSettings", "TLSKeyFile", ""),
             std::string("/etc/quelby/me.key"));
    QCOMPARE(file.ReadString("TCPPortSettings", "TLSCA", ""), std::string("/etc/quelby/ca"));
    QCOMPARE(file.ReadString("TCPPortSettings", "TLSServerName", ""), std::string("plc-7"));
    QCOMPARE(file.ReadString("TCPPortSettings", "TLSPin", ""), normalized);

    auto again = MakeSettings();
    QCOMPARE(again->certFileEdit->text(), QString("/etc/quelby/me.pem"));
    QCOMPARE(again->keyFileEdit->text(), QString("/etc/quelby/me.key"));
    QCOMPARE(again->caEdit->text(), QString("/etc/quelby/ca"));
    QCOMPARE(again->serverNameEdit->text(), QString("plc-7"));
    QCOMPARE(again->pinEdit->text(), QString::fromStdString(normalized));
    QCOMPARE(again->tcpPortEdit->text(), QString("802"));
    // Back to Modbus TCP: its own port again; a port typed by the user stays as it is.
    again->tcpButton->click();
    QCOMPARE(again->tcpPortEdit->text(), QString("502"));
    QVERIFY(!again->pinEdit->isEnabled());
    again->tcpPortEdit->setText("1502");
    again->otherButton->click();
    QCOMPARE(again->tcpPortEdit->text(), QString("1502"));
  }

  // A file without the keys of Modbus TCP Security gets none of them from an OK.
  void settingsTlsKeysNotWrittenWhenEmpty() {
    Store("[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=10.0.0.9\r\n");
    auto form = MakeSettings();
    form->OnOkClicked();
    const IniFile file(Path());
    QCOMPARE(file.ReadString("TCPPortSettings", "IPAddress", ""), std::string("10.0.0.9"));
    for (const char* key : {"TLSCertFile", "TLSKeyFile", "TLSCA", "TLSServerName", "TLSPin"}) {
      QVERIFY2(!file.HasKey("TCPPortSettings", key), key);
    }
  }

  void settingsPinRefusesABadFingerprint_data() {
    QTest::addColumn<QString>("pin");
    QTest::newRow("short") << "AB:CD:EF";
    QTest::newRow("not hex") << QString(64, 'g');
    QTest::newRow("33 bytes") << QString(66, 'a');
    QTest::newRow("SHA-1") << "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  }
  void settingsPinRefusesABadFingerprint() {
    QFETCH(QString, pin);
    Store("[Protocol]\r\nProtocol=ModbusTCPSecurity\r\n");
    auto form = MakeSettings();
    form->show();
    form->pinEdit->setText(pin);
    test::ModalCatcher catcher;
    QTest::mouseClick(form->okButton, Qt::LeftButton);
    QCOMPARE(catcher.Texts().size(), 1);
    QVERIFY2(catcher.Texts().front().contains("SHA-256"), qPrintable(catcher.Texts().front()));
    QVERIFY(form->isVisible());
    QCOMPARE(form->pinEdit->text(), pin);
    QCOMPARE(Stored(), QByteArray("[Protocol]\r\nProtocol=ModbusTCPSecurity\r\n"));
  }

  // Goes to TCP and back, so that both directions of the switch are covered. The general group
  // must stay usable throughout, as its timeout and delay apply to either protocol.
  void settingsProtocolClickSwitchesTheEnabledGroups() {
    auto form = MakeSettings();
    form->show();
    form->tcpButton->click();
    QVERIFY(form->tcpBox->isEnabled() && form->ipAddressEdit->isEnabled());
    QVERIFY(!form->rtuBox->isEnabled() && !form->bitrateCombo->isEnabled());
    QVERIFY(!form->dtrActiveButton->isEnabled() && !form->rtsOnTransmitButton->isEnabled());
    QVERIFY(form->generalBox->isEnabled() && form->delayEdit->isEnabled());
    form->rtuButton->click();
    QVERIFY(!form->tcpBox->isEnabled() && !form->ipAddressEdit->isEnabled());
    QVERIFY(form->rtuBox->isEnabled() && form->bitrateCombo->isEnabled());
  }

  void settingsTypedTextIsKeptAndWrittenAsTyped() {
    // Neither text is an entry of its list: the port is not a COM name and the parity is in lower
    // case. Both must appear as stored.
    Store("[RTUPortSettings]\r\nPort=/dev/ttyS0\r\nParity=odd\r\n");
    auto form = MakeSettings();
    QCOMPARE(form->portCombo->currentText(), QString("/dev/ttyS0"));  // stored, not listed
    QCOMPARE(form->parityCombo->currentText(), QString("odd"));
    form->show();
    // Keyboard focus, and with it the leaving of a field, works only in an active window.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));

    form->portCombo->setFocus();
    // Cleared first, since the typed characters would otherwise join the stored /dev/ttyS0.
    form->portCombo->lineEdit()->clear();
    QTest::keyClicks(form->portCombo, "COM12");
    form->parityCombo->setFocus();  // leaving a field must not rewrite it to a listed text
    form->parityCombo->lineEdit()->clear();
    QTest::keyClicks(form->parityCombo, "none");
    // Moves the focus out of the parity field too, so that "none" has been through the same
    // leaving step as "COM12" before both are checked.
    form->timeoutEdit->setFocus();
    QCOMPARE(form->portCombo->currentText(), QString("COM12"));
    QCOMPARE(form->parityCombo->currentText(), QString("none"));

    form->OnOkClicked();
    const IniFile file(Path());
    QCOMPARE(file.ReadString("RTUPortSettings", "Port", ""), std::string("COM12"));
    QCOMPARE(file.ReadString("RTUPortSettings", "Parity", ""), std::string("none"));
  }

  // However the dialog is left without OK, the controls go back to the file's keys and the
  // main window's addressing convention, so a later OK writes nothing that was cancelled.
  void settingsCancelRestoresWhatIsInEffect_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("how");  // 0 Cancel, 1 Escape, 2 the title bar's close
    const QByteArray tcp =
        "[Protocol]\r\nProtocol=ModbusTCP\r\n[RTUPortSettings]\r\nPort=COM5\r\nRTSOnTX=1\r\n"
        "[TCPPortSettings]\r\nIPAddress=10.1.1.1\r\n[General]\r\nAddressingConvention=1\r\n";
    QTest::newRow("no file, Cancel") << QByteArray() << 0;
    QTest::newRow("no file, Escape") << QByteArray() << 1;
    QTest::newRow("TCP file, Cancel") << tcp << 0;
    QTest::newRow("TCP file, close") << tcp << 2;
  }
  void settingsCancelRestoresWhatIsInEffect() {
    QFETCH(QByteArray, file);
    QFETCH(int, how);
    if (!file.isEmpty()) Store(file);
    // What OK writes untouched, from a dialog of its own on a copy of the file.
    const std::string copy = dir_->filePath("copy.ini").toStdString();
    if (!file.isEmpty()) QFile::copy(dir_->filePath("QuPlovane.ini"), QString::fromStdString(copy));
    {
      std::atomic<bool> addressing{false};
      ConnectionSettingsDialog fresh(mainWindow_.get(), addressing, StoreOn(copy));
      fresh.OnOkClicked();
    }
    auto form = MakeSettings();
    QCOMPARE(addressing_.load(), !file.isEmpty());
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    (form->tcpButton->isChecked() ? form->rtuButton : form->tcpButton)->click();
    form->portCombo->setCurrentText("COM7");
    form->ipAddressEdit->setText("10.0.0.5");
    form->timeoutEdit->setText("");
    form->dtrInactiveButton->click();
    form->rtsActiveButton->click();
    (form->numbersButton->isChecked() ? form->addressesButton : form->numbersButton)->click();
    if (how == 0) {
      QTest::mouseClick(form->cancelButton, Qt::LeftButton);
    } else if (how == 1) {
      QTest::keyClick(form.get(), Qt::Key_Escape);
    } else {
      form->close();
    }
    QVERIFY(!form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QCOMPARE(Stored(), file.isEmpty() ? QByteArray("<missing>") : file);

    form->show();
    form->OnOkClicked();
    QFile written(QString::fromStdString(copy));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(Stored(), written.readAll());
    QCOMPARE(addressing_.load(), !file.isEmpty());
  }

  // The dialog shows another connection's keys, then the first's again: nothing of the one shown
  // before stays, the kind of link included.
  void settingsLoadConnectionShowsOnlyThatConnection() {
    Store(
        "[Protocol]\r\nProtocol=ModbusTCP\r\n[Connection2]\r\nProtocol=ModbusRTU\r\n"
        "Port=COM4\r\n");
    auto form = MakeSettings();
    QVERIFY(form->tcpButton->isChecked());
    form->LoadConnection(1);
    QVERIFY(form->rtuButton->isChecked());
    QCOMPARE(form->portCombo->currentText(), QString("COM4"));
    QVERIFY(form->portCombo->isEnabled());
    form->LoadConnection(0);
    QVERIFY(form->tcpButton->isChecked());
    QCOMPARE(form->portCombo->currentText(), QString("COM1"));
  }

  void settingsTcpOkStillWritesTheSerialKeysAndKeepsOthers() {
    Store(
        "[Protocol]\r\nProtocol=ModbusTCP\r\n"
        "[RTUPortSettings]\r\nPort=COM5\r\nBitrate=9600\r\nParity=EVEN\r\nStopBits=2\r\n"
        "[General]\r\nScanRate=250\r\nTimeout=300\r\nNote=mine\r\n");
    auto form = MakeSettings();
    QVERIFY(!form->portCombo->isEnabled());
    form->show();
    form->OnOkClicked();
    const IniFile file(Path());
    QCOMPARE(file.ReadString("Protocol", "Protocol", ""), std::string("ModbusTCP"));
    QCOMPARE(file.ReadString("RTUPortSettings", "Port", ""), std::string("COM5"));
    QCOMPARE(file.ReadString("RTUPortSettings", "Bitrate", ""), std::string("9600"));
    QCOMPARE(file.ReadString("RTUPortSettings", "Parity", ""), std::string("EVEN"));
    QCOMPARE(file.ReadString("RTUPortSettings", "StopBits", ""), std::string("2"));
    // The starting file has Timeout only under General. The single timeout field is written to
    // both sections, so its 300 now appears here as well.
    QCOMPARE(file.ReadString("RTUPortSettings", "Timeout", ""), std::string("300"));
    // Not in the starting file either; OK adds it with the default of its button.
    QCOMPARE(file.ReadString("RTUPortSettings", "DTRActive", ""), std::string("1"));
    // ScanRate and Note do not belong to this dialog. Both must come through, since OK changes
    // single keys and does not build the file anew.
    QCOMPARE(file.ReadString("General", "ScanRate", ""), std::string("250"));
    QCOMPARE(file.ReadString("General", "Note", ""), std::string("mine"));
  }

  void settingsAddressingConventionLoadedAndSetByOk() {
    Store("[General]\r\nAddressingConvention=1\r\n");
    auto form = MakeSettings();
    // Already true before the dialog is shown: building it loads the key into the shared flag.
    QCOMPARE(addressing_.load(), true);
    QVERIFY(form->numbersButton->isChecked());

    form->show();
    form->addressesButton->click();
    QCOMPARE(addressing_.load(), true);  // taken over by OK only
    form->OnOkClicked();
    QCOMPARE(addressing_.load(), false);
    QCOMPARE(IniFile(Path()).ReadString("General", "AddressingConvention", ""), std::string("0"));

    form->show();
    form->numbersButton->click();
    form->OnOkClicked();
    QCOMPARE(addressing_.load(), true);
    QCOMPARE(IniFile(Path()).ReadString("General", "AddressingConvention", ""), std::string("1"));
  }

  void settingsRefusedWriteShowsTheErrorAndStaysOpen() {
    // The directory does not exist and the dialog must not create it, so the first write fails.
    const std::string path = dir_->filePath("missing/QuPlovane.ini").toStdString();
    auto form = MakeSettings(path);
    form->show();
    form->numbersButton->click();
    // Made before the click, because the error message comes up while the click is still being
    // handled.
    test::ModalCatcher catcher;
    QTest::mouseClick(form->okButton, Qt::LeftButton);
    QCOMPARE(catcher.Texts(), QStringList{QString::fromStdString("Unable to write to " + path)});
    QVERIFY(form->isVisible());
    QCOMPARE(addressing_.load(), false);  // the writes stopped at the first key
    QVERIFY(!QDir(dir_->filePath("missing")).exists());
  }

  // ---- Scan-rate dialog ----

  void setupShowLoadsTheStoredText_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("shown");
    // The empty array tells the test to write no file at all, which leaves the default of 1000 to
    // be shown.
    QTest::newRow("no file") << QByteArray() << "1000";
    QTest::newRow("stored") << QByteArray("[general]\nscanrate=250\n") << "250";
    // Loading does not check the text; only OK tries to read it as a number.
    QTest::newRow("not a number") << QByteArray("[General]\nScanRate=12a\n") << "12a";
  }
  void setupShowLoadsTheStoredText() {
    QFETCH(QByteArray, file);
    QFETCH(QString, shown);
    if (!file.isEmpty()) Store(file);
    auto form = MakeSetup();
    QCOMPARE(form->windowTitle(), QString("SetupForm"));
    QCOMPARE(form->size(), QSize(205, 90));
    QCOMPARE(form->scanRateLabel->text(), QString("Scan rate (ms)"));
    form->show();
    QCOMPARE(form->scanRateEdit->text(), shown);
  }

  void setupOkStoresAndApplies_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("value");
    QTest::newRow("250") << "250" << 250;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("dollar hexadecimal") << "$10" << 16;
    QTest::newRow("0x hexadecimal") << "0x20" << 32;
    QTest::newRow("leading spaces and sign") << "  +5" << 5;
  }
  void setupOkStoresAndApplies() {
    QFETCH(QString, typed);
    QFETCH(int, value);
    auto form = MakeSetup();
    form->show();
    form->scanRateEdit->setText(typed);
    QTest::mouseClick(form->okButton, Qt::LeftButton);
    QCOMPARE(scanRate_.load(), value);
    QVERIFY(!form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QCOMPARE(QString::fromStdString(IniFile(Path()).ReadString("General", "ScanRate", "")),
             typed.trimmed());
  }

  // Blanks are accepted before the number but not after it, so "250 " is refused although "  -5"
  // is not.
  void setupOkWithBadTextWritesItThenReports_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("letter") << "12a";
    QTest::newRow("trailing space") << "250 ";
  }
  void setupOkWithBadTextWritesItThenReports() {
    QFETCH(QString, typed);
    auto form = MakeSetup();
    form->show();
    form->scanRateEdit->setText(typed);
    test::ModalCatcher catcher;
    QTest::mouseClick(form->okButton, Qt::LeftButton);
    QCOMPARE(catcher.Texts(), QStringList{"'" + typed + "' is not a valid integer value"});
    QCOMPARE(scanRate_.load(), 1000);
    QVERIFY(form->isVisible());
    // The text is written before it is converted, so the file holds the bad value while the rate
    // stays at 1000. The raw bytes are compared because reading through IniFile would hide the
    // trailing space.
    QCOMPARE(Stored(), ("[General]\r\nScanRate=" + typed + "\r\n").toLatin1());

    form->hide();
    form->show();  // the file now holds the text, so it comes back
    QCOMPARE(form->scanRateEdit->text(), typed.trimmed());
  }

  // A negative pause is refused before anything is written: the file and the rate keep what
  // they had, and the dialog stays open for another value.
  void setupOkRefusesANegativeScanRate_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("-5") << "-5";
    QTest::newRow("leading spaces") << "  -1";
    QTest::newRow("hexadecimal") << "-$10";
    QTest::newRow("smallest") << "-2147483648";
  }
  void setupOkRefusesANegativeScanRate() {
    QFETCH(QString, typed);
    Store("[General]\r\nScanRate=500\r\n");
    auto form = MakeSetup();
    form->show();
    form->scanRateEdit->setText(typed);
    test::ModalCatcher catcher;
    QTest::mouseClick(form->okButton, Qt::LeftButton);
    QCOMPARE(catcher.Texts(), QStringList{"The scan rate cannot be negative: " + typed});
    QVERIFY(form->isVisible());
    QCOMPARE(Stored(), QByteArray("[General]\r\nScanRate=500\r\n"));
    QCOMPARE(scanRate_.load(), 1000);
  }

  // An empty field is a case of its own: OK neither writes nor reports, and the dialog stays open.
  void setupOkWithEmptyFieldDoesNothing() {
    auto form = MakeSetup();
    form->show();
    form->scanRateEdit->clear();
    test::ModalCatcher catcher;
    QTest::mouseClick(form->okButton, Qt::LeftButton);
    QVERIFY(form->isVisible());
    QVERIFY(catcher.Texts().isEmpty());
    QCOMPARE(Stored(), QByteArray("<missing>"));
    QCOMPARE(scanRate_.load(), 1000);
  }

  void setupCancelWritesNothingAndTheNextShowReloads() {
    Store("[General]\r\nScanRate=500\r\n");
    auto form = MakeSetup();
    form->show();
    QCOMPARE(form->scanRateEdit->text(), QString("500"));
    form->scanRateEdit->setText("42");
    QTest::mouseClick(form->cancelButton, Qt::LeftButton);
    QVERIFY(!form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QCOMPARE(Stored(), QByteArray("[General]\r\nScanRate=500\r\n"));
    QCOMPARE(scanRate_.load(), 1000);
    // Showing loads the file again, so the discarded 42 gives way to the stored 500.
    form->show();
    QCOMPARE(form->scanRateEdit->text(), QString("500"));
  }

  void setupRefusedWriteShowsTheErrorAndKeepsTheRate() {
    const std::string path = dir_->filePath("missing/QuPlovane.ini").toStdString();
    auto form = MakeSetup(path);
    form->show();
    form->scanRateEdit->setText("250");
    test::ModalCatcher catcher;
    form->OnOkClicked();
    QCOMPARE(catcher.Texts(), QStringList{QString::fromStdString("Unable to write to " + path)});
    // 250 is a valid number, so an unchanged rate proves that it is applied only after the write
    // has succeeded.
    QCOMPARE(scanRate_.load(), 1000);
    QVERIFY(form->isVisible());
  }

  // ---- Both ----

  void dialogsSitOverTheMiddleOfTheMainWindow() {
    auto settings = MakeSettings();
    auto setup = MakeSetup();
    // 100 + 800 / 2 - width / 2 and 50 + 600 / 2 - height / 2, halves truncated.
    const QPoint centred(100 + 400 - settings->width() / 2, 50 + 300 - settings->height() / 2);
    QCOMPARE(settings->pos(), centred);
    // The dialog is 205 x 90, and its halves are 102 and 45, which gives (398, 305).
    QCOMPARE(setup->pos(), QPoint(100 + 400 - 102, 50 + 300 - 45));

    // If showing placed the dialogs again, the scan-rate dialog would now be at (698, 555).
    mainWindow_->move(400, 300);  // computed once, at creation
    settings->show();
    setup->show();
    QCOMPARE(settings->pos(), centred);
    QCOMPARE(setup->pos(), QPoint(398, 305));
  }
};

}  // namespace quelby

// Supplies main with the application object that the widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(quelby::SettingsDialogTest)
#include "settings_dialog_test.moc"
