// The program's settings file "QuPlovane.ini" (beside the executable, or in the user's config
// folder for an installed program), in the INI format of platform/ini_file.h, and the list of
// recent files it keeps.
#pragma once

#include <string>
#include <vector>

#include "platform/ini_file.h"

namespace quelby {

// Where the settings file is: SettingsFileIn for the running executable's folder, whether this
// user may write to it, $XDG_CONFIG_HOME and the home folder.
std::string SettingsFilePath();
// The same for the program in `executableFolder` (quelby-cli finds the application's file).
std::string SettingsFilePathFor(const std::string& executableFolder);
// The running executable's folder; empty when it cannot be told.
std::string ExecutableFolder();

// "QuPlovane.ini" beside the executable, in `executableFolder`, as the Windows version keeps it,
// when `folderWritable` and the folder is not one of the system's (/usr/..., /bin, /sbin: an
// installed program, which root could write beside). Otherwise in the user's config folder:
// `xdgConfigHome`/quelby/, where that is an absolute path (the XDG rule: anything else is
// ignored), else `home`/.config/quelby/. Without a home either, beside the executable after all.
std::string SettingsFileIn(const std::string& executableFolder, bool folderWritable,
                           const std::string& xdgConfigHome, const std::string& home);

// Makes the folder of `settingsPath` (and the ones above it) where it is missing, readable by
// the user alone, so that the first save can create the file. False when that fails.
bool MakeSettingsFolder(const std::string& settingsPath);

// File > Recent files: the window and set files last opened or saved, the most recent first,
// kept in the settings file's section "RecentFiles" as File1 to File8 (empty keys past the end).
inline constexpr int RecentFilesLimit = 8;
std::vector<std::string> ReadRecentFiles(const IniFile& settings);
// Throws IniWriteError; the keys change all together or not at all.
void WriteRecentFiles(IniFile& settings, const std::vector<std::string>& files);
// `files` with `path` in front and nowhere else, cut to RecentFilesLimit.
std::vector<std::string> WithRecentFile(std::vector<std::string> files, const std::string& path);

// Tools > Request composer's history: the requests last sent, the most recent first, each as its
// unit and PDU in hex digits ("0103000A0002"), kept in section "RequestHistory" as Request1,
// Request2, ... and as many as its key Length says (DefaultRequestHistoryLength when absent or
// out of range). Older versions of the program know no such section and leave it as it is.
inline constexpr int DefaultRequestHistoryLength = 50;
inline constexpr int MaxRequestHistoryLength = 1000;
int ReadRequestHistoryLength(const IniFile& settings);
std::vector<std::string> ReadRequestHistory(const IniFile& settings);
// Writes the first Length entries and removes the keys past them; throws IniWriteError.
void WriteRequestHistory(IniFile& settings, const std::vector<std::string>& requests);
// `list` with `entry` in front and nowhere else, cut to `limit`.
std::vector<std::string> WithFront(std::vector<std::string> list, const std::string& entry,
                                   std::size_t limit);

}  // namespace quelby
