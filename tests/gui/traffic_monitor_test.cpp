// The traffic monitor: its rows from a ring of known frames (texts, pairing, filters, pause,
// the bound), its copies as text and as a capture file, and the monitor and the statistics of
// the running program against the test peer.

#include "ui/monitor/traffic_monitor.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>
#include <fstream>
#include <memory>
#include <vector>

#include "peer_process.h"
#include "protocol/codec.h"
#include "tshark.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

using namespace quelby;

namespace {

using Bytes = std::vector<uint8_t>;
using Model = TrafficMonitorModel;

// Turns pairs of hex digits into bytes, skipping spaces between pairs. The text must hold whole
// pairs: the loop moves two characters at a time, so a lone digit at the end would carry it past
// the terminating null.
Bytes Hex(const char* text) {
  Bytes bytes;
  for (const char* p = text; *p != 0;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

Bytes WithCrc(Bytes frame) {
  // The length is taken before the resize, so the CRC covers the frame alone and lands in the two
  // bytes added after it.
  auto n = static_cast<int32_t>(frame.size());
  frame.resize(frame.size() + 2);
  AppendCrc(frame.data(), n);
  return frame;
}

// Connection ids: the sink files frames under them, and a filter picks a connection by them.
constexpr uint16_t Tcp = 1, Rtu = 2;

// Five exchanges: a good read, an exception, a timeout, a short reply over TCP, and a reply with
// a bad CRC over RTU.
void FeedExchanges(FrameRingSink& sink) {
  sink.SetConnection(Tcp, {"127.0.0.1:1502", "Modbus TCP", CaptureCarrier::Stream, FrameFormat::Tcp,
                           "127.0.0.1", 1502});
  sink.SetConnection(
      Rtu, {"/dev/ttyUSB0 19200", "Modbus RTU", CaptureCarrier::Serial, FrameFormat::Rtu, {}, 0});
  Bytes reply = Hex("00 00 00 00 00 17 01 03 14");
  reply.resize(reply.size() + 20, 0x11);
  sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 06 01 03 00 64 00 0A"));
  sink.OnFrameReceived(Tcp, reply);
  sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 06 01 03 2B 5E 00 01"));
  sink.OnFrameReceived(Tcp, Hex("00 00 00 00 00 03 01 83 02"));
  sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 06 02 04 00 00 00 01"));
  sink.OnTimeout(Tcp);
  sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 06 01 03 00 00 00 0A"));
  sink.OnFrameReceived(Tcp, Hex("00 00 00 00 00 13 01 03 10 00 01 00 02 00 03 00 04 00 05 00 06 "
                                "00 07 00 08"));
  sink.OnFrameSent(Rtu, WithCrc(Hex("01 03 00 00 00 01")));
  Bytes bad = WithCrc(Hex("01 03 02 00 07"));
  bad.back() ^= 0xFF;
  sink.OnFrameReceived(Rtu, bad);
}

// Reads the rows through the model's display role, so the result holds what the filter in force
// lets through, in row order.
QStringList Column(const Model& model, int column) {
  QStringList texts;
  for (int row = 0; row < model.rowCount(); ++row) {
    texts << model.data(model.index(row, column), Qt::DisplayRole).toString();
  }
  return texts;
}

}  // namespace

class TrafficMonitorTest : public QObject {
  Q_OBJECT

 private slots:
  void rowsTellEachFrameAndPairRepliesWithTheirRequests() {
    FrameRing ring(64);
    FrameRingSink sink(ring);
    Model model(sink);
    FeedExchanges(sink);
    // Five requests, four replies and the timeout, which takes a row of its own.
    QCOMPARE(model.Refresh(), std::size_t{10});
    QCOMPARE(Column(model, Model::SummaryColumn),
             QStringList({"read holding 100 ×10", "10 registers", "read holding 11102 ×1",
                          "exception 2 Illegal data address", "read input-registers 0 ×1",
                          "timeout", "read holding 0 ×10", "8 registers (10 asked)",
                          "read holding 0 ×1", "CRC error"}));
    QCOMPARE(Column(model, Model::DirectionColumn),
             QStringList({"sent", "received", "sent", "received", "sent", "timeout", "sent",
                          "received", "sent", "received"}));
    // A timeout has no bytes to read a unit or function from, so row 5 shows those of the request
    // before it, 2 and 4.
    QCOMPARE(Column(model, Model::UnitColumn),
             QStringList({"1", "1", "1", "1", "2", "2", "1", "1", "1", "1"}));
    QCOMPARE(Column(model, Model::FunctionColumn),
             QStringList({"3", "3", "3", "3", "4", "4", "3", "3", "3", "3"}));
    QCOMPARE(Column(model, Model::ConnectionColumn).mid(7),
             QStringList({"127.0.0.1:1502", "/dev/ttyUSB0 19200", "/dev/ttyUSB0 19200"}));
    // Replies carry their response time; requests and the timeout none.
    const QRegularExpression millis("^\\d+\\.\\d\\d ms$");
    const QStringList responses = Column(model, Model::ResponseColumn);
    for (int row = 0; row < 10; ++row) {
      // Replies stand on the odd rows, except row 5, the timeout. The reply with the bad CRC on
      // row 9 is timed like the others.
      QCOMPARE(millis.match(responses[row]).hasMatch(), row % 2 == 1 && row != 5);
      if (row % 2 == 0 || row == 5) QCOMPARE(responses[row], QString());
    }
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6}$")
                .match(Column(model, Model::TimeColumn)[0])
                .hasMatch());
    QCOMPARE(Column(model, Model::BytesColumn)[2], QString("00 00 00 00 00 06 01 03 2B 5E 00 01"));
    // RowText joins all columns with tabs in column order, so a column's number is also its index
    // after the split.
    QCOMPARE(model.RowText(2).split('\t').size(), int(Model::ColumnCount));
    QCOMPARE(model.RowText(2).split('\t')[Model::SummaryColumn], QString("read holding 11102 ×1"));
    for (int row = 0; row < 10; ++row) {
      // The short reply on row 7 is an error too, next to the exception, the timeout and the bad
      // CRC.
      QCOMPARE(model.IsError(row), QList<int>({3, 5, 7, 9}).contains(row));
    }
  }

  void filtersChooseTheRowsShown() {
    FrameRing ring(64);
    FrameRingSink sink(ring);
    Model model(sink);
    FeedExchanges(sink);
    model.Refresh();
    struct Case {
      Model::Filter filter;
      QStringList summaries;
    };
    const Case cases[] = {
        {{Rtu, -1, -1, false, {}}, {"read holding 0 ×1", "CRC error"}},
        {{-1, 2, -1, false, {}}, {"read input-registers 0 ×1", "timeout"}},
        {{-1, -1, 4, false, {}}, {"read input-registers 0 ×1", "timeout"}},
        // Each error with the request it answers.
        {{-1, -1, -1, true, {}},
         {"read holding 11102 ×1", "exception 2 Illegal data address", "read input-registers 0 ×1",
          "timeout", "read holding 0 ×10", "8 registers (10 asked)", "read holding 0 ×1",
          "CRC error"}},
        {{Tcp, 1, 3, true, {}},
         {"read holding 11102 ×1", "exception 2 Illegal data address", "read holding 0 ×10",
          "8 registers (10 asked)"}},
        {{-1, 7, -1, false, {}}, {}},
        // The search looks at every column, case ignored.
        {{-1, -1, -1, false, "ILLEGAL"}, {"exception 2 Illegal data address"}},
        {{-1, -1, -1, false, "2b 5e"}, {"read holding 11102 ×1"}},
        {{Rtu, -1, -1, false, "ttyUSB0"}, {"read holding 0 ×1", "CRC error"}},
        {{Tcp, -1, -1, false, "ttyUSB0"}, {}},
    };
    for (const Case& c : cases) {
      model.SetFilter(c.filter);
      QCOMPARE(Column(model, Model::SummaryColumn), c.summaries);
    }
    // New frames pass the filter in force.
    sink.OnFrameSent(Rtu, WithCrc(Hex("01 03 00 00 00 01")));
    sink.OnTimeout(Rtu);
    model.Refresh();
    QCOMPARE(Column(model, Model::SummaryColumn), QStringList());
    model.SetFilter({});
    QCOMPARE(model.rowCount(), 12);
  }

  // Link events are rows of their own; the peer's close is an error. The time since the
  // connection's row before is shown on every row but its first.
  void linkEventsAreRowsAndEachRowTellsTheTimeSinceTheOneBefore() {
    FrameRing ring(64);
    FrameRingSink sink(ring);
    Model model(sink);
    sink.SetConnection(Tcp, {"127.0.0.1:1502", "Modbus TCP", CaptureCarrier::Stream,
                             FrameFormat::Tcp, "127.0.0.1", 1502});
    const auto event = [&](LinkEventKind kind, std::string_view text) {
      sink.OnLinkEvent({Tcp, kind, text, std::chrono::system_clock::now(), "127.0.0.1", 1502, 0});
    };
    event(LinkEventKind::Connected, "127.0.0.1:1502");
    sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 06 01 03 00 00 00 01"));
    event(LinkEventKind::ClosedByPeer, "Connection closed by the slave");
    event(LinkEventKind::Reconnecting, "");
    sink.OnFrameReceived(Tcp, Hex("00 00 00 00 00 05 01 03 02 00 07"));
    event(LinkEventKind::ClosedByUs, "Disconnect");
    QCOMPARE(model.Refresh(), std::size_t{6});
    QCOMPARE(Column(model, Model::SummaryColumn),
             QStringList({"connected to 127.0.0.1:1502", "read holding 0 ×1",
                          "closed by the peer: Connection closed by the slave", "reconnecting",
                          "1 register", "closed: Disconnect"}));
    QCOMPARE(Column(model, Model::DirectionColumn),
             QStringList({"link", "sent", "link", "link", "received", "link"}));
    for (int row = 0; row < 6; ++row) QCOMPARE(model.IsError(row), row == 2);
    // The reply still answers its request across the events.
    QVERIFY(QRegularExpression("^\\d+\\.\\d\\d ms$")
                .match(Column(model, Model::ResponseColumn)[4])
                .hasMatch());
    const QStringList since = Column(model, Model::SincePreviousColumn);
    QCOMPARE(since[0], QString());
    for (int row = 1; row < 6; ++row) {
      QVERIFY2(QRegularExpression("^\\d+\\.\\d\\d ms$").match(since[row]).hasMatch(),
               qPrintable(since[row]));
    }
    model.SetFilter({-1, -1, -1, true, {}});
    QCOMPARE(Column(model, Model::SummaryColumn),
             QStringList({"closed by the peer: Connection closed by the slave"}));
  }

  // A request fetched before the timeout that answers it came joins the errors shown, in its
  // place; a frame longer than a record is one row with all of its bytes.
  void errorsOnlyTakesInARequestWhoseErrorCameLaterAndLongFramesStayWhole() {
    FrameRing ring(64);
    FrameRingSink sink(ring);
    Model model(sink);
    sink.SetConnection(Tcp, {"127.0.0.1:1502", "Modbus TCP", CaptureCarrier::Stream,
                             FrameFormat::Tcp, "127.0.0.1", 1502});
    model.SetFilter({-1, -1, -1, true, {}});
    sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 06 01 03 00 00 00 01"));
    sink.OnTimeout(Tcp);
    sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 06 02 03 00 00 00 01"));
    QCOMPARE(model.Refresh(), std::size_t{3});
    QCOMPARE(Column(model, Model::SummaryColumn), QStringList({"read holding 0 ×1", "timeout"}));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    Bytes garbage = Hex("00 00 00 01 00 06 02 03");
    garbage.resize(700, 0xEE);
    sink.OnFrameReceived(Tcp, garbage);
    QCOMPARE(model.Refresh(), std::size_t{1});
    QCOMPARE(Column(model, Model::UnitColumn), QStringList({"1", "1", "2", "2"}));
    QCOMPARE(inserted.size(), 2);
    QCOMPARE(inserted[0][1].toInt(), 2);  // the request, after the rows shown before it
    QCOMPARE(model.HeldCount(), std::size_t{4});
    const QStringList bytes = model.RowText(3).split('\t');
    QCOMPARE(bytes[Model::BytesColumn].split(' ').size(), 700);
  }

  // The function filter names every function the program sends; a paused list is filtered as
  // it was when paused, keeping the row the user is on.
  void functionsByNameAndAPausedListFilteredInPlace() {
    FrameRing ring(64);
    FrameRingSink sink(ring);
    TrafficMonitor monitor(sink, nullptr);
    QStringList names;
    for (int i = 0; i < monitor.functionCombo->count(); ++i) {
      names << monitor.functionCombo->itemText(i);
    }
    QCOMPARE(names, QStringList({"All functions", "Read coils (1)", "Read discrete inputs (2)",
                                 "Read holding registers (3)", "Read input registers (4)",
                                 "Write single coil (5)", "Write single register (6)",
                                 "Write multiple coils (15)", "Write multiple registers (16)",
                                 "Report server ID (17)", "Read device identification (43)"}));
    FeedExchanges(sink);
    sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 05 01 2B 0E 01 00"));
    monitor.Refresh();
    monitor.functionCombo->setCurrentIndex(monitor.functionCombo->count() - 1);
    QCOMPARE(Column(*monitor.model, Model::FunctionColumn), QStringList({"43"}));
    monitor.functionCombo->setCurrentIndex(0);

    monitor.pauseButton->setChecked(true);
    monitor.view->setCurrentIndex(monitor.model->index(3, 0));
    const uint64_t current = monitor.model->Sequence(3);
    FeedExchanges(sink);
    monitor.Refresh();
    QCOMPARE(monitor.model->rowCount(), 11);
    monitor.errorsOnlyCheck->setChecked(true);
    QCOMPARE(monitor.model->rowCount(), 8);
    QCOMPARE(monitor.model->Sequence(monitor.view->currentIndex().row()), current);
    monitor.errorsOnlyCheck->setChecked(false);
    QCOMPARE(monitor.model->rowCount(), 11);
    monitor.pauseButton->setChecked(false);
    QCOMPARE(monitor.model->rowCount(), 21);
  }

  void pauseCountsTheFramesLostAndTheViewStaysBounded() {
    FrameRing ring(4);
    FrameRingSink sink(ring);
    Model model(sink);
    const Bytes request = Hex("00 00 00 00 00 06 01 03 00 00 00 01");
    for (int i = 0; i < 2; ++i) sink.OnFrameSent(Tcp, request);
    QCOMPARE(model.Refresh(), std::size_t{2});
    model.SetPaused(true);
    // Frames 3 to 8 go into a ring of four, which keeps 5 to 8. Frames 3 and 4 are overwritten
    // before the paused model can read them, hence the loss of two below.
    for (int i = 0; i < 6; ++i) sink.OnFrameSent(Tcp, request);
    QCOMPARE(model.Refresh(), std::size_t{0});
    QCOMPARE(model.rowCount(), 2);
    // Watches from before the next Refresh, where two old rows and four new ones exceed the bound
    // of four.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    model.SetPaused(false);
    QCOMPARE(model.Refresh(), std::size_t{4});
    QCOMPARE(model.Lost(), uint64_t{2});
    // Never more than the ring holds; the oldest go, in one batch.
    QVERIFY(model.HeldCount() <= ring.Capacity());
    QCOMPARE(removed.size(), 1);
    QCOMPARE(model.rowCount(), int(model.HeldCount()));
    // The row kept last must be the newest frame in the ring, which shows that trimming took rows
    // from the old end.
    QVERIFY(model.Sequence(model.rowCount() - 1) == ring.LastSequence());

    // Clear empties the model, not the ring. The reading position stays, so the next Refresh
    // brings back none of the old frames and only the one sent afterwards counts as new.
    model.Clear();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.Lost(), uint64_t{0});
    QCOMPARE(model.Refresh(), std::size_t{0});
    sink.OnFrameSent(Tcp, request);
    QCOMPARE(model.Refresh(), std::size_t{1});
  }

  void copyAndExportsHoldTheFrames() {
    QTemporaryDir dir;
    FrameRing ring(64);
    FrameRingSink sink(ring);
    TrafficMonitor monitor(sink, nullptr);
    FeedExchanges(sink);
    monitor.Refresh();
    monitor.view->selectRow(2);
    monitor.view->selectionModel()->select(monitor.model->index(3, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    monitor.CopySelection();
    QCOMPARE(QApplication::clipboard()->text(), Model::HeaderText() + '\n' +
                                                    monitor.model->RowText(2) + '\n' +
                                                    monitor.model->RowText(3) + '\n');
    // Copies carry the date with the time.
    QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}$")
                .match(monitor.model->RowText(2).split('\t')[Model::TimeColumn])
                .hasMatch());

    const QString text = dir.filePath("traffic.txt");
    QVERIFY(monitor.SaveText(text));
    QFile saved(text);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(saved.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 11);
    QCOMPARE(lines[0], Model::HeaderText());
    QCOMPARE(lines[10], monitor.model->RowText(9));

    if (!test::HaveTshark()) QSKIP("tshark is not installed");
    bool ok = false;
    std::string error;
    // A mix of TCP and RTU: an interface each, TCP/IP packets to the slave's real port and RTU
    // frames for the RTU dissector, one packet per frame (the timeout is none).
    const QString mixed = dir.filePath("mixed.pcapng");
    QVERIFY(monitor.ExportPcap(mixed));
    const test::TsharkRows rows =
        test::Tshark(mixed.toStdString(),
                     {"frame.interface_name", "frame.interface_description", "frame.protocols",
                      "tcp.dstport", "modbus.exception_code", "modbus.request_frame"},
                     {"-o", "mbtcp.tcp.port:1502"}, ok, error);
    QVERIFY2(ok, error.c_str());
    QCOMPARE(rows.size(), std::size_t{9});
    const std::string tcp = "raw:ip:tcp:mbtcp:modbus", rtu = "exported_pdu:mbrtu:modbus";
    QCOMPARE(rows[0],
             (std::vector<std::string>{"127.0.0.1:1502", "Modbus TCP", tcp, "1502", "", ""}));
    QCOMPARE(rows[3],
             (std::vector<std::string>{"127.0.0.1:1502", "Modbus TCP", tcp, "49153", "2", ""}));
    QCOMPARE(rows[7],
             (std::vector<std::string>{"/dev/ttyUSB0 19200", "Modbus RTU", rtu, "", "", ""}));
    // Named by the file, pcapng all the same: Wireshark tells the format by its content.
    monitor.model->Clear();
    sink.OnFrameSent(Tcp, Hex("00 00 00 00 00 06 01 03 00 64 00 02"));
    sink.OnFrameReceived(Tcp, Hex("00 00 00 00 00 07 01 03 04 12 34 56 78"));
    monitor.Refresh();
    const QString classic = dir.filePath("tcp.pcap");
    QVERIFY(monitor.ExportPcap(classic));
    const test::TsharkRows tcpRows = test::Tshark(
        classic.toStdString(),
        {"frame.protocols", "tcp.dstport", "modbus.regval_uint16", "modbus.request_frame"},
        {"-o", "mbtcp.tcp.port:1502"}, ok, error);
    QVERIFY2(ok, error.c_str());
    QCOMPARE(tcpRows, (test::TsharkRows{{tcp, "1502", "", ""}, {tcp, "49153", "4660,22136", "1"}}));
    QFile file(classic);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.read(4), QByteArray("\x0a\x0d\x0d\x0a", 4));
  }

  // Frames that reach the monitor's sink from the fan-outs while a capture runs go to its file,
  // and only those.
  void continuousCaptureTakesTheFramesWhileItRuns() {
    if (!test::HaveTshark()) QSKIP("tshark is not installed");
    QTemporaryDir dir;
    FrameRing ring(64);
    FrameRingSink sink(ring);
    FeedExchanges(sink);  // names the connections
    TrafficMonitor monitor(sink, nullptr);
    const auto frame = [&](uint16_t id, FrameDirection direction, const Bytes& bytes) {
      TrafficFrame f;
      f.ConnectionId = id;
      f.Direction = direction;
      f.Bytes = bytes;
      f.Wall = std::chrono::system_clock::now();
      sink.OnFrame(f);
    };
    const Bytes request = Hex("00 09 00 00 00 06 01 03 00 64 00 02");
    frame(Tcp, FrameDirection::Sent, request);  // before: not captured
    const QString path = dir.filePath("live.pcapng");
    QVERIFY(monitor.StartCapture(path));
    QCOMPARE(monitor.captureButton->text(), QString("Stop capture"));
    frame(Tcp, FrameDirection::Sent, request);
    frame(Rtu, FrameDirection::Sent, WithCrc(Hex("01 03 00 00 00 01")));
    frame(Tcp, FrameDirection::Received, Hex("00 09 00 00 00 07 01 03 04 12 34 56 78"));
    frame(Rtu, FrameDirection::Received, WithCrc(Hex("01 03 02 00 07")));
    monitor.StopCapture();
    QCOMPARE(monitor.captureButton->text(), QString("Capture to file..."));
    frame(Tcp, FrameDirection::Sent, request);  // after: neither
    bool ok = false;
    std::string error;
    const test::TsharkRows rows =
        test::Tshark(path.toStdString(),
                     {"frame.interface_name", "modbus.request_frame", "modbus.regval_uint16"},
                     {"-o", "mbtcp.tcp.port:1502"}, ok, error);
    QVERIFY2(ok, error.c_str());
    const std::string tcp = "127.0.0.1:1502", rtu = "/dev/ttyUSB0 19200";
    QCOMPARE(rows, (test::TsharkRows{
                       {tcp, "", ""}, {rtu, "", ""}, {tcp, "1", "4660,22136"}, {rtu, "2", "7"}}));
  }

  void asciiFramesReadAsAsciiAndExportAsAscii() {
    FrameRing ring(16);
    FrameRingSink sink(ring);
    Model model(sink);
    constexpr uint16_t Ascii = 3;
    sink.SetConnection(
        Ascii,
        {"/dev/ttyUSB1 9600", "Modbus ASCII", CaptureCarrier::Serial, FrameFormat::Ascii, {}, 0});
    // The example request of the Modbus over Serial Line guide, and a reply of ten registers.
    const std::string request = ":F7031389000A60\r\n";
    sink.OnFrameSent(Ascii, Bytes(request.begin(), request.end()));
    const std::string reply = ":F703020007FD\r\n";
    sink.OnFrameReceived(Ascii, Bytes(reply.begin(), reply.end()));
    QCOMPARE(model.Refresh(), std::size_t{2});
    QCOMPARE(Column(model, Model::SummaryColumn),
             QStringList({"read holding 5001 ×10", "1 register (10 asked)"}));
    QCOMPARE(Column(model, Model::UnitColumn), QStringList({"247", "247"}));

    if (!test::HaveTshark()) QSKIP("tshark is not installed");
    QTemporaryDir dir;
    const QString path = dir.filePath("ascii.pcapng");
    model.WritePcap(path.toStdString());
    bool ok = false;
    std::string error;
    // In the RTU dissector's binary form, the text line beside it.
    const test::TsharkRows rows = test::Tshark(
        path.toStdString(),
        {"frame.protocols", "mbrtu.unit_id", "modbus.func_code", "frame.comment"}, {}, ok, error);
    QVERIFY2(ok, error.c_str());
    QCOMPARE(rows, (test::TsharkRows{{"exported_pdu:mbrtu:modbus", "247", "3", ":F7031389000A60"},
                                     {"exported_pdu:mbrtu:modbus", "247", "3", ":F703020007FD"}}));
  }

  void capacityComesFromTheSettingsFile() {
    QTemporaryDir dir;
    const std::string settings = dir.filePath("QuPlovane.ini").toStdString();
    // A missing entry gives the default, zero or a word gives 100000, and a number that is too
    // large is cut to 1000000.
    const std::pair<const char*, std::size_t> cases[] = {
        {"", FrameRing::DefaultCapacity},
        {"MonitorCapacity=2500\r\n", 2500},
        {"MonitorCapacity=0\r\n", 100000},
        {"MonitorCapacity=many\r\n", 100000},
        {"MonitorCapacity=2000000000\r\n", 1000000}};
    for (const auto& [line, capacity] : cases) {
      // The temporary stream closes at the end of this statement, so the file is complete before
      // MainWindow reads it. Opening it also drops the previous case's contents.
      std::ofstream(settings, std::ios::binary) << "[General]\r\n" << line;
      MainWindow form(settings);
      QCOMPARE(form.Frames().Capacity(), capacity);
    }
  }

  // The whole program: the Window menu opens the monitor, which fills while the windows poll;
  // each window and the connection count their exchanges.
  void monitorAndStatisticsOfTheRunningProgram() {
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    auto peer = test::TestPeer::StartTcp();
    const std::string settings = dir.filePath("QuPlovane.ini").toStdString();
    std::ofstream(settings, std::ios::binary)
        << "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
           "TCPPort="
        << peer->Port() << "\r\n[General]\r\nTimeout=300\r\nScanRate=0\r\nMonitorCapacity=500\r\n";
    MainWindow form(settings);
    form.showSplashAtStart = false;
    form.show();
    QCOMPARE(form.Frames().Capacity(), std::size_t{500});
    const auto window = [&](uint16_t address) {
      DataWindow* w = form.Commands().NewWindow();
      w->functionCombo->setCurrentIndex(2);
      w->addressEdit->setText(QString::number(address));
      w->lengthEdit->setText("2");
      return w;
    };
    DataWindow* good = window(0);
    DataWindow* silent = window(QUELBY_PEER_SILENT);
    DataWindow* exception = window(QUELBY_PEER_EXCEPTION_ADDRESS(2));

    form.Actions().trafficMonitorAction->trigger();
    auto* monitor = form.findChild<TrafficMonitor*>("TrafficMonitor");
    QVERIFY(monitor != nullptr);
    QVERIFY(monitor->isWindow() && monitor->isVisible());
    form.Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(silent->Document().Statistics.CountOf(ExchangeKind::Timeout) >= 2,
                             10000);
    QSignalSpy done(&form.Connection(), &ConnectionController::Disconnected);
    form.Connection().Disconnect();
    QVERIFY(done.wait(10000));
    monitor->Refresh();

    const QStringList summaries = Column(*monitor->model, Model::SummaryColumn);
    QVERIFY(summaries.contains("timeout"));
    QVERIFY(summaries.contains("exception 2 Illegal data address"));
    QVERIFY(summaries.contains("2 registers"));
    // The link's story: up at Connect, renewed after each timeout, closed by the Disconnect.
    const QString where = QString("127.0.0.1:%1").arg(peer->Port());
    QCOMPARE(summaries.first(), "connected to " + where);
    QVERIFY(summaries.contains("closed: renewal after a timeout"));
    QCOMPARE(summaries.last(), QString("closed: Disconnect"));
    // The connection's name, as the list of connections shows it.
    QCOMPARE(Column(*monitor->model, Model::ConnectionColumn)[0], QString("Connection 1"));

    QVERIFY(good->Document().Statistics.CountOf(ExchangeKind::Ok) >= 1);
    QCOMPARE(good->Document().Statistics.Count(),
             good->Document().Statistics.CountOf(ExchangeKind::Ok));
    QVERIFY(good->StatisticsText().contains("; response min "));
    QCOMPARE(exception->Document().Statistics.CountOfException(2),
             exception->Document().Statistics.Count());
    QCOMPARE(silent->Document().Statistics.Responses().Samples, std::size_t{0});
    // The connection counts them all.
    const ExchangeStatistics all = form.Connection().Statistics();
    QCOMPARE(all.Total(), good->Document().Statistics.Total() +
                              silent->Document().Statistics.Total() +
                              exception->Document().Statistics.Total());
    QVERIFY(monitor->statisticsLabel->text().contains(" timeout"));

    // The window's status bar shows them as its tooltip.
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), silent->statusBar->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(silent->statusBar, &help);
    QTRY_COMPARE(QToolTip::text(), silent->StatisticsText());
    QVERIFY(QToolTip::text().contains(" timeouts"));

    // "Reset frame counters" starts the window's statistics afresh.
    silent->statusBarMenu->findChild<QAction*>("Resetframecounter1")->trigger();
    QCOMPARE(silent->StatisticsText(), QString("no exchanges"));
  }

  // On a serial line a reply with a bad CRC counts as a checksum error, another bad reply as an
  // invalid one, each in its own window; the monitor says which was which.
  void serialChecksumErrorsAreToldFromOtherInvalidReplies() {
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    test::PtyPair pty;
    auto peer = test::TestPeer::StartRtu(pty.SlavePath());
    const std::string settings = dir.filePath("QuPlovane.ini").toStdString();
    std::ofstream(settings, std::ios::binary)
        << "[Protocol]\r\nProtocol=ModbusRTU\r\n[RTUPortSettings]\r\nPort=" << pty.MasterPath()
        << "\r\n[General]\r\nTimeout=300\r\nGuardTime=50\r\nScanRate=0\r\n";
    MainWindow form(settings);
    form.showSplashAtStart = false;
    form.show();
    std::vector<DataWindow*> windows;
    for (int address : {QUELBY_PEER_BAD_CRC, QUELBY_PEER_WRONG_UNIT}) {
      DataWindow* w = form.Commands().NewWindow();
      w->functionCombo->setCurrentIndex(2);
      w->addressEdit->setText(QString::number(address));
      w->lengthEdit->setText("2");
      windows.push_back(w);
    }
    form.Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(windows[1]->Document().Statistics.Count() >= 2, 10000);
    QSignalSpy done(&form.Connection(), &ConnectionController::Disconnected);
    form.Connection().Disconnect();
    QVERIFY(done.wait(10000));

    const ExchangeStatistics& badCrc = windows[0]->Document().Statistics;
    const ExchangeStatistics& wrongUnit = windows[1]->Document().Statistics;
    QCOMPARE(badCrc.CountOf(ExchangeKind::ChecksumError), badCrc.Count());
    QCOMPARE(wrongUnit.CountOf(ExchangeKind::InvalidReply), wrongUnit.Count());
    QCOMPARE(badCrc.Responses().Samples, badCrc.Count());

    TrafficMonitor monitor(form.FrameSink(), nullptr);
    monitor.Refresh();
    const QStringList summaries = Column(*monitor.model, Model::SummaryColumn);
    QVERIFY(summaries.contains("CRC error"));
    QVERIFY(summaries.contains("wrong unit 2"));
  }
};

QTEST_MAIN(TrafficMonitorTest)
#include "traffic_monitor_test.moc"
