// How outcomes change a window document: delivered into the workspace's inbox and drained in
// one batch, they leave the window as they would one at a time (the error line, staleness,
// values and counters), every outcome counted; and what the inbox drops.

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "protocol/results.h"
#include "workspace/window_document.h"
#include "workspace/workspace.h"

namespace quelby {
namespace {

enum class Step { PollOk, PollTimeout, PollInvalid, WriteOk, WriteFailed };

struct Window {
  WindowDocument document;
  Workspace workspace;
  int32_t slot = -1;
  int wakeUps = 0;

  explicit Window(const std::string& refusal = {}) {
    workspace.SetWakeUp([this] { ++wakeUps; });
    workspace.Define(document, {3, 1, 0, 4});
    slot = workspace.Store(&document);
    workspace.Commit(slot);
    // A refused edit that polls may not wipe.
    if (!refusal.empty()) document.SetErrorLine(refusal, ErrorKind::Refusal);
  }

  void Deliver(Step step, uint16_t value) {
    ExchangeOutcome outcome;
    outcome.Slot = slot;
    outcome.Definition = document.Definition();
    const uint16_t values[4] = {value, static_cast<uint16_t>(value + 1), 0, 0};
    const bool write = step == Step::WriteOk || step == Step::WriteFailed;
    if (write) {
      outcome.Exchange = ExchangeOutcome::Kind::Write;
      outcome.Write = {6, 1, 2, 1, {value, 0, 0, 0}};
    } else {
      // The engine takes the window first, which counts the poll.
      PollDefinition poll;
      WriteRequest ignored;
      bool pending = false;
      ASSERT_TRUE(workspace.Take(slot, poll, ignored, pending, 0));
    }
    switch (step) {
      case Step::PollOk:
        outcome.Values = values;
        break;
      case Step::PollTimeout:
        outcome.Result = ReplyTimeout;
        break;
      case Step::PollInvalid:
        outcome.Result = ReplyInvalid;
        break;
      case Step::WriteOk:
        break;
      case Step::WriteFailed:
        outcome.Result = ExceptionResult(2);
        break;
    }
    std::string text;
    if (outcome.Result != ReplyOk) text = ResultText(outcome.Result) + " #" + std::to_string(value);
    outcome.ErrorText = text;
    workspace.Deliver(outcome);
  }

  void Drain() {
    workspace.Drain([](WindowDocument& d, const OutcomeBatch& batch) { d.Apply(batch); });
  }
};

struct Seen {
  std::string errorLine;
  ErrorKind kind;
  bool stale;
  int32_t polledCount;
  uint16_t first;
  int32_t polls, oks, errors;
  std::size_t counted;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* out) {
  *out << "'" << s.errorLine << "' kind " << static_cast<int>(s.kind) << (s.stale ? " stale" : "")
       << " polled " << s.polledCount << " first " << s.first << " polls " << s.polls << " ok "
       << s.oks << " errors " << s.errors << " counted " << s.counted;
}

Seen SeenOf(const WindowDocument& d) {
  return {d.ErrorLine, d.ErrorLineKind, d.Stale,      d.PolledCount,       d.RegisterValues[0],
          d.PollCount, d.OkCount,       d.ErrorCount, d.Statistics.Count()};
}

std::string Describe(const std::vector<Step>& steps) {
  const char* names[] = {"ok", "timeout", "invalid", "write-ok", "write-failed"};
  std::string text;
  for (Step s : steps) text += std::string(names[static_cast<int>(s)]) + " ";
  return text;
}

TEST(WindowOutcomesTest, ABatchLeavesTheWindowAsOutcomesOneAtATimeDo) {
  std::mt19937 random(2027);
  for (int round = 0; round < 3000; ++round) {
    const bool refused = round % 5 == 0;
    std::vector<Step> steps;
    const int length = 1 + static_cast<int>(random() % 10);
    int writes = 0;
    for (int k = 0; k < length; ++k) {
      auto step = static_cast<Step>(random() % 5);
      // Up to three writes: an inbox keeps the outcomes shown so far within its room.
      if ((step == Step::WriteOk || step == Step::WriteFailed) && ++writes > 3) step = Step::PollOk;
      steps.push_back(step);
    }
    SCOPED_TRACE(Describe(steps) + (refused ? "(after a refusal)" : ""));
    Window one(refused ? "'300' is out of range" : "");
    Window batch(refused ? "'300' is out of range" : "");
    for (std::size_t k = 0; k < steps.size(); ++k) {
      one.Deliver(steps[k], static_cast<uint16_t>(10 * k + 1));
      one.Drain();
      batch.Deliver(steps[k], static_cast<uint16_t>(10 * k + 1));
    }
    batch.Drain();
    ASSERT_EQ(SeenOf(batch.document), SeenOf(one.document));
  }
}

TEST(WindowOutcomesTest, WhatTheInboxDropsAndWhenItWakes) {
  Window window;
  window.Deliver(Step::PollOk, 5);
  window.Deliver(Step::PollOk, 6);
  EXPECT_EQ(window.wakeUps, 1) << "one wake-up until the next drain";
  window.Drain();
  EXPECT_EQ(window.document.RegisterValues[0], 6);
  EXPECT_EQ(window.document.OkCount, 2);

  // A poll of a definition that changed while it ran is counted, not shown.
  ExchangeOutcome old;
  old.Slot = window.slot;
  old.Definition = window.document.Definition();
  const uint16_t values[4] = {99, 99, 99, 99};
  old.Values = values;
  window.workspace.Define(window.document, {3, 1, 10, 4});
  window.workspace.Deliver(old);
  EXPECT_EQ(window.wakeUps, 2);
  window.Drain();
  EXPECT_EQ(window.document.RegisterValues[0], 6);
  EXPECT_EQ(window.document.OkCount, 2);
  EXPECT_EQ(window.document.Statistics.Count(), 3u);

  // A poll for a window gone to another connection is no longer its own; a write is.
  window.workspace.SetConnection(window.document, 4);
  ExchangeOutcome timeout;
  timeout.Slot = window.slot;
  timeout.Result = ReplyTimeout;
  window.workspace.Deliver(timeout);
  ExchangeOutcome write;
  write.Slot = window.slot;
  write.Exchange = ExchangeOutcome::Kind::Write;
  write.Result = ExceptionResult(3);
  window.workspace.Deliver(write);
  window.Drain();
  EXPECT_EQ(window.document.ErrorCount, 1);
  EXPECT_EQ(window.document.ErrorLine, "Write failed: " + ResultText(ExceptionResult(3)));

  // Outcomes of a closed window go nowhere.
  window.workspace.Empty(window.slot);
  window.workspace.Deliver(write);
  int drained = 0;
  window.workspace.Drain([&](WindowDocument&, const OutcomeBatch&) { ++drained; });
  EXPECT_EQ(drained, 0);
}

TEST(WindowOutcomesTest, ALoggedWindowHearsEveryPollInOrder) {
  Window window;
  window.workspace.KeepEveryPoll(window.document, true);
  // Every third poll fails, with a text of its own; a write is no poll.
  for (uint16_t k = 0; k < 300; ++k) {
    window.Deliver(k % 3 == 2 ? Step::PollTimeout : Step::PollOk, k);
    if (k == 150) window.Deliver(Step::WriteFailed, k);
  }
  std::vector<std::string> heard;
  window.workspace.Drain([&](WindowDocument& d, const OutcomeBatch& batch) {
    d.Apply(batch);
    for (int k = 0; k < batch.EveryCount; ++k) {
      if (batch.EveryFailed(k)) {
        EXPECT_TRUE(batch.EveryValues(k).empty());
        heard.push_back(batch.EveryErrorText(k));
      } else {
        ASSERT_EQ(batch.EveryValues(k).size(), 4u);
        heard.push_back(std::to_string(batch.EveryValues(k)[0]));
      }
    }
  });
  // The ring's room: the oldest go first, and the ones heard are the newest, in order.
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(OutcomeBatch::EveryRoom));
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const std::size_t k = 300 - heard.size() + i;
    EXPECT_EQ(heard[i],
              k % 3 == 2 ? ResultText(ReplyTimeout) + " #" + std::to_string(k) : std::to_string(k));
  }
  EXPECT_EQ(window.document.OkCount, 200);

  // A failure without a text of its own is told as the error line tells it.
  ExchangeOutcome timeout;
  timeout.Slot = window.slot;
  timeout.Definition = window.document.Definition();
  timeout.Result = ReplyTimeout;
  window.workspace.Deliver(timeout);
  window.workspace.Drain([&](WindowDocument& d, const OutcomeBatch& batch) {
    d.Apply(batch);
    ASSERT_EQ(batch.EveryCount, 1);
    ASSERT_TRUE(batch.EveryFailed(0));
    EXPECT_EQ(batch.EveryErrorText(0), d.ErrorLine);
  });
}

}  // namespace
}  // namespace quelby
