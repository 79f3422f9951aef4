// The program's settings file "QuPlovane.ini" beside the executable, in the INI format of
// platform/ini_file.h.
#pragma once

#include <string>

#include "platform/ini_file.h"

namespace quelby {

// The directory of the running executable, with its trailing "/", followed by "QuPlovane.ini".
std::string SettingsFilePath();

}  // namespace quelby
