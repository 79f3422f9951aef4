// Reads capture files back with tshark, where the build found it (QUELBY_TSHARK on the test's
// target); tests skip without it.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "peer_process.h"

namespace quelby::test {

using TsharkRows = std::vector<std::vector<std::string>>;

inline bool HaveTshark() {
#ifdef QUELBY_TSHARK
  return true;
#else
  return false;
#endif
}

// The fields tshark reads from `file`, one row per packet; `ok` false when tshark failed (its
// error in `error`). Empty without tshark.
inline TsharkRows Tshark(const std::filesystem::path& file, const std::vector<std::string>& fields,
                         const std::vector<std::string>& options, bool& ok, std::string& error) {
  ok = true;
#ifdef QUELBY_TSHARK
  std::vector<std::string> argv{QUELBY_TSHARK, "-n",     "-r", file.string(),
                                "-T",          "fields", "-E", "separator=|"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const std::string& field : fields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  const CommandResult result = RunCommand(argv, 60000);
  ok = result.status == 0;
  error = result.err;
  TsharkRows rows;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    std::size_t start = 0;
    for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      row.push_back(line.substr(start, bar - start));
    }
    row.push_back(line.substr(start));
    rows.push_back(row);
  }
  return rows;
#else
  (void)file, (void)fields, (void)options, (void)error;
  return {};
#endif
}

}  // namespace quelby::test
