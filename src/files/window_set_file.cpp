#include "files/window_set_file.h"

#include <QFileInfo>

#include "files/window_file.h"

namespace quelby {

void WriteWindowSet(const std::string& path, const std::vector<std::string>& windowFiles) {
  IniFile file(path);
  int32_t n = 0;
  for (const std::string& windowFile : windowFiles) {
    file.WriteString("Scene", "File" + std::to_string(n), windowFile);
    ++n;
  }
  file.WriteInteger("Scene", "NumOfFiles", n);
}

WindowSetReader::WindowSetReader(const std::string& path) : file_(path) {}

int32_t WindowSetReader::Count() const { return file_.ReadInteger("Scene", "NumOfFiles", "0"); }

QString WindowSetReader::WindowFile(int32_t index) const {
  const QString entry =
      DecodeFileText(file_.ReadString("Scene", "File" + std::to_string(index), ""));
  if (entry.isEmpty() || QFileInfo(entry).isAbsolute()) return entry;
  const QString folder = QFileInfo(QString::fromStdString(file_.Path())).path();
  return folder == "." ? entry : folder + "/" + entry;
}

std::string WindowSetReader::EntryFailure(int32_t index) const {
  const std::string entry = WindowFile(index).toStdString();
  return "Cannot open File" + std::to_string(index) + (entry.empty() ? "" : " (" + entry + ")") +
         " of the window set " + file_.Path() + ": ";
}

}  // namespace quelby
