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
    QCOMPARE(CliCommandLine(tcp, 1, read),
             std::string("quelby-cli --tcp 127.0.0.1:1502 --unit 1 --timeout 300 raw 03000A0002"));
    tcp.Protocol = "ModbusUDP";
    tcp.Host = "::1";
    QCOMPARE(CliCommandLine(tcp, 255, Bytes{0x11}),
             std::string("quelby-cli --udp '[::1]:1502' --unit 255 --timeout 300 raw 11"));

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
    QCOMPARE(CliCommandLine(serial, 2, Bytes{0x08, 0x00, 0x00, 0x12, 0x34}),
             std::string("quelby-cli --rtu ttyUSB0 --baud 9600 --parity EVEN --stop-bits 1.5 "
                         "--unit 2 --timeout 1000 raw 0800001234"));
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
             QString("quelby-cli --tcp 127.0.0.1:%1 --unit 1 --timeout 300 raw 03000A0002")
                 .arg(peer->Port()));
    composer->copyCommandButton->click();
    QCOMPARE(QApplication::clipboard()->text(), composer->CommandLine());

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
    QCOMPARE(Column(*composer->fieldsTable, 0).first(), QString("Unit"));
    composer->fieldsTable->selectRow(1);
    QCOMPARE(composer->replyEdit->selectedText(), QString("03"));
    QCOMPARE(composer->historyList->count(), 1);
    QCOMPARE(composer->historyList->item(0)->text(), QString("unit 1: 03 00 0A 00 02"));

    // An exception, by name.
    composer->pduEdit->setText(
        QString("03 %1 00 01").arg(QUELBY_PEER_EXCEPTION_ADDRESS(2), 4, 16, QChar('0')).toUpper());
    QVERIFY(composer->SendOnce());
    QTRY_VERIFY(composer->RepliedCount() == 2);
    QCOMPARE(composer->replyEdit->text(), QString("01 83 02"));
    QVERIFY(Column(*composer->fieldsTable, 1).contains("2 Illegal data address"));

    // The history outlives the program and sends again with a double-click.
    QCOMPARE(composer->historyList->count(), 2);
    QCOMPARE(SettingsStore(settings).RequestHistory(),
             (std::vector<std::string>{"01032B5E0001", "0103000A0002"}));
    QListWidgetItem* first = composer->historyList->item(1);
    composer->historyList->setCurrentItem(first);
    emit composer->historyList->itemDoubleClicked(first);
    QTRY_VERIFY(composer->RepliedCount() == 3);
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

    // Closed and reopened: the same window, where it was.
    const QPoint place = composer->pos();
    composer->close();
    form->ShowRequestComposer();
    QCOMPARE(form->requestComposer, composer);
    QCOMPARE(composer->pos(), place);
  }
};

QTEST_MAIN(RequestComposerTest)
#include "request_composer_test.moc"
