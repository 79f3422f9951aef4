#include "platform/ini_file.h"

// 8-bit text passes through untouched; names compare with ASCII-only case folding.
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/textconv.h"

namespace quelby {

namespace {

namespace fs = std::filesystem;

constexpr char Utf8Signature[] = "\xEF\xBB\xBF";

// The line rules below mirror how SimpleIni parses a file, so that the line an edit touches is
// the very entry a later read finds.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string TrimTrailingBlanks(std::string text) {
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
  return text;
}

enum class LineKind { Other, Section, Key };

struct LineInfo {
  LineKind kind = LineKind::Other;
  std::string name;  // the section or key name as written
};

// Blanks around a name are dropped: " Port = 502" is the key "Port" and "[ Main ] x" the section
// "Main". A header without its bracket, or a line with nothing before the equals sign, counts as
// Other and is carried along untouched.
LineInfo Classify(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size() || line[i] == ';' || line[i] == '#') return {};
  if (line[i] == '[') {
    ++i;
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t close = line.find(']', i);
    if (close == std::string::npos) return {};
    return {LineKind::Section, TrimTrailingBlanks(line.substr(i, close - i))};
  }
  const std::size_t equals = line.find('=', i);
  if (equals == std::string::npos || equals == i) return {};
  return {LineKind::Key, TrimTrailingBlanks(line.substr(i, equals - i))};
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next line is
      // gathered.
      current.clear();
      open = false;
    } else {
      current.push_back(c);
      open = true;
    }
  }
  // Only text after the last line end makes a further line. Without this test "a\r\n" would give
  // an extra empty line, and the file would grow by one at each save.
  if (open) lines.push_back(std::move(current));
  return lines;
}

std::string JoinLines(const std::string& prefix, const std::vector<std::string>& lines,
                      const char* lineEnd) {
  std::string text = prefix;
  for (const std::string& line : lines) {
    text += line;
    text += lineEnd;
  }
  return text;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // libstdc++ throws for a read that fails (a folder, an I/O error) whatever the stream's
    // exception mask: such a file reads as empty, as one that cannot be opened.
    return {};
  }
  if (in.bad()) return {};
  // The parser stops at a NUL byte; what follows it is not part of the file's settings.
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// A value is one line: anything from a line break on would turn into lines of its own.
std::string OneLine(const std::string& value) {
  return value.substr(0, value.find_first_of("\r\n"));
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop goes on from what was accepted; a signal
    // before any byte was taken just repeats the call.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces `target` by `text` through a temporary file in the same directory, so the old file
// stays whole until the new one is complete.
bool ReplaceFile(const std::string& target, const std::string& text) {
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // Renaming needs write permission on the directory only, so without this test a read-only file
  // would be replaced all the same.
  if (exists && ::access(target.c_str(), W_OK) != 0) return false;  // a read-only file

  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // O_EXCL refuses a name that already exists, so another file is not overwritten; the next
    // attempt takes a new counter value.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = WriteAll(fd, text);
  // The new file would otherwise carry the mode it was created with, not that of the file it
  // replaces.
  if (ok && exists) ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (ok) ok = ::fsync(fd) == 0;
  // The descriptor is closed after a failure too, and an error reported only at close still stops
  // the rename.
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

// The lines are what gets saved; the parse is derived from them and must be renewed after they
// change.
struct IniFile::Impl {
  std::string signature;  // a UTF-8 signature the file began with, written back as found
  std::vector<std::string> lines;
  // The flags turn off UTF-8 handling, repeated keys and multi-line values: bytes stay as stored,
  // the last of repeated keys wins, and a value ends with its line.
  CSimpleIniA parsed{false, false, false};

  void Parse() {
    // Loading adds to what is already held, so without the reset a deleted key would still be
    // found.
    parsed.Reset();
    const std::string text = JoinLines(signature, lines, "\n");
    parsed.LoadData(text.data(), text.size());
  }
};

IniFile::IniFile(std::string path) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  std::string text = ReadWholeFile(path_);
  if (text.compare(0, 3, Utf8Signature) == 0) {
    impl_->signature = Utf8Signature;
    // The signature must go before the split, or a header on the first line would not start with
    // its bracket and would be missed.
    text.erase(0, 3);
  }
  impl_->lines = SplitLines(text);
  impl_->Parse();
}

// Defined here because the unique_ptr can only delete Impl where the type is complete.
IniFile::~IniFile() = default;

bool IniFile::HasSection(const std::string& section) const {
  return impl_->parsed.GetSectionSize(section.c_str()) >= 0;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  // The null default tells a missing key from one with an empty value.
  return impl_->parsed.GetValue(section.c_str(), key.c_str(), nullptr) != nullptr;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
  const char* value = impl_->parsed.GetValue(section.c_str(), key.c_str(), nullptr);
  return value != nullptr ? std::string(value) : defaultValue;
}

int32_t IniFile::ReadInteger(const std::string& section, const std::string& key,
                             const std::string& defaultValue) const {
  return StrToInt(ReadString(section, key, defaultValue));
}

bool IniFile::ReadBool(const std::string& section, const std::string& key,
                       bool defaultValue) const {
  const char* value = impl_->parsed.GetValue(section.c_str(), key.c_str(), nullptr);
  if (value == nullptr) return defaultValue;
  const std::optional<int32_t> number = TryStrToInt(value);
  return number ? *number != 0 : defaultValue;
}

// One pass finds both the key's last entry, in whichever block of the section it stands, and the
// place for a new key, which is the end of the section's first block.
void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  std::vector<std::string>& lines = impl_->lines;
  const std::string entry = OneLine(value);

  // Keys above the first section header belong to the section without a name.
  std::string current;
  bool inFirstBlock = SameName(current, section);
  bool sectionFound = inFirstBlock;
  long firstBlockEnd = -1;  // last non-blank line of the section's first block
  long keyLine = -1;        // the parser keeps the last of repeated keys, so that one is replaced
  std::string keyAsWritten;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineInfo info = Classify(lines[i]);
    if (info.kind == LineKind::Section) {
      current = info.name;
      // Once the section has been found, a second header of the same name no longer counts, so the
      // insertion point stays in the first block.
      inFirstBlock = !sectionFound && SameName(current, section);
      sectionFound = sectionFound || inFirstBlock;
    } else if (info.kind == LineKind::Key && SameName(current, section) &&
               SameName(info.name, key)) {
      keyLine = static_cast<long>(i);
      keyAsWritten = info.name;
    }
    if (inFirstBlock && lines[i].find_first_not_of(" \t") != std::string::npos) {
      firstBlockEnd = static_cast<long>(i);
    }
  }

  // SaveChange ignores the copy during a batch, so copying all lines for each key is spared.
  const std::vector<std::string> before = batching_ ? std::vector<std::string>{} : lines;
  if (keyLine >= 0) {
    // The name keeps the spelling found in the file, but blanks around it go: "  Port = 1" becomes
    // "Port=2".
    lines[keyLine] = keyAsWritten + "=" + entry;
  } else if (sectionFound) {
    // With the header at index 4, the last key at 6 and a blank line at 7, the entry goes in at 7,
    // and the blank line still separates the next section.
    lines.insert(lines.begin() + (firstBlockEnd + 1), key + "=" + entry);
  } else {
    lines.push_back("[" + section + "]");
    lines.push_back(key + "=" + entry);
  }
  SaveChange(before);
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  std::vector<std::string>& lines = impl_->lines;
  const std::vector<std::string> before = lines;
  std::vector<std::string> kept;
  std::string current;
  for (const std::string& line : before) {
    const LineInfo info = Classify(line);
    if (info.kind == LineKind::Section) current = info.name;
    if (info.kind != LineKind::Key || !SameName(current, section) || !SameName(info.name, key)) {
      kept.push_back(line);
    }
  }
  // Nothing matched, so the file is not rewritten.
  if (kept.size() == before.size()) return;
  lines = std::move(kept);
  SaveChange(before);
}

void IniFile::DeleteSection(const std::string& section) {
  std::vector<std::string>& lines = impl_->lines;
  const std::vector<std::string> before = lines;
  std::vector<std::string> kept;
  bool inside = false;
  for (const std::string& line : before) {
    const LineInfo info = Classify(line);
    // Each header decides anew, so every block of that name goes, along with its comments, up to
    // the next header of another name.
    if (info.kind == LineKind::Section) inside = SameName(info.name, section);
    if (!inside) kept.push_back(line);
  }
  if (kept.size() == before.size()) return;
  lines = std::move(kept);
  SaveChange(before);
}

void IniFile::SaveChange(const std::vector<std::string>& before) {
  if (batching_) return;  // saved and parsed once, by CommitBatch
  try {
    Save();
  } catch (...) {
    // The refused change is taken back, or a later successful save would write it too; the parse
    // has not been renewed yet and so still matches.
    impl_->lines = before;
    throw;
  }
  impl_->Parse();
}

// A batch that is not committed leaves the file as it was, since the destructor does not save.
void IniFile::BeginBatch() { batching_ = true; }

void IniFile::CommitBatch() {
  if (!batching_) return;
  // Cleared before saving, so the object is out of the batch even when Save throws.
  batching_ = false;
  Save();
  impl_->Parse();
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::Save() {
  // A link is followed, so the file it names is replaced rather than the link itself.
  std::string target = path_;
  std::error_code error;
  // With an error code the query does not throw; if it fails, the path is used as given.
  if (fs::is_symlink(path_, error)) {
    const fs::path resolved = fs::weakly_canonical(path_, error);
    if (!error) target = resolved.string();
  }
  if (!ReplaceFile(target, JoinLines(impl_->signature, impl_->lines, "\r\n"))) {
    throw IniWriteError("Unable to write to " + path_);
  }
}

}  // namespace quelby
