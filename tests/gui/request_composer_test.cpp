// Tools > Request composer: the PDU typed in hex and its refusals, the frame as each framing sends
// it (golden frames worked out by hand), the request as a quelby-cli command line, and the window
// sending to the test peer over TCP, once and periodically, with its history in the settings
// file.

#include "ui/composer/request_composer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <string>
#include <vector>

#include "peer_form.h"
#include "peer_process.h"
#include "ui/composer/composer_text.h"
#include "ui/shell/main_window.h"
#include "wait.h"

using namespace quelby;

namespace {

using Bytes = std::vector<uint8_t>;

QStringList Column(const QTableWidget& table, int column) {
  QStringList texts;
  for (int row = 0; row < table.rowCount(); ++row) texts << table.item(row, column)->text();
  return texts;
}

// Connections that are never connected: for the form alone.
class NoLinks final : public ComposerLinks {
 public:
  int Count() const override { return 1; }
  QString Name(int) const override { return "Connection 1"; }
  ConnectionSettings Settings(int) const override {
    ConnectionSettings settings;
    settings.Protocol = "ModbusRTU";
    return settings;
  }
  bool Connected(int) const override { return false; }
  uint64_t Send(int, std::vector<uint8_t>, RequestDone) override { return 0; }
};

}  // namespace

class RequestComposerTest : public QObject {
  Q_OBJECT

 private slots:
  void hexIsParsedAndMalformedHexRefusedWithWhatIsWrong() {
    const std::string longest(2 * MaxPduLength, 'A');
    struct Case {
      std::string text;
      Bytes pdu;
      std::string error;  // a part of the refusal; empty when taken
    };
    const std::vector<Case> cases = {
        {"03 00 0A 00 02", {0x03, 0x00, 0x0A, 0x00, 0x02}, ""},
        {"2b0e0100", {0x2B, 0x0E, 0x01, 0x00}, ""},
        {"0x03,0x00:0A-FF", {0x03, 0x00, 0x0A, 0xFF}, ""},
        {longest, Bytes(MaxPduLength, 0xAA), ""},
        {"030", {}, "odd number of hex digits"},
        {"0 3", {}, "without its pair at position 1"},
        {"03 0G", {}, "'G' at position 5 is no hex digit"},
        {"03 00 0A\n", {}, "is no hex digit"},
        {"", {}, "no PDU"},
        {"   ", {}, "no PDU"},
        {longest + "AA", {}, "too long: 254 bytes, a PDU holds at most 253"},
    };
    for (const Case& c : cases) {
      const ParsedPdu parsed = ParsePduHex(c.text);
      QVERIFY2(parsed.Pdu == c.pdu, c.text.c_str());
      if (c.error.empty()) {
        QVERIFY2(parsed.Ok(), parsed.Error.c_str());
      } else {
        QVERIFY2(parsed.Error.find(c.error) != std::string::npos, parsed.Error.c_str());
      }
    }
  }

  void formFieldsAreNumbersAndFileRecords() {
    QVERIFY((ParseNumbers("1, 2 0x10,65535").Values == std::vector<uint16_t>{1, 2, 16, 65535}));
    QVERIFY(ParseNumbers("").Ok() && ParseNumbers("").Values.empty());
    QCOMPARE(ParseNumbers("1 65536").Error, std::string("'65536' is no number from 0 to 65535"));
    QCOMPARE(ParseNumbers("2", 0, 1).Error, std::string("'2' is no number from 0 to 1"));
    QVERIFY(!ParseNumbers("0x").Ok() && !ParseNumbers("1a").Ok() && !ParseNumbers("-1").Ok());

    const ParsedFileRecords reads = ParseFileRecords("4/1/2; 3/9/2", false);
    QVERIFY2(reads.Ok(), reads.Error.c_str());
    QVERIFY((reads.Files == std::vector<uint16_t>{4, 3}));
    QVERIFY((reads.Records == std::vector<uint16_t>{1, 9}));
    QVERIFY((reads.Lengths == std::vector<uint16_t>{2, 2}));
    const ParsedFileRecords writes = ParseFileRecords("4/7: 0x06AF 0x04BE 0x100D;", true);
    QVERIFY2(writes.Ok(), writes.Error.c_str());
    QVERIFY((writes.Values == std::vector<std::vector<uint16_t>>{{0x06AF, 0x04BE, 0x100D}}));
    QCOMPARE(ParseFileRecords("4/1", false).Error,
             std::string("'4/1' is no sub-request FILE/RECORD/LENGTH"));
    QCOMPARE(ParseFileRecords("4/7", true).Error,
             std::string("'4/7' is no sub-request FILE/RECORD: VALUES"));
    QCOMPARE(ParseFileRecords(" ; ", false).Error, std::string("no sub-request"));
  }

  // The form builds each function's PDU through the codec's builders (golden PDUs from the
  // protocol's own examples), and shows their refusals with the limit.
  void theFormBuildsEachFunctionsPdu() {
    NoLinks links;
    QTemporaryDir dir;
    SettingsStore settings(dir.filePath("QuPlovane.ini").toStdString());
    RequestComposer composer(links, settings, nullptr);
    const auto choose = [&](const QString& prefix) {
      const int index = composer.functionCombo->findText(prefix, Qt::MatchStartsWith);
      QVERIFY2(index > 0, qPrintable(prefix));
      composer.functionCombo->setCurrentIndex(index);
    };
    choose("3 Read Holding Registers");
    QVERIFY(composer.pduEdit->isReadOnly());
    composer.addressSpin->setValue(0x6B);
    composer.countSpin->setValue(3);
    QCOMPARE(composer.pduEdit->text(), QString("03 00 6B 00 03"));
    QCOMPARE(composer.frameEdit->text(), QString("01 03 00 6B 00 03 74 17"));
    composer.countSpin->setValue(126);
    QVERIFY2(composer.requestError->text().contains("at most 125 registers"),
             qPrintable(composer.requestError->text()));
    QVERIFY(composer.UnitPdu().empty());
    QVERIFY(composer.frameEdit->text().isEmpty());

    choose("16 ");
    composer.addressSpin->setValue(1);
    composer.valuesEdit->setText("0x000A 0x0102");
    QCOMPARE(composer.pduEdit->text(), QString("10 00 01 00 02 04 00 0A 01 02"));
    choose("8 ");
    composer.subFunctionCombo->setCurrentIndex(0);  // return query data
    composer.dataSpin->setValue(0xA537);
    QCOMPARE(composer.pduEdit->text(), QString("08 00 00 A5 37"));
    choose("22 ");
    composer.addressSpin->setValue(4);
    composer.andMaskSpin->setValue(0x00F2);
    composer.orMaskSpin->setValue(0x0025);
    QCOMPARE(composer.pduEdit->text(), QString("16 00 04 00 F2 00 25"));
    choose("20 ");
    composer.filesEdit->setText("4/1/2; 3/9/2");
    QCOMPARE(composer.pduEdit->text(), QString("14 0E 06 00 04 00 01 00 02 06 00 03 00 09 00 02"));
    choose("21 ");
    composer.filesEdit->setText("4/7: 0x06AF 0x04BE 0x100D");
    QCOMPARE(composer.pduEdit->text(), QString("15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D"));
    choose("23 ");
    composer.addressSpin->setValue(3);
    composer.countSpin->setValue(6);
    composer.writeAddressSpin->setValue(0x0E);
    composer.valuesEdit->setText("0x00FF 0x00FF 0x00FF");
    QCOMPARE(composer.pduEdit->text(), QString("17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF"));
    choose("24 ");
    composer.addressSpin->setValue(0x04DE);
    QCOMPARE(composer.pduEdit->text(), QString("18 04 DE"));
    choose("43/14");
    composer.codeCombo->setCurrentIndex(0);
    composer.objectSpin->setValue(0);
    QCOMPARE(composer.pduEdit->text(), QString("2B 0E 01 00"));
    choose("17 ");
    QCOMPARE(composer.pduEdit->text(), QString("11"));

    // Typed by hand: a read to unit 0, which nobody answers, is refused.
    composer.functionCombo->setCurrentIndex(0);
    QVERIFY(!composer.pduEdit->isReadOnly());
    composer.pduEdit->setText("03 00 00 00 01");
    composer.unitSpin->setValue(0);
    QVERIFY2(composer.requestError->text().startsWith("Request refused"),
             qPrintable(composer.requestError->text()));
    composer.pduEdit->setText("06 00 00 00 01");
    QCOMPARE(composer.requestError->text(), QString());
    QCOMPARE(composer.UnitPdu(), (Bytes{0x00, 0x06, 0x00, 0x00, 0x00, 0x01}));
  }

  void theFrameIsShownAsEachFramingSendsIt() {
    const Bytes read{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    const Bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03};
    QCOMPARE(FramePreview(FrameFormat::Rtu, read), std::string("01 03 00 00 00 0A C5 CD"));
    QCOMPARE(FramePreview(FrameFormat::Rtu, write), std::string("01 06 00 01 00 03 98 0B"));
    // The link numbers each request: its identifier is not known before it goes.
    QCOMPARE(FramePreview(FrameFormat::Tcp, read),
             std::string("tt tt 00 00 00 06 01 03 00 00 00 0A"));
    // LRC: -(01 + 03 + 0A) = F2; -(01 + 06 + 01 + 03) = F5.
    QCOMPARE(FramePreview(FrameFormat::Ascii, read), std::string(":01030000000AF2 CR LF"));
    QCOMPARE(FramePreview(FrameFormat::Ascii, write), std::string(":010600010003F5 CR LF"));
  }

  void theRequestIsACommandLineForTheConnection() {
    ConnectionSettings tcp;
    tcp.Protocol = "ModbusTCP";
    tcp.Host = "127.0.0.1";
    tcp.TcpPort = "1502";
    tcp.Timeout = 300;
    const Bytes read{0x03, 0x00, 0x0A, 0x00, 0x02};
    QCOMPARE(
        CliCommandLine(tcp, 1, read),
        std::string("quelby-cli --tcp 127.0.0.1:1502 --unit 1 --timeout 300 read holding 10 2"));
    tcp.Protocol = "ModbusUDP";
    tcp.Host = "::1";
    QCOMPARE(CliCommandLine(tcp, 255, Bytes{0x11}),
             std::string("quelby-cli --udp '[::1]:1502' --unit 255 --timeout 300 report-id"));

    ConnectionSettings serial;
    serial.Protocol = "ModbusASCII";
    serial.Port = "/dev/serial/by-id/usb adapter";
    serial.Serial.Bitrate = 9600;
    serial.Serial.Parity = 2;
    serial.Serial.StopBits = 2;
    serial.Serial.DataBits = 7;
    QCOMPARE(CliCommandLine(serial, 17, Bytes{0x07}),
             std::string("quelby-cli --ascii '/dev/serial/by-id/usb adapter' --baud 9600 "
                         "--parity EVEN --stop-bits 2 --data-bits 7 --unit 17 --timeout 1000 "
                         "raw 07"));
    serial.Protocol = "ModbusRTU";
    serial.Port = "ttyUSB0";
    serial.Serial.StopBits = 1;
    QCOMPARE(CliCommandLine(serial, 2, Bytes{0x2B, 0x0D, 0x00}),
             std::string("quelby-cli --rtu ttyUSB0 --baud 9600 --parity EVEN --stop-bits 1.5 "
                         "--unit 2 --timeout 1000 raw 2B0D00"));
  }

  // Each function's own subcommand where quelby-cli has one that sends the same bytes, else
  // raw; every line runs against the demo device.
  void eachFunctionIsItsOwnSubcommand() {
    ConnectionSettings demo;
    demo.Protocol = "Demo";
    const struct {
      const char* pdu;
      const char* words;
    } cases[] = {
        {"01 00 13 00 0A", "read coils 19 10"},
        {"04 00 08 00 01", "read input-registers 8 1"},
        {"05 00 AC FF 00", "write-coil 172 on"},
        {"05 00 AC 12 34", "raw 0500AC1234"},  // neither on nor off
        {"06 00 01 00 03", "write-register 1 0x0003 --format hex"},
        {"0F 00 13 00 0A 02 CD 01", "write-coils 19 1 0 1 1 0 0 1 1 1 0"},
        {"10 00 01 00 02 04 00 0A 01 02", "write-registers 1 0x000A 0x0102 --format hex"},
        {"08 00 00 A5 37", "diag 0 0xA537"},
        {"0B", "event-counter"},
        {"0C", "event-log"},
        {"14 0E 06 00 04 00 01 00 02 06 00 03 00 09 00 02", "read-file 4 1 2 3 9 2"},
        {"16 00 04 00 F2 00 25", "mask-write 4 0x00F2 0x0025"},
        {"17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF",
         "read-write 3 6 14 0x00FF 0x00FF 0x00FF --format hex"},
        {"18 04 DE", "fifo 1246"},
        {"2B 0E 02 00", "device-id regular"},
        {"2B 0E 04 05", "device-id 5"},
        {"2B 0E 01 03", "raw 2B0E0103"},  // a stream from another object
        {"07", "raw 07"},
    };
    for (const auto& c : cases) {
      const ParsedPdu pdu = ParsePduHex(c.pdu);
      QVERIFY(pdu.Ok());
      const std::string line = CliCommandLine(demo, 1, pdu.Pdu);
      const std::string prefix = "quelby-cli --demo --unit 1 --timeout 1000 ";
      QCOMPARE(line, prefix + c.words);
      std::vector<std::string> argv{QUELBY_CLI};
      for (const QString& word : QString::fromStdString(line).split(' ').mid(1)) {
        argv.push_back(word.toStdString());
      }
      const test::CommandResult run = test::RunCommand(argv, 10000);
      // 0: answered; 5: an exception reply, which is the device's answer to a value it refuses.
      QVERIFY2(run.status == 0 || run.status == 5, (line + ": " + run.err).c_str());
    }
  }

  // The whole program: Tools > Request composer sends to the test peer, shows the reply field by
  // field, keeps the request in the history, and sends every 10 ms until the link goes.
  void sendsToThePeerAndDecodesTheReply() {
    QTemporaryDir dir;
    auto peer = test::TestPeer::StartTcp();
    const std::string settings = dir.filePath("QuPlovane.ini").toStdString();
    std::ofstream(settings, std::ios::binary) << test::TcpSettings(peer->Port());
    auto form = test::ShownForm(settings);

    form->Actions().requestComposerAction->trigger();
    RequestComposer* composer = form->requestComposer;
    QVERIFY(composer != nullptr);
    QVERIFY(composer->isWindow() && composer->isVisible());
    QVERIFY(!composer->isModal());
    QSignalSpy shown(composer, &RequestComposer::ReplyShown);

    composer->pduEdit->setText("03 00 0A 00 02");
    QCOMPARE(composer->frameEdit->text(), QString("tt tt 00 00 00 06 01 03 00 0A 00 02"));
    QCOMPARE(composer->CommandLine(),
             QString("quelby-cli --tcp 127.0.0.1:%1 --unit 1 --timeout 300 read holding 10 2")
                 .arg(peer->Port()));
    composer->copyCommandButton->click();
    QCOMPARE(QApplication::clipboard()->text(), composer->CommandLine());
    // The copied line runs: quelby-cli sends the same request and prints the same reply.
    QStringList words = composer->CommandLine().split(' ');
    words.front() = QUELBY_CLI;
    std::vector<std::string> argv;
    for (const QString& word : words) argv.push_back(word.toStdString());
    const test::CommandResult cli = test::RunCommand(argv, 10000);
    QVERIFY2(cli.status == 0, cli.err.c_str());
    QVERIFY2(cli.out.find("10\t73\n") != std::string::npos, cli.out.c_str());

    // Not connected: said, nothing sent, nothing kept.
    QVERIFY(!composer->SendOnce());
    QVERIFY(composer->resultLabel->text().contains("is not connected"));
    QCOMPARE(composer->historyList->count(), 0);

    form->Connection().Connect();
    QTRY_COMPARE(composer->connectionState->text(), QString("connected"));
    composer->sendButton->click();
    QTRY_VERIFY(composer->RepliedCount() == 1);
    // The peer's holding register a is 7a + 3: 73 and 80.
    QCOMPARE(composer->replyEdit->text(), QString("01 03 04 00 49 00 50"));
    QVERIFY2(composer->resultLabel->text().startsWith("OK"),
             qPrintable(composer->resultLabel->text()));
    QCOMPARE(Column(*composer->fieldsTable, 0),
             QStringList({"unit", "function", "byte count", "register 10", "register 11"}));
    QVERIFY(Column(*composer->fieldsTable, 1)[4].startsWith("80"));
    composer->fieldsTable->selectRow(3);
    QCOMPARE(composer->replyEdit->selectedText(), QString("00 49"));
    QCOMPARE(composer->historyList->count(), 1);
    QCOMPARE(composer->historyList->item(0)->text(), QString("unit 1: 03 00 0A 00 02"));

    // An exception, by name.
    composer->pduEdit->setText(
        QString("03 %1 00 01").arg(QUELBY_PEER_EXCEPTION_ADDRESS(2), 4, 16, QChar('0')).toUpper());
    QVERIFY(composer->SendOnce());
    QTRY_VERIFY(composer->RepliedCount() == 2);
    QCOMPARE(composer->replyEdit->text(), QString("01 83 02"));
    QCOMPARE(Column(*composer->fieldsTable, 0).last(), QString("exception code"));
    QVERIFY(Column(*composer->fieldsTable, 1).last().contains("Illegal data address"));

    // Built by the form: write one register, then read two (the peer's writes stay).
    composer->functionCombo->setCurrentIndex(
        composer->functionCombo->findText("23 ", Qt::MatchStartsWith));
    composer->addressSpin->setValue(20);
    composer->countSpin->setValue(2);
    composer->writeAddressSpin->setValue(21);
    composer->valuesEdit->setText("0x1234");
    QCOMPARE(composer->pduEdit->text(), QString("17 00 14 00 02 00 15 00 01 02 12 34"));
    QVERIFY(composer->SendOnce());
    QTRY_VERIFY(composer->RepliedCount() == 3);
    // Register 20 is 7 * 20 + 3 = 143.
    QCOMPARE(composer->replyEdit->text(), QString("01 17 04 00 8F 12 34"));
    QVERIFY2(composer->resultLabel->text().startsWith("OK"),
             qPrintable(composer->resultLabel->text()));

    // The history outlives the program and sends again with a double-click.
    QCOMPARE(composer->historyList->count(), 3);
    QCOMPARE(
        SettingsStore(settings).RequestHistory(),
        (std::vector<std::string>{"01170014000200150001021234", "01032B5E0001", "0103000A0002"}));
    QListWidgetItem* first = composer->historyList->item(2);
    composer->historyList->setCurrentItem(first);
    emit composer->historyList->itemDoubleClicked(first);
    QTRY_VERIFY(composer->RepliedCount() == 4);
    QCOMPARE(composer->pduEdit->text(), QString("03 00 0A 00 02"));
    QCOMPARE(composer->replyEdit->text(), QString("01 03 04 00 49 00 50"));

    // Every 10 ms, one at a time, until the connection goes.
    composer->intervalSpin->setValue(10);
    composer->repeatCheck->setChecked(true);
    composer->sendButton->click();
    QVERIFY(composer->Periodic());
    QTRY_VERIFY(composer->RepliedCount() >= 20);
    QVERIFY(composer->SentCount() - composer->RepliedCount() <= 1);
    QVERIFY(test::DisconnectAndWait(*form));
    QTRY_VERIFY(!composer->Periodic());
    QCOMPARE(composer->connectionState->text(), QString("not connected"));

    // Closed and reopened: the same window, where it was; closing it ends a periodic send.
    form->Connection().Connect();
    QTRY_COMPARE(composer->connectionState->text(), QString("connected"));
    composer->StartPeriodic();
    QVERIFY(composer->Periodic());
    const QPoint place = composer->pos();
    composer->close();
    QVERIFY(!composer->Periodic());
    form->ShowRequestComposer();
    QCOMPARE(form->requestComposer, composer);
    QCOMPARE(composer->pos(), place);
  }
};

QTEST_MAIN(RequestComposerTest)
#include "request_composer_test.moc"
