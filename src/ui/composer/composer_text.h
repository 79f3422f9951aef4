// What the request composer shows and copies, as pure functions: the PDU the user types in hex
// checked and parsed, the request frame as a link's framing puts it on the wire, and the request
// as a quelby-cli command line. No Qt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/framing.h"
#include "transport/connection_settings.h"

namespace quelby {

// The longest PDU: a function code and 252 bytes of data.
inline constexpr std::size_t MaxPduLength = 253;

// A PDU typed in hex, the function code first, the unit apart. Blanks, ':' and '-' between the
// digits are ignored, as are "0x" prefixes of pairs. Empty `Error` when the PDU is fine.
struct ParsedPdu {
  std::vector<uint8_t> Pdu;
  std::string Error;
  bool Ok() const { return Error.empty(); }
};
ParsedPdu ParsePduHex(std::string_view text);

// Numbers a form field takes, in decimal or with "0x" in hex, apart by blanks or commas, each
// from `min` to `max`; empty `Error` when all are.
struct ParsedNumbers {
  std::vector<uint16_t> Values;
  std::string Error;
  bool Ok() const { return Error.empty(); }
};
ParsedNumbers ParseNumbers(std::string_view text, uint16_t min = 0, uint16_t max = 0xFFFF);

// File record sub-requests: "FILE/RECORD/LENGTH" for a read, "FILE/RECORD: VALUES" for a write,
// several apart by ';'. Empty `Error` when every part is one.
struct ParsedFileRecords {
  std::vector<uint16_t> Files, Records, Lengths;
  std::vector<std::vector<uint16_t>> Values;
  std::string Error;
  bool Ok() const { return Error.empty(); }
};
ParsedFileRecords ParseFileRecords(std::string_view text, bool write);

// "01 03 00 0A": upper-case pairs, one blank apart.
std::string HexBytes(std::span<const uint8_t> bytes);

// The ADU of `unitPdu` as `format` puts it on the wire, in the form the user reads it: RTU and
// MBAP as hex pairs (MBAP's transaction identifier, which the link chooses per request, as
// "tt tt"), ASCII as its line with CR LF spelt out. Empty when it does not fit.
std::string FramePreview(FrameFormat format, std::span<const uint8_t> unitPdu);

// The command that sends `pdu` to `unit` over a connection with `settings`, with the link's
// options as quelby-cli spells them, the request as the function's own subcommand where it has
// one that sends exactly these bytes, else as `raw HEX`. Arguments holding blanks or shell
// characters are quoted.
std::string CliCommandLine(const ConnectionSettings& settings, uint8_t unit,
                           std::span<const uint8_t> pdu);

}  // namespace quelby
