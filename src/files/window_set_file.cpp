#include "files/window_set_file.h"

#include <QFileInfo>

#include "files/window_file.h"

namespace quelby {

namespace {

constexpr char kChartsSection[] = "Charts";

std::string ChartSection(std::size_t index) { return "Chart" + std::to_string(index); }

}  // namespace

void WriteWindowSet(const std::string& path, const std::vector<std::string>& windowFiles,
                    const std::vector<WindowSetChart>& charts) {
  IniFile file(path);
  int32_t n = 0;
  for (const std::string& windowFile : windowFiles) {
    file.WriteString("Scene", "File" + std::to_string(n), windowFile);
    ++n;
  }
  file.WriteInteger("Scene", "NumOfFiles", n);
  for (std::size_t c = 0; c < charts.size(); ++c) {
    const WindowSetChart& chart = charts[c];
    const std::string section = ChartSection(c);
    file.WriteString(section, "Caption", chart.Caption);
    file.WriteInteger(section, "Span", chart.SpanSeconds);
    for (std::size_t s = 0; s < chart.Series.size(); ++s) {
      file.WriteInteger(section, "Window" + std::to_string(s), chart.Series[s].first);
      file.WriteInteger(section, "Position" + std::to_string(s), chart.Series[s].second);
    }
    file.WriteInteger(section, "NumOfSeries", static_cast<int32_t>(chart.Series.size()));
  }
  // A set without charts stays as the older format writes it, unless it replaces one with.
  if (!charts.empty() || file.HasSection(kChartsSection)) {
    file.WriteInteger(kChartsSection, "NumOfCharts", static_cast<int32_t>(charts.size()));
  }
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

std::vector<WindowSetChart> WindowSetReader::Charts() const {
  std::vector<WindowSetChart> charts;
  int32_t count = 0;
  try {
    count = file_.ReadInteger(kChartsSection, "NumOfCharts", "0");
  } catch (const ConversionError&) {
    return charts;
  }
  for (int32_t c = 0; c < count; ++c) {
    const std::string section = ChartSection(static_cast<std::size_t>(c));
    if (!file_.HasSection(section)) continue;
    try {
      WindowSetChart chart;
      chart.Caption = file_.ReadString(section, "Caption", "");
      chart.SpanSeconds = file_.ReadInteger(section, "Span", "60");
      const int32_t series = file_.ReadInteger(section, "NumOfSeries", "0");
      for (int32_t s = 0; s < series; ++s) {
        const std::string n = std::to_string(s);
        if (!file_.HasKey(section, "Window" + n) || !file_.HasKey(section, "Position" + n))
          continue;
        chart.Series.emplace_back(file_.ReadInteger(section, "Window" + n, "0"),
                                  file_.ReadInteger(section, "Position" + n, "0"));
      }
      charts.push_back(std::move(chart));
    } catch (const ConversionError&) {
      continue;
    }
  }
  return charts;
}

}  // namespace quelby
