// The test peer and its fixtures, checked with libmodbus's own client and with raw sockets and
// terminals where the exact bytes of a crafted reply matter. Other tests trust both.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "peer_protocol.h"

namespace quelby::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Default reply timeout of the libmodbus clients; tests that expect silence pass a shorter one.
constexpr int kTimeoutMs = 500;

// Rounds down, so a check for at least 250 passes only once 250 full milliseconds have gone by.
// The clock is steady, so setting the system time does not disturb it.
int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// --- libmodbus client ---------------------------------------------------------------------------

struct ModbusDeleter {
  // Closing comes first because modbus_free releases the context that holds the descriptor. This
  // also runs when Configure throws after a failed connect.
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Modbus = std::unique_ptr<modbus_t, ModbusDeleter>;

// Takes ownership of `raw`: once it is wrapped, each way out frees it. A null context, libmodbus's
// sign of a failed creation, is turned into an exception first.
Modbus Configure(modbus_t* raw, int unit, int timeoutMs) {
  if (raw == nullptr) throw std::runtime_error("modbus_new failed");
  Modbus ctx(raw);
  modbus_set_slave(ctx.get(), unit);
  modbus_set_response_timeout(ctx.get(), 0, static_cast<uint32_t>(timeoutMs) * 1000);
  if (modbus_connect(ctx.get()) != 0) {
    throw std::runtime_error(std::string("modbus_connect: ") + modbus_strerror(errno));
  }
  return ctx;
}

Modbus ConnectTcp(uint16_t port, int timeoutMs = kTimeoutMs, int unit = 1) {
  return Configure(modbus_new_tcp("127.0.0.1", port), unit, timeoutMs);
}

Modbus ConnectRtu(const std::string& device, int unit, int timeoutMs = kTimeoutMs) {
  return Configure(modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1), unit, timeoutMs);
}

// Reads with function 1 to 4; bits come back as 0 or 1. Returns libmodbus's result.
int Read(modbus_t* ctx, int function, int address, int count, std::vector<uint16_t>& values) {
  // The filler stands out from real data if a read fails or falls short. After a failure `values`
  // still holds it, so callers check the result first.
  values.assign(static_cast<size_t>(count), 0xDEAD);
  // libmodbus stores one bit per byte, which needs a buffer of its own; registers go straight into
  // `values`.
  std::vector<uint8_t> bits(static_cast<size_t>(count));
  int rc = -1;
  switch (function) {
    case 1:
      rc = modbus_read_bits(ctx, address, count, bits.data());
      break;
    case 2:
      rc = modbus_read_input_bits(ctx, address, count, bits.data());
      break;
    case 3:
      return modbus_read_registers(ctx, address, count, values.data());
    case 4:
      return modbus_read_input_registers(ctx, address, count, values.data());
  }
  // Widens the bits to the type used for registers, so one comparison serves all four functions. A
  // failed read leaves the filler in place.
  if (rc > 0) values.assign(bits.begin(), bits.end());
  return rc;
}

// The expected contents of a table before any write, from the same data map header the peer is
// tested against.
std::vector<uint16_t> InitialValues(int function, uint32_t first, int count) {
  std::vector<uint16_t> values;
  for (int i = 0; i < count; ++i) values.push_back(quelby_peer_initial_value(function, first + i));
  return values;
}

// --- raw frames ---------------------------------------------------------------------------------

uint16_t Crc16(const Bytes& bytes) {
  // The Modbus CRC, lowest bit first. For a first byte of 0x01, 0xFFFF becomes 0xFFFE; its low bit
  // is 0, so it shifts to 0x7FFF; the next low bit is 1, giving 0x3FFF ^ 0xA001 = 0x9FFE, and so
  // on for eight steps. No bytes give 0xFFFF.
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// Frames a PDU for one transport: TCP with the request's transaction id, RTU with its CRC.
struct Wire {
  bool tcp;
  // Requests and expected replies share this id, so comparing whole frames also checks that the
  // peer echoes it.
  static constexpr uint16_t kTransaction = 0x1234;

  // Address and field go high byte first. Over TCP, Request(1, 3, 0, 1) is 12 34 00 00 00 06 01 03
  // 00 00 00 01.
  Bytes Request(uint8_t unit, uint8_t function, uint16_t address, uint16_t field) const {
    return Frame(unit, {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                        static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)});
  }

  // mbapLength < 0: the true length.
  Bytes Frame(uint8_t unit, const Bytes& pdu, int mbapLength = -1, bool badCrc = false) const {
    Bytes frame;
    if (tcp) {
      int length = mbapLength < 0 ? static_cast<int>(pdu.size()) + 1 : mbapLength;
      frame = {kTransaction >> 8, kTransaction & 0xFF, 0, 0};
      frame.push_back(static_cast<uint8_t>(length >> 8));
      frame.push_back(static_cast<uint8_t>(length));
    }
    frame.push_back(unit);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    if (!tcp) {
      uint16_t crc = Crc16(frame) ^ (badCrc ? 0xFFFF : 0);
      frame.push_back(static_cast<uint8_t>(crc & 0xFF));
      frame.push_back(static_cast<uint8_t>(crc >> 8));
    }
    return frame;
  }
};

// Function code, byte count and the initial values of addresses 0 .. count-1.
Bytes InitialReplyPdu(uint8_t function, int count) {
  bool bits = function <= 2;
  Bytes pdu{function, static_cast<uint8_t>(bits ? (count + 7) / 8 : 2 * count)};
  std::vector<uint16_t> values = InitialValues(function, 0, count);
  for (int i = 0; i < count; ++i) {
    if (bits) {
      if (i % 8 == 0) pdu.push_back(0);
      pdu.back() |= static_cast<uint8_t>(values[i] << (i % 8));
    } else {
      pdu.push_back(static_cast<uint8_t>(values[i] >> 8));
      pdu.push_back(static_cast<uint8_t>(values[i] & 0xFF));
    }
  }
  return pdu;
}

Bytes DropLast(Bytes frame, size_t n) {
  // Keeps at least one byte, so dropping 99 from a 10-byte frame leaves 1, not an empty frame that
  // would look like silence.
  frame.resize(frame.size() > n ? frame.size() - n : 1);
  return frame;
}

struct Fd {
  int fd = -1;
  // Owns the descriptor. It can be neither copied nor moved, which rules out closing it twice, so
  // the helpers below hand it out in a unique_ptr.
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::unique_ptr<Fd> ConnectRaw(uint16_t port) {
  auto socket = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() leaves -1, which connect refuses as well, so this one check covers both.
  if (connect(socket->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("connect to the peer failed");
  }
  int on = 1;
  // Small requests leave at once and are not held back to be joined with later data, which keeps
  // the timing checks honest.
  setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return socket;
}

std::unique_ptr<Fd> OpenLine(const std::string& path) {
  // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
  auto line = std::make_unique<Fd>(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios tio{};
  if (line->fd < 0 || tcgetattr(line->fd, &tio) != 0) {
    throw std::runtime_error("cannot open " + path);
  }
  // Without raw mode the terminal could echo bytes, translate line ends or act on control
  // characters, and binary frames would arrive changed.
  cfmakeraw(&tio);
  tcsetattr(line->fd, TCSANOW, &tio);
  return line;
}

// What ReadReply saw, with enough timing to tell a reply sent in pieces from one sent whole. A
// piece is what one read returned, so it may hold several of the peer's writes.
struct Arrival {
  Bytes bytes;
  std::vector<size_t> pieces;  // size of each read
  int lastMs = -1;             // when the last byte came, from the start
  bool closed = false;         // end of stream
};

// Reads until `want` bytes have come or timeoutMs has passed, then listens lingerMs longer for
// bytes that should not be there.
Arrival ReadReply(int fd, size_t want, int timeoutMs, Clock::time_point start, int lingerMs = 40) {
  Arrival arrival;
  auto deadline = start + std::chrono::milliseconds(timeoutMs);
  bool lingering = false;
  for (;;) {
    // Happens once: the deadline is replaced by a short one, and further bytes do not extend it.
    // They are still appended, so a reply that is too long fails the caller's comparison.
    if (!lingering && arrival.bytes.size() >= want) {
      lingering = true;
      deadline = Clock::now() + std::chrono::milliseconds(lingerMs);
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd pfd{fd, POLLIN, 0};
    // A timeout is not an error here: the caller gets what has come, possibly nothing, with
    // `closed` still false.
    if (left <= 0 || poll(&pfd, 1, left) <= 0) return arrival;
    uint8_t buffer[512];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // End of stream and a read error are both recorded as closed.
    if (n <= 0) {
      arrival.closed = true;
      return arrival;
    }
    arrival.bytes.insert(arrival.bytes.end(), buffer, buffer + n);
    arrival.pieces.push_back(static_cast<size_t>(n));
    arrival.lastMs = ElapsedMs(start);
  }
}

Arrival Exchange(int fd, const Bytes& request, size_t want, int timeoutMs = 1000) {
  // Taken before the write, so lastMs covers the peer's whole handling of the request and its
  // lower bounds hold.
  auto start = Clock::now();
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("request not written");
  }
  return ReadReply(fd, want, timeoutMs, start);
}

// --- crafted replies, the same table over both transports ---------------------------------------

struct FaultCase {
  const char* name;
  uint8_t function;
  uint16_t address;
  uint16_t field;  // count, or the value written
  // Built for a given Wire, so that one row describes the reply over TCP and over RTU.
  std::function<Bytes(const Wire&)> expected;
};

std::vector<FaultCase> FaultCases() {
  // The PDU is copied into the returned function, which outlives this call inside the table.
  auto reply = [](const Bytes& pdu) { return [=](const Wire& w) { return w.Frame(1, pdu); }; };
  // May capture by reference, unlike the functions it returns, since it is called only while the
  // table is being built.
  auto plain = [&](uint8_t function, int count) { return reply(InitialReplyPdu(function, count)); };
  // The initial reply of function 4 for 2 registers, one byte of its MBAP header changed (TCP).
  auto headerByte = [](size_t index, uint8_t value) {
    // Over RTU there is no such header and the frame is left alone: the peer is expected to answer
    // normally there.
    return [=](const Wire& w) {
      Bytes frame = w.Frame(1, InitialReplyPdu(4, 2));
      if (w.tcp) frame[index] = value;
      return frame;
    };
  };
  // The initial reply with another byte count.
  auto byteCount = [&](uint8_t function, int count, uint8_t bytes) {
    Bytes pdu = InitialReplyPdu(function, count);
    // Only the announced count changes; the data stays whole. Three registers still send 6 bytes
    // while the count says 5, and ten bits send 2 while it says 1.
    pdu[1] = bytes;
    return reply(pdu);
  };
  // All rows address unit 1. A fault that exists on one transport only, such as a bad CRC or an
  // MBAP length, expects the plain reply on the other.
  return {
      {"delay 0 ms", 3, QUELBY_PEER_DELAY_ADDRESS(0), 10, plain(3, 10)},
      {"silent", 3, QUELBY_PEER_SILENT, 10, [](const Wire&) { return Bytes{}; }},
      {"exception 1", 3, QUELBY_PEER_EXCEPTION_ADDRESS(1), 10, reply({0x83, 1})},
      {"exception 255", 2, QUELBY_PEER_EXCEPTION_ADDRESS(255), 10, reply({0x82, 255})},
      {"split", 1, QUELBY_PEER_SPLIT, 20, plain(1, 20)},
      {"trickle", 4, QUELBY_PEER_TRICKLE_ADDRESS(2), 3, plain(4, 3)},
      {"bad crc", 2, QUELBY_PEER_BAD_CRC, 9,
       [](const Wire& w) { return w.Frame(1, InitialReplyPdu(2, 9), -1, !w.tcp); }},
      {"short by 3", 3, QUELBY_PEER_SHORT_ADDRESS(3), 4,
       [](const Wire& w) { return DropLast(w.Frame(1, InitialReplyPdu(3, 4)), 3); }},
      {"short by more than the frame", 1, QUELBY_PEER_SHORT_ADDRESS(99), 1,
       [](const Wire& w) { return DropLast(w.Frame(1, InitialReplyPdu(1, 1)), 99); }},
      {"byte count 255", 3, QUELBY_PEER_BIG_BYTE_COUNT, 2, byteCount(3, 2, 255)},
      {"wrong unit", 4, QUELBY_PEER_WRONG_UNIT, 2,
       [](const Wire& w) { return w.Frame(quelby_peer_wrong_unit(1), InitialReplyPdu(4, 2)); }},
      {"wrong function", 4, QUELBY_PEER_WRONG_FUNCTION, 2,
       [](const Wire& w) {
         Bytes pdu = InitialReplyPdu(4, 2);
         // Replaced before framing, so over RTU the CRC fits the wrong function code and that code
         // is the only fault.
         pdu[0] = quelby_peer_wrong_function(4);
         return w.Frame(1, pdu);
       }},
      {"mbap length 0", 3, QUELBY_PEER_MBAP_LENGTH_0, 1,
       [](const Wire& w) { return w.Frame(1, InitialReplyPdu(3, 1), 0); }},
      {"mbap length 300", 1, QUELBY_PEER_MBAP_LENGTH_300, 8,
       [](const Wire& w) { return w.Frame(1, InitialReplyPdu(1, 8), 300); }},
      {"split with a 5 ms gap", 3, QUELBY_PEER_SPLIT_GAP_ADDRESS(5), 10, plain(3, 10)},
      {"short byte count, registers", 3, QUELBY_PEER_SHORT_BYTE_COUNT, 3, byteCount(3, 3, 5)},
      {"short byte count, bits", 2, QUELBY_PEER_SHORT_BYTE_COUNT, 10, byteCount(2, 10, 1)},
      // Bytes 3 and 1 of the MBAP header: protocol id, low byte of the transaction id.
      {"protocol id 1", 4, QUELBY_PEER_PROTOCOL_ID_1, 2, headerByte(3, 1)},
      {"wrong transaction id", 4, QUELBY_PEER_WRONG_TRANSACTION, 2,
       headerByte(1, (Wire::kTransaction + 1) & 0xFF)},
      // Counts libmodbus refuses are left to it, even at a fault address.
      {"count over 125 served normally", 3, QUELBY_PEER_SPLIT, 126, reply({0x83, 3})},
      // Only reads are diverted; a write to a fault address is echoed.
      {"write to a fault address", 6, QUELBY_PEER_SILENT, 0xBEEF,
       [](const Wire& w) { return w.Request(1, 6, QUELBY_PEER_SILENT, 0xBEEF); }},
  };
}

// All cases share one connection or line, so a stray byte left over from one would spoil the next.
// The order of the table does not matter otherwise: its one write goes to a register whose address
// only triggers a fault when read.
void CheckFaultCases(int fd, bool tcp) {
  Wire wire{tcp};
  for (const FaultCase& c : FaultCases()) {
    SCOPED_TRACE(c.name);
    // An empty frame stands for silence. One byte is then asked for, so that ReadReply waits the
    // full 300 ms instead of going straight to its short linger.
    Bytes expected = c.expected(wire);
    // Silence is waited for only briefly; everything else gets a second.
    Arrival reply = Exchange(fd, wire.Request(1, c.function, c.address, c.field),
                             expected.empty() ? 1 : expected.size(), expected.empty() ? 300 : 1000);
    EXPECT_EQ(reply.bytes, expected);
    // However malformed the reply, the peer must keep the connection open.
    EXPECT_FALSE(reply.closed);
  }
}

// --- TCP ----------------------------------------------------------------------------------------

class PeerTcpTest : public ::testing::Test {
 protected:
  // A new process for each test, so registers written in one are back at their initial values in
  // the next.
  void SetUp() override { peer_ = TestPeer::StartTcp(); }
  std::unique_ptr<TestPeer> peer_;
};

TEST_F(PeerTcpTest, ReadsMatchTheDataMapInEveryTable) {
  Modbus ctx = ConnectTcp(peer_->Port());
  struct Range {
    int address;
    int count;
  };
  // The end of the table, and a normal read that merely runs into the fault addresses.
  for (Range range : {Range{0, 100}, Range{65530, 6}, Range{9995, 10}}) {
    for (int function = 1; function <= 4; ++function) {
      SCOPED_TRACE("function " + std::to_string(function) + " at " + std::to_string(range.address));
      std::vector<uint16_t> values;
      ASSERT_EQ(Read(ctx.get(), function, range.address, range.count, values), range.count)
          << modbus_strerror(errno);
      EXPECT_EQ(values, InitialValues(function, range.address, range.count));
    }
  }
  std::vector<uint16_t> values;
  // One more than the range above would need address 65536, so the peer must refuse the whole read
  // with an illegal data address.
  EXPECT_EQ(Read(ctx.get(), 3, 65530, 7, values), -1);
  EXPECT_EQ(errno, EMBXILADD);
}

TEST_F(PeerTcpTest, WritesAreSeenByLaterReadsButNotByFaultReplies) {
  Modbus ctx = ConnectTcp(peer_->Port());
  ASSERT_EQ(modbus_write_bit(ctx.get(), 4, 1), 1);  // initially OFF
  ASSERT_EQ(modbus_write_register(ctx.get(), 0, 0xBEEF), 1);
  const uint8_t bits[3] = {0, 0, 1};  // initially 1, 0, 0
  ASSERT_EQ(modbus_write_bits(ctx.get(), 30, 3, bits), 3);
  const uint16_t registers[2] = {0x1234, 0xFFFF};
  ASSERT_EQ(modbus_write_registers(ctx.get(), 65534, 2, registers), 2);

  // Another connection sees the same tables.
  Modbus other = ConnectTcp(peer_->Port());
  std::vector<uint16_t> values;
  // Reads start one address early here and below, to show that a write changed its target and left
  // the neighbour alone. Coils 3 and 4 are both 1: the first from the start, the second written.
  ASSERT_EQ(Read(other.get(), 1, 3, 2, values), 2);
  EXPECT_EQ(values, (std::vector<uint16_t>{1, 1}));
  ASSERT_EQ(Read(other.get(), 1, 29, 5, values), 5);
  // Coils 29 to 33: the three written ones, 0, 0, 1, between two untouched ones.
  EXPECT_EQ(values, (std::vector<uint16_t>{0, 0, 0, 1, 1}));
  ASSERT_EQ(Read(other.get(), 3, 0, 2, values), 2);
  EXPECT_EQ(values, (std::vector<uint16_t>{0xBEEF, quelby_peer_holding_register(1)}));
  ASSERT_EQ(Read(other.get(), 3, 65533, 3, values), 3);
  EXPECT_EQ(values, (std::vector<uint16_t>{quelby_peer_holding_register(65533), 0x1234, 0xFFFF}));

  // A fault reply carries the initial values of addresses 0 and 1, although register 0 now holds
  // 0xBEEF.
  ASSERT_EQ(Read(other.get(), 3, QUELBY_PEER_DELAY_ADDRESS(0), 2, values), 2);
  EXPECT_EQ(values, InitialValues(3, 0, 2));
}

TEST_F(PeerTcpTest, ServesSeveralClientsAndOutlivesOneThatLeaves) {
  Modbus first = ConnectTcp(peer_->Port());
  Modbus second = ConnectTcp(peer_->Port());
  std::vector<uint16_t> values;
  // Alternating requests on two open connections: a peer that served one client until it left
  // would time out here.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Read(first.get(), 4, round, 1, values), 1);
    ASSERT_EQ(Read(second.get(), 2, round, 1, values), 1);
  }
  // Closes the first connection while the second is in use.
  first.reset();
  ASSERT_EQ(Read(second.get(), 3, 7, 1, values), 1);
  Modbus third = ConnectTcp(peer_->Port());
  EXPECT_EQ(Read(third.get(), 3, 8, 1, values), 1);
}

TEST_F(PeerTcpTest, CraftedRepliesHaveTheDocumentedBytes) {
  auto socket = ConnectRaw(peer_->Port());
  // Compares whole frames, including those libmodbus would reject before a test could see them.
  CheckFaultCases(socket->fd, true);
}

TEST_F(PeerTcpTest, SplitAndTrickledRepliesComeInTimedPieces) {
  auto socket = ConnectRaw(peer_->Port());
  Wire wire{true};
  // 6 + 1 + 2 + 20 = 29 bytes for ten registers, so the first half is (29 + 1) / 2 = 15.
  Bytes split = wire.Frame(1, InitialReplyPdu(3, 10));
  Arrival reply = Exchange(socket->fd, wire.Request(1, 3, QUELBY_PEER_SPLIT, 10), split.size());
  EXPECT_EQ(reply.bytes, split);
  ASSERT_FALSE(reply.pieces.empty());
  EXPECT_EQ(reply.pieces.front(), (split.size() + 1) / 2);
  // The last byte can come only after the pause, so its time is a lower bound that a slow machine
  // cannot break.
  EXPECT_GE(reply.lastMs, QUELBY_PEER_SPLIT_GAP_MS);

  // The same split, with the gap length chosen by the address.
  reply =
      Exchange(socket->fd, wire.Request(1, 3, QUELBY_PEER_SPLIT_GAP_ADDRESS(30), 10), split.size());
  EXPECT_EQ(reply.bytes, split);
  ASSERT_FALSE(reply.pieces.empty());
  EXPECT_EQ(reply.pieces.front(), (split.size() + 1) / 2);
  EXPECT_GE(reply.lastMs, 30);

  Bytes trickled = wire.Frame(1, InitialReplyPdu(1, 8));
  reply = Exchange(socket->fd, wire.Request(1, 1, QUELBY_PEER_TRICKLE_ADDRESS(20), 8),
                   trickled.size(), 2000);
  EXPECT_EQ(reply.bytes, trickled);
  // Not an exact count, because bytes that pile up before a read are returned together.
  EXPECT_GE(reply.pieces.size(), 2u);
  // Ten bytes have nine gaps between them, so at 20 ms each the last one comes after 180 ms at the
  // earliest.
  EXPECT_GE(reply.lastMs, static_cast<int>(trickled.size() - 1) * 20);
}

TEST_F(PeerTcpTest, ExceptionCodeReachesTheClient) {
  Modbus ctx = ConnectTcp(peer_->Port());
  for (int code : {1, 2, 4, 11}) {
    std::vector<uint16_t> values;
    EXPECT_EQ(Read(ctx.get(), 3, QUELBY_PEER_EXCEPTION_ADDRESS(code), 1, values), -1);
    // libmodbus reports exception n as errno MODBUS_ENOBASE + n, so code 2 is the same as
    // EMBXILADD.
    EXPECT_EQ(errno, MODBUS_ENOBASE + code) << "code " << code;
  }
}

TEST_F(PeerTcpTest, DelayedReplyComesAfterTheDelay) {
  Modbus ctx = ConnectTcp(peer_->Port(), 2000);
  std::vector<uint16_t> values;
  // Started before the request is sent, and only a lower bound is checked, so load on the machine
  // cannot fail the test.
  auto start = Clock::now();
  ASSERT_EQ(Read(ctx.get(), 4, QUELBY_PEER_DELAY_ADDRESS(250), 3, values), 3);
  EXPECT_GE(ElapsedMs(start), 250);
  EXPECT_EQ(values, InitialValues(4, 0, 3));
}

TEST_F(PeerTcpTest, UnansweredRequestsTimeOutAndANewConnectionIsServed) {
  // Two ways to leave a client waiting: no reply at all, and one that comes long after the client
  // has given up.
  for (int address : {QUELBY_PEER_SILENT, QUELBY_PEER_DELAY_ADDRESS(5000)}) {
    SCOPED_TRACE(address);
    std::vector<uint16_t> values;
    {
      // The inner scope closes this connection right after its timeout, before the next client
      // connects.
      Modbus abandoned = ConnectTcp(peer_->Port(), 300);
      EXPECT_EQ(Read(abandoned.get(), 3, address, 1, values), -1);
      EXPECT_EQ(errno, ETIMEDOUT);
    }
    // The delayed reply is still pending for the old connection; the new one must not wait.
    Modbus fresh = ConnectTcp(peer_->Port(), 1000);
    ASSERT_EQ(Read(fresh.get(), 3, 5, 1, values), 1) << modbus_strerror(errno);
    EXPECT_EQ(values[0], quelby_peer_holding_register(5));
  }
}

TEST_F(PeerTcpTest, AnswersAnyUnitEchoingIt) {
  auto socket = ConnectRaw(peer_->Port());
  Wire wire{true};
  // 11 bytes: 6 of header before the unit, then unit, function, byte count and one register. The
  // frame expected carries unit 9 as well.
  Arrival reply = Exchange(socket->fd, wire.Request(9, 3, 0, 1), 11);
  EXPECT_EQ(reply.bytes, wire.Frame(9, InitialReplyPdu(3, 1)));
}

TEST(PeerTcpCloseAfter, ClosesEachConnectionAfterThatManyReplies) {
  auto peer = TestPeer::StartTcp({.closeAfter = 2});
  Wire wire{true};
  // The second round shows that replies are counted for each connection and that the peer still
  // accepts clients after closing one.
  for (int connection = 0; connection < 2; ++connection) {
    auto socket = ConnectRaw(peer->Port());
    // Crafted replies count as well as libmodbus's own.
    Bytes request = wire.Request(1, 3, QUELBY_PEER_DELAY_ADDRESS(0), 1);
    Bytes reply = wire.Frame(1, InitialReplyPdu(3, 1));
    EXPECT_EQ(Exchange(socket->fd, request, reply.size()).bytes, reply);
    request = wire.Request(1, 3, 0, 1);
    // Asks for one byte more than the reply has, so that reading goes on until the end of stream
    // is seen and not just for the linger time.
    Arrival last = Exchange(socket->fd, request, reply.size() + 1);
    EXPECT_EQ(last.bytes, reply);
    EXPECT_TRUE(last.closed);
  }
}

// --- RTU ----------------------------------------------------------------------------------------

class PeerRtuTest : public ::testing::Test {
 protected:
  // Different from the unit 1 used elsewhere, so a peer that ignored its option would not pass.
  static constexpr int kUnit = 17;
  void SetUp() override {
    // The line must exist before the peer is told to open it.
    pty_ = std::make_unique<PtyPair>();
    peer_ = TestPeer::StartRtu(pty_->SlavePath(), {.unit = kUnit});
  }
  // Declared before peer_, so it is destroyed after it: the peer stops while its line is still
  // there.
  std::unique_ptr<PtyPair> pty_;
  std::unique_ptr<TestPeer> peer_;
};

TEST_F(PeerRtuTest, ReadsAndWritesLikeOverTcp) {
  Modbus ctx = ConnectRtu(pty_->MasterPath(), kUnit);
  std::vector<uint16_t> values;
  for (int function = 1; function <= 4; ++function) {
    SCOPED_TRACE(function);
    // The last hundred addresses: 65436 + 100 = 65536.
    ASSERT_EQ(Read(ctx.get(), function, 65436, 100, values), 100) << modbus_strerror(errno);
    EXPECT_EQ(values, InitialValues(function, 65436, 100));
  }
  ASSERT_EQ(modbus_write_register(ctx.get(), 12, 0xA55A), 1);
  ASSERT_EQ(modbus_write_bit(ctx.get(), 12, 0), 1);
  ASSERT_EQ(Read(ctx.get(), 3, 12, 1, values), 1);
  EXPECT_EQ(values[0], 0xA55A);
  ASSERT_EQ(Read(ctx.get(), 1, 12, 1, values), 1);
  EXPECT_EQ(values[0], 0);

  // The peer's own CRC: libmodbus accepts a crafted reply.
  ASSERT_EQ(Read(ctx.get(), 2, QUELBY_PEER_DELAY_ADDRESS(0), 11, values), 11);
  EXPECT_EQ(values, InitialValues(2, 0, 11));
}

TEST_F(PeerRtuTest, OtherUnitsGetNoReplyAndBroadcastsAreCarriedOutSilently) {
  std::vector<uint16_t> values;
  Modbus stranger = ConnectRtu(pty_->MasterPath(), kUnit + 1, 300);
  // Unit 18 is not served. On a shared line a device must keep quiet about requests for others, so
  // the client sees a timeout, not an exception.
  EXPECT_EQ(Read(stranger.get(), 3, 0, 1, values), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Closes libmodbus's hold on the line before it is opened raw.
  stranger.reset();

  // libmodbus alone would drop the next frame as the other unit's reply.
  auto line = OpenLine(pty_->MasterPath());
  Wire wire{false};
  // Seven bytes: unit, function, byte count, one register and the CRC.
  EXPECT_EQ(Exchange(line->fd, wire.Request(kUnit, 4, 0, 1), 7).bytes,
            wire.Frame(kUnit, InitialReplyPdu(4, 1)));
  // A broadcast write: no reply, yet the register changes.
  Arrival reply = Exchange(line->fd, wire.Request(0, 6, 40, 0x0F0F), 1, 300);
  EXPECT_TRUE(reply.bytes.empty());
  // Read back with the real unit, as a broadcast gives no other sign that it was carried out.
  reply = Exchange(line->fd, wire.Request(kUnit, 3, 40, 1), 7);
  EXPECT_EQ(reply.bytes, wire.Frame(kUnit, {3, 2, 0x0F, 0x0F}));
}

TEST_F(PeerRtuTest, CorruptCrcIsRejectedByLibmodbus) {
  Modbus ctx = ConnectRtu(pty_->MasterPath(), kUnit);
  std::vector<uint16_t> values;
  EXPECT_EQ(Read(ctx.get(), 3, QUELBY_PEER_BAD_CRC, 2, values), -1);
  // The reply arrives whole and in time, so the client reports the CRC and not a timeout.
  EXPECT_EQ(errno, EMBBADCRC);
}

TEST(PeerRtuFaults, CraftedRepliesHaveTheDocumentedBytes) {
  PtyPair pty;
  // Started with default options, not with the fixture's unit 17, because the fault table
  // addresses unit 1.
  auto peer = TestPeer::StartRtu(pty.SlavePath());
  auto line = OpenLine(pty.MasterPath());
  CheckFaultCases(line->fd, false);
}

// --- ASCII and UDP, which libmodbus does not speak: raw bytes ------------------------------------

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(PeerAsciiTest, AnswersLinesWithLinesAndKeepsItsFaultModes) {
  PtyPair pty;
  auto peer = TestPeer::Start(PeerWire::Ascii, pty.SlavePath(), {.dataBits = 7});
  auto line = OpenLine(pty.MasterPath());
  // Holding registers 0 and 1 (3 and 10); LRCs worked out by hand.
  EXPECT_EQ(Exchange(line->fd, Text(":010300000002FA\r\n"), 19).bytes,
            Text(":0103040003000AEB\r\n"));
  // The digits are split by field: unit and function, address, count, LRC. The reply sums to 0x01
  // + 0x83 + 0x02 = 0x86, hence 7A.
  EXPECT_EQ(Exchange(line->fd,
                     Text(":0103"
                          "2B5E"
                          "0002"
                          "71\r\n"),
                     11)
                .bytes,
            Text(":0183027A\r\n"))
      << "exception 2 at its fault address";
  // A line whose LRC is wrong, or for another unit, gets no reply.
  EXPECT_TRUE(Exchange(line->fd, Text(":010300000002FB\r\n"), 1, 300).bytes.empty());
  // Here the LRC is right, 0x07 giving F9, so only the unit can be the reason for silence.
  EXPECT_TRUE(Exchange(line->fd, Text(":020300000002F9\r\n"), 1, 300).bytes.empty());
}

TEST(PeerUdpTest, AnswersEachDatagramWithOne) {
  auto peer = TestPeer::Start(PeerWire::Udp);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sends nothing for UDP: it fixes the destination for send and lets recv take datagrams from the
  // peer alone.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const Bytes request = {0x12, 0x34, 0, 0, 0, 6, 0x01, 0x03, 0, 0, 0, 2};
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  pollfd p{fd, POLLIN, 0};
  // recv would block for good if no reply came, so the wait is bounded here.
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  uint8_t reply[300];
  const ssize_t n = recv(fd, reply, sizeof reply, 0);
  // A failed recv returns -1; taken as 0 it gives an empty vector and an ordinary mismatch instead
  // of an invalid range. In the expected reply, length 7 counts the unit, function, byte count and
  // four data bytes.
  EXPECT_EQ(Bytes(reply, reply + std::max<ssize_t>(n, 0)),
            (Bytes{0x12, 0x34, 0, 0, 0, 7, 0x01, 0x03, 4, 0, 3, 0, 10}))
      << "libmodbus's reply, with the request's transaction identifier";
  close(fd);
}

// --- the processes themselves -------------------------------------------------------------------

// Gone, or a zombie waiting for whoever adopted it.
bool GoneWithin(pid_t pid, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // search is for the last one. The state letter comes two characters later: in "12 (a) b) Z 1"
    // that is Z.
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(PeerProcess, ExitsCleanlyOnSigterm) {
  auto peer = TestPeer::StartTcp();
  // Kept from before the stop, while the process surely exists.
  pid_t pid = peer->Pid();
  EXPECT_EQ(peer->Stop(), 0);
  // No waiting allowed: the process must have ended by the time Stop returns.
  EXPECT_TRUE(GoneWithin(pid, 0));
}

TEST(PeerProcess, DiesWithTheProcessThatStartedIt) {
  int fds[2];
  // Brings the peer's process id back from the child, since memory is not shared after the fork.
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    pid_t peerPid = -1;
    try {
      // release() gives up ownership, so no destructor stops the peer. An exception must not
      // escape into the forked copy of the test runner; it leaves peerPid at -1, which the parent
      // rejects.
      peerPid = TestPeer::StartTcp().release()->Pid();  // never stopped: left to the kernel
    } catch (...) {
    }
    ssize_t ignored = write(fds[1], &peerPid, sizeof(peerPid));
    (void)ignored;
    // Ends the child at once, without running the exit handlers and buffered output inherited from
    // the test runner.
    _exit(0);
  }
  // With the parent's write end open, the read below could never see end of stream if the child
  // died before writing.
  close(fds[1]);
  pid_t peerPid = -1;
  ssize_t n = read(fds[0], &peerPid, sizeof(peerPid));
  close(fds[0]);
  int status = 0;
  // Makes sure the child has ended, which is the event the peer must react to, and leaves no
  // zombie behind.
  waitpid(child, &status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(peerPid)));
  ASSERT_GT(peerPid, 0);
  // The peer learns of the death on its own, so it is given up to five seconds.
  EXPECT_TRUE(GoneWithin(peerPid, 5000));
}

TEST(PeerProcess, StartFailureIsReported) {
  // The device cannot be opened, and the caller must hear of it from the start call itself.
  EXPECT_THROW(TestPeer::StartRtu("/nonexistent/quelby-line"), std::runtime_error);
}

TEST(PtyPairTest, LinksTheTwoSidesAndCleansUp) {
  std::filesystem::path dir;
  {
    PtyPair pty;
    // Remembered while the pair lives; the check after the scope needs the path once the object is
    // gone.
    dir = std::filesystem::path(pty.MasterPath()).parent_path();
    auto master = OpenLine(pty.MasterPath());
    auto slave = OpenLine(pty.SlavePath());
    // Includes line feed, carriage return and the two flow control characters, which a terminal
    // outside raw mode could translate or swallow.
    const Bytes sent{0x01, 0x00, 0xFF, 0x0A, 0x0D, 0x11, 0x13};  // raw: no byte is special
    ASSERT_EQ(write(master->fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(ReadReply(slave->fd, sent.size(), 1000, Clock::now()).bytes, sent);
  }
  // The pair's destructor must remove the whole folder, not just the two links.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RunCommandTest, CapturesStatusAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
  };
  // Statuses follow the shell's convention: the exit code itself, 128 plus the signal number for a
  // killed command (143 for SIGTERM), and 127 for a program that cannot be found.
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
      {{"/nonexistent/quelby-tool"}, 127, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    CommandResult result = RunCommand(c.argv, 5000);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(RunCommandTest, KillsACommandThatOverstays) {
  auto start = Clock::now();
  CommandResult result = RunCommand({"sh", "-c", "echo started; sleep 30"}, 300);
  // -1 lies outside the 0 to 255 of real exit codes, so a timeout cannot be mistaken for one. What
  // was printed before the kill is kept.
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out, "started\n");
  // A generous limit for slow machines, yet far below the 30 seconds of the sleep, so waiting for
  // the command to finish would fail.
  EXPECT_LT(ElapsedMs(start), 10000);
}

}  // namespace
}  // namespace quelby::test
