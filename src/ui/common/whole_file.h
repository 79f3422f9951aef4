// Writing a file whole: the old one is replaced only by a complete new one.
#pragma once

#include <QString>
#include <string_view>

namespace quelby {

// The error text ("Unable to write /a/b.csv: Permission denied"), or "" when written.
QString WriteWholeFile(const QString& path, std::string_view text);

}  // namespace quelby
