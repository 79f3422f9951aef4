// The writes every slave of the tests must keep: functions 6, 5 (on and off), 16 and 15 to unit
// 1, each read back. `transact(function, unit, address, count, values)` runs one exchange;
// reads put their values into `read`.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

#include "protocol/results.h"
#include "protocol/value_codec.h"

namespace quelby::test {

template <typename Transact>
void ExpectWritesReadBack(Transact transact, std::span<uint16_t> read) {
  const auto readBack = [&](uint8_t function, uint16_t address, uint16_t count) {
    return transact(function, uint8_t{1}, address, count, read);
  };
  uint16_t word = 0xBEEF;
  ASSERT_EQ(transact(6, 1, 50, 1, std::span(&word, 1)), ReplyOk);
  ASSERT_EQ(readBack(3, 50, 1), ReplyOk);
  EXPECT_EQ(read[0], 0xBEEF);

  for (const uint16_t on : {uint16_t{1}, uint16_t{0}, uint16_t{1}}) {
    uint16_t coil = on;
    ASSERT_EQ(transact(5, 1, 19, 1, std::span(&coil, 1)), ReplyOk);
    ASSERT_EQ(readBack(1, 19, 1), ReplyOk);
    EXPECT_EQ(read[0], on);
  }

  auto words = EncodeNumber("1.5", {NumberType::Float64, WordOrder::CDAB}, '.').Values;
  ASSERT_EQ(transact(16, 1, 200, 4, words), ReplyOk);
  ASSERT_EQ(readBack(3, 200, 4), ReplyOk);
  EXPECT_EQ((std::array<uint16_t, 4>{read[0], read[1], read[2], read[3]}),
            (std::array<uint16_t, 4>{0, 0, 0, 0x3FF8}));

  std::array<uint16_t, 10> coils{1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
  ASSERT_EQ(transact(15, 1, 300, 10, coils), ReplyOk);
  ASSERT_EQ(readBack(1, 300, 10), ReplyOk);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(read[i], coils[i]) << "coil " << i;
}

}  // namespace quelby::test
