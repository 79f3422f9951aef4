// The monitor's feed: frames and timeouts of real exchanges against the test peer reach the ring
// paired with their requests, and the transmission log still gets every frame.

#include "traffic/frame_ring_sink.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <regex>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "recording_log.h"

namespace quelby {
namespace {

// Far beyond the delay, so that a loaded machine cannot turn the delayed reply into a timeout.
constexpr int32_t TimeoutMs = 1000;
constexpr int64_t DelayMs = 200;
constexpr uint16_t Connection = 7;

std::vector<FrameRecord> Held(const FrameRing& ring) {
  FrameRing::Batch batch;
  ring.ReadSince(0, ring.Capacity(), batch);
  return batch.Records;
}

// The frames and timeouts held, or else the link events.
std::vector<FrameRecord> Held(const FrameRing& ring, bool events) {
  std::vector<FrameRecord> held = Held(ring);
  std::erase_if(held,
                [&](const FrameRecord& r) { return (r.Event == FrameEvent::Link) != events; });
  return held;
}

TEST(FrameRingSinkTest, RepliesPairWithTheLastRequestOfTheirConnectionOnce) {
  FrameRing ring(16);
  FrameRingSink sink(ring);
  const std::array<uint8_t, 3> a{1, 2, 3}, b{4, 5}, reply{9, 9};
  const uint64_t first = ring.LastSequence() + 1;
  sink.OnFrameSent(1, a);          // first
  sink.OnFrameSent(2, b);          // first + 1
  sink.OnFrameReceived(1, reply);  // answers a
  sink.OnFrameReceived(1, reply);  // a stray frame: a's answer came already
  sink.OnFrameReceived(2, {});     // an empty read: not a frame
  sink.OnTimeout(2);               // b got nothing
  sink.OnFrameReceived(3, reply);  // a connection that sent nothing

  struct Expected {
    uint16_t connection;
    FrameDirection direction;
    FrameEvent event;
    uint64_t request;
  };
  const std::vector<Expected> expected{
      {1, FrameDirection::Sent, FrameEvent::Frame, 0},
      {2, FrameDirection::Sent, FrameEvent::Frame, 0},
      {1, FrameDirection::Received, FrameEvent::Frame, first},
      {1, FrameDirection::Received, FrameEvent::Frame, 0},
      {2, FrameDirection::Received, FrameEvent::Timeout, first + 1},
      {3, FrameDirection::Received, FrameEvent::Frame, 0},
  };
  const std::vector<FrameRecord> held = Held(ring);
  ASSERT_EQ(held.size(), expected.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i].ConnectionId, expected[i].connection);
    EXPECT_EQ(held[i].Direction, expected[i].direction);
    EXPECT_EQ(held[i].Event, expected[i].event);
    EXPECT_EQ(held[i].RequestSequence, expected[i].request);
    EXPECT_EQ(held[i].ResponseMicros >= 0, expected[i].request != 0);
  }

  sink.SetConnection(1, {"127.0.0.1:1502", "Modbus TCP", CaptureCarrier::Stream, FrameFormat::Tcp,
                         "127.0.0.1", 1502});
  EXPECT_EQ(sink.Connection(1).Name, "127.0.0.1:1502");
  EXPECT_EQ(sink.Connection(1).Port, 1502);
  EXPECT_EQ(sink.Connection(2).Name, "");
}

enum class Protocol { Rtu, Tcp };

class FrameRingSinkPeerTest : public testing::TestWithParam<Protocol> {
 protected:
  FrameRingSinkPeerTest() : connection_(Connection) {}

  void SetUp() override {
    connection_.Frames().Subscribe(transmissionLog_);
    connection_.Frames().Subscribe(sink_);
    ConnectionSettings settings;
    if (GetParam() == Protocol::Tcp) {
      peer_ = test::TestPeer::StartTcp();
      settings = test::NetworkLinkSettings(peer_->Port(), TimeoutMs);
    } else {
      pty_ = std::make_unique<test::PtyPair>();
      peer_ = test::TestPeer::StartRtu(pty_->SlavePath());
      settings = test::SerialLinkSettings(pty_->MasterPath(), TimeoutMs);
    }
    std::string failure;
    ASSERT_TRUE(connection_.Open(settings, failure)) << failure;
  }

  void TearDown() override {
    connection_.Close();
    connection_.Frames().Unsubscribe(sink_);
    connection_.Frames().Unsubscribe(transmissionLog_);
  }

  // As the program does: a timeout is told to the sink by whoever got the result, and the link
  // recovers before the next exchange.
  int32_t Read(uint16_t address) {
    const int32_t result = connection_.ModbusTransaction(3, 1, address, 2, values_);
    if (result == ReplyTimeout) sink_.OnTimeout(Connection);
    connection_.Recover();
    return result;
  }

  FrameRing ring_{64};
  FrameRingSink sink_{ring_};
  test::RecordingLog transmissionLog_;
  std::unique_ptr<test::PtyPair> pty_;
  std::unique_ptr<test::TestPeer> peer_;
  quelby::Connection connection_;
  std::array<uint16_t, 8> values_{};
};

INSTANTIATE_TEST_SUITE_P(Protocols, FrameRingSinkPeerTest,
                         testing::Values(Protocol::Rtu, Protocol::Tcp), [](const auto& test) {
                           return test.param == Protocol::Rtu ? "Rtu" : "Tcp";
                         });

TEST_P(FrameRingSinkPeerTest, DelayedReplyAndTimeoutArePairedWithTheirRequests) {
  ASSERT_EQ(Read(0), ReplyOk);
  ASSERT_EQ(Read(QUELBY_PEER_DELAY_ADDRESS(DelayMs)), ReplyOk);
  EXPECT_GE(connection_.LastExchange().ResponseMicros, DelayMs * 1000);
  ASSERT_EQ(Read(QUELBY_PEER_SILENT), ReplyTimeout);
  ASSERT_EQ(Read(1), ReplyOk);

  const std::vector<FrameRecord> held = Held(ring_, false);
  ASSERT_EQ(held.size(), 8u);
  for (std::size_t i = 0; i < held.size(); i += 2) {
    SCOPED_TRACE(i);
    const FrameRecord& request = held[i];
    const FrameRecord& answer = held[i + 1];
    EXPECT_EQ(request.Direction, FrameDirection::Sent);
    EXPECT_EQ(request.ConnectionId, Connection);
    EXPECT_EQ(answer.ConnectionId, Connection);
    EXPECT_EQ(answer.Direction, FrameDirection::Received);
    EXPECT_EQ(answer.RequestSequence, request.Sequence);
    EXPECT_GE(answer.ResponseMicros, 0);
    EXPECT_EQ(answer.Event, i == 4 ? FrameEvent::Timeout : FrameEvent::Frame);
  }
  EXPECT_GE(held[3].ResponseMicros, DelayMs * 1000);
  EXPECT_LT(held[3].ResponseMicros, int64_t{TimeoutMs} * 1000);
  EXPECT_GE(held[5].ResponseMicros, int64_t{TimeoutMs} * 1000);
  EXPECT_EQ(held[5].Length, 0);

  // The transmission log gets the same frames (and the RTU timeout's empty read) as before.
  std::vector<test::Bytes> ringFrames, logFrames;
  for (const FrameRecord& record : held) {
    if (record.Event == FrameEvent::Frame)
      ringFrames.emplace_back(record.Data().begin(), record.Data().end());
  }
  for (const test::LoggedFrame& frame : transmissionLog_.Frames()) {
    if (!frame.bytes.empty()) logFrames.push_back(frame.bytes);
  }
  EXPECT_EQ(logFrames, ringFrames);
  const LastFrames last = sink_.Last(Connection);
  EXPECT_EQ(last.Request, ringFrames[5]);
  EXPECT_EQ(last.Reply, ringFrames[6]);
}

// What the monitor tells of the link, for a slave that closes the connection after each reply
// and for one that stays silent: the ring's rows in order with the frames, and the endpoints.
TEST(LinkEventTest, ASlaveThatClosesAndOneThatIsSilent) {
  auto peer = test::TestPeer::StartTcp({.closeAfter = 1});
  FrameRing ring(64);
  FrameRingSink sink(ring);
  test::RecordingLog log;
  quelby::Connection connection(Connection);
  connection.Frames().Subscribe(sink);
  connection.Frames().Subscribe(log);
  std::string failure;
  ASSERT_TRUE(connection.Open(test::NetworkLinkSettings(peer->Port(), TimeoutMs), failure));
  std::array<uint16_t, 2> values{};
  const auto read = [&](uint16_t address) {
    const int32_t result = connection.ModbusTransaction(3, 1, address, 2, values);
    if (result == ReplyTimeout) sink.OnTimeout(Connection);
    connection.Recover();
    return result;
  };
  ASSERT_EQ(read(0), ReplyOk);
  // The slave has closed: the request goes again on a new connection.
  ASSERT_EQ(read(1), ReplyOk);
  ASSERT_EQ(read(QUELBY_PEER_SILENT), ReplyTimeout);
  connection.Close();
  connection.Frames().Unsubscribe(log);
  connection.Frames().Unsubscribe(sink);

  using Kind = LinkEventKind;
  const std::string where = "127.0.0.1:" + std::to_string(peer->Port());
  // S: sent, R: received, T: timeout; the link's events by their kind.
  std::string order;
  std::vector<std::pair<Kind, std::string>> events;
  for (const FrameRecord& record : Held(ring)) {
    if (record.Event == FrameEvent::Link) {
      order += "E";
      events.emplace_back(record.Link, std::string(record.Data().begin(), record.Data().end()));
    } else {
      order += record.Event == FrameEvent::Timeout        ? "T"
               : record.Direction == FrameDirection::Sent ? "S"
                                                          : "R";
    }
  }
  // Each request after a close may have gone out before the close was seen, or not; the
  // request's new copy, its answer and the timeout come after the reconnect.
  EXPECT_TRUE(std::regex_match(order, std::regex("ESRS?EEESRS?EEESTEEEE"))) << order;
  const std::vector<std::pair<Kind, std::string>> expected{
      {Kind::Connected, where},
      {Kind::ClosedByPeer, events.at(1).second},
      {Kind::Reconnecting, events.at(1).second},
      {Kind::Connected, where},
      {Kind::ClosedByPeer, events.at(4).second},
      {Kind::Reconnecting, events.at(4).second},
      {Kind::Connected, where},
      {Kind::ClosedByUs, "renewal after a timeout"},
      {Kind::Reconnecting, ""},
      {Kind::Connected, where},
      {Kind::ClosedByUs, "Disconnect"},
  };
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(events.at(1).second.starts_with("No connection to " + where + ": "))
      << events.at(1).second;

  // The fan-out tells every sink the same, with the endpoints: the socket's local port while it
  // is up, and still at the event of its end.
  const std::vector<test::LoggedEvent> told = log.Events();
  ASSERT_EQ(told.size(), expected.size());
  for (std::size_t i = 0; i < told.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(told[i].kind, expected[i].first);
    EXPECT_EQ(told[i].text, expected[i].second);
    EXPECT_EQ(told[i].peerHost, "127.0.0.1");
    EXPECT_EQ(told[i].peerPort, peer->Port());
    EXPECT_NE(told[i].localPort, 0);
  }
  // A new connection, a new local port.
  EXPECT_NE(told[0].localPort, told[3].localPort);
  EXPECT_EQ(told[1].localPort, told[0].localPort);
}

}  // namespace
}  // namespace quelby
