#include "modbus/address_discovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "demo/demo_device.h"
#include "modbus/connection.h"
#include "protocol/results.h"

namespace quelby {
namespace {

// A slave's answer to a read of `count` from `address`.
using Answerer = std::function<int32_t(uint16_t address, int32_t count)>;

// A slave that serves `served` and answers exception 2 elsewhere, taking reads of at most
// `largest` (exception 3 above).
Answerer Serving(std::vector<AddressRange> served, int32_t largest = 2000) {
  return [=](uint16_t address, int32_t count) {
    if (count > largest) return ExceptionResult(3);
    const int32_t last = address + count - 1;
    for (const AddressRange& range : served) {
      if (address >= range.First && last <= range.Last) return int32_t{ReplyOk};
    }
    return ExceptionResult(2);
  };
}

struct Walk {
  std::vector<AddressRange> found;
  std::string stopped;
  int32_t probes;
  std::vector<int32_t> counts;  // of the reads, in order
};

Walk Discover(const DiscoveryPlan& plan, const Answerer& answer) {
  AddressDiscovery discovery(plan);
  Walk run;
  while (const auto read = discovery.Next()) {
    const int32_t count = read->Last - read->First + 1;
    run.counts.push_back(count);
    discovery.Tell(answer(read->First, count));
  }
  run.found = discovery.Found();
  run.stopped = discovery.Stopped();
  run.probes = discovery.Probes();
  return run;
}

TEST(AddressDiscoveryTest, FindsTheServedRangesByBisection) {
  struct Case {
    const char* name;
    DiscoveryPlan plan;
    Answerer answer;
    std::vector<AddressRange> found;
    int32_t probes;
    std::string text;
  } const cases[] = {
      {"two ranges",
       {3, 0, 15},
       Serving({{0, 7}, {12, 13}}),
       {{0, 7}, {12, 13}},
       15,
       "holding registers 0-7, 12-13"},
      {"reads that answer are joined",
       {3, 0, 249},
       Serving({{0, 124}, {125, 249}}),
       {{0, 249}},
       2,
       "holding registers 0-249"},
      {"every read of the table answers",
       {1, 0, 3999},
       Serving({{0, 65535}}),
       {{0, 3999}},
       2,
       "coils 0-3999"},
      {"single addresses",
       {4, 10, 17},
       Serving({{11, 11}, {13, 13}}),
       {{11, 11}, {13, 13}},
       15,
       "input registers 11, 13"},
      {"a slave that takes short reads",
       {3, 0, 299},
       Serving({{0, 299}}, 62),
       {{0, 299}},
       8,
       "holding registers 0-299"},
      {"nothing served", {2, 0, 3}, Serving({}), {}, 7, "discrete inputs: none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk run = Discover(c.plan, c.answer);
    EXPECT_EQ(run.found, c.found);
    EXPECT_EQ(run.stopped, "");
    EXPECT_EQ(run.probes, c.probes);
    EXPECT_EQ(DiscoveryText(c.plan.Function, run.found), c.text);
    for (const int32_t count : run.counts) {
      EXPECT_LE(count, c.plan.Function <= 2 ? 2000 : 125);
    }
  }
}

TEST(AddressDiscoveryTest, LearnsTheLargestReadTheSlaveTakes) {
  const Walk run = Discover({3, 0, 299}, Serving({{0, 299}}, 62));
  // 125 refused as too long, its halves 62 (answered) and 63 (refused: 31 and 32), then reads
  // of 62, the largest that answered.
  EXPECT_EQ(run.counts, (std::vector<int32_t>{125, 62, 63, 31, 32, 62, 62, 51}));
}

TEST(AddressDiscoveryTest, StopsWhereGoingOnMakesNoSense) {
  const Answerer silent = [](uint16_t, int32_t) { return int32_t{ReplyTimeout}; };
  const Answerer noTable = [](uint16_t, int32_t) { return ExceptionResult(1); };
  struct Case {
    const char* name;
    DiscoveryPlan plan;
    Answerer answer;
    int32_t probes;
    std::string stopped;
  } const cases[] = {
      {"no answer", {3, 0, 999}, silent, 3, "no answer 3 times, at address 0"},
      {"table not served",
       {1, 0, 999},
       noTable,
       1,
       "the slave does not serve this table (exception 1)"},
      {"probes run out", {3, 0, 999, 20}, Serving({}), 20, "after 20 reads, at address 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk run = Discover(c.plan, c.answer);
    EXPECT_EQ(run.probes, c.probes);
    EXPECT_EQ(run.stopped, c.stopped);
    EXPECT_TRUE(run.found.empty());
  }
  // Some timeouts between answers do not stop it.
  int32_t calls = 0;
  const Walk flaky = Discover({3, 0, 124}, [&](uint16_t, int32_t) {
    return ++calls == 1 ? int32_t{ReplyTimeout} : int32_t{ReplyOk};
  });
  EXPECT_EQ(flaky.found, (std::vector<AddressRange>{{0, 124}}));
  EXPECT_EQ(flaky.stopped, "");
}

// On a real exchange: the demo device serves every address of its tables.
TEST(AddressDiscoveryTest, DiscoversOnAConnection) {
  Connection connection;
  ConnectionSettings settings;
  settings.Protocol = "Demo";
  std::string failure;
  ASSERT_TRUE(connection.Open(settings, failure)) << failure;
  const DiscoveryOutcome outcome = DiscoverAddresses(connection, 1, {3, 0, 299});
  EXPECT_EQ(outcome.Found, (std::vector<AddressRange>{{0, 299}}));
  EXPECT_EQ(outcome.Probes, 3);
  std::atomic<bool> canceled{true};
  EXPECT_EQ(DiscoverAddresses(connection, 1, {3, 0, 299}, &canceled).Stopped, "canceled");
}

}  // namespace
}  // namespace quelby
