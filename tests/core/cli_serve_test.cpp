// quelby-cli serve: the demo device served over TCP and over a serial line in RTU, polled by our
// own connection and by libmodbus, and ended by signals.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo_checks.h"
#include "hex_bytes.h"
#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "protocol/codec.h"
#include "write_read_back.h"

namespace quelby {
namespace {

using test::RunningCommand;

// Runs quelby-cli serve as a real process and polls it as a master would, over TCP and over a
// pseudo-terminal. Server waits for the ready line before it takes the port from it, so a client
// can connect as soon as its constructor returns. Polled opens the program's own Connection and
// hands it to the shared demo checks as a callable. libmodbus and hand-made RTU frames come from
// outside that code, so a mistake that both of our own ends share would still show.
constexpr int32_t TimeoutMs = 500;
constexpr char Ready[] = "serving the demo device on ";

using Server = test::DemoServer;

class Polled {
 public:
  // Throws when the link does not open, so a test never polls a connection that is not there.
  explicit Polled(const ConnectionSettings& settings) {
    std::string failure;
    if (!connection.Open(settings, failure)) throw std::runtime_error(failure);
  }

  // The callable keeps a pointer to this object and must not outlive it. The result is stored
  // first because Recover runs after every transaction, failed or not, and the caller needs the
  // result of the transaction itself.
  auto Transactor() {
    return [this](uint8_t f, uint8_t u, uint16_t a, uint16_t n, std::span<uint16_t> v) {
      const int32_t result = connection.ModbusTransaction(f, u, a, n, v);
      connection.Recover();
      return result;
    };
  }

  Connection connection;
  // Sized by bits, as Modbus lets one request read far more bits than registers.
  std::array<uint16_t, MaxReadBits> values{};
};

TEST(CliServeTest, ServesTheDemoDeviceOverTcp) {
  Server server({});
  Polled polled(test::NetworkLinkSettings(server.port, TimeoutMs));
  // Goes before the writes, while the tables still hold what the device starts with.
  test::ExpectDemoTables(polled.Transactor(), polled.values);
  test::ExpectWritesReadBack(polled.Transactor(), polled.values);
  test::ExpectDemoExceptions(polled.Transactor(), polled.values);
  // Sent while the polling connection is still open.
  server.command->Signal(SIGINT);
  EXPECT_EQ(server.command->Wait(5000).status, 0);
}

TEST(CliServeTest, LibmodbusClientsAtOnceShareOneDevice) {
  Server server({});
  // Both stay connected for the whole test, so a value written through one and read through the
  // other must come from shared tables.
  std::array<modbus_t*, 2> clients{};
  for (modbus_t*& client : clients) {
    client = modbus_new_tcp("127.0.0.1", server.port);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(modbus_connect(client), 0) << modbus_strerror(errno);
  }
  uint16_t registers[4] = {};
  ASSERT_EQ(modbus_read_registers(clients[0], 0, 4, registers), 4) << modbus_strerror(errno);
  EXPECT_EQ(std::vector<uint16_t>(registers, registers + 4),
            (std::vector<uint16_t>{1000, 100, 100, 40004}));
  // One client writes while the other is connected; the other reads it back.
  ASSERT_EQ(modbus_write_register(clients[1], 10, 1234), 1) << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_registers(clients[0], 10, 1, registers), 1);
  EXPECT_EQ(registers[0], 1234);
  const uint16_t pair[2] = {0xBEEF, 0x0102};
  ASSERT_EQ(modbus_write_registers(clients[0], 20, 2, pair), 2);
  ASSERT_EQ(modbus_read_registers(clients[1], 20, 2, registers), 2);
  EXPECT_EQ(registers[0], 0xBEEF);
  EXPECT_EQ(registers[1], 0x0102);

  uint8_t bits[16] = {};
  ASSERT_EQ(modbus_read_input_bits(clients[1], 16, 16, bits), 16);
  // Inputs 16 to 31 hold 0x1234 with the lowest bit first: input 18 is bit 2, and 0x1234 shifted
  // right by 2 is 0x48D, which is odd, so it reads 1.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bits[i], (0x1234 >> i) & 1) << "input " << 16 + i;
  ASSERT_EQ(modbus_write_bit(clients[0], 7, 0), 1);
  ASSERT_EQ(modbus_read_bits(clients[1], 6, 3, bits), 3);
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{0, 0, 0}));

  // Registers 9999 and 10000: the request fails as a whole, and libmodbus reports exception 2 as
  // -1 with EMBXILADD in errno.
  EXPECT_EQ(modbus_read_registers(clients[0], 9999, 2, registers), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // Any unit is answered.
  ASSERT_EQ(modbus_set_slave(clients[1], 200), 0);
  EXPECT_EQ(modbus_read_input_registers(clients[1], 99, 1, registers), 1);
  EXPECT_EQ(registers[0], 30100);
  for (modbus_t* client : clients) {
    modbus_close(client);
    modbus_free(client);
  }
}

TEST(CliServeTest, AnswersOnlyItsUnitAndTellsEachRequest) {
  Server server({"--unit", "5", "--verbose"});
  Polled polled(test::NetworkLinkSettings(server.port, 300));
  // Function 3, unit 5, address 0, two registers; the first line expected from --verbose tells the
  // same four things.
  EXPECT_EQ(polled.Transactor()(3, 5, 0, 2, polled.values), ReplyOk);
  EXPECT_EQ(polled.Transactor()(3, 6, 0, 2, polled.values), ReplyTimeout);
  // The request to unit 6 went last, so once its line is out the line for unit 5 is there too.
  const std::string out = server.command->AwaitOutput("no reply\n", 5000);
  EXPECT_NE(out.find(" unit 5 read holding 0 ×2 -> 2 registers\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" unit 6 read holding 0 ×2 -> no reply\n"), std::string::npos) << out;
}

TEST(CliServeTest, SignalsEndItCleanlyWithClientsConnected) {
  for (const int signal : {SIGINT, SIGTERM}) {
    Server server({});
    Polled polled(test::NetworkLinkSettings(server.port, TimeoutMs));
    // A full exchange proves that the server has accepted the client before the signal arrives; an
    // open alone could still be waiting in the listen queue.
    ASSERT_EQ(polled.Transactor()(3, 1, 0, 2, polled.values), ReplyOk);
    server.command->Signal(signal);
    const test::CommandResult result = server.command->Wait(5000);
    EXPECT_EQ(result.status, 0) << "signal " << signal << ": " << result.err;
  }
}

TEST(CliServeTest, ListenFailureIsNoConnection) {
  Server first({});
  // Asks for the very port that the first server still holds, so the second cannot listen.
  const test::CommandResult second = test::RunCommand(
      {QUELBY_CLI, "serve", "--tcp", "127.0.0.1:" + std::to_string(first.port)}, 10000);
  EXPECT_EQ(second.status, 7);
  EXPECT_NE(second.err.find("cannot serve on 127.0.0.1"), std::string::npos) << second.err;
}

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Read holding register 0 of unit 1 in Modbus TCP, and the demo device's answer: 1000.
const Bytes ReadRegister0 = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                             0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
const Bytes Register0Is1000 = {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x03, 0xE8};

// A client's raw socket, for what a Modbus library would not do: stop halfway through a request,
// never read the replies.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect: " + std::string(std::strerror(errno)));
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(const Bytes& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  // Sends `request` and reads `replyLength` bytes back; fewer when they do not come within 2 s.
  Bytes Exchange(const Bytes& request, std::size_t replyLength = Register0Is1000.size()) {
    if (!Send(request)) return {};
    return Receive(replyLength);
  }

  // Reads `replyLength` bytes; fewer when they do not come within 2 s.
  Bytes Receive(std::size_t replyLength) {
    Bytes reply;
    while (reply.size() < replyLength) {
      pollfd in{fd_, POLLIN, 0};
      if (poll(&in, 1, 2000) <= 0) break;
      uint8_t buffer[300];
      const ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, replyLength - reply.size()), 0);
      if (got <= 0) break;
      reply.insert(reply.end(), buffer, buffer + got);
    }
    return reply;
  }

  // Whether the server closes the connection within `timeoutMs`, judged without reading: a
  // client that reads takes replies, which keeps it alive.
  bool ClosedWithin(int timeoutMs) {
    pollfd end{fd_, POLLRDHUP, 0};
    return poll(&end, 1, timeoutMs) > 0;
  }

  // Sends requests to read 125 registers, never reading their replies, as far as the connection
  // takes them now; how many bytes went.
  std::size_t Pump() {
    static const Bytes requests = [] {
      const Bytes one = {0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x7D};
      Bytes many;
      for (int i = 0; i < 341; ++i) many.insert(many.end(), one.begin(), one.end());
      return many;
    }();
    std::size_t sent = 0;
    for (;;) {
      const ssize_t n = send(fd_, requests.data() + pumped_, requests.size() - pumped_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return sent;
      sent += std::size_t(n);
      pumped_ = (pumped_ + std::size_t(n)) % requests.size();
    }
  }

 private:
  int fd_;
  std::size_t pumped_ = 0;  // where the next byte of the requests is
};

// Pumps requests into every client until none takes more for a while: serve has stopped reading
// from them. At most 20 s.
void FloodUntilBlocked(const std::vector<std::unique_ptr<RawClient>>& clients) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  for (int quiet = 0; quiet < 3 && Clock::now() < until;) {
    std::size_t sent = 0;
    for (const auto& client : clients) sent += client->Pump();
    if (sent > 0) {
      quiet = 0;
    } else {
      ++quiet;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

int HighestDescriptor(pid_t pid) {
  int highest = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// The memory the process holds, in kB.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Out of descriptors, a waiting connection keeps the listener readable; the clients that are
// there must still be answered at full speed, and the waiting one taken once there are
// descriptors again.
TEST(CliServeTest, ServesItsClientsWhileOutOfDescriptors) {
  Server server({});
  const pid_t pid = server.command->Pid();
  RawClient first(server.port);
  ASSERT_EQ(first.Exchange(ReadRegister0), Register0Is1000);
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  const rlimit exhausted{rlim_t(HighestDescriptor(pid) + 1), limit.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0) << std::strerror(errno);

  RawClient waiting(server.port);  // the kernel completes the connection; serve cannot take it
  EXPECT_NE(server.command->AwaitOutput("cannot take a new client", 5000, true)
                .find("cannot take a new client: Too many open files"),
            std::string::npos);
  // Thousands a second when served at full speed, a few when every turn of the loop waits.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  int answered = 0;
  while (answered < 1000 && Clock::now() < until &&
         first.Exchange(ReadRegister0) == Register0Is1000) {
    ++answered;
  }
  EXPECT_GE(answered, 200);

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  EXPECT_EQ(waiting.Exchange(ReadRegister0), Register0Is1000);
}

// A client that stops halfway through a request, or dribbles it a byte at a time, or leaves its
// replies unread, would hold its connection for ever; one that is merely quiet between polls
// must keep it.
TEST(CliServeTest, ClosesClientsThatStallAndKeepsQuietOnes) {
  Server server({"--idle-timeout", "1"});
  RawClient quiet(server.port);
  ASSERT_EQ(quiet.Exchange(ReadRegister0), Register0Is1000);

  RawClient halfway(server.port);
  ASSERT_TRUE(halfway.Send(Bytes(ReadRegister0.begin(), ReadRegister0.begin() + 7)));
  std::vector<std::unique_ptr<RawClient>> deaf;
  deaf.push_back(std::make_unique<RawClient>(server.port));
  FloodUntilBlocked(deaf);
  EXPECT_TRUE(halfway.ClosedWithin(10000));
  EXPECT_TRUE(deaf[0]->ClosedWithin(10000));

  // A byte every half second: the request would take 5.5 s, five times the timeout.
  RawClient dribbling(server.port);
  std::size_t sent = 0;
  while (sent + 1 < ReadRegister0.size() && !dribbling.ClosedWithin(500)) {
    dribbling.Send(Bytes{ReadRegister0[sent++]});
  }
  EXPECT_LT(sent + 1, ReadRegister0.size()) << "never closed";

  EXPECT_EQ(quiet.Exchange(ReadRegister0), Register0Is1000);
}

TEST(CliServeTest, RefusesClientsBeyondItsLimit) {
  Server server({"--max-clients", "2", "--verbose"});
  auto first = std::make_unique<RawClient>(server.port);
  RawClient second(server.port);
  ASSERT_EQ(first->Exchange(ReadRegister0), Register0Is1000);
  ASSERT_EQ(second.Exchange(ReadRegister0), Register0Is1000);
  RawClient third(server.port);
  EXPECT_TRUE(third.ClosedWithin(5000));
  EXPECT_NE(server.command->AwaitOutput(" refused", 5000).find(" refused: "), std::string::npos);
  // Once one has gone, there is room again: the second's exchange shows that serve has seen
  // the first one's end, which came before it.
  first.reset();
  ASSERT_EQ(second.Exchange(ReadRegister0), Register0Is1000);
  RawClient fourth(server.port);
  EXPECT_EQ(fourth.Exchange(ReadRegister0), Register0Is1000);
}

// Clients that send requests and never read the replies must not make serve hold more and more
// of them: it stops reading from each while a few kilobytes wait.
TEST(CliServeTest, BoundsTheRepliesQueuedForClientsThatDoNotRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory and quarantine of freed blocks make the "
                  "resident size no measure of what serve holds";
#endif
  Server server({"--idle-timeout", "0"});
  const pid_t pid = server.command->Pid();
  RawClient probe(server.port);
  ASSERT_EQ(probe.Exchange(ReadRegister0), Register0Is1000);
  const long before = ResidentKb(pid);
  constexpr int Deaf = 50;
  std::vector<std::unique_ptr<RawClient>> deaf;
  for (int i = 0; i < Deaf; ++i) deaf.push_back(std::make_unique<RawClient>(server.port));
  FloodUntilBlocked(deaf);
  ASSERT_EQ(probe.Exchange(ReadRegister0), Register0Is1000);
  const long grown = ResidentKb(pid) - before;
  EXPECT_LT(grown, Deaf * 48) << grown << " kB for " << Deaf << " clients";
}

// Modbus TCP around a PDU for unit 1.
Bytes Mbap(uint16_t transaction, const Bytes& pdu) {
  const auto length = static_cast<uint16_t>(pdu.size() + 1);
  Bytes adu = {HighByte(transaction), LowByte(transaction), 0,   0,
               HighByte(length),      LowByte(length),      0x01};
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  return adu;
}

// The reply PDU to `pdu`, read by its MBAP header; empty when the header is not the request's.
Bytes AskOverTcp(RawClient& client, const Bytes& pdu) {
  static uint16_t transaction = 0;
  const Bytes request = Mbap(++transaction, pdu);
  const Bytes header = client.Exchange(request, 7);
  if (header.size() != 7 || !std::equal(header.begin(), header.begin() + 4, request.begin()) ||
      header[6] != 0x01) {
    ADD_FAILURE() << "no reply to " << int{pdu[0]};
    return {};
  }
  return client.Receive(std::size_t(header[4] << 8 | header[5]) - 1);
}

// Every function the device serves, as raw bytes over serve's Modbus TCP. One client in order:
// the counters and the event log count the requests before them.
TEST(CliServeTest, AnswersEveryFunctionOverTcp) {
  using test::Hex;
  Server server({});
  RawClient client(server.port);
  const Bytes status = AskOverTcp(client, Hex("07"));
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0], 0x07);
  EXPECT_EQ(status[1] & 0xF8, 0xA8);  // coils 3 to 7; 0 to 2 blink
  const struct {
    const char* request;
    const char* reply;
  } exchanges[] = {
      {"08 00 00 12 34 56", "08 00 00 12 34 56"},
      {"08 00 0B 00 00", "08 00 0B 00 03"},
      {"08 00 0D 00 00", "08 00 0D 00 00"},
      {"08 00 07 00 00", "88 01"},
      {"0B", "0B 00 00 00 04"},
      {"0C", "0C 13 00 00 00 04 00 07 80 40 80 41 80 40 80 40 80 40 80 40 80"},
      {"08 00 0D 00 00", "08 00 0D 00 01"},
      {"14 0E 06 00 04 00 01 00 02 06 00 03 00 09 00 02",
       "14 0C 05 06 0F A1 0F A2 05 06 0B C1 0B C2"},
      {"15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D",
       "15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D"},
      {"14 07 06 00 04 00 07 00 03", "14 08 07 06 06 AF 04 BE 10 0D"},
      {"14 07 06 00 05 00 00 00 01", "94 02"},
      {"16 00 04 00 F2 00 25", "16 00 04 00 F2 00 25"},
      {"03 00 04 00 01", "03 02 00 45"},
      {"17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF",
       "17 0C 9C 44 00 45 9C 46 9C 47 9C 48 9C 49"},
      {"03 00 0E 00 03", "03 06 00 FF 00 FF 00 FF"},
      {"18 00 66", "98 02"},
      {"2B 0E 04 05", "2B 0E 04 83 00 00 01 05 04 'Demo'"},
      {"2B 0E 04 07", "AB 02"},
      {"2B 0D 00 00", "AB 01"},
  };
  for (const auto& e : exchanges) {
    EXPECT_EQ(AskOverTcp(client, Hex(e.request)), Hex(e.reply)) << e.request;
  }

  // The FIFO holds the seconds since serve started, one a second, oldest first.
  const Bytes fifo = AskOverTcp(client, Hex("18 00 64"));
  ASSERT_GE(fifo.size(), 5u);
  const std::size_t entries = fifo[3] << 8 | fifo[4];
  ASSERT_EQ(fifo.size(), 5 + 2 * entries);
  EXPECT_EQ(std::size_t(fifo[1] << 8 | fifo[2]), 2 + 2 * entries);
  for (std::size_t i = 1; i < entries; ++i) {
    EXPECT_EQ((fifo[5 + 2 * i] << 8 | fifo[6 + 2 * i]),
              (fifo[3 + 2 * i] << 8 | fifo[4 + 2 * i]) + 1);
  }

  // The extended identification in two replies, the second from where the first stopped.
  const Bytes first = AskOverTcp(client, Hex("2B 0E 03 00"));
  ASSERT_GE(first.size(), 7u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 7), Hex("2B 0E 03 83 FF 80 07"));
  const Bytes second = AskOverTcp(client, Hex("2B 0E 03 80"));
  ASSERT_GE(second.size(), 9u);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 8), Hex("2B 0E 03 83 00 00 02 80"));

  // Listening only, nothing is answered until the restart, itself unanswered: of four requests
  // sent at once, only the last read has a reply.
  Bytes four;
  for (const auto& [transaction, pdu] : {std::pair<uint16_t, const char*>{0x0101, "08 00 04 00 00"},
                                         {0x0102, "03 00 00 00 01"},
                                         {0x0103, "08 00 01 00 00"},
                                         {0x0104, "03 00 00 00 01"}}) {
    const Bytes adu = Mbap(transaction, Hex(pdu));
    four.insert(four.end(), adu.begin(), adu.end());
  }
  EXPECT_EQ(client.Exchange(four, 11), Mbap(0x0104, Hex("03 02 03 E8")));
}

// A raw view of the master's end of the pseudo-terminal pair.
class RawLine {
 public:
  // O_NOCTTY keeps the line from becoming the test's controlling terminal. Raw mode passes bytes
  // unchanged; in a terminal's usual mode 0x03, the function code sent here, is the interrupt
  // character.
  explicit RawLine(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~RawLine() { close(fd_); }

  // Sends `frame` and collects what comes back until the line has been quiet for `quietMs`.
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& frame, int quietMs) {
    EXPECT_EQ(write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::vector<uint8_t> reply;
    pollfd in{fd_, POLLIN, 0};
    // Each chunk starts the wait afresh, so a reply that comes in pieces is joined. Silence ends
    // the loop with 0 from poll, a closed line with the read.
    while (poll(&in, 1, quietMs) > 0) {
      uint8_t buffer[300];
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      reply.insert(reply.end(), buffer, buffer + got);
    }
    return reply;
  }

 private:
  int fd_;
};

TEST(CliServeTest, ServesTheDemoDeviceInRtuOnASerialLine) {
  test::PtyPair pty;
  RunningCommand server({QUELBY_CLI, "serve", "--rtu", pty.SlavePath()});
  ASSERT_NE(server.AwaitOutput(Ready, 5000, true).find(Ready), std::string::npos);
  {
    Polled polled(test::SerialLinkSettings(pty.MasterPath(), TimeoutMs));
    test::ExpectDemoTables(polled.Transactor(), polled.values);
    test::ExpectWritesReadBack(polled.Transactor(), polled.values);
    test::ExpectDemoExceptions(polled.Transactor(), polled.values);
  }
  // What comes before the line falls silent, and what is answered. Holding register 0 of unit 1
  // holds 1000, register 1 holds 100.
  const Bytes read0 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  const Bytes read1 = {0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0xD5, 0xCA};
  const Bytes is1000 = {0x01, 0x03, 0x02, 0x03, 0xE8, 0xB8, 0xFA};
  const Bytes is100 = {0x01, 0x03, 0x02, 0x00, 0x64, 0xB9, 0xAF};
  const auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* what;
    Bytes burst;
    Bytes answer;
  } cases[] = {
      {"its CRC spoilt: dropped", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0B}, {}},
      {"whole", read0, is1000},
      // The zero byte would leave the CRC over the whole burst 0 and make the request a byte long.
      {"followed by a zero byte", join(read0, {0x00}), is1000},
      {"followed by the start of a frame that never ends", join(read0, {0x01, 0x03, 0x00}), is1000},
      {"two requests without a silence between them", join(read0, read1), join(is1000, is100)},
      {"noise, then a request: a frame can begin only after a silence", join({0x00}, read0), {}},
      {"a byte too long for its function, CRC over all of it: exception 3",
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x63},
       {0x01, 0x83, 0x03, 0x01, 0x31}},
  };
  RawLine line(pty.MasterPath());
  for (const auto& c : cases) EXPECT_EQ(line.Exchange(c.burst, 300), c.answer) << c.what;
  // The noise before is gone: the next request is answered alone.
  EXPECT_EQ(line.Exchange(read1, 300), is100);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5000).status, 0);
}

// Functions with byte counts at different places, measured by serve on the line; a frame with a
// wrong CRC counted as a communication error, a burst too long as an overrun. CRCs worked out
// with Python.
TEST(CliServeTest, AnswersFileReadWriteAndDiagnosticsInRtu) {
  using test::Hex;
  test::PtyPair pty;
  RunningCommand server({QUELBY_CLI, "serve", "--rtu", pty.SlavePath()});
  ASSERT_NE(server.AwaitOutput(Ready, 5000, true).find(Ready), std::string::npos);
  RawLine line(pty.MasterPath());
  EXPECT_EQ(line.Exchange(Hex("01 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF 46 91"), 300),
            Hex("01 17 0C 9C 44 9C 45 9C 46 9C 47 9C 48 9C 49 5D 0B"));
  EXPECT_EQ(line.Exchange(Hex("01 14 0E 06 00 04 00 01 00 02 06 00 03 00 09 00 02 F4 FD"), 300),
            Hex("01 14 0C 05 06 0F A1 0F A2 05 06 0B C1 0B C2 CD E2"));
  EXPECT_TRUE(line.Exchange(Hex("01 03 00 00 00 01 84 0B"), 300).empty());
  EXPECT_EQ(line.Exchange(Hex("01 08 00 0C 00 00 20 08"), 300), Hex("01 08 00 0C 00 01 E1 C8"));
  // A burst longer than any frame: the characters overran.
  EXPECT_TRUE(line.Exchange(Bytes(300, 0x01), 300).empty());
  EXPECT_EQ(line.Exchange(Hex("01 08 00 12 00 00 40 0E"), 300), Hex("01 08 00 12 00 01 81 CE"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5000).status, 0);
}

}  // namespace
}  // namespace quelby
