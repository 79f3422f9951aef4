// What the demo device answers wherever it is served (a link inside the program, quelby-cli
// serve over TCP or RTU): every table read, and its exceptions. `transact(function, unit,
// address, count, values)` runs one exchange; reads put their values into `read`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "demo/demo_device.h"
#include "protocol/results.h"

namespace quelby::test {

inline constexpr uint16_t DemoSentinel = 0xA5A5;

template <typename Transact>
void ExpectDemoTables(Transact transact, std::span<uint16_t> read) {
  struct Case {
    uint8_t function;
    uint16_t address, count;
    uint16_t (*expected)(uint16_t address);
  };
  const auto bitPattern = [](uint16_t a) -> uint16_t { return demo::BitPattern(a) ? 1 : 0; };
  const auto word1234 = [](uint16_t a) -> uint16_t { return (0x1234 >> (a - 16)) & 1; };
  const auto holding = [](uint16_t a) { return demo::HoldingRegisterPattern(a); };
  const auto input = [](uint16_t a) { return demo::InputRegisterPattern(a); };
  // The largest reads Modbus allows, and the last addresses of the map.
  for (const Case& c :
       {Case{1, 1000, 2000, bitPattern}, Case{1, 9990, 10, bitPattern}, Case{2, 16, 16, word1234},
        Case{2, 100, 37, bitPattern}, Case{3, 3, 125, holding}, Case{3, 9990, 10, holding},
        Case{4, 100, 125, input}, Case{4, 9999, 1, input}}) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " at " << c.address);
    std::fill(read.begin(), read.end(), DemoSentinel);
    ASSERT_EQ(transact(c.function, uint8_t{1}, c.address, c.count, read), ReplyOk);
    for (uint16_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(read[i], c.expected(static_cast<uint16_t>(c.address + i))) << "position " << i;
    }
    if (c.count < read.size()) {
      EXPECT_EQ(read[c.count], DemoSentinel) << "nothing is written past the count";
    }
  }
  ASSERT_EQ(transact(uint8_t{4}, uint8_t{1}, demo::PiSwFloat, uint16_t{2}, read), ReplyOk);
  EXPECT_EQ(read[0], 0x4049);
  EXPECT_EQ(read[1], 0x0FDB);
}

// Exception 2 for any address at 10000 or beyond; the link stays in step.
template <typename Transact>
void ExpectDemoExceptions(Transact transact, std::span<uint16_t> read) {
  struct Case {
    uint8_t function;
    uint16_t address, count;
  };
  for (const Case& c :
       {Case{3, 9999, 2}, Case{4, 10000, 1}, Case{1, 9000, 1001}, Case{2, 65535, 1}}) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " at " << c.address);
    std::fill(read.begin(), read.end(), DemoSentinel);
    EXPECT_EQ(transact(c.function, uint8_t{1}, c.address, c.count, read), ExceptionResult(2));
    EXPECT_EQ(read[0], DemoSentinel);
  }
  uint16_t word = 1;
  EXPECT_EQ(transact(uint8_t{6}, uint8_t{1}, uint16_t{10000}, uint16_t{1}, std::span(&word, 1)),
            ExceptionResult(2));
  EXPECT_EQ(transact(uint8_t{3}, uint8_t{1}, uint16_t{9999}, uint16_t{1}, read), ReplyOk)
      << "the link is in step after an exception";
}

}  // namespace quelby::test
