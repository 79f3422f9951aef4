#include "ui/composer/composer_text.h"

#include <algorithm>
#include <array>
#include <exception>

#include "platform/textconv.h"
#include "transport/link_kinds.h"
#include "transport/serial_settings.h"

namespace quelby {

namespace {

constexpr char Digits[] = "0123456789ABCDEF";

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ':' || c == '-' || c == ','; }

// Quoted for a POSIX shell where it holds anything but the characters a shell takes as they are.
std::string ShellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_./:=@%+,") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The quelby-cli option that chooses each kind of link.
struct CliLink {
  std::string_view Kind;
  const char* Option;
  bool Serial;
};
constexpr std::array<CliLink, 7> CliLinks{{{"ModbusRTU", "--rtu", true},
                                           {"ModbusASCII", "--ascii", true},
                                           {"ModbusTCP", "--tcp", false},
                                           {"ModbusRTUoverTCP", "--rtu-over-tcp", false},
                                           {"ModbusUDP", "--udp", false},
                                           {"ModbusRTUoverUDP", "--rtu-over-udp", false},
                                           {DemoLinkId, "--demo", false}}};

uint16_t WordAt(std::span<const uint8_t> pdu, std::size_t at) {
  return static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]);
}

std::string HexWord(uint16_t value) {
  return std::string("0x") + Digits[value >> 12] + Digits[(value >> 8) & 0xF] +
         Digits[(value >> 4) & 0xF] + Digits[value & 0xF];
}

// The quelby-cli subcommand that sends exactly `pdu`; empty where only `raw` does.
std::vector<std::string> FunctionWords(std::span<const uint8_t> pdu) {
  static constexpr const char* Tables[] = {"coils", "inputs", "holding", "input-registers"};
  const std::size_t n = pdu.size();
  const auto word = [&pdu](std::size_t at) { return std::to_string(WordAt(pdu, at)); };
  const auto registers = [&](std::vector<std::string> words, std::size_t from) {
    for (std::size_t at = from; at + 1 < n; at += 2) words.push_back(HexWord(WordAt(pdu, at)));
    words.insert(words.end(), {"--format", "hex"});
    return words;
  };
  switch (pdu[0]) {
    case 1:
    case 2:
    case 3:
    case 4:
      if (n == 5) return {"read", Tables[pdu[0] - 1], word(1), word(3)};
      break;
    case 5:
      if (n == 5 && (WordAt(pdu, 3) == 0xFF00 || WordAt(pdu, 3) == 0)) {
        return {"write-coil", word(1), WordAt(pdu, 3) != 0 ? "on" : "off"};
      }
      break;
    case 6:
      if (n == 5) return registers({"write-register", word(1)}, 3);
      break;
    case 15:
      if (n >= 6 && n == 6u + pdu[5] && WordAt(pdu, 3) <= pdu[5] * 8) {
        std::vector<std::string> words{"write-coils", word(1)};
        for (uint16_t i = 0; i < WordAt(pdu, 3); ++i) {
          words.push_back((pdu[6 + i / 8] >> (i % 8) & 1) != 0 ? "1" : "0");
        }
        return words;
      }
      break;
    case 16:
      if (n >= 8 && n == 6u + pdu[5] && pdu[5] == 2 * WordAt(pdu, 3)) {
        return registers({"write-registers", word(1)}, 6);
      }
      break;
    case 8:
      if (n == 5) return {"diag", word(1), HexWord(WordAt(pdu, 3))};
      break;
    case 11:
    case 12:
    case 17:
      if (n == 1)
        return {pdu[0] == 11 ? "event-counter" : pdu[0] == 12 ? "event-log" : "report-id"};
      break;
    case 20:
      if (n >= 9 && n == 2u + pdu[1] && pdu[1] % 7 == 0) {
        std::vector<std::string> words{"read-file"};
        for (std::size_t at = 2; at < n; at += 7) {
          if (pdu[at] != 6) return {};
          words.insert(words.end(), {word(at + 1), word(at + 3), word(at + 5)});
        }
        return words;
      }
      break;
    case 22:
      if (n == 7) return {"mask-write", word(1), HexWord(WordAt(pdu, 3)), HexWord(WordAt(pdu, 5))};
      break;
    case 23:
      if (n >= 12 && n == 10u + pdu[9] && pdu[9] == 2 * WordAt(pdu, 7)) {
        return registers({"read-write", word(1), word(3), word(5)}, 10);
      }
      break;
    case 24:
      if (n == 3) return {"fifo", word(1)};
      break;
    case 43: {
      static constexpr const char* Codes[] = {"basic", "regular", "extended"};
      if (n == 4 && pdu[1] == 14 && pdu[2] >= 1 && pdu[2] <= 3 && pdu[3] == 0) {
        return {"device-id", Codes[pdu[2] - 1]};
      }
      if (n == 4 && pdu[1] == 14 && pdu[2] == 4) return {"device-id", std::to_string(pdu[3])};
      break;
    }
    default:
      break;
  }
  return {};
}

}  // namespace

ParsedPdu ParsePduHex(std::string_view text) {
  ParsedPdu parsed;
  const auto refuse = [&parsed](std::string why) {
    parsed.Pdu.clear();
    parsed.Error = std::move(why);
    return parsed;
  };
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsSeparator(c)) {
      if (high >= 0) {
        return refuse("a hex digit without its pair at position " + std::to_string(i));
      }
      continue;
    }
    // "0x" before a pair, not inside one.
    if (high < 0 && c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    const int value = HexDigitValue(c);
    if (value < 0) {
      return refuse("'" + std::string(1, c) + "' at position " + std::to_string(i + 1) +
                    " is no hex digit");
    }
    if (high < 0) {
      high = value;
      continue;
    }
    parsed.Pdu.push_back(static_cast<uint8_t>(high << 4 | value));
    high = -1;
  }
  if (high >= 0) return refuse("an odd number of hex digits: the last byte lacks its second digit");
  if (parsed.Pdu.empty()) return refuse("no PDU: type the function code and its data in hex");
  if (parsed.Pdu.size() > MaxPduLength) {
    return refuse("too long: " + std::to_string(parsed.Pdu.size()) +
                  " bytes, a PDU holds at most " + std::to_string(MaxPduLength));
  }
  return parsed;
}

ParsedNumbers ParseNumbers(std::string_view text, uint16_t min, uint16_t max) {
  ParsedNumbers parsed;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == ',' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '\t') ++end;
    const std::string word(text.substr(i, end - i));
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    std::size_t used = 0;
    long value = -1;
    try {
      value = std::stol(hex ? word.substr(2) : word, &used, hex ? 16 : 10);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != (hex ? word.size() - 2 : word.size()) || value < min || value > max) {
      parsed.Values.clear();
      parsed.Error =
          "'" + word + "' is no number from " + std::to_string(min) + " to " + std::to_string(max);
      return parsed;
    }
    parsed.Values.push_back(static_cast<uint16_t>(value));
    i = end;
  }
  return parsed;
}

ParsedFileRecords ParseFileRecords(std::string_view text, bool write) {
  ParsedFileRecords parsed;
  const auto refuse = [&parsed, write](const std::string& part) {
    parsed = {};
    parsed.Error = "'" + part + "' is no sub-request " +
                   (write ? "FILE/RECORD: VALUES" : "FILE/RECORD/LENGTH");
    return parsed;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::size_t colon = part.find(':');
    const std::string head(write ? part.substr(0, colon) : part);
    if (write && colon == std::string_view::npos) return refuse(std::string(part));
    std::string spaced = head;
    std::replace(spaced.begin(), spaced.end(), '/', ' ');
    const ParsedNumbers numbers = ParseNumbers(spaced);
    if (!numbers.Ok() || numbers.Values.size() != (write ? 2u : 3u)) {
      return refuse(std::string(part));
    }
    parsed.Files.push_back(numbers.Values[0]);
    parsed.Records.push_back(numbers.Values[1]);
    if (write) {
      const ParsedNumbers values = ParseNumbers(part.substr(colon + 1));
      if (!values.Ok() || values.Values.empty()) return refuse(std::string(part));
      parsed.Values.push_back(values.Values);
    } else {
      parsed.Lengths.push_back(numbers.Values[2]);
    }
  }
  if (parsed.Files.empty()) parsed.Error = "no sub-request";
  return parsed;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += Digits[byte >> 4];
    text += Digits[byte & 0x0F];
  }
  return text;
}

std::string FramePreview(FrameFormat format, std::span<const uint8_t> unitPdu) {
  std::array<uint8_t, MaxAduLength> adu{};
  const int32_t length = FramingOf(format).Wrap(unitPdu, 0, adu);
  if (length <= 0) return {};
  const std::span<const uint8_t> frame(adu.data(), static_cast<std::size_t>(length));
  switch (format) {
    case FrameFormat::Tcp:
      return "tt tt " + HexBytes(frame.subspan(2));
    case FrameFormat::Ascii: {
      std::string line(frame.begin(), frame.end());
      if (line.ends_with("\r\n")) line.replace(line.size() - 2, 2, " CR LF");
      return line;
    }
    case FrameFormat::Rtu:
      break;
  }
  return HexBytes(frame);
}

std::string CliCommandLine(const ConnectionSettings& settings, uint8_t unit,
                           std::span<const uint8_t> pdu) {
  std::string line = "quelby-cli";
  const auto add = [&line](const std::string& word) { line += ' ' + ShellWord(word); };
  const CliLink* link = nullptr;
  for (const CliLink& entry : CliLinks) {
    if (entry.Kind == settings.Protocol) link = &entry;
  }
  if (link != nullptr && link->Serial) {
    add(link->Option);
    add(settings.Port);
    add("--baud");
    add(std::to_string(settings.Serial.Bitrate));
    add("--parity");
    add(std::string(ParityText(settings.Serial.Parity)));
    add("--stop-bits");
    add(settings.Serial.StopBits == 0 ? "1" : settings.Serial.StopBits == 1 ? "1.5" : "2");
    if (settings.Protocol == "ModbusASCII") {
      add("--data-bits");
      add(std::to_string(settings.Serial.DataBits));
    }
  } else if (link != nullptr && settings.Protocol != DemoLinkId) {
    add(link->Option);
    const bool ipv6 = settings.Host.find(':') != std::string::npos;
    add((ipv6 ? "[" + settings.Host + "]" : settings.Host) + ":" + settings.TcpPort);
  } else if (link != nullptr) {
    add(link->Option);
  }
  add("--unit");
  add(std::to_string(unit));
  add("--timeout");
  add(std::to_string(settings.Timeout));
  const std::vector<std::string> words =
      pdu.empty() ? std::vector<std::string>() : FunctionWords(pdu);
  if (!words.empty()) {
    for (const std::string& word : words) add(word);
    return line;
  }
  add("raw");
  std::string hex;
  for (const uint8_t byte : pdu) {
    hex += Digits[byte >> 4];
    hex += Digits[byte & 0x0F];
  }
  add(hex);
  return line;
}

}  // namespace quelby
