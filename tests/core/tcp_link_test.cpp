// The TCP link against a scripted slave on loopback, and the master's reading of Modbus TCP
// frames over it: by MBAP length, one frame at a time, with the recovery after a broken one.
#include "transport/tcp_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "modbus/link_recovery.h"
#include "modbus/transaction.h"
#include "protocol/mbap_framing.h"
#include "recording_log.h"

// Allocation counting for the polling path: only the thread that asks for it is counted, so the
// scripted peer's own allocations do not show.
namespace {
thread_local bool countAllocations = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (countAllocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line, or GCC pairs the inlined free with operator new and warns of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Read 10 holding registers from address 0 of unit 1, and replies to it.
const Bytes kRequest = {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
const Bytes kException = {0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02};

Bytes Reply(uint8_t fill) {
  Bytes reply = {0x00, 0x00, 0x00, 0x00, 0x00, 0x17, 0x01, 0x03, 0x14};
  for (int i = 0; i < 20; ++i) reply.push_back(static_cast<uint8_t>(fill + i));
  return reply;
}
const Bytes kReply = Reply(0x40);

// A frame whose MBAP length is 254, the most a frame may announce (the transport does not look
// past the header).
Bytes LargestFrame() {
  Bytes frame = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x04, 0xFB};
  for (int i = 0; i < 251; ++i) frame.push_back(static_cast<uint8_t>(i));
  return frame;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + from, bytes.begin() + to);
}

template <class Predicate>
bool WaitUntil(Predicate done) {
  const auto end = Clock::now() + 3s;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

long ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// What the peer does on one connection, step by step.
struct Step {
  enum Kind { kRead, kSend, kPause, kClose } kind;
  int amount = 0;  // bytes to read, or ms to pause
  Bytes bytes;     // bytes to send
};
Step Read(int count) { return {Step::kRead, count, {}}; }
Step Send(Bytes bytes) { return {Step::kSend, 0, std::move(bytes)}; }
Step Pause(int ms) { return {Step::kPause, ms, {}}; }
Step Close() { return {Step::kClose, 0, {}}; }
using Script = std::vector<Step>;

int BoundSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t size;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    size = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortNumberOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const uint16_t port = address.ss_family == AF_INET6
                            ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                            : reinterpret_cast<sockaddr_in&>(address).sin_port;
  return ntohs(port);
}

std::string PortOf(int fd) { return std::to_string(PortNumberOf(fd)); }

// A Modbus TCP server on loopback that plays scripts[k] on the k-th connection it accepts.
// Connections stay open once their script ends (silent) until the peer goes away.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Script> scripts, int family = AF_INET)
      : scripts_(std::move(scripts)), listener_(BoundSocket(family)) {
    if (listener_ < 0 || ::listen(listener_, 8) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

  bool Listening() const { return thread_.joinable(); }
  std::string Port() const { return PortOf(listener_); }
  uint16_t PortNumber() const { return PortNumberOf(listener_); }
  int Accepted() const { return accepted_; }
  Bytes Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const size_t index = accepted_++;
      if (!Play(fd, index < scripts_.size() ? scripts_[index] : Script{})) held_.push_back(fd);
    }
  }

  // Returns whether the script closed the connection.
  bool Play(int fd, const Script& script) {
    for (const Step& step : script) {
      switch (step.kind) {
        case Step::kRead:
          ReadBytes(fd, step.amount);
          break;
        case Step::kSend:
          ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
          break;
        case Step::kPause:
          std::this_thread::sleep_for(std::chrono::milliseconds(step.amount));
          break;
        case Step::kClose:
          ::close(fd);
          return true;
      }
    }
    return false;
  }

  void ReadBytes(int fd, int count) {
    uint8_t byte;
    for (int i = 0; i < count; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0 || ::recv(fd, &byte, 1, 0) != 1) return;
      std::lock_guard lock(mutex_);
      received_.push_back(byte);
    }
  }

  const std::vector<Script> scripts_;
  const int listener_;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  Bytes received_;
  std::thread thread_;
};

using test::LoggedFrame;
using test::RecordingLog;

// Keeps what a link discards.
struct DiscardedBytes final : DiscardSink {
  void Discarded(std::span<const uint8_t> bytes) override {
    pieces.emplace_back(bytes.begin(), bytes.end());
  }
  std::vector<Bytes> pieces;
};

// A TCP link and a master over it with MBAP framing, as a Modbus TCP connection has them.
class TcpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { frames.Subscribe(log); }
  void ConnectTo(const ScriptedPeer& peer, int32_t timeout) {
    link = std::make_unique<TcpLink>("127.0.0.1", peer.Port(), timeout);
    MakeMaster();
    ASSERT_TRUE(link->Open()) << link->ErrorText();
  }
  void MakeMaster() {
    master = std::make_unique<ModbusMaster>(*link, framing, tap);
    recovery = std::make_unique<LinkRecovery>(*link, framing, tap, guardTime);
  }
  // The read of 10 holding registers from address 0 of unit 1 (the bytes of kRequest), and what
  // it leaves owed.
  Exchange Poll() {
    const Exchange exchange = master->Run(3, 1, 0, 10, values);
    recovery->Note(exchange);
    return exchange;
  }

  TrafficCounters counters;
  FrameFanOut frames;
  RecordingLog log;
  std::string name = "test";
  FrameTap tap{counters, frames, 0, name};
  MbapFraming framing;
  std::atomic<int32_t> guardTime{-1};
  std::unique_ptr<TcpLink> link;
  std::unique_ptr<ModbusMaster> master;
  std::unique_ptr<LinkRecovery> recovery;
  std::array<uint16_t, 10> values{};
};

TEST_F(TcpLinkTest, PollAnsweredAtOnceIsSentReceivedLoggedAndCounted) {
  ScriptedPeer peer({{Read(12), Send(kReply)}});
  ConnectTo(peer, 300);
  EXPECT_EQ(Poll().Result, ReplyOk);
  EXPECT_EQ(values[0], 0x4041);
  EXPECT_EQ(values[9], 0x5253);
  EXPECT_EQ(peer.Received(), kRequest);
  EXPECT_EQ(log.Frames(), (std::vector<LoggedFrame>{{true, kRequest}, {false, kReply}}));
  EXPECT_EQ(counters.TxBytes, 12u);
  EXPECT_EQ(counters.TxFrames, 1u);
  EXPECT_EQ(counters.RxBytes, 29u);
  EXPECT_EQ(counters.RxFrames, 1u);
  EXPECT_EQ(peer.Accepted(), 1);
}

struct Delivery {
  const char* name;
  Bytes frame;
  size_t pieceSize;  // the frame goes out in pieces of this many bytes
  int gapMs;         // pause after each piece
  int32_t result;    // of the poll it answers
};

void PrintTo(const Delivery& p, std::ostream* os) { *os << p.name; }

class WholeFrameTest : public TcpLinkTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(WholeFrameTest, IsReadAsOneFrame) {
  const Delivery& d = GetParam();
  Script script = {Read(12)};
  for (size_t at = 0; at < d.frame.size(); at += d.pieceSize) {
    script.push_back(Send(Slice(d.frame, at, std::min(at + d.pieceSize, d.frame.size()))));
    script.push_back(Pause(d.gapMs));
  }
  ScriptedPeer peer({script});
  ConnectTo(peer, 500);
  EXPECT_EQ(Poll().Result, d.result);
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{d.frame});
  EXPECT_EQ(counters.RxBytes, d.frame.size());
  EXPECT_EQ(counters.RxFrames, 1u);
  EXPECT_EQ(peer.Accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, WholeFrameTest,
    ::testing::Values(Delivery{"OnePiece", kReply, 29, 0, ReplyOk},
                      Delivery{"TwoSegments", kReply, 15, 30, ReplyOk},
                      Delivery{"ByteByByte", kReply, 1, 5, ReplyOk},
                      Delivery{"ExceptionFrame", kException, 9, 0, ExceptionResult(2)},
                      // The longest frame MBAP allows, of another function: read whole, then
                      // found to answer something else.
                      Delivery{"LargestFrame", LargestFrame(), 100, 10, ReplyInvalid}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TcpLinkTest, SilentPeerTimesOutAndTheRecoveryRenewsTheConnection) {
  ScriptedPeer peer({{Read(12)}});
  ConnectTo(peer, 200);
  const auto start = Clock::now();
  const Exchange exchange = Poll();
  EXPECT_EQ(exchange.Result, ReplyTimeout);
  EXPECT_EQ(exchange.Fault, ReplyFault::Nothing);
  recovery->Recover();
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 200 + 300);  // the timeout and the three pauses of the renewal
  EXPECT_LT(elapsed, 2000);
  EXPECT_TRUE(log.ReceivedFrames().empty());
  EXPECT_EQ(counters.RxFrames, 0u);
  EXPECT_TRUE(link->IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));
}

TEST_F(TcpLinkTest, WithoutConnectionNothingIsSentOrReceived) {
  ScriptedPeer peer({});
  link = std::make_unique<TcpLink>("127.0.0.1", peer.Port(), 200);
  const SendResult sent = link->Send(kRequest);
  EXPECT_EQ(sent.written, 0);
  EXPECT_TRUE(sent.gone);
  uint8_t buffer[MaxAduLength];
  EXPECT_EQ(link->Receive(buffer, link->ReplyDeadline(29), false).end, ReceiveResult::Gone);
  EXPECT_FALSE(link->IsOpen()) << "connecting is the caller's to pace";
  EXPECT_EQ(peer.Accepted(), 0);
}

struct Interruption {
  const char* name;
  size_t head;       // bytes of the reply sent at once
  Script afterHead;  // what the peer does then
};

void PrintTo(const Interruption& p, std::ostream* os) { *os << p.name; }

class IncompleteFrameTest : public TcpLinkTest,
                            public ::testing::WithParamInterface<Interruption> {};

// The reply breaks off; the next exchange runs on a new connection and sees only its own reply.
TEST_P(IncompleteFrameTest, LogsWhatCameRenewsAndKeepsTheTailAway) {
  const Bytes nextReply = Reply(0x90);
  const Bytes head = Slice(kReply, 0, GetParam().head);
  Script first = {Read(12), Send(head)};
  first.insert(first.end(), GetParam().afterHead.begin(), GetParam().afterHead.end());
  ScriptedPeer peer({first, {Read(12), Send(nextReply)}});
  ConnectTo(peer, 200);
  const Exchange exchange = Poll();
  EXPECT_EQ(exchange.Result, ReplyTimeout);
  EXPECT_EQ(exchange.Fault, ReplyFault::Incomplete);
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{head});
  EXPECT_EQ(counters.RxBytes, head.size());
  EXPECT_EQ(counters.RxFrames, 1u);
  recovery->Recover();
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));

  EXPECT_EQ(Poll().Result, ReplyOk);
  EXPECT_EQ(values[0], 0x9091);
}

// The late tail comes after the deadline (200 ms) but before the old connection is closed
// (100 ms later): without the renewal it would wait in the socket for the next exchange.
INSTANTIATE_TEST_SUITE_P(
    Replies, IncompleteFrameTest,
    ::testing::Values(
        Interruption{"TailAfterDeadline", 10, {Pause(250), Send(Slice(kReply, 10, 29))}},
        Interruption{"HeaderCutShort", 4, {Pause(250), Send(Slice(kReply, 4, 29))}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TcpLinkTest, ConnectionClosedMidFrameIsALostLinkNotATimeout) {
  const Bytes head = Slice(kReply, 0, 10);
  ScriptedPeer peer({{Read(12), Send(head), Close()}});
  ConnectTo(peer, 2000);
  const auto start = Clock::now();
  const Exchange exchange = Poll();
  EXPECT_EQ(exchange.Result, LinkDown);
  EXPECT_EQ(exchange.Fault, ReplyFault::LinkLost);
  EXPECT_LT(ElapsedMs(start), 1000) << "the end of the stream is not waited out";
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{head});
  EXPECT_FALSE(link->IsOpen());
  EXPECT_EQ(link->ErrorText(),
            "No connection to 127.0.0.1:" + peer.Port() + ": Connection closed by the slave");
  EXPECT_EQ(peer.Accepted(), 1) << "no renewal: a closed connection is made again by a resend";
}

struct BadFrame {
  const char* name;
  Bytes bytes;
};

void PrintTo(const BadFrame& p, std::ostream* os) { *os << p.name; }

class BadFrameTest : public TcpLinkTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(BadFrameTest, IsRefusedAfterTheHeaderAndRenews) {
  const BadFrame& bad = GetParam();
  ScriptedPeer peer({{Read(12), Send(bad.bytes)}});
  ConnectTo(peer, 300);
  const Exchange exchange = Poll();
  EXPECT_EQ(exchange.Result, ReplyInvalid);
  EXPECT_EQ(exchange.Fault, ReplyFault::Unframed);
  // Judged by its header, shown whole: the rest had come with it (one segment).
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{bad.bytes});
  EXPECT_EQ(counters.RxBytes, bad.bytes.size());
  EXPECT_EQ(counters.RxFrames, 1u);
  recovery->Recover();
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BadFrameTest,
    ::testing::Values(BadFrame{"LengthZero", {0, 0, 0, 0, 0x00, 0x00, 1, 3, 2, 0, 0}},
                      BadFrame{"Length255", {0, 0, 0, 0, 0x00, 0xFF, 1, 3, 2, 0, 0}},
                      BadFrame{"Length300", {0, 0, 0, 0, 0x01, 0x2C, 1, 3, 2, 0, 0}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TcpLinkTest, FrameIsReadWithoutAByteOfTheNext) {
  Bytes both = kReply;
  both.insert(both.end(), kException.begin(), kException.end());
  ScriptedPeer peer({{Read(12), Send(both)}});
  ConnectTo(peer, 300);
  EXPECT_EQ(Poll().Result, ReplyOk);
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{kReply});
  DiscardedBytes rest;
  EXPECT_TRUE(link->DiscardInput(rest));
  EXPECT_EQ(rest.pieces, std::vector<Bytes>{kException});
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(TcpLinkTest, SendToAClosedConnectionLosesTheLinkWithoutSigpipe) {
  ScriptedPeer peer({{Close()}, {Read(12), Send(kReply)}});
  ConnectTo(peer, 300);
  ASSERT_TRUE(WaitUntil([&] { return peer.Accepted() == 1; }));
  std::this_thread::sleep_for(50ms);  // let the peer's FIN arrive
  // The first send still goes into the socket and draws a reset; the second fails (a SIGPIPE
  // would end the test process here) and reports that nothing went out.
  const SendResult first = link->Send(kRequest);
  EXPECT_EQ(first.written, 12);
  EXPECT_FALSE(first.gone);
  std::this_thread::sleep_for(50ms);
  const SendResult second = link->Send(kRequest);
  EXPECT_EQ(second.written, 0);
  EXPECT_TRUE(second.gone);
  EXPECT_FALSE(link->IsOpen());
  EXPECT_NE(link->ErrorText(), "");

  ASSERT_TRUE(link->Open());
  EXPECT_EQ(link->ErrorText(), "");
  EXPECT_EQ(Poll().Result, ReplyOk);
}

TEST_F(TcpLinkTest, FrameWaitingBeforeTheRequestIsDiscardedAsTraffic) {
  const Bytes stale = Reply(0x10);
  ScriptedPeer peer({{Send(stale), Read(12), Send(kReply)}});
  ConnectTo(peer, 300);
  ASSERT_TRUE(WaitUntil([&] { return peer.Accepted() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Poll().Result, ReplyOk);
  EXPECT_EQ(values[0], 0x4041) << "the reply's, not the stale frame's";
  EXPECT_EQ(log.ReceivedFrames(), (std::vector<Bytes>{stale, kReply}))
      << "dropped, but still traffic";
  EXPECT_TRUE(link->IsOpen());
}

TEST_F(TcpLinkTest, PollingPathAllocatesNothing) {
  ScriptedPeer peer(
      {{Read(12), Send(Slice(kReply, 0, 10)), Pause(20), Send(Slice(kReply, 10, 29))}});
  Connection connection;  // no frame sink: a sink may allocate, the path must not
  std::string failure;
  ASSERT_TRUE(connection.Open(test::NetworkLinkSettings(peer.PortNumber(), 500), failure));
  countAllocations = true;
  const int32_t result = connection.ModbusTransaction(3, 1, 0, 10, values);
  countAllocations = false;
  EXPECT_EQ(result, ReplyOk);
  EXPECT_EQ(allocations, 0);
}

// Connecting.

TEST(TcpConnectTest, FailsFastOnARefusedPort) {
  const int bound = BoundSocket(AF_INET);  // bound but not listening: a SYN draws a reset
  ASSERT_GE(bound, 0);
  TcpLink link("127.0.0.1", PortOf(bound), 2000);
  const auto start = Clock::now();
  EXPECT_FALSE(link.Open());
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(link.ErrorText(),
            "No connection to 127.0.0.1:" + PortOf(bound) + ": Connection refused");
  ::close(bound);
}

TEST(TcpConnectTest, RefusesAPortBeyond16Bits) {
  ScriptedPeer peer({});
  // Would wrap to the peer.
  TcpLink link("127.0.0.1", std::to_string(peer.PortNumber() + 65536), 300);
  EXPECT_FALSE(link.Open());
  EXPECT_EQ(peer.Accepted(), 0);
}

struct Target {
  const char* name;
  const char* host;
  int family;
};

void PrintTo(const Target& p, std::ostream* os) { *os << p.name; }

class ConnectTargetTest : public ::testing::TestWithParam<Target> {};

TEST_P(ConnectTargetTest, ConnectsAndDisconnects) {
  ScriptedPeer peer({}, GetParam().family);
  if (!peer.Listening()) GTEST_SKIP() << "no loopback for this address family";
  TcpLink link(GetParam().host, peer.Port(), 1000);
  ASSERT_TRUE(link.Open()) << link.ErrorText();
  EXPECT_TRUE(link.IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 1; }));
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  link.Close();  // a second one is harmless
  EXPECT_FALSE(link.IsOpen());
  ASSERT_TRUE(link.Open());  // and a later open makes a new connection
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConnectTargetTest,
                         ::testing::Values(Target{"HostName", "localhost", AF_INET},
                                           Target{"Ipv4", "127.0.0.1", AF_INET},
                                           Target{"Ipv6", "::1", AF_INET6}),
                         [](const auto& test) { return std::string(test.param.name); });

// A name lookup given up at the deadline goes on in the background; it must neither touch
// freed memory nor stop later connects from working.
TEST(TcpConnectTest, LookupAbandonedAtTheDeadlineIsSafe) {
  ScriptedPeer peer({});
  TcpLink hurried("localhost", peer.Port(), 0);
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    hurried.Open();
    EXPECT_LT(ElapsedMs(start), 1000);
  }
  TcpLink patient("localhost", peer.Port(), 1000);
  EXPECT_TRUE(patient.Open());
}

// A listener that completes one handshake and then drops every SYN: its accept queue (backlog
// 0) is full and nobody accepts. A connect to it neither succeeds nor fails.
class FullListener {
 public:
  FullListener() : listener_(BoundSocket(AF_INET)) {
    if (listener_ < 0 || ::listen(listener_, 0) != 0) return;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    for (int i = 0; i < 8 && !full_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
      pollfd p{fd, POLLOUT, 0};
      full_ = ::poll(&p, 1, 100) == 0;  // this one hangs: the queue is full
    }
  }
  ~FullListener() {
    for (const int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool Full() const { return full_; }
  std::string Port() const { return PortOf(listener_); }

 private:
  const int listener_;
  std::vector<int> fillers_;
  bool full_ = false;
};

TEST(TcpConnectTest, ConnectThatNeverCompletesEndsAtTheTimeout) {
  FullListener listener;
  if (!listener.Full()) GTEST_SKIP() << "this network stack does not drop SYNs to a full queue";
  TcpLink link("127.0.0.1", listener.Port(), 300);
  const auto start = Clock::now();
  EXPECT_FALSE(link.Open());
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 2000);
  EXPECT_FALSE(link.IsOpen());
}

}  // namespace
}  // namespace quelby
