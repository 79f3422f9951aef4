#include "files/settings_file.h"

#include <filesystem>
#include <system_error>

namespace quelby {

namespace fs = std::filesystem;

std::string SettingsFilePath() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return "QuPlovane.ini";
  std::string directory = exe.parent_path().string();
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory + "QuPlovane.ini";
}

}  // namespace quelby
