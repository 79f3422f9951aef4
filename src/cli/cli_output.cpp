#include "cli/cli_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "files/csv_file.h"
#include "protocol/results.h"

namespace quelby::cli {

std::vector<ShownValue> ShowValues(std::span<const uint16_t> words, uint16_t address,
                                   const WindowFormat& format, AsciiMode ascii) {
  const std::size_t step = format.Number ? static_cast<std::size_t>(RegistersPerValue(format)) : 1;
  const bool numeric = ascii == AsciiMode::Off && ShownFormat(format).Base == Radix::Decimal;
  std::vector<ShownValue> values;
  values.reserve(words.size() / step);
  for (std::size_t i = 0; i < words.size(); i += step) {
    values.push_back({static_cast<uint32_t>((address + i) & 0xFFFF),
                      WindowCellText(words, i, format, ascii, '.'),
                      numeric,
                      {}});
  }
  return values;
}

std::string TableName(uint8_t function) {
  static constexpr const char* Names[] = {"coils", "inputs", "holding", "input-registers"};
  return function >= 1 && function <= 4 ? Names[function - 1] : std::to_string(function);
}

namespace {

// C1 control characters in UTF-8: 0xC2 followed by 0x80 to 0x9F.
bool IsC1At(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool IsC0OrDel(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsC1At(text, i)) {
      out += '.';
      ++i;
    } else {
      out += IsC0OrDel(text[i]) ? '.' : text[i];
    }
  }
  return out;
}

std::string TextValueLines(std::span<const ShownValue> values) {
  std::string text;
  for (const ShownValue& value : values) {
    const std::string label = value.name.empty() ? std::to_string(value.address) : value.name;
    text += TerminalText(label) + '\t' + TerminalText(value.text) + '\n';
  }
  return text;
}

std::string TextRow(const ExchangeRow& row) {
  std::string text = Iso8601LocalTime(row.time) + '\t' + TerminalText(row.window.value_or("")) +
                     "\tunit " + std::to_string(row.unit) + '\t' + TableName(row.function) + '\t' +
                     std::to_string(row.address);
  if (row.result != ReplyOk) return text + '\t' + TerminalText(row.errorText) + '\n';
  for (const ShownValue& value : row.values) text += '\t' + TerminalText(value.text);
  return text + '\n';
}

// The names must keep the order in which CsvRow pushes its fields, and both must be called with
// the same `window`, or the columns shift.
std::string CsvHeader(bool window, std::span<const std::string> valueColumns) {
  std::vector<std::string> fields;
  if (window) fields.emplace_back("Window");
  for (const char* name : {"Time", "Unit", "Function", "Address", "Result"}) {
    fields.emplace_back(name);
  }
  fields.insert(fields.end(), valueColumns.begin(), valueColumns.end());
  return CsvLine(fields);
}

std::string CsvRow(const ExchangeRow& row, bool window, std::size_t valueColumns) {
  std::vector<std::string> fields;
  if (window) fields.push_back(row.window.value_or(""));
  fields.push_back(Iso8601LocalTime(row.time));
  fields.push_back(std::to_string(row.unit));
  fields.push_back(std::to_string(row.function));
  fields.push_back(std::to_string(row.address));
  fields.push_back(row.result == ReplyOk ? "ok" : row.errorText);
  // A written value is kept even when the write failed, so the row shows what was tried; a failed
  // read leaves its value columns empty.
  if (row.written) {
    fields.push_back(*row.written);
  } else if (row.result == ReplyOk) {
    for (const ShownValue& value : row.values) fields.push_back(value.text);
  }
  // Counts the fields pushed before the values. With `window` and 4 value columns, a row of 2
  // values has 8 fields and grows to 10; a longer row is not cut.
  const std::size_t fixed = window ? 6 : 5;
  if (fields.size() < fixed + valueColumns) fields.resize(fixed + valueColumns);
  return CsvLine(fields);
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsC1At(text, i)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned>(static_cast<unsigned char>(text[++i])));
      out += escaped;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsC0OrDel(c)) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

// Walks the text once with `i`, each part of the number moving it on; `digits` takes a run of
// digits and fails on an empty one, so "", "-", "1." and "1e" are refused.
bool IsJsonNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero must stand alone: for "007" `i` stops at 1 and the final test fails, while
  // "0.5" goes on to the fraction.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

std::string JsonRow(const ExchangeRow& row, StatusFunction statusOf) {
  std::string json = "{\"time\":" + JsonString(Iso8601LocalTime(row.time));
  if (row.window) json += ",\"window\":" + JsonString(*row.window);
  json += ",\"unit\":" + std::to_string(row.unit) +
          ",\"function\":" + std::to_string(row.function) +
          ",\"address\":" + std::to_string(row.address);
  const bool named = !row.values.empty() && !row.values.front().name.empty();
  if (row.written) {
    json += ",\"value\":" + JsonString(*row.written);
  } else if (named) {
    json += ",\"fields\":{";
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const ShownValue& value = row.values[i];
      if (i > 0) json += ',';
      json += JsonString(value.name) + ':' +
              (value.numeric && IsJsonNumber(value.text) ? value.text : JsonString(value.text));
    }
    json += '}';
  } else {
    json += ",\"values\":[";
    if (row.result == ReplyOk) {
      for (std::size_t i = 0; i < row.values.size(); ++i) {
        const ShownValue& value = row.values[i];
        if (i > 0) json += ',';
        // A position within a wider value (a float's second register) has none.
        if (value.numeric && value.text.empty()) {
          json += "null";
        } else {
          json += value.numeric && IsJsonNumber(value.text) ? value.text : JsonString(value.text);
        }
      }
    }
    json += ']';
  }
  json += ",\"result\":";
  if (row.result == ReplyOk) {
    json += "\"ok\"";
  } else {
    json += "{\"error\":" + JsonString(row.errorText) +
            ",\"code\":" + std::to_string(statusOf(row.result));
    if (IsExceptionResult(row.result)) {
      json += ",\"exception\":" + std::to_string(ExceptionCodeOf(row.result));
    }
    json += '}';
  }
  return json + "}\n";
}

RowPrinter::RowPrinter(OutputFormat output, bool window, std::vector<std::string> valueColumns,
                       StatusFunction statusOf)
    : output_(output),
      window_(window),
      valueColumns_(std::move(valueColumns)),
      statusOf_(statusOf) {}

void RowPrinter::Print(const ExchangeRow& row) {
  std::string text;
  switch (output_) {
    case OutputFormat::Text:
      text = window_ ? TextRow(row) : TextValueLines(row.values);
      break;
    case OutputFormat::Csv:
      if (!headed_) {
        if (valueColumns_.empty()) {
          for (const ShownValue& value : row.values) valueColumns_.push_back(value.name);
        }
        text = CsvHeader(window_, valueColumns_);
        headed_ = true;
      }
      text += CsvRow(row, window_, valueColumns_.size());
      break;
    case OutputFormat::Json:
      text = JsonRow(row, statusOf_);
      break;
  }
  if ((std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
       std::fflush(stdout) != 0) &&
      error_ == 0) {
    error_ = errno != 0 ? errno : EIO;
  }
}

int RowPrinter::Close(int status) {
  if (error_ == 0 && std::fflush(stdout) == 0) return status;
  std::fprintf(stderr, "quelby-cli: Unable to write the output: %s\n",
               std::strerror(error_ != 0 ? error_ : errno));
  return ExitFailure;
}

}  // namespace quelby::cli
