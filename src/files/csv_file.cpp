#include "files/csv_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "platform/textconv.h"

namespace quelby {

namespace {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0, least = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the records of a CSV text one at a time.
class CsvReader {
 public:
  CsvReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  }

  bool AtEnd() const { return at_ >= text_.size(); }

  // The next record into `table`: a row, an error, or nothing for an empty line.
  void Next(CsvTable& table) {
    CsvRow row;
    row.Line = line_;
    std::string field;
    bool quoted = false;  // the current field began with a quote
    const auto fail = [&](const char* text) {
      table.Errors.push_back({row.Line, text});
      SkipLine();
    };
    if (EndOfLine()) return;  // an empty line
    while (true) {
      if (field.empty() && !quoted && QuoteAfterBlanks()) {
        quoted = true;
        if (!ReadQuoted(field)) {
          table.Errors.push_back({row.Line, "quoted field not closed"});
          return;
        }
        SkipBlanks();
        continue;
      }
      if (AtEnd() || Peek() == '\r' || Peek() == '\n' || Peek() == delimiter_) {
        if (!IsUtf8(field)) return fail("not UTF-8 text");
        row.Fields.push_back(std::move(field));
        field.clear();
        quoted = false;
        if (AtEnd() || Peek() != delimiter_) break;
        ++at_;
        continue;
      }
      if (quoted) return fail("text after a closing quote");
      if (Peek() == '"') return fail("quote inside an unquoted field");
      field.push_back(text_[at_++]);
    }
    EndOfLine();
    table.Rows.push_back(std::move(row));
  }

 private:
  char Peek() const { return text_[at_]; }

  // Consumes a line end (CR LF, LF or CR) if one is next.
  bool EndOfLine() {
    if (AtEnd()) return false;
    if (Peek() == '\r') {
      ++at_;
      if (!AtEnd() && Peek() == '\n') ++at_;
    } else if (Peek() == '\n') {
      ++at_;
    } else {
      return false;
    }
    ++line_;
    return true;
  }

  // Blanks around a quoted field are not part of it, as people write "1, \"a, b\"" by hand.
  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++at_;
  }
  // At the start of a field: true, past the opening quote, when blanks and a quote come next.
  bool QuoteAfterBlanks() {
    std::size_t ahead = at_;
    while (ahead < text_.size() && (text_[ahead] == ' ' || text_[ahead] == '\t')) ++ahead;
    if (ahead >= text_.size() || text_[ahead] != '"') return false;
    at_ = ahead + 1;
    return true;
  }

  void SkipLine() {
    while (!AtEnd() && !EndOfLine()) ++at_;
  }

  // After the opening quote: the field up to its closing quote, line ends counted.
  bool ReadQuoted(std::string& field) {
    while (!AtEnd()) {
      const char c = text_[at_++];
      if (c == '"') {
        if (AtEnd() || Peek() != '"') return true;
        ++at_;
      } else if (c == '\n' || (c == '\r' && (AtEnd() || Peek() != '\n'))) {
        ++line_;
      }
      field.push_back(c);
    }
    return false;
  }

  std::string_view text_;
  char delimiter_;
  std::size_t at_ = 0;
  int line_ = 1;
};

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

std::string CsvField(std::string_view field, char delimiter) {
  if (field.find_first_of(std::string{delimiter, '"', '\r', '\n'}) == std::string_view::npos) {
    return std::string(field);
  }
  std::string text = "\"";
  for (const char c : field) {
    if (c == '"') text.push_back('"');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

std::string CsvLine(std::span<const std::string> fields, char delimiter) {
  // One empty field would be an empty line, which is no record.
  if (fields.size() == 1 && fields[0].empty()) return "\"\"\r\n";
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line.push_back(delimiter);
    line += CsvField(fields[i], delimiter);
  }
  return line + "\r\n";
}

std::string CsvErrorText(const CsvError& error) {
  return "line " + std::to_string(error.Line) + ": " + error.Text;
}

CsvTable ParseCsv(std::string_view text, char delimiter) {
  CsvTable table;
  CsvReader reader(text, delimiter);
  while (!reader.AtEnd()) reader.Next(table);
  return table;
}

RegisterMapImport ParseRegisterMap(std::string_view text, char delimiter) {
  CsvTable table = ParseCsv(text, delimiter);
  RegisterMapImport result;
  result.Errors = std::move(table.Errors);
  std::map<uint16_t, int> lineOf;  // the line each address was given on
  bool exportRows = false;
  for (std::size_t r = 0; r < table.Rows.size(); ++r) {
    const CsvRow& row = table.Rows[r];
    const auto field = [&](std::size_t i) {
      return i < row.Fields.size() ? Trimmed(row.Fields[i]) : std::string_view();
    };
    const auto fail = [&](std::string message) {
      result.Errors.push_back({row.Line, std::move(message)});
    };
    if (r == 0 && EqualIgnoringCase(field(0), "address")) {
      // A value export's header: its rows carry the value and registers where a map has its
      // format, and are read for their addresses and aliases.
      const std::vector<std::string> exported = ExportHeader();
      exportRows = row.Fields.size() == exported.size() &&
                   std::equal(exported.begin(), exported.end(), row.Fields.begin(),
                              [](const std::string& a, const std::string& b) {
                                return EqualIgnoringCase(a, Trimmed(b));
                              });
      continue;
    }

    std::size_t used = row.Fields.size();
    while (used > 0 && field(used - 1).empty()) --used;
    if (used == 0) continue;  // a spreadsheet's empty row: ",,"
    // An exported row without an alias clears it.
    if (exportRows) used = 2;
    if (used > 3) {
      fail("expected address, alias and format, found " + std::to_string(used) + " fields");
      continue;
    }
    if (used == 1) {
      fail("expected address and alias");
      continue;
    }
    const std::optional<int32_t> address = TryStrToInt(field(0));
    if (!address || *address < 0 || *address > 0xFFFF) {
      fail(Quoted(field(0)) + " is not an address (0 to 65535)");
      continue;
    }
    RegisterMapEntry entry;
    entry.Line = row.Line;
    entry.Address = static_cast<uint16_t>(*address);
    entry.Alias = std::string(field(1));
    if (const std::string_view format = used > 2 ? field(2) : std::string_view(); !format.empty()) {
      entry.Format = ParseDisplayFormat(format);
      if (!entry.Format) entry.Number = ParseNumberFormat(format);
      if (!entry.Format && !entry.Number) {
        fail("unknown format " + Quoted(format));
        continue;
      }
    }
    if (const auto [at, added] = lineOf.emplace(entry.Address, row.Line); !added) {
      fail("address " + std::to_string(entry.Address) + " is already on line " +
           std::to_string(at->second));
      continue;
    }
    result.Entries.push_back(std::move(entry));
  }
  if (!result.Errors.empty()) {
    result.Entries.clear();
    std::stable_sort(result.Errors.begin(), result.Errors.end(),
                     [](const CsvError& a, const CsvError& b) { return a.Line < b.Line; });
  }
  return result;
}

std::vector<std::string> ExportHeader() { return {"Address", "Alias", "Value", "Raw"}; }

std::vector<std::string> ExportRow(int address, std::string_view alias, std::string_view value,
                                   std::span<const uint16_t> registers) {
  std::string raw;
  for (const uint16_t word : registers) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", word);
    if (!raw.empty()) raw.push_back(' ');
    raw += hex;
  }
  return {std::to_string(address), std::string(alias), std::string(value), raw};
}

std::string Iso8601Time(std::chrono::system_clock::time_point time,
                        std::chrono::minutes utcOffset) {
  using namespace std::chrono;
  const auto local = floor<milliseconds>(time) + utcOffset;
  const auto day = floor<days>(local);
  const year_month_day date{sys_days(day.time_since_epoch())};
  const hh_mm_ss<milliseconds> clock{local - day};
  const long offset = utcOffset.count();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d%c%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()), offset < 0 ? '-' : '+',
                static_cast<int>(std::labs(offset) / 60), static_cast<int>(std::labs(offset) % 60));
  return text;
}

std::string Iso8601LocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(time));
  std::tm local{};
  localtime_r(&seconds, &local);
  return Iso8601Time(time, duration_cast<minutes>(std::chrono::seconds(local.tm_gmtoff)));
}

std::vector<std::string> ValueLogTitle(std::string_view window, int unit, std::string_view table,
                                       std::string_view connection, std::string_view format) {
  return {"# Window", std::string(window), "Unit",       std::to_string(unit),
          "Table",    std::string(table),  "Connection", std::string(connection),
          "Format",   std::string(format)};
}

std::vector<std::string> ValueLogHeader(std::span<const std::string> columns) {
  std::vector<std::string> header{"Time"};
  header.insert(header.end(), columns.begin(), columns.end());
  return header;
}

std::vector<std::string> ValueLogRow(std::chrono::system_clock::time_point time,
                                     std::span<const std::string> values) {
  std::vector<std::string> row{Iso8601LocalTime(time)};
  row.insert(row.end(), values.begin(), values.end());
  return row;
}

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// rename(2) that refuses to replace `to`; a file system without RENAME_NOREPLACE gets a check
// before a plain rename.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (Exists(to)) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::string PutAside(const std::string& path, int keep) {
  const auto generation = [&path](int n) { return path + "." + std::to_string(n); };
  const auto failed = [](const std::string& from, const std::string& to) {
    return "Unable to put " + from + " aside as " + to + ": " + std::strerror(errno);
  };
  if (!Exists(path)) return {};
  // The generations there are without a gap from .1; the first one missing is free to move into.
  // A name that cannot even be looked at (too long, a folder not searchable) ends it here.
  int last = 0;
  for (struct stat st{}; last < std::numeric_limits<int>::max() - 1; ++last) {
    if (::lstat(generation(last + 1).c_str(), &st) == 0) continue;
    if (errno == ENOENT) break;
    return failed(last == 0 ? path : generation(last), generation(last + 1));
  }
  if (keep > 0 && last >= keep) {
    if (::unlink(generation(keep).c_str()) != 0 && errno != ENOENT) {
      return "Unable to remove " + generation(keep) + ": " + std::strerror(errno);
    }
    last = keep - 1;
  }
  for (int n = last; n >= 0; --n) {
    const std::string from = n == 0 ? path : generation(n);
    if (!RenameNoReplace(from, generation(n + 1))) return failed(from, generation(n + 1));
  }
  return {};
}

CsvAppender::CsvAppender(std::string path, std::string header, uint64_t sizeLimit, int keep)
    : path_(std::move(path)), header_(std::move(header)), sizeLimit_(sizeLimit), keep_(keep) {}

CsvAppender::~CsvAppender() { Close(); }

void CsvAppender::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool CsvAppender::Fail(int error) {
  ++failed_;
  error_ = "Unable to write to " + path_ + ": " + std::strerror(error);
  // Opened again at the next line: the cause may be gone by then.
  Close();
  return false;
}

// Writes `bytes` at the end of the file, all of them or (as far as the file allows) none: what
// a failed write left is cut off again.
bool CsvAppender::WriteAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      if (done > 0) (void)::ftruncate(fd_, static_cast<off_t>(size_));
      return Fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
  return true;
}

bool CsvAppender::Open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) return Fail(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(errno);
  size_ = static_cast<uint64_t>(st.st_size);
  regular_ = S_ISREG(st.st_mode);
  if (size_ == 0 && !header_.empty()) return WriteAll(header_);
  return true;
}

bool CsvAppender::Append(std::string_view line) noexcept {
  try {
    if (fd_ >= 0) {
      // Still the file at path? A removed folder or a file moved away needs a new one.
      struct stat atPath {
      }, held{};
      if (::stat(path_.c_str(), &atPath) != 0 || ::fstat(fd_, &held) != 0 ||
          atPath.st_dev != held.st_dev || atPath.st_ino != held.st_ino) {
        Close();
      }
    }
    if (fd_ < 0 && !Open()) return false;
    // A device or a pipe (a log to /dev/null, a terminal) has no size to keep within, and its
    // name is not the log's to move.
    if (regular_ && sizeLimit_ > 0 && size_ > 0 && size_ + line.size() > sizeLimit_) {
      Close();
      // A file that cannot be put aside is kept as it is: the line fails, and the reason says
      // why, rather than the file being emptied to stay within the limit.
      if (std::string failure = PutAside(path_, keep_); !failure.empty()) {
        ++failed_;
        error_ = std::move(failure);
        return false;
      }
      if (!Open()) return false;
    }
    if (!WriteAll(line)) return false;
    error_.clear();
    return true;
  } catch (...) {
    // Only memory for the error text can run out here; the line is lost, not the program.
    ++failed_;
    return false;
  }
}

}  // namespace quelby
