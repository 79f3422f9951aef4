// Classic pcap and pcapng captures, read back by tshark.
#include "traffic/pcap_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "peer_process.h"
#include "traffic/capture_file_writer.h"
#include "traffic/pcapng_file.h"
#include "tshark.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::vector<std::string>>;
using std::chrono::microseconds;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Steps by three, two digits and a separator, so "00 01" is read at offsets 0 and 3 and gives
// {0x00, 0x01}. Pairs must be parted by exactly one character; empty text gives no bytes.
Bytes Hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Counts from the epoch of WallTime's clock, so 4'000'000 is four seconds after it.
FrameRecord::WallTime At(int64_t micros) { return FrameRecord::WallTime(microseconds(micros)); }

class PcapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quelby-pcap-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so the pattern has to be a writable string,
    // and it holds the real path only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The fields tshark reads from `file`, one row per packet.
  static Rows Tshark(const fs::path& file, const std::vector<std::string>& fields,
                     const std::vector<std::string>& options = {}) {
    bool ok = false;
    std::string error;
    // A tshark failure is reported here with its own message. EXPECT is used since ASSERT cannot
    // return from a function with a result; the caller goes on with whatever rows came back.
    Rows rows = test::Tshark(file, fields, options, ok, error);
    EXPECT_TRUE(ok) << error;
    return rows;
  }

  static bool HaveTshark() { return test::HaveTshark(); }

  // New for each test and removed with its contents in TearDown, so the fixed file names inside
  // cannot clash.
  fs::path dir_;
};

// Three exchanges of a master with a slave at 192.168.1.10:502: a read, a write and a read the
// slave refuses with exception 2.
void WriteTcpExchanges(PcapWriter& writer, PcapTcpStream& stream) {
  // Each request is 12 bytes long: a 7-byte MBAP header and a 5-byte PDU. That is the step between
  // the master's sequence numbers below.
  const std::pair<int64_t, const char*> sent[] = {
      {1'765'000'001'000'100, "00 01 00 00 00 06 01 03 00 64 00 02"},
      {1'765'000'002'000'000, "00 02 00 00 00 06 01 06 00 0A 12 34"},
      {1'765'000'003'000'000, "00 03 00 00 00 06 01 03 FF 00 00 01"}};
  // Replies differ in length, 13, 12 and 9 bytes, so an advance by a constant or by the other
  // direction's length would show.
  const std::pair<int64_t, const char*> received[] = {
      {1'765'000'001'002'345, "00 01 00 00 00 07 01 03 04 12 34 56 78"},
      {1'765'000'002'001'000, "00 02 00 00 00 06 01 06 00 0A 12 34"},
      {1'765'000'003'000'500, "00 03 00 00 00 03 01 83 02"}};
  // Request and reply must alternate, as each write moves the stream on. The first request starts
  // at 268435456 and has 12 bytes, so its reply acknowledges 268435468; that reply's 13 bytes take
  // the slave from 536870912 to 536870925, which the second request acknowledges.
  for (int i = 0; i < 3; ++i) {
    writer.WriteTcp(stream, At(sent[i].first), FrameDirection::Sent, Hex(sent[i].second));
    writer.WriteTcp(stream, At(received[i].first), FrameDirection::Received,
                    Hex(received[i].second));
  }
}

// The order here is the column order of TcpExpected. The mixed-file test also picks columns 8
// (transaction id) and 10 (function code) by number, so a field inserted before them shifts those
// checks too.
const std::vector<std::string> TcpFields = {
    "frame.time_epoch",     "ip.src",        "tcp.srcport",         "tcp.dstport",
    "tcp.seq_raw",          "tcp.ack_raw",   "tcp.checksum.status", "ip.checksum.status",
    "mbtcp.trans_id",       "mbtcp.unit_id", "modbus.func_code",    "modbus.regval_uint16",
    "modbus.exception_code"};
// tshark leaves these checksums unverified by default, and the status columns would then not read
// 1.
const std::vector<std::string> CheckChecksums = {"-o", "tcp.check_checksum:TRUE", "-o",
                                                 "ip.check_checksum:TRUE"};

// What tshark must read from WriteTcpExchanges: time stamps to the microsecond, sequence numbers
// advancing by each direction's payload, acknowledgements of the other direction's, both
// checksums good (1), and the Modbus fields.
const Rows TcpExpected = {
    {"1765000001.000100000", "192.168.1.10", "40001", "502", "268435456", "536870912", "1", "1",
     "1", "1", "3", "", ""},
    {"1765000001.002345000", "192.168.1.20", "502", "40001", "536870912", "268435468", "1", "1",
     "1", "1", "3", "4660,22136", ""},
    {"1765000002.000000000", "192.168.1.10", "40001", "502", "268435468", "536870925", "1", "1",
     "2", "1", "6", "", ""},
    {"1765000002.001000000", "192.168.1.20", "502", "40001", "536870925", "268435480", "1", "1",
     "2", "1", "6", "", ""},
    {"1765000003.000000000", "192.168.1.10", "40001", "502", "268435480", "536870937", "1", "1",
     "3", "1", "3", "", ""},
    {"1765000003.000500000", "192.168.1.20", "502", "40001", "536870937", "268435492", "1", "1",
     "3", "1", "3", "", "2"},
};

TEST_F(PcapFileTest, ModbusTcpOnPort502ReadsBackInTshark) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const fs::path file = dir_ / "tcp.pcap";
  PcapWriter writer(file.string(), PcapFormat::RawIp);
  // The master is .10 and the slave .20: the columns above show who sent each packet.
  PcapTcpStream stream(*PcapEndpoint::Parse("192.168.1.10", 40001),
                       *PcapEndpoint::Parse("192.168.1.20", 502));
  WriteTcpExchanges(writer, stream);
  writer.Close();

  // One comparison covers the number of packets, their order and each column.
  EXPECT_EQ(Tshark(file, TcpFields, CheckChecksums), TcpExpected);
}

TEST_F(PcapFileTest, AnotherPortDecodesAsModbusWhenToldSo) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const fs::path file = dir_ / "tcp1502.pcap";
  PcapWriter writer(file.string(), PcapFormat::RawIp);
  PcapTcpStream stream(*PcapEndpoint::Parse("2001:db8::10", 40001),
                       *PcapEndpoint::Parse("2001:db8::20", 1502));
  WriteTcpExchanges(writer, stream);
  writer.Close();

  // First without a port setting: 1502 is not a Modbus port to tshark, so the payload stays plain
  // data. This shows that the option used below is what brings the Modbus decoding.
  const Rows plain = Tshark(file, {"frame.protocols"});
  // Must stop the test on a mismatch, as the next line indexes the first row.
  ASSERT_EQ(plain.size(), 6u);
  EXPECT_EQ(plain[0][0], "raw:ipv6:tcp:data");
  // With the slave's port set, replies are told from requests: each names its request (an
  // exception reply does not).
  const Rows decoded =
      Tshark(file,
             {"frame.protocols", "ipv6.src", "tcp.checksum.status", "mbtcp.trans_id",
              "modbus.func_code", "modbus.request_frame", "modbus.exception_code"},
             {"-o", "mbtcp.tcp.port:1502", "-o", "tcp.check_checksum:TRUE"});
  const std::string p = "raw:ipv6:tcp:mbtcp:modbus", master = "2001:db8::10",
                    slave = "2001:db8::20";
  // The sixth column is the frame number of the request: reply 2 names frame 1 and reply 4 names
  // frame 3. IPv6 has no header checksum, so only TCP's is asked for.
  const Rows expected = {{p, master, "1", "1", "3", "", ""}, {p, slave, "1", "1", "3", "1", ""},
                         {p, master, "1", "2", "6", "", ""}, {p, slave, "1", "2", "6", "3", ""},
                         {p, master, "1", "3", "3", "", ""}, {p, slave, "1", "3", "3", "", "2"}};
  EXPECT_EQ(decoded, expected);
}

TEST_F(PcapFileTest, SerialAndTcpConnectionsShareAWiresharkFile) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const fs::path file = dir_ / "mixed.pcap";
  PcapWriter writer(file.string(), PcapFormat::WiresharkPdu);
  PcapTcpStream stream(*PcapEndpoint::Parse("192.168.1.10", 40001),
                       *PcapEndpoint::Parse("192.168.1.20", 502));
  // These packets are stamped in 2025 and the serial frames after them seconds from the epoch.
  // Rows come back in the order written, not by time, so the TCP ones are rows 0 to 5.
  WriteTcpExchanges(writer, stream);
  // RTU: read 2 holding registers from 100 of unit 1, its reply, an exception; CRCs from
  // Python (see frame_summary_test).
  writer.WriteSerial(At(4'000'000), FrameFormat::Rtu, FrameDirection::Sent,
                     Hex("01 03 00 64 00 02 85 D4"));
  writer.WriteSerial(At(4'001'000), FrameFormat::Rtu, FrameDirection::Received,
                     Hex("01 03 04 12 34 56 78 81 07"));
  writer.WriteSerial(At(4'002'000), FrameFormat::Rtu, FrameDirection::Received,
                     Hex("01 83 02 C0 F1"));
  // ASCII: the example request of the Modbus over Serial Line guide.
  const std::string ascii = ":F7031389000A60\r\n";
  writer.WriteSerial(At(5'000'000), FrameFormat::Ascii, FrameDirection::Sent,
                     Bytes(ascii.begin(), ascii.end()));
  writer.Close();

  // Both checksums checked: TCP's by tshark, the RTU CRC by the RTU dissector.
  std::vector<std::string> options = CheckChecksums;
  // Added to a copy, so the list shared with the other tests keeps its four entries.
  options.insert(options.end(), {"-o", "mbrtu.crc_verification:TRUE"});
  const Rows rows =
      Tshark(file,
             {"frame.protocols", "tcp.checksum.status", "mbtcp.trans_id", "mbrtu.unit_id",
              "mbrtu.crc16.status", "modbus.func_code", "modbus.regval_uint16",
              "modbus.exception_code", "exported_pdu.p2p_dir", "_ws.col.Protocol", "text"},
             options);
  // Six TCP packets and four serial frames; the indexing and the iterator range below rely on this
  // count.
  ASSERT_EQ(rows.size(), 10u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i][0], "exported_pdu:ip:tcp:mbtcp:modbus") << i;
    EXPECT_EQ(rows[i][1], "1") << i;
    // The columns differ from TcpFields: 2 here is the transaction id kept in column 8 there, and
    // 5 is the function code kept in column 10.
    EXPECT_EQ(rows[i][2], TcpExpected[i][8]) << i;
    EXPECT_EQ(rows[i][5], TcpExpected[i][10]) << i;
  }
  EXPECT_EQ(rows[1][6], "4660,22136");
  const Rows serial(rows.begin() + 6, rows.end());
  // The ninth column is the direction, 0 for sent and 1 for received. The ASCII line has no Modbus
  // fields: tshark shows it as text, under the protocol name the writer gave.
  const Rows expected = {
      {"exported_pdu:mbrtu:modbus", "", "", "1", "1", "3", "", "", "0", "Modbus RTU", ""},
      // Paired with its request: Wireshark knows the registers are 100 and 101.
      {"exported_pdu:mbrtu:modbus", "", "", "1", "1", "3", "4660,22136", "", "1", "Modbus RTU",
       "Register 100 (UINT16): 4660,Register 101 (UINT16): 22136"},
      {"exported_pdu:mbrtu:modbus", "", "", "1", "1", "3", "", "2", "1", "Modbus RTU", ""},
      {"exported_pdu:data-text-lines", "", "", "", "", "", "", "", "0", "Modbus/ASCII",
       ":F7031389000A60\\r\\n"},
  };
  EXPECT_EQ(serial, expected);
}

TEST_F(PcapFileTest, ACutFrameKeepsItsLength) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const fs::path file = dir_ / "cut.pcap";
  PcapWriter writer(file.string(), PcapFormat::WiresharkPdu);
  const std::string ascii = ":0103140001000100010001000100010001000100010001DE\r\n";
  // Only the first 20 bytes are handed over, with the full length as the last argument, so the
  // record must state two different lengths.
  writer.WriteSerial(At(1), FrameFormat::Ascii, FrameDirection::Received,
                     Bytes(ascii.begin(), ascii.begin() + 20), ascii.size());
  writer.Close();
  const Rows rows = Tshark(file, {"frame.len", "frame.cap_len"});
  ASSERT_EQ(rows.size(), 1u);
  // The export header: dissector name (4 + 16), protocol column (4 + 12), direction (4 + 4),
  // end (4): 48 bytes before the frame.
  EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(48 + ascii.size()), "68"}));
}

TEST_F(PcapFileTest, FileHeaderAndRefusals) {
  // libpcap's file format: magic a1b2c3d4 (written little-endian), version 2.4, zone 0,
  // accuracy 0, snapshot length 65535, link type 101 (raw IP) or 252 (Wireshark upper PDU).
  EXPECT_EQ(PcapFileHeader(PcapFormat::RawIp),
            Hex("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 FF FF 00 00 65 00 00 00"));
  EXPECT_EQ(PcapFileHeader(PcapFormat::WiresharkPdu),
            Hex("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 FF FF 00 00 FC 00 00 00"));

  EXPECT_FALSE(PcapEndpoint::Parse("plc.local", 502));
  EXPECT_FALSE(PcapEndpoint::Parse("192.168.1", 502));
  EXPECT_THROW(PcapTcpStream(*PcapEndpoint::Parse("::1", 1), *PcapEndpoint::Parse("1.2.3.4", 2)),
               std::invalid_argument);

  try {
    PcapWriter writer((dir_ / "gone" / "x.pcap").string(), PcapFormat::RawIp);
    ADD_FAILURE() << "a file in a missing folder was created";
  } catch (const PcapWriteError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to write to " +
                                             (dir_ / "gone" / "x.pcap").string() +
                                             ": No such file or directory");
  }
  PcapWriter raw((dir_ / "raw.pcap").string(), PcapFormat::RawIp);
  EXPECT_THROW(raw.WriteSerial(At(0), FrameFormat::Rtu, FrameDirection::Sent, Hex("01 03")),
               std::logic_error);
  raw.Close();
  EXPECT_EQ(fs::file_size(dir_ / "raw.pcap"), 24u);

  // A full disk shows when the buffered records reach it, at the latest when the file closes.
  const std::string fullPath = (dir_ / "full.pcap").string();
  PcapTcpStream stream(*PcapEndpoint::Parse("10.0.0.1", 1), *PcapEndpoint::Parse("10.0.0.2", 2));
  try {
    const test::FileSizeLimit disk(1000);
    PcapWriter full(fullPath, PcapFormat::RawIp);
    for (int i = 0; i < 10; ++i) full.WriteTcp(stream, At(i), FrameDirection::Sent, Bytes(200, 0));
    full.Close();
    ADD_FAILURE() << "writing to a full disk succeeded";
  } catch (const PcapWriteError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to write to " + fullPath + ": File too large");
  }
}

// A name planted where the capture goes is not followed, and only a regular file is written.
TEST_F(PcapFileTest, RefusesLinksAndAnythingButARegularFile) {
  const fs::path target = dir_ / "precious";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, dir_ / "link.pcap");
  const std::string fifo = (dir_ / "fifo.pcap").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {(dir_ / "link.pcap").string(), "it is a symbolic link"},
      {"/dev/full", "it is not a regular file"},
      {fifo, "it is not a regular file"},  // and no wait for a reader
  };
  for (const Case& c : cases) {
    try {
      PcapWriter writer(c.path, PcapFormat::RawIp);
      ADD_FAILURE() << c.path << " was opened";
    } catch (const PcapWriteError& error) {
      EXPECT_EQ(std::string(error.what()), "Unable to write to " + c.path + ": " + c.reason);
    }
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

  // An existing regular file is truncated and written.
  std::ofstream(dir_ / "old.pcap") << std::string(100, 'x');
  PcapWriter old((dir_ / "old.pcap").string(), PcapFormat::RawIp);
  old.Close();
  EXPECT_EQ(fs::file_size(dir_ / "old.pcap"), 24u);
}

// Five links polled at once, their exchanges interleaved so that each reply follows another
// link's request: tshark must still pair each with its own.
TEST_F(PcapFileTest, FiveLinksAtOnceKeepTheirExchangesApart) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const fs::path file = dir_ / "five.pcapng";
  PcapngWriter writer(file.string());
  writer.Describe(
      1, {"10.0.0.2:502", "Modbus TCP", CaptureCarrier::Stream, FrameFormat::Tcp, "10.0.0.2", 502});
  writer.Describe(2, {"10.0.0.3:1502", "Modbus RTU over TCP", CaptureCarrier::Stream,
                      FrameFormat::Rtu, "10.0.0.3", 1502});
  writer.Describe(3, {"10.0.0.4:502", "Modbus UDP", CaptureCarrier::Datagram, FrameFormat::Tcp,
                      "10.0.0.4", 502});
  writer.Describe(
      4, {"/dev/ttyUSB0 19200", "Modbus RTU", CaptureCarrier::Serial, FrameFormat::Rtu, "", 0});
  writer.Describe(
      5, {"/dev/ttyUSB1 9600", "Modbus ASCII", CaptureCarrier::Serial, FrameFormat::Ascii, "", 0});
  // Every link asks unit 1 for holding register 0 (function 3); the RTU links' replies carry
  // their own values so that a reply paired with the wrong request shows.
  struct Frame {
    uint16_t link;
    FrameDirection direction;
    Bytes bytes;
  };
  const FrameDirection tx = FrameDirection::Sent, rx = FrameDirection::Received;
  const Frame frames[] = {
      {1, tx, Hex("00 01 00 00 00 06 01 03 00 00 00 01")},
      {4, tx, Hex("01 03 00 00 00 01 84 0A")},
      {2, tx, Hex("02 04 00 00 00 02 71 F8")},
      {3, tx, Hex("00 07 00 00 00 06 03 01 00 00 00 08")},
      {5, tx, Text(":010300000002FA\r\n")},
      {1, rx, Hex("00 01 00 00 00 05 01 03 02 00 0B")},
      {3, rx, Hex("00 07 00 00 00 04 03 01 01 55")},
      {5, rx, Text(":0103040001000AED\r\n")},
      {2, rx, Hex("02 04 04 00 15 00 16 58 8E")},
      {4, rx, Hex("01 03 02 00 2A 39 9B")},
  };
  int64_t time = 1'765'000'000'000'000;
  for (const Frame& f : frames) writer.Frame(f.link, At(time += 1000), f.direction, f.bytes);
  writer.Close();

  // Per packet: its interface, the request a reply answers, the function, the values, an ASCII
  // frame's text line and the CRC's check (1: good; the ASCII frames' in their RTU form).
  const Rows rows = Tshark(file,
                           {"frame.interface_name", "frame.interface_description",
                            "modbus.request_frame", "modbus.func_code", "modbus.regval_uint16",
                            "modbus.bitval", "frame.comment", "mbrtu.crc16.status"},
                           {"-o", "mbrtu.tcp.port:1502", "-o", "mbrtu.crc_verification:TRUE"});
  const Rows expected = {
      {"10.0.0.2:502", "Modbus TCP", "", "3", "", "", "", ""},
      {"/dev/ttyUSB0 19200", "Modbus RTU", "", "3", "", "", "", "1"},
      {"10.0.0.3:1502", "Modbus RTU over TCP", "", "4", "", "", "", "1"},
      {"10.0.0.4:502", "Modbus UDP", "", "1", "", "", "", ""},
      {"/dev/ttyUSB1 9600", "Modbus ASCII", "", "3", "", "", ":010300000002FA", "1"},
      {"10.0.0.2:502", "Modbus TCP", "1", "3", "11", "", "", ""},
      {"10.0.0.4:502", "Modbus UDP", "4", "1", "", "1,0,1,0,1,0,1,0", "", ""},
      {"/dev/ttyUSB1 9600", "Modbus ASCII", "5", "3", "1,10", "", ":0103040001000AED", "1"},
      {"10.0.0.3:1502", "Modbus RTU over TCP", "3", "4", "21,22", "", "", "1"},
      {"/dev/ttyUSB0 19200", "Modbus RTU", "2", "3", "42", "", "", "1"},
  };
  EXPECT_EQ(rows, expected);
}

// A renewal closes the link's TCP connection and opens another from a new local port: two
// streams, each opened with SYN and closed with FIN by the side that closed it.
TEST_F(PcapFileTest, EachConnectionOfALinkIsAStreamOfItsOwn) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const fs::path file = dir_ / "renewal.pcapng";
  PcapngWriter writer(file.string());
  writer.Describe(1,
                  {"plc:502", "Modbus TCP", CaptureCarrier::Stream, FrameFormat::Tcp, "plc", 502});
  const auto event = [&](LinkEventKind kind, uint16_t localPort, int64_t micros) {
    LinkEvent e;
    e.ConnectionId = 1;
    e.Kind = kind;
    e.Time = std::chrono::system_clock::time_point(microseconds(micros));
    e.PeerHost = "192.168.1.20";
    e.PeerPort = 502;
    e.LocalPort = localPort;
    writer.Event(e);
  };
  const Bytes request = Hex("00 01 00 00 00 06 01 03 00 00 00 01");
  const Bytes reply = Hex("00 01 00 00 00 05 01 03 02 00 0B");
  event(LinkEventKind::Connected, 40001, 1'000'000);
  writer.Frame(1, At(1'000'100), FrameDirection::Sent, request);
  writer.Frame(1, At(1'000'300), FrameDirection::Received, reply);
  event(LinkEventKind::ClosedByUs, 40001, 2'000'000);
  event(LinkEventKind::Reconnecting, 0, 2'000'100);
  event(LinkEventKind::Connected, 40002, 2'100'000);
  writer.Frame(1, At(2'100'100), FrameDirection::Sent, request);
  writer.Frame(1, At(2'100'600), FrameDirection::Received, reply);
  event(LinkEventKind::ClosedByPeer, 40002, 3'000'000);
  writer.Close();

  // The local address is not reported: the unspecified one. tcp.analysis.flags: anything tshark
  // finds wrong with a stream (lost segments, bad acknowledgements).
  const Rows rows =
      Tshark(file,
             {"tcp.stream", "ip.src", "tcp.srcport", "tcp.flags.str", "tcp.len",
              "tcp.checksum.status", "modbus.request_frame", "tcp.analysis.flags"},
             {"-o", "tcp.check_checksum:TRUE", "-o", "tcp.relative_sequence_numbers:TRUE"});
  const std::string syn = "··········S·", synAck = "·······A··S·", ack = "·······A····",
                    pushAck = "·······AP···", finAck = "·······A···F";
  const Rows expected = {
      {"0", "0.0.0.0", "40001", syn, "0", "1", "", ""},
      {"0", "192.168.1.20", "502", synAck, "0", "1", "", ""},
      {"0", "0.0.0.0", "40001", ack, "0", "1", "", ""},
      {"0", "0.0.0.0", "40001", pushAck, "12", "1", "", ""},
      {"0", "192.168.1.20", "502", pushAck, "11", "1", "4", ""},
      {"0", "0.0.0.0", "40001", finAck, "0", "1", "", ""},
      {"0", "192.168.1.20", "502", finAck, "0", "1", "", ""},
      {"0", "0.0.0.0", "40001", ack, "0", "1", "", ""},
      {"1", "0.0.0.0", "40002", syn, "0", "1", "", ""},
      {"1", "192.168.1.20", "502", synAck, "0", "1", "", ""},
      {"1", "0.0.0.0", "40002", ack, "0", "1", "", ""},
      {"1", "0.0.0.0", "40002", pushAck, "12", "1", "", ""},
      {"1", "192.168.1.20", "502", pushAck, "11", "1", "12", ""},
      {"1", "192.168.1.20", "502", finAck, "0", "1", "", ""},
      {"1", "0.0.0.0", "40002", finAck, "0", "1", "", ""},
      {"1", "192.168.1.20", "502", ack, "0", "1", "", ""},
  };
  EXPECT_EQ(rows, expected);
}

TEST(CaptureFileNameTest, NumbersGoBeforeTheSuffix) {
  const std::pair<const char*, const char*> cases[] = {{"traffic.pcapng", "traffic.2.pcapng"},
                                                       {"dir.d/traffic", "dir.d/traffic.2"},
                                                       {".hidden", ".hidden.2"},
                                                       {"a/b.c.pcap", "a/b.c.2.pcap"}};
  for (const auto& [path, second] : cases) {
    EXPECT_EQ(RotatedCaptureName(path, 0), path);
    EXPECT_EQ(RotatedCaptureName(path, 2), second) << path;
  }
}

// A continuous capture of a TCP and a serial link with a small size limit: the files rotate
// at the limit, each one reads in tshark by itself with its interfaces, and only as many older
// files as asked for stay.
TEST_F(PcapFileTest, AContinuousCaptureRotatesItsFilesAtTheLimit) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const std::string path = (dir_ / "live.pcapng").string();
  CaptureFileWriter writer(path, 1500, 2, [](uint16_t id) {
    return id == 1 ? CaptureConnection{"127.0.0.1:502",  "Modbus TCP", CaptureCarrier::Stream,
                                       FrameFormat::Tcp, "127.0.0.1",  502}
                   : CaptureConnection{"/dev/ttyUSB0 19200", "Modbus RTU", CaptureCarrier::Serial,
                                       FrameFormat::Rtu,     "",           0};
  });
  const Bytes tcpRequest = Hex("00 01 00 00 00 06 01 03 00 00 00 01");
  const Bytes tcpReply = Hex("00 01 00 00 00 05 01 03 02 00 0B");
  const Bytes rtuRequest = Hex("01 03 00 00 00 01 84 0A");
  const Bytes rtuReply = Hex("01 03 02 00 2A 39 9B");
  const auto frame = [&](uint16_t id, FrameDirection direction, const Bytes& bytes, int i) {
    TrafficFrame f;
    f.ConnectionId = id;
    f.Direction = direction;
    f.Bytes = bytes;
    f.Wall = std::chrono::system_clock::time_point(microseconds(1'765'000'000'000'000 + i));
    writer.OnFrame(f);
  };
  constexpr int Exchanges = 40;
  for (int i = 0; i < Exchanges; ++i) {
    frame(1, FrameDirection::Sent, tcpRequest, 4 * i);
    frame(2, FrameDirection::Sent, rtuRequest, 4 * i + 1);
    frame(1, FrameDirection::Received, tcpReply, 4 * i + 2);
    frame(2, FrameDirection::Received, rtuReply, 4 * i + 3);
  }
  EXPECT_EQ(writer.Stop(), "");
  EXPECT_EQ(writer.DroppedFrames(), 0u);

  const std::vector<std::string> files = {path, RotatedCaptureName(path, 1),
                                          RotatedCaptureName(path, 2)};
  EXPECT_FALSE(fs::exists(RotatedCaptureName(path, 3)));
  std::size_t packets = 0, paired = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(file));
    // Past the limit by one packet at most.
    EXPECT_LE(fs::file_size(file), 1500u + 200u);
    const Rows rows = Tshark(file, {"frame.interface_name", "frame.protocols", "modbus.func_code",
                                    "modbus.regval_uint16", "modbus.request_frame"});
    ASSERT_GE(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool tcp = rows[i][0] == "127.0.0.1:502";
      EXPECT_EQ(rows[i][1], tcp ? "raw:ip:tcp:mbtcp:modbus" : "exported_pdu:mbrtu:modbus") << i;
      EXPECT_EQ(rows[i][2], "3") << i;
      // A reply whose request is in the same file is paired with it, with its own link's.
      const bool reply = !rows[i][3].empty();
      if (reply && !rows[i][4].empty()) {
        const std::size_t request = std::stoul(rows[i][4]) - 1;
        EXPECT_EQ(rows[request][0], rows[i][0]) << i;
        ++paired;
      }
      if (reply) {
        EXPECT_EQ(rows[i][3], tcp ? "11" : "42") << i;
      }
    }
    packets += rows.size();
  }
  // The oldest files were dropped: fewer packets than were written, yet whole files' worth.
  EXPECT_LT(packets, 4u * Exchanges);
  EXPECT_GT(paired, packets / 3);
}

}  // namespace
}  // namespace quelby
