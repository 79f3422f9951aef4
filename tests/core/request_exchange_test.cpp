// Built requests exchanged with the libmodbus test peer, over TCP loopback and over a
// pseudo-terminal pair (RTU): the functions it answers (report server ID, mask write,
// read/write multiple registers), the exception it gives the others (read exception status it
// leaves unanswered), and broadcasts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "peer_protocol.h"
#include "protocol/codec.h"
#include "protocol/identification.h"
#include "protocol/requests.h"

namespace quelby {
namespace {

enum class Protocol { Rtu, Tcp };

class RequestExchangeTest : public testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override { Open(300); }

  void Open(int32_t timeoutMs) {
    connection_.Close();
    peer_.reset();
    pty_.reset();
    ConnectionSettings settings;
    if (GetParam() == Protocol::Tcp) {
      peer_ = test::TestPeer::StartTcp();
      settings = test::NetworkLinkSettings(peer_->Port(), timeoutMs);
    } else {
      pty_ = std::make_unique<test::PtyPair>();
      peer_ = test::TestPeer::StartRtu(pty_->SlavePath());
      settings = test::SerialLinkSettings(pty_->MasterPath(), timeoutMs);
    }
    std::string failure;
    ASSERT_TRUE(connection_.Open(settings, failure)) << failure;
  }

  int32_t Send(const Request& request) {
    EXPECT_TRUE(request) << request.Limit;
    const int32_t result = connection_.RequestTransaction(request.UnitPdu);
    connection_.Recover();
    return result;
  }
  uint16_t Register(uint16_t address) {
    std::array<uint16_t, 1> value{};
    EXPECT_EQ(connection_.ModbusTransaction(3, 1, address, 1, value), ReplyOk);
    connection_.Recover();
    return value[0];
  }

  std::unique_ptr<test::PtyPair> pty_;
  std::unique_ptr<test::TestPeer> peer_;
  Connection connection_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, RequestExchangeTest,
                         testing::Values(Protocol::Rtu, Protocol::Tcp),
                         [](const testing::TestParamInfo<Protocol>& protocol) {
                           return protocol.param == Protocol::Rtu ? "Rtu" : "Tcp";
                         });

TEST_P(RequestExchangeTest, AnsweredFunctionsAreCheckedAndTakeEffect) {
  ASSERT_EQ(Send(ReportServerId(1)), ReplyOk);
  const auto serverId = DecodeReportServerId(1, connection_.LastReply());
  ASSERT_TRUE(serverId);
  EXPECT_GE(serverId->size(), 2u);

  // (38 AND F2) OR (25 AND NOT F2): 0x22 | 0x05.
  const uint16_t before = Register(5);
  ASSERT_EQ(before, 0x0026);
  ASSERT_EQ(Send(MaskWriteRegister(1, 5, 0x00F2, 0x0025)), ReplyOk);
  EXPECT_EQ(connection_.LastReply().size(), 8u);
  EXPECT_EQ(Register(5), 0x0027);

  // The write comes first, so the read sees it.
  const uint16_t written[] = {0x1111, 0x2222};
  ASSERT_EQ(Send(ReadWriteRegisters(1, 9, 3, 10, written)), ReplyOk);
  const std::vector<ReplyField> fields =
      DecodeReply(ReadWriteRegisters(1, 9, 3, 10, written).UnitPdu, connection_.LastReply());
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[3].Value, "66 (0x0042)");
  EXPECT_EQ(fields[4].Value, "4369 (0x1111)");
  EXPECT_EQ(fields[5].Value, "8738 (0x2222)");
}

TEST_P(RequestExchangeTest, FunctionsThePeerLacksEndInItsException) {
  // libmodbus waits out its own response timeout (half a second) before this exception.
  Open(1500);
  for (const Request& request : {CommEventCounter(1), CommEventLog(1)}) {
    SCOPED_TRACE(int{request.UnitPdu[1]});
    EXPECT_EQ(Send(request), ExceptionResult(1));
    EXPECT_EQ(connection_.ErrorText(ExceptionResult(1)), "Modbus exception 1: Illegal function");
  }
  // The link is still in step.
  EXPECT_EQ(Register(0), 3);
}

// A read built as a request goes the strict way too: the peer's faults are named as Run names them.
TEST_P(RequestExchangeTest, ReadsAsRequestsAreCheckedAsPollsAre) {
  ASSERT_EQ(Send(DataRequest(1, 3, 100, 2, {})), ReplyOk);
  EXPECT_EQ(connection_.LastReply().size(), 7u);

  EXPECT_EQ(Send(DataRequest(1, 3, QUELBY_PEER_WRONG_UNIT, 1, {})), ReplyInvalid);
  EXPECT_EQ(connection_.LastExchange().Flaw.kind, ReplyFlaw::Unit);
  EXPECT_EQ(Send(DataRequest(1, 3, QUELBY_PEER_WRONG_FUNCTION, 1, {})), ReplyInvalid);
  EXPECT_EQ(connection_.LastExchange().Flaw.kind, ReplyFlaw::Function);
  EXPECT_EQ(Send(DataRequest(1, 3, QUELBY_PEER_SHORT_BYTE_COUNT, 2, {})), ReplyInvalid);
  EXPECT_EQ(connection_.LastExchange().Flaw.kind, ReplyFlaw::ByteCount);
  EXPECT_EQ(Send(DataRequest(1, 4, QUELBY_PEER_EXCEPTION_ADDRESS(2), 1, {})), ExceptionResult(2));
  EXPECT_EQ(Register(0), 3);
}

TEST_P(RequestExchangeTest, BroadcastsAwaitNothingAndReadsToUnitZeroAreRefused) {
  ASSERT_EQ(Send(MaskWriteRegister(0, 7, 0x0000, 0x1234)), ReplyOk);
  EXPECT_TRUE(connection_.LastExchange().Broadcast);
  EXPECT_FALSE(connection_.LastExchange().Awaited);
  EXPECT_EQ(Register(7), 0x1234);

  const uint8_t readFromZero[] = {0x00, 0x11};
  EXPECT_EQ(connection_.RequestTransaction(readFromZero), RequestBroadcastRead);
  EXPECT_FALSE(connection_.LastExchange().Sent);
  EXPECT_EQ(Register(0), 3);

  // Force listen only mode is never answered, even to its own unit; last, as the peer does answer.
  ASSERT_EQ(Send(Diagnostics(1, ForceListenOnly)), ReplyOk);
  EXPECT_TRUE(connection_.LastExchange().Sent);
  EXPECT_FALSE(connection_.LastExchange().Awaited);
  EXPECT_FALSE(connection_.LastExchange().Broadcast);
}

// A slave on a line that answers one request with `reply` (unit and PDU; the CRC added).
class OneReplySlave {
 public:
  OneReplySlave(const std::string& path, std::vector<uint8_t> reply)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    int32_t length = static_cast<int32_t>(reply.size());
    reply.resize(reply.size() + 2);
    AppendCrc(reply.data(), length);
    thread_ = std::thread([this, reply] {
      pollfd in{fd_, POLLIN, 0};
      if (poll(&in, 1, 5000) <= 0) return;
      uint8_t request[300];
      (void)!read(fd_, request, sizeof request);
      (void)!write(fd_, reply.data(), reply.size());
    });
  }
  ~OneReplySlave() {
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// Nothing in a CANopen reply tells its length: on a line its silence does.
TEST(RequestExchangeLineTest, ALinesSilenceEndsAReplyOfUnknownLength) {
  test::PtyPair pty;
  const std::vector<uint8_t> reply = {0x01, 0x2B, 0x0D, 0x05, 0x06, 0x07};
  OneReplySlave slave(pty.SlavePath(), reply);
  Connection connection;
  std::string failure;
  ASSERT_TRUE(connection.Open(test::SerialLinkSettings(pty.MasterPath(), 300), failure));
  const uint8_t data[] = {0x05};
  ASSERT_EQ(connection.RequestTransaction(EncapsulatedInterface(1, CanOpenMeiType, data).UnitPdu),
            ReplyOk);
  EXPECT_EQ(std::vector<uint8_t>(connection.LastReply().begin(), connection.LastReply().end()),
            reply);
}

}  // namespace
}  // namespace quelby
