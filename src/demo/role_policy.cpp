#include "demo/role_policy.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace quelby {

namespace {

struct TableName {
  std::string_view name;
  RoleTable table;
  bool writable;
};

constexpr TableName TableNames[] = {
    {"coils", RoleTable::Coils, true},     {"inputs", RoleTable::Inputs, false},
    {"holding", RoleTable::Holding, true}, {"input-registers", RoleTable::InputRegisters, false},
    {"files", RoleTable::Files, true},
};

// The functions that read or write a table: given in read and write, never in functions.
bool TouchesTable(int function) {
  return (function >= 1 && function <= 6) || function == 15 || function == 16 ||
         (function >= 20 && function <= 24);
}

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(Trimmed(text.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<uint32_t> Number(std::string_view text, uint32_t highest) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > highest) {
    return std::nullopt;
  }
  return value;
}

bool IsAll(std::string_view text) { return text == "all" || text == "*"; }

// Sorts and joins ranges that overlap or touch.
void Merge(RoleRanges& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const RoleRange& a, const RoleRange& b) { return a.First < b.First; });
  RoleRanges merged;
  for (const RoleRange& range : ranges) {
    if (!merged.empty() && uint32_t{range.First} <= uint32_t{merged.back().Last} + 1) {
      merged.back().Last = std::max(merged.back().Last, range.Last);
    } else {
      merged.push_back(range);
    }
  }
  ranges = std::move(merged);
}

// "holding 0-99 200, coils" into `tables`; the reason when it is not.
std::optional<std::string> ParseTables(std::string_view value, bool writing,
                                       std::array<RoleRanges, RoleTableCount>& tables) {
  if (value.empty()) return std::nullopt;
  for (const std::string_view item : Split(value, ',')) {
    std::vector<std::string_view> words;
    for (const std::string_view word : Split(item, ' ')) {
      if (!word.empty()) words.push_back(word);
    }
    if (words.empty()) return "an empty item between commas";
    if (IsAll(words[0])) {
      if (words.size() > 1) return "\"" + std::string(words[0]) + "\" takes no addresses";
      for (const TableName& name : TableNames) {
        if (!writing || name.writable) tables[std::size_t(name.table)] = {{0, 65535}};
      }
      continue;
    }
    const auto name = std::find_if(std::begin(TableNames), std::end(TableNames),
                                   [&](const TableName& t) { return t.name == words[0]; });
    if (name == std::end(TableNames)) {
      return "unknown table \"" + std::string(words[0]) +
             "\" (coils, inputs, holding, input-registers, files or all)";
    }
    if (writing && !name->writable) return std::string(name->name) + " cannot be written";
    RoleRanges& ranges = tables[std::size_t(name->table)];
    if (words.size() == 1) ranges.push_back({0, 65535});
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string_view word = words[i];
      const auto dash = word.find('-');
      const auto first = Number(word.substr(0, dash), 65535);
      const auto last =
          dash == std::string_view::npos ? first : Number(word.substr(dash + 1), 65535);
      if (!first || !last) return "\"" + std::string(word) + "\" is no address or range 0-65535";
      if (*last < *first) return "the range " + std::string(word) + " ends before it starts";
      ranges.push_back({uint16_t(*first), uint16_t(*last)});
    }
    Merge(ranges);
  }
  return std::nullopt;
}

std::optional<std::string> ParseFunctions(std::string_view value, RoleRights& rights) {
  if (value.empty()) return std::nullopt;
  for (const std::string_view item : Split(value, ',')) {
    if (IsAll(item)) {
      rights.AllFunctions = true;
      continue;
    }
    const auto slash = item.find('/');
    const auto function = Number(Trimmed(item.substr(0, slash)), 127);
    if (!function || *function == 0) return "\"" + std::string(item) + "\" is no function code";
    if (TouchesTable(int(*function))) {
      return "function " + std::to_string(*function) +
             " reads or writes a table: give it with read or write";
    }
    if (slash == std::string_view::npos) {
      rights.Functions.insert(uint8_t(*function));
      continue;
    }
    if (*function != 8 && *function != 43) {
      return "only 8 and 43 take a sub-function, not " + std::to_string(*function);
    }
    const auto sub = Number(Trimmed(item.substr(slash + 1)), *function == 8 ? 65535 : 255);
    if (!sub) return "\"" + std::string(item) + "\" has no valid sub-function";
    rights.SubCodes.insert({uint8_t(*function), uint16_t(*sub)});
  }
  return std::nullopt;
}

uint16_t Word(std::span<const uint8_t> pdu, std::size_t at) {
  return static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]);
}

// A span of `count` addresses from `first`; a count of 0 checks the first address alone (the
// device refuses the request anyway).
bool Covers(const RoleRanges& ranges, uint32_t first, uint32_t count) {
  const uint32_t last = first + std::max<uint32_t>(count, 1) - 1;
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const RoleRange& r) { return r.First <= first && last <= r.Last; });
}

// What a request touches: one or two table spans, or, when the PDU is too short to say, only
// the tables.
struct Touch {
  bool write;
  RoleTable table;
  uint32_t first, count;
  bool known;
};

// The file numbers of a file record request's sub-requests; nullopt when they cannot be told.
std::optional<std::vector<uint16_t>> FileNumbers(std::span<const uint8_t> pdu, bool writing) {
  if (pdu.size() < 2 || pdu.size() != std::size_t(2) + pdu[1]) return std::nullopt;
  std::vector<uint16_t> files;
  for (std::size_t at = 2; at < pdu.size();) {
    if (at + 7 > pdu.size()) return std::nullopt;
    files.push_back(Word(pdu, at + 1));
    at += 7 + (writing ? std::size_t(2) * Word(pdu, at + 5) : 0);
  }
  return files;
}

bool TableAllows(const RoleRights& rights, const Touch& touch) {
  const RoleRanges& ranges = (touch.write ? rights.Write : rights.Read)[std::size_t(touch.table)];
  return touch.known ? Covers(ranges, touch.first, touch.count) : !ranges.empty();
}

}  // namespace

std::optional<RolePolicy> ParseRolePolicy(std::string_view text, std::string& error) {
  RolePolicy policy;
  RoleRights* current = nullptr;
  int lineNumber = 0;
  const auto fail = [&](const std::string& what) {
    error = "line " + std::to_string(lineNumber) + ": " + what;
    return std::nullopt;
  };
  for (const std::string_view raw : Split(text, '\n')) {
    ++lineNumber;
    const std::string_view line = Trimmed(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("a section needs its closing ']'");
      const std::string name(Trimmed(line.substr(1, line.size() - 2)));
      if (name.empty()) return fail("a section needs a role name");
      const auto [where, added] = policy.Roles.try_emplace(name);
      if (!added) return fail("the role \"" + name + "\" has a section already");
      current = &where->second;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return fail("expected \"[ROLE]\" or \"KEY = VALUE\"");
    const std::string_view key = Trimmed(line.substr(0, equals));
    const std::string_view value = Trimmed(line.substr(equals + 1));
    if (current == nullptr) return fail("\"" + std::string(key) + "\" before the first [ROLE]");
    std::optional<std::string> wrong;
    if (key == "read") {
      wrong = ParseTables(value, false, current->Read);
    } else if (key == "write") {
      wrong = ParseTables(value, true, current->Write);
    } else if (key == "functions") {
      wrong = ParseFunctions(value, *current);
    } else {
      wrong = "unknown key \"" + std::string(key) + "\" (read, write or functions)";
    }
    if (wrong) return fail(*wrong);
  }
  return policy;
}

bool RoleAllows(const RolePolicy& policy, const std::optional<std::string>& role,
                std::span<const uint8_t> pdu) {
  if (!role || pdu.empty()) return false;
  const auto found = policy.Roles.find(*role);
  if (found == policy.Roles.end()) return false;
  const RoleRights& rights = found->second;
  const uint8_t function = pdu[0];
  const bool sized = pdu.size() >= 5;
  const uint32_t address = sized ? Word(pdu, 1) : 0;
  const uint32_t quantity = sized ? Word(pdu, 3) : 0;
  const auto allows = [&](bool write, RoleTable table, uint32_t count) {
    return TableAllows(rights, {write, table, address, count, sized});
  };
  switch (function) {
    case 1:
      return allows(false, RoleTable::Coils, quantity);
    case 2:
      return allows(false, RoleTable::Inputs, quantity);
    case 3:
      return allows(false, RoleTable::Holding, quantity);
    case 4:
      return allows(false, RoleTable::InputRegisters, quantity);
    case 5:
      return allows(true, RoleTable::Coils, 1);
    case 6:
      return allows(true, RoleTable::Holding, 1);
    case 15:
      return allows(true, RoleTable::Coils, quantity);
    case 16:
      return allows(true, RoleTable::Holding, quantity);
    case 22:
      return allows(true, RoleTable::Holding, 1);
    case 24:
      return TableAllows(rights, {false, RoleTable::Holding, pdu.size() >= 3 ? Word(pdu, 1) : 0u, 1,
                                  pdu.size() >= 3});
    case 23: {
      const bool known = pdu.size() >= 9;
      return TableAllows(rights, {false, RoleTable::Holding, address, quantity, known}) &&
             TableAllows(rights, {true, RoleTable::Holding, known ? Word(pdu, 5) : 0u,
                                  known ? Word(pdu, 7) : 0u, known});
    }
    case 20:
    case 21: {
      const bool writing = function == 21;
      const auto files = FileNumbers(pdu, writing);
      if (!files) return TableAllows(rights, {writing, RoleTable::Files, 0, 1, false});
      return std::all_of(files->begin(), files->end(), [&](uint16_t file) {
        return TableAllows(rights, {writing, RoleTable::Files, file, 1, true});
      });
    }
    default:
      break;
  }
  if (rights.AllFunctions || rights.Functions.contains(function)) return true;
  if (function != 8 && function != 43) return false;
  const std::size_t subLength = function == 8 ? 3 : 2;
  if (pdu.size() < subLength) {
    return std::any_of(rights.SubCodes.begin(), rights.SubCodes.end(),
                       [&](const auto& code) { return code.first == function; });
  }
  return rights.SubCodes.contains({function, function == 8 ? Word(pdu, 1) : uint16_t{pdu[1]}});
}

}  // namespace quelby
