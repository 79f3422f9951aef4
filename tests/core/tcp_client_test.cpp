/*
 * Runs TcpClient over loopback sockets, mostly against a peer thread that plays a fixed script,
 * and checks the returned frames, the traffic log, the counters and the state of the link. A
 * typical test connects, sends one request and receives; the peer reads the twelve request bytes
 * before answering, which keeps both sides in step. Receives end in distinct ways: a timeout or a
 * bad length renews the connection, while a lost link is left for the caller to reconnect. The
 * global operator new is replaced for the whole program so that one test can count allocations.
 */
#include "modbus/tcp_client.h"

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

#include "recording_log.h"

// Allocation counting for the polling path: only the thread that asks for it is counted, so the
// scripted peer's own allocations do not show.
namespace {
// Being thread_local, the flag and the count need no lock, although operator new below runs on
// every thread.
thread_local bool countAllocations = false;
thread_local int allocations = 0;
}  // namespace

// The library's default operator new[] and nothrow forms call this one, so array allocations and
// the storage of vectors and strings are counted too.
void* operator new(std::size_t size) {
  if (countAllocations) ++allocations;
  // malloc(0) may return null, which would look like exhausted memory here, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line, or GCC pairs the inlined free with operator new and warns of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The compiler may choose this form when it knows the size. It has to release memory the same way,
// because the block came from malloc in either case.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Read 10 holding registers from address 0 of unit 1, and replies to it.
const Bytes kRequest = {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
// Function code 0x83 is 0x03 with the high bit set, which is how Modbus marks an exception reply;
// the last byte is the exception code. The length 3 counts unit, function and code, so the frame
// has 6 + 3 = 9 bytes.
const Bytes kException = {0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02};

// The length 0x17 is 23: unit, function, byte count and 20 data bytes. With the six bytes before
// it the frame is 29 long. The data counts up from fill, so replies with different fills can be
// told apart.
Bytes Reply(uint8_t fill) {
  Bytes reply = {0x00, 0x00, 0x00, 0x00, 0x00, 0x17, 0x01, 0x03, 0x14};
  for (int i = 0; i < 20; ++i) reply.push_back(static_cast<uint8_t>(fill + i));
  return reply;
}
const Bytes kReply = Reply(0x40);

// A frame whose MBAP length is 254, the most a frame may announce (the transport does not look
// past the header).
Bytes LargestFrame() {
  // 0xFE is 254: the three bytes from the unit to 0xFB, plus 251 data bytes. The whole frame is 6
  // + 254 = 260 bytes long.
  Bytes frame = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x04, 0xFB};
  for (int i = 0; i < 251; ++i) frame.push_back(static_cast<uint8_t>(i));
  return frame;
}

// Half-open range, so Slice(kReply, 10, 29) gives the last 19 bytes. Both ends must lie within
// bytes and from must not exceed to; neither is checked.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// Needed because the peer accepts on its own thread and may lag behind the client. The predicate
// runs again every 5 ms for up to 3 seconds, so any side effect in it must bear repetition.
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

// The zeroed address leaves the port at 0, so the kernel picks a free one and parallel runs do not
// collide; PortOf reads it back. Returns -1 on failure. The caller owns the descriptor and must
// call listen itself if it wants connections.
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

// The kernel reports the port in network byte order, hence ntohs. The result is decimal text
// because that is what RemotePort takes.
std::string PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const uint16_t port = address.ss_family == AF_INET6
                            ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                            : reinterpret_cast<sockaddr_in&>(address).sin_port;
  return std::to_string(ntohs(port));
}

// A Modbus TCP server on loopback that plays scripts[k] on the k-th connection it accepts.
// Connections stay open once their script ends (silent) until the peer goes away.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Script> scripts, int family = AF_INET)
      : scripts_(std::move(scripts)), listener_(BoundSocket(family)) {
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns: the kernel completes handshakes into the backlog even if Run has not reached accept
    // yet. On failure no thread is started.
    if (listener_ < 0 || ::listen(listener_, 8) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    // The flag comes first, then the join, and only then the closing of descriptors, because Run
    // uses listener_ and held_ until it ends. A script still being played is finished first,
    // pauses included.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

  // The thread exists only if both bind and listen succeeded, so joinable() answers for the two of
  // them.
  bool Listening() const { return thread_.joinable(); }
  std::string Port() const { return PortOf(listener_); }
  int Accepted() const { return accepted_; }
  // Returns a copy made under the lock, as the peer thread may still be appending.
  Bytes Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Waiting at most 10 ms brings the loop back to stop_ regularly; a blocking accept would
      // hold up the destructor.
      if (::poll(&p, 1, 10) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the script is played, so Accepted() says that a connection was taken, not
      // that its script has finished.
      const size_t index = accepted_++;
      // Scripts run one after another on this thread: a second connection waits in the backlog
      // until the first script ends. Connections beyond the list get an empty script and are
      // simply held open.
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
        // Returning true keeps Run from adding the descriptor to held_. The destructor would
        // otherwise close it a second time, by when the number may belong to another file.
        case Step::kClose:
          ::close(fd);
          return true;
      }
    }
    return false;
  }

  // Reads single bytes so that nothing past count is taken from the socket. After 2 seconds of
  // silence or at the end of the stream it gives up without an error, which leaves Received()
  // short.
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
  // Used by the peer thread until the join and by the destructor after it, so unlike received_ it
  // needs no lock.
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  Bytes received_;
  std::thread thread_;
};

using test::LoggedFrame;
using test::RecordingLog;

class TcpClientTest : public ::testing::Test {
 protected:
  void ConnectTo(const ScriptedPeer& peer, int32_t timeout) {
    client.RemotePort = peer.Port();
    client.Timeout = timeout;
    // A failing ASSERT returns from this helper only; the calling test goes on, already marked as
    // failed.
    ASSERT_TRUE(client.Connect());
  }
  void SendRequest() { client.TcpSend(kRequest.data(), static_cast<int32_t>(kRequest.size())); }
  // The frame TcpReceive returned, or its result when that is not a length. The buffer is
  // larger than any frame so that `capacity` alone says what fits.
  int32_t Receive(Bytes& frame, int32_t capacity = MaxTcpFrame) {
    uint8_t buffer[2 * MaxTcpFrame];
    const int32_t n = client.TcpReceive(buffer, capacity);
    // A negative result is clipped to a length of zero, so frame comes out empty while the caller
    // still gets the code itself.
    frame.assign(buffer, buffer + std::max(n, 0));
    return n;
  }

  TrafficCounters counters;
  RecordingLog log;
  // Declared after counters and log because it is constructed with both; it is also destroyed
  // before them.
  TcpClient client{counters, &log};
};

TEST_F(TcpClientTest, PollAnsweredAtOnceIsSentReceivedLoggedAndCounted) {
  ScriptedPeer peer({{Read(12), Send(kReply)}});
  ConnectTo(peer, 300);
  SendRequest();
  Bytes frame;
  EXPECT_EQ(Receive(frame), 29);
  EXPECT_EQ(frame, kReply);
  EXPECT_EQ(peer.Received(), kRequest);
  // The flag is true for the sent frame and false for the received one, and the log must hold them
  // in the order of the exchange.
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
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would appear as raw bytes.
void PrintTo(const Delivery& p, std::ostream* os) { *os << p.name; }

class WholeFrameTest : public TcpClientTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(WholeFrameTest, IsReturnedAsOneFrame) {
  const Delivery& d = GetParam();
  Script script = {Read(12)};
  // The last piece may be shorter: 29 bytes in pieces of 15 go out as 15 and 14. A pieceSize of
  // zero would never end the loop.
  for (size_t at = 0; at < d.frame.size(); at += d.pieceSize) {
    script.push_back(Send(Slice(d.frame, at, std::min(at + d.pieceSize, d.frame.size()))));
    script.push_back(Pause(d.gapMs));
  }
  ScriptedPeer peer({script});
  // The timeout has to outlast the slowest delivery: 29 single bytes with 5 ms pauses take at
  // least 145 ms.
  ConnectTo(peer, 500);
  SendRequest();
  Bytes frame;
  EXPECT_EQ(Receive(frame), static_cast<int32_t>(d.frame.size()));
  EXPECT_EQ(frame, d.frame);
  // However many segments carried it, the frame is logged once and counted once.
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{d.frame});
  EXPECT_EQ(counters.RxBytes, d.frame.size());
  EXPECT_EQ(counters.RxFrames, 1u);
  EXPECT_EQ(peer.Accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Segments, WholeFrameTest,
                         ::testing::Values(Delivery{"OnePiece", kReply, 29, 0},
                                           Delivery{"TwoSegments", kReply, 15, 30},
                                           Delivery{"ByteByByte", kReply, 1, 5},
                                           Delivery{"ExceptionFrame", kException, 9, 0},
                                           Delivery{"LargestFrame", LargestFrame(), 100, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpClientTest, SilentPeerGivesNothingAfterTimeoutAndRenewsTheConnection) {
  // The peer takes the request and then keeps the connection open without a word, so only the
  // deadline can end the receive.
  ScriptedPeer peer({{Read(12)}});
  ConnectTo(peer, 200);
  SendRequest();
  const auto start = Clock::now();
  Bytes frame;
  EXPECT_EQ(Receive(frame), 0);
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 200 + 300);  // the timeout and the three pauses of the renewal
  EXPECT_LT(elapsed, 2000);
  EXPECT_TRUE(log.ReceivedFrames().empty());
  EXPECT_EQ(counters.RxFrames, 0u);
  // Silence does not count as a lost link: the client is connected again by the time the receive
  // returns, and the second accept shows that the connection is a new one.
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));
}

// The peer listens but Connect is not called, so a client that connected by itself on a send or
// receive would show in Accepted().
TEST_F(TcpClientTest, WithoutConnectionNothingIsSentLoggedOrCounted) {
  ScriptedPeer peer({});
  client.RemotePort = peer.Port();
  client.Timeout = 200;
  EXPECT_FALSE(client.TcpSend(kRequest.data(), static_cast<int32_t>(kRequest.size())));
  Bytes frame;
  EXPECT_EQ(Receive(frame), TcpLinkLost);
  EXPECT_TRUE(log.Frames().empty());
  EXPECT_EQ(counters.TxFrames, 0u);
  EXPECT_EQ(counters.TxBytes, 0u);
  EXPECT_FALSE(client.Connected()) << "connecting is the caller's to pace";
  EXPECT_EQ(peer.Accepted(), 0);
}

struct Interruption {
  const char* name;
  size_t head;       // bytes of the reply sent at once
  Script afterHead;  // what the peer does then
};

void PrintTo(const Interruption& p, std::ostream* os) { *os << p.name; }

class IncompleteFrameTest : public TcpClientTest,
                            public ::testing::WithParamInterface<Interruption> {};

// The reply breaks off; the next exchange runs on a new connection and sees only its own reply.
TEST_P(IncompleteFrameTest, LogsWhatCameRenewsAndKeepsTheTailAway) {
  // Its data starts at 0x90 while the broken reply counts up from 0x40, so leftover bytes cannot
  // pass for the second reply.
  const Bytes nextReply = Reply(0x90);
  const Bytes head = Slice(kReply, 0, GetParam().head);
  Script first = {Read(12), Send(head)};
  first.insert(first.end(), GetParam().afterHead.begin(), GetParam().afterHead.end());
  ScriptedPeer peer({first, {Read(12), Send(nextReply)}});
  ConnectTo(peer, 200);
  SendRequest();
  Bytes frame;
  // A partial frame returns 0 just as silence does, but the bytes that did come are logged and
  // counted as one frame.
  EXPECT_EQ(Receive(frame), 0);
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{head});
  EXPECT_EQ(counters.RxBytes, head.size());
  EXPECT_EQ(counters.RxFrames, 1u);
  // The peer reaches its second accept only after the first script has ended, so from here on the
  // late tail has already been sent.
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));

  SendRequest();
  EXPECT_EQ(Receive(frame), 29);
  EXPECT_EQ(frame, nextReply);
}

// The late tail comes after the deadline (200 ms) but before the old connection is closed
// (100 ms later): without the renewal it would wait in the socket for the next receive.
INSTANTIATE_TEST_SUITE_P(
    Replies, IncompleteFrameTest,
    ::testing::Values(
        Interruption{"TailAfterDeadline", 10, {Pause(250), Send(Slice(kReply, 10, 29))}},
        Interruption{"HeaderCutShort", 4, {Pause(250), Send(Slice(kReply, 4, 29))}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpClientTest, ConnectionClosedMidFrameIsALostLinkNotATimeout) {
  const Bytes head = Slice(kReply, 0, 10);
  ScriptedPeer peer({{Read(12), Send(head), Close()}});
  // The long timeout makes the two outcomes distinguishable: a client that waited for its deadline
  // would need 2000 ms and miss the bound of 1000 ms.
  ConnectTo(peer, 2000);
  SendRequest();
  Bytes frame;
  const auto start = Clock::now();
  EXPECT_EQ(Receive(frame), TcpLinkLost);
  EXPECT_LT(ElapsedMs(start), 1000) << "the end of the stream is not waited out";
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{head});
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.LinkErrorText(),
            "No connection to 127.0.0.1:" + peer.Port() + ": Connection closed by the slave");
  EXPECT_EQ(peer.Accepted(), 1) << "no renewal: making a new connection is the caller's";
}

struct BadFrame {
  const char* name;
  Bytes bytes;
  int32_t capacity;
};

void PrintTo(const BadFrame& p, std::ostream* os) { *os << p.name; }

class BadFrameTest : public TcpClientTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(BadFrameTest, IsRefusedAfterTheHeaderAndRenews) {
  const BadFrame& bad = GetParam();
  ScriptedPeer peer({{Read(12), Send(bad.bytes)}});
  ConnectTo(peer, 300);
  SendRequest();
  Bytes frame;
  EXPECT_EQ(Receive(frame, bad.capacity), TcpBadFrame);
  // The decision falls on the six bytes up to the length field, so the log and the counters hold
  // those alone although more were sent. The renewal discards the rest, which would otherwise be
  // taken for the next header.
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{Slice(bad.bytes, 0, 6)});
  EXPECT_EQ(counters.RxBytes, 6u);
  EXPECT_EQ(counters.RxFrames, 1u);
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));
}

// 0x00FF is 255 and 0x012C is 300, both above the limit of 254. They get the doubled capacity so
// that a lack of room cannot be the reason for the refusal. The last case is the reverse: a valid
// frame of 29 bytes that does not fit into 20.
INSTANTIATE_TEST_SUITE_P(
    Lengths, BadFrameTest,
    ::testing::Values(
        BadFrame{"LengthZero", {0, 0, 0, 0, 0x00, 0x00, 1, 3, 2, 0, 0}, MaxTcpFrame},
        BadFrame{"Length255", {0, 0, 0, 0, 0x00, 0xFF, 1, 3, 2, 0, 0}, 2 * MaxTcpFrame},
        BadFrame{"Length300", {0, 0, 0, 0, 0x01, 0x2C, 1, 3, 2, 0, 0}, 2 * MaxTcpFrame},
        BadFrame{"LargerThanCapacity", kReply, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpClientTest, FramesSentBackToBackAreReturnedOnePerCall) {
  Bytes both = kReply;
  both.insert(both.end(), kException.begin(), kException.end());
  // One send carries both frames, so the second may already wait in the socket while the first is
  // read. The receive must stop after 29 bytes and leave the other 9 for the next call.
  ScriptedPeer peer({{Read(12), Send(both)}});
  ConnectTo(peer, 300);
  SendRequest();
  Bytes first, second;
  EXPECT_EQ(Receive(first), 29);
  EXPECT_EQ(Receive(second), 9);
  EXPECT_EQ(first, kReply);
  EXPECT_EQ(second, kException);
  EXPECT_EQ(log.ReceivedFrames(), (std::vector<Bytes>{kReply, kException}));
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(TcpClientTest, SendToAClosedConnectionLosesTheLinkWithoutSigpipe) {
  // The first connection is closed as soon as it is accepted; the second script serves the
  // reconnect at the end.
  ScriptedPeer peer({{Close()}, {Read(12), Send(kReply)}});
  ConnectTo(peer, 300);
  ASSERT_TRUE(WaitUntil([&] { return peer.Accepted() == 1; }));
  std::this_thread::sleep_for(50ms);  // let the peer's FIN arrive
  // The first send still goes into the socket and draws a reset; the second fails (a SIGPIPE
  // would end the test process here) and is neither logged nor counted.
  EXPECT_TRUE(client.TcpSend(kRequest.data(), static_cast<int32_t>(kRequest.size())));
  // Gives the reset time to come back; without it the socket might still accept the second send.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(client.TcpSend(kRequest.data(), static_cast<int32_t>(kRequest.size())));
  EXPECT_EQ(counters.TxFrames, 1u);
  EXPECT_EQ(counters.TxBytes, 12u);
  EXPECT_FALSE(client.Connected());
  EXPECT_NE(client.LinkErrorText(), "");

  // A successful reconnect clears the error text, and the full exchange after it shows that
  // nothing of the failed link lingers.
  ASSERT_TRUE(client.ReconnectNow());
  EXPECT_EQ(client.LinkErrorText(), "");
  SendRequest();
  Bytes frame;
  EXPECT_EQ(Receive(frame), 29);
  EXPECT_EQ(frame, kReply);
}

TEST_F(TcpClientTest, FrameWaitingBeforeTheRequestIsDiscarded) {
  const Bytes stale = Reply(0x10);
  ScriptedPeer peer({{Send(stale), Read(12), Send(kReply)}});
  ConnectTo(peer, 300);
  // The comma expression calls DiscardInput on every try, and the log entry is the sign that the
  // stale frame had arrived and was dropped. Sending the request earlier could let the stale frame
  // come in afterwards and be taken for the answer.
  ASSERT_TRUE(WaitUntil([&] {
    return peer.Accepted() == 1 && (client.DiscardInput(), !log.ReceivedFrames().empty());
  }));
  EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{stale}) << "dropped, but still traffic";
  SendRequest();
  Bytes frame;
  EXPECT_EQ(Receive(frame), 29);
  EXPECT_EQ(frame, kReply);
  EXPECT_TRUE(client.Connected());
}

TEST_F(TcpClientTest, PollingPathAllocatesNothing) {
  ScriptedPeer peer(
      {{Read(12), Send(Slice(kReply, 0, 10)), Pause(20), Send(Slice(kReply, 10, 29))}});
  // With no log attached, whatever is counted comes from the client itself.
  TcpClient quiet(counters, nullptr);
  quiet.RemotePort = peer.Port();
  quiet.Timeout = 500;
  ASSERT_TRUE(quiet.Connect());
  uint8_t buffer[MaxTcpFrame];
  // Only one send and one receive are counted; the checks stay outside because they may allocate.
  // The split reply makes the receive wait and resume within the counted stretch.
  countAllocations = true;
  quiet.TcpSend(kRequest.data(), static_cast<int32_t>(kRequest.size()));
  const int32_t n = quiet.TcpReceive(buffer, MaxTcpFrame);
  countAllocations = false;
  EXPECT_EQ(n, 29);
  EXPECT_EQ(allocations, 0);
}

// Connecting.

TEST_F(TcpClientTest, ConnectFailsFastOnARefusedPort) {
  const int bound = BoundSocket(AF_INET);  // bound but not listening: a SYN draws a reset
  ASSERT_GE(bound, 0);
  client.RemotePort = PortOf(bound);
  client.Timeout = 2000;
  const auto start = Clock::now();
  EXPECT_FALSE(client.Connect());
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.LinkErrorText(),
            "No connection to 127.0.0.1:" + client.RemotePort + ": Connection refused");
  ::close(bound);
}

TEST_F(TcpClientTest, ConnectRefusesAPortBeyond16Bits) {
  ScriptedPeer peer({});
  // The peer listens on the wrapped number on purpose. With nobody there, a client that cut the
  // port to 16 bits would be refused as well and the test would pass for the wrong reason.
  client.RemotePort = std::to_string(std::stoi(peer.Port()) + 65536);  // would wrap to the peer
  client.Timeout = 300;
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(peer.Accepted(), 0);
}

struct Target {
  const char* name;
  const char* host;
  int family;
};

void PrintTo(const Target& p, std::ostream* os) { *os << p.name; }

class ConnectTargetTest : public TcpClientTest, public ::testing::WithParamInterface<Target> {};

TEST_P(ConnectTargetTest, ConnectsAndDisconnects) {
  ScriptedPeer peer({}, GetParam().family);
  // A machine without IPv6 loopback fails at bind, and the case is then skipped instead of failed.
  if (!peer.Listening()) GTEST_SKIP() << "no loopback for this address family";
  client.RemoteHost = GetParam().host;
  ConnectTo(peer, 1000);
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 1; }));
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  client.Disconnect();  // a second one is harmless
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(client.Connect());  // and a later connect opens a new connection
  EXPECT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConnectTargetTest,
                         ::testing::Values(Target{"HostName", "localhost", AF_INET},
                                           Target{"Ipv4", "127.0.0.1", AF_INET},
                                           Target{"Ipv6", "::1", AF_INET6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name lookup given up at the deadline goes on in the background; it must neither touch
// freed memory nor stop later connects from working.
TEST_F(TcpClientTest, LookupAbandonedAtTheDeadlineIsSafe) {
  ScriptedPeer peer({});
  client.RemoteHost = "localhost";
  client.RemotePort = peer.Port();
  // With no time allowed, Connect can return while the lookup is still running, and twenty rounds
  // let several of them overlap. The result is not checked in the loop, only that each call
  // returns promptly.
  client.Timeout = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    client.Connect();
    EXPECT_LT(ElapsedMs(start), 1000);
  }
  client.Timeout = 1000;
  EXPECT_TRUE(client.Connect());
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
    // How many connections fit into a queue with backlog 0 depends on the system, so up to eight
    // nonblocking connects are tried until one gets no answer within 100 ms. The descriptors stay
    // open to keep the places taken.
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
  // False when the listener could not be set up or when none of the eight connects hung; the test
  // is skipped then.
  bool Full() const { return full_; }
  std::string Port() const { return PortOf(listener_); }

 private:
  const int listener_;
  std::vector<int> fillers_;
  bool full_ = false;
};

TEST_F(TcpClientTest, ConnectThatNeverCompletesEndsAtTheTimeout) {
  FullListener listener;
  if (!listener.Full()) GTEST_SKIP() << "this network stack does not drop SYNs to a full queue";
  client.RemotePort = listener.Port();
  client.Timeout = 300;
  const auto start = Clock::now();
  EXPECT_FALSE(client.Connect());
  const long elapsed = ElapsedMs(start);
  // The lower bound shows that the client waited for its own deadline rather than failing early,
  // the upper one that it did not wait for the system's much longer connect timeout.
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 2000);
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace quelby
