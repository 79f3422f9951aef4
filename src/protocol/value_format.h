// How a data window shows the words of a poll: the cell text of each position in each of the
// eight display formats, with the optional ASCII suffix. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quelby {

enum class DisplayFormat : uint8_t {
  Decimal,      // unsigned 0..65535
  Integer,      // signed -32768..32767
  Hexadecimal,  // four upper-case digits
  Binary,       // sixteen 0/1 digits, bit 15 first
  Float,        // 32-bit IEEE single, low word in the first register
  SwFloat,      // 32-bit single, high word first
  Double,       // 64-bit IEEE double, lowest word in the first register
  SwDouble,     // 64-bit double, highest word first
};

enum class AsciiMode : uint8_t {
  Off,
  OneChar,         // the low byte
  TwoChar,         // low byte, then high byte
  TwoCharSwapped,  // high byte, then low byte
};

// Sixteen characters, "1" or "0" for bit 15 down to bit 0.
std::string BinaryText(uint16_t word);

// The suffix appended to 16-bit values: two blanks and the word's bytes between apostrophes,
// zero bytes left out; each byte a character of the Windows-1252 set, returned in UTF-8. Empty
// when `mode` is Off.
std::string AsciiSuffix(uint16_t word, AsciiMode mode);

// Text of the value cell of `position` (counted from the window's first address), taken from
// `words` (the poll buffer: words[i] is position i). Float formats fill only the first cell of
// each pair (even positions) or group of four (positions that are multiples of 4); the other
// cells, and a group that would reach past `words`, are empty. Float texts: FloatText (the
// value's own digits, at least as many as read back), no ASCII suffix.
std::string CellText(std::span<const uint16_t> words, std::size_t position, DisplayFormat format,
                     AsciiMode ascii, char decimalSeparator);

}  // namespace quelby
