#include "files/settings_file.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/textconv.h"

namespace quelby {

namespace fs = std::filesystem;

std::string SettingsFileIn(const std::string& executableFolder, bool folderWritable,
                           const std::string& xdgConfigHome, const std::string& home) {
  std::string folder = executableFolder;
  // The slash lets the tests below match whole folder names: "/usr/bin" becomes "/usr/bin/" and
  // counts as a system folder, "/usrdata/" does not.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const bool systemFolder =
      folder.rfind("/usr/", 0) == 0 || folder == "/bin/" || folder == "/sbin/" || folder.empty();
  if (folderWritable && !systemFolder) return folder + "QuPlovane.ini";
  std::string config;
  if (!xdgConfigHome.empty() && xdgConfigHome.front() == '/') {
    config = xdgConfigHome;
  } else if (!home.empty()) {
    config = home + (home.back() == '/' ? "" : "/") + ".config";
  } else {
    return folder + "QuPlovane.ini";
  }
  // With home "/home/a" and no XDG folder this gives "/home/a/.config/quelby/QuPlovane.ini".
  return config + (config.back() == '/' ? "" : "/") + "quelby/QuPlovane.ini";
}

std::string ExecutableFolder() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}

std::string SettingsFilePath() { return SettingsFilePathFor(ExecutableFolder()); }

std::string SettingsFilePathFor(const std::string& folder) {
  const bool writable = !folder.empty() && ::access(folder.c_str(), W_OK) == 0;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  if (home.empty()) {
    // A service or sudo -H may run us without HOME: the account still has one.
    std::vector<char> buffer(16384);
    passwd account{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &account, buffer.data(), buffer.size(), &found) == 0 && found) {
      home = account.pw_dir;
    }
  }
  return SettingsFileIn(folder, writable, xdg != nullptr ? xdg : "", home);
}

bool MakeSettingsFolder(const std::string& settingsPath) {
  const fs::path folder = fs::path(settingsPath).parent_path();
  std::error_code error;
  // A bare file name has no parent folder and needs none made. A folder that already exists keeps
  // its permissions.
  if (folder.empty() || fs::is_directory(folder, error)) return true;
  fs::create_directories(folder, error);
  if (error) return false;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  return true;
}

namespace {

std::string RecentKey(int index) { return "File" + std::to_string(index + 1); }

}  // namespace

std::vector<std::string> ReadRecentFiles(const IniFile& settings) {
  std::vector<std::string> files;
  for (int i = 0; i < RecentFilesLimit; ++i) {
    const std::string path = settings.ReadString("RecentFiles", RecentKey(i), "");
    // A hand-edited list may repeat a file or skip a key: it shows once, in its first place.
    if (!path.empty() && std::find(files.begin(), files.end(), path) == files.end()) {
      files.push_back(path);
    }
  }
  return files;
}

void WriteRecentFiles(IniFile& settings, const std::vector<std::string>& files) {
  settings.BeginBatch();
  for (int i = 0; i < RecentFilesLimit; ++i) {
    // All the keys are written, so a shorter list blanks what a longer one left: with three files,
    // File4 to File8 become empty.
    settings.WriteString("RecentFiles", RecentKey(i),
                         i < static_cast<int>(files.size()) ? files[i] : std::string());
  }
  settings.CommitBatch();
}

std::vector<std::string> WithRecentFile(std::vector<std::string> files, const std::string& path) {
  return WithFront(std::move(files), path, RecentFilesLimit);
}

std::vector<std::string> WithFront(std::vector<std::string> list, const std::string& entry,
                                   std::size_t limit) {
  list.erase(std::remove(list.begin(), list.end(), entry), list.end());
  list.insert(list.begin(), entry);
  if (list.size() > limit) list.resize(limit);
  return list;
}

namespace {

constexpr char HistorySection[] = "RequestHistory";

std::string HistoryKey(std::size_t index) { return "Request" + std::to_string(index + 1); }

}  // namespace

int ReadRequestHistoryLength(const IniFile& settings) {
  const std::optional<int32_t> length =
      TryStrToInt(settings.ReadString(HistorySection, "Length", ""));
  return length && *length >= 1 && *length <= MaxRequestHistoryLength ? *length
                                                                      : DefaultRequestHistoryLength;
}

std::vector<std::string> ReadRequestHistory(const IniFile& settings) {
  const auto length = static_cast<std::size_t>(ReadRequestHistoryLength(settings));
  std::vector<std::string> requests;
  for (std::size_t i = 0; requests.size() < length; ++i) {
    const std::string request = settings.ReadString(HistorySection, HistoryKey(i), "");
    if (request.empty()) break;
    if (std::find(requests.begin(), requests.end(), request) == requests.end()) {
      requests.push_back(request);
    }
  }
  return requests;
}

void WriteRequestHistory(IniFile& settings, const std::vector<std::string>& requests) {
  const auto length = static_cast<std::size_t>(ReadRequestHistoryLength(settings));
  settings.BeginBatch();
  std::size_t i = 0;
  for (; i < std::min(length, requests.size()); ++i) {
    settings.WriteString(HistorySection, HistoryKey(i), requests[i]);
  }
  for (; settings.HasKey(HistorySection, HistoryKey(i)); ++i) {
    settings.DeleteKey(HistorySection, HistoryKey(i));
  }
  settings.CommitBatch();
}

}  // namespace quelby
