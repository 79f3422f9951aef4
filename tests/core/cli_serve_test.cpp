// quelby-cli serve: the demo device served over TCP and over a serial line in RTU, polled by our
// own connection and by libmodbus, and ended by signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "demo_checks.h"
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

// `quelby-cli serve` on a port the system chooses, once it is listening.
class Server {
 public:
  // Port 0 has the system choose, so tests do not collide on a fixed port. The number is read back
  // from the ready line, after its last colon, where stoi stops at the line's end. Without that
  // line the constructor throws with what the program printed, and no test goes on with a wrong
  // port.
  explicit Server(const std::vector<std::string>& options) {
    std::vector<std::string> argv{QUELBY_CLI, "serve", "--tcp", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    command = std::make_unique<RunningCommand>(argv);
    const std::string err = command->AwaitOutput("\n", 5000, true);
    const auto at = err.find(Ready);
    if (at == std::string::npos) throw std::runtime_error("serve did not start: " + err);
    port = static_cast<uint16_t>(std::stoi(err.substr(err.rfind(':') + 1)));
  }

  std::unique_ptr<RunningCommand> command;
  uint16_t port = 0;
};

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
    // The inner block closes this connection before RawLine opens the same end; with both open,
    // either could take bytes of the other's reply.
    Polled polled(test::SerialLinkSettings(pty.MasterPath(), TimeoutMs));
    test::ExpectDemoTables(polled.Transactor(), polled.values);
    test::ExpectWritesReadBack(polled.Transactor(), polled.values);
    test::ExpectDemoExceptions(polled.Transactor(), polled.values);
  }
  RawLine line(pty.MasterPath());
  // Read holding register 0 of unit 1, its CRC (84 0A) spoilt: dropped without a reply.
  EXPECT_TRUE(line.Exchange({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0B}, 300).empty());
  // The same request whole: 1000.
  const std::vector<uint8_t> reply =
      line.Exchange({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}, 300);
  // Unit, function, byte count, two data bytes and two CRC bytes. The comparison below leaves the
  // CRC out; 0x03E8 is 1000.
  ASSERT_EQ(reply.size(), 7u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 5),
            (std::vector<uint8_t>{0x01, 0x03, 0x02, 0x03, 0xE8}));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5000).status, 0);
}

}  // namespace
}  // namespace quelby
