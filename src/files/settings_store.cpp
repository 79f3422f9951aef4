#include "files/settings_store.h"

#include <algorithm>

#include "files/settings_file.h"
#include "files/value_log_writer.h"
#include "platform/textconv.h"

namespace quelby {

namespace {

constexpr const char* GeneralSection = "General";
constexpr const char* PlaceSection = "MainWindow";

// The first connection's ScanRate is the General part's key, not one of the connection's own.
bool SameConnections(std::vector<ConnectionKeys> a, std::vector<ConnectionKeys> b) {
  a.front().ScanRate.clear();
  b.front().ScanRate.clear();
  return a == b;
}

}  // namespace

SettingsStore::Subscription::Subscription(Subscription&& other) noexcept
    : listeners_(std::move(other.listeners_)), id_(std::exchange(other.id_, -1)) {}

SettingsStore::Subscription& SettingsStore::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    End();
    listeners_ = std::move(other.listeners_);
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

SettingsStore::Subscription::~Subscription() { End(); }

void SettingsStore::Subscription::End() {
  if (const std::shared_ptr<Listeners> listeners = listeners_.lock()) {
    std::erase_if(listeners->list, [this](const auto& entry) { return entry.first == id_; });
  }
  listeners_.reset();
  id_ = -1;
}

SettingsStore::SettingsStore(std::string path)
    : path_(std::move(path)), connections_(MaxConnections) {
  Take(IniFile(path_));
}

void SettingsStore::Reload() { Take(IniFile(path_)); }

const ConnectionKeys& SettingsStore::Connection(int index) const {
  return connections_.at(static_cast<std::size_t>(std::clamp(index, 0, MaxConnections - 1)));
}

std::string SettingsStore::ConnectionName(int index) const {
  return quelby::ConnectionName(Connection(index), index);
}

void SettingsStore::SaveConnection(int index, const ConnectionKeys& keys) {
  Save([&](IniFile& file) { WriteConnectionKeys(file, keys, SectionsOf(index)); });
}

void SettingsStore::RenameConnection(int index, const std::string& name) {
  Save([&](IniFile& file) { file.WriteString(SectionsOf(index).Protocol, "Name", name); });
}

void SettingsStore::RemoveConnection(int index) {
  Save([&](IniFile& file) { quelby::RemoveConnection(file, index); });
}

void SettingsStore::SaveScanRate(const std::string& text) {
  Save([&](IniFile& file) { file.WriteString(GeneralSection, "ScanRate", text); });
}

void SettingsStore::SaveAddressingConvention(bool numbers) {
  Save([&](IniFile& file) { file.WriteBool(GeneralSection, "AddressingConvention", numbers); });
}

void SettingsStore::SaveValueLogGenerations(int keep) {
  Save([&](IniFile& file) { WriteValueLogGenerations(file, keep); });
}

void SettingsStore::SaveValueLogInterval(int milliseconds) {
  Save([&](IniFile& file) { WriteValueLogInterval(file, milliseconds); });
}

void SettingsStore::SaveMainWindowPlace(int32_t left, int32_t top, int32_t width, int32_t height,
                                        bool maximized) {
  Save([&](IniFile& file) {
    file.WriteInteger(PlaceSection, "Left", left);
    file.WriteInteger(PlaceSection, "Top", top);
    file.WriteInteger(PlaceSection, "Width", width);
    file.WriteInteger(PlaceSection, "Height", height);
    file.WriteBool(PlaceSection, "Maximized", maximized);
  });
}

void SettingsStore::EditRecentFiles(const std::function<void(std::vector<std::string>&)>& edit) {
  Save([&](IniFile& file) {
    std::vector<std::string> files = ReadRecentFiles(file);
    edit(files);
    WriteRecentFiles(file, files);
  });
}

void SettingsStore::AddToRequestHistory(const std::string& request) {
  Save([&](IniFile& file) {
    WriteRequestHistory(file, WithFront(ReadRequestHistory(file), request,
                                        static_cast<std::size_t>(ReadRequestHistoryLength(file))));
  });
}

SettingsStore::Subscription SettingsStore::Subscribe(Listener listener) {
  const int id = listeners_->next++;
  listeners_->list.emplace_back(id, std::move(listener));
  return Subscription(listeners_, id);
}

void SettingsStore::Save(const std::function<void(IniFile&)>& write) {
  IniFile file(path_);
  // One replacement of the file: a refused one leaves it, and these values, as they were.
  file.BeginBatch();
  write(file);
  file.CommitBatch();
  Take(file);
}

void SettingsStore::Take(const IniFile& file) {
  std::vector<ConnectionKeys> connections;
  connections.reserve(MaxConnections);
  for (int i = 0; i < MaxConnections; ++i) {
    connections.push_back(ReadConnectionKeys(file, SectionsOf(i)));
  }
  const int count = quelby::ConnectionCount(file);
  std::vector<std::string> recentFiles = ReadRecentFiles(file);
  std::vector<std::string> requestHistory = ReadRequestHistory(file);
  const int requestHistoryLength = ReadRequestHistoryLength(file);
  GeneralSettings general;
  general.ScanRate = connections.front().ScanRate;
  general.AddressingConvention = file.ReadBool(GeneralSection, "AddressingConvention", false);
  general.MonitorCapacity = TryStrToInt(file.ReadString(GeneralSection, "MonitorCapacity", ""));
  general.ValueLogGenerations = ReadValueLogGenerations(file);
  general.ValueLogInterval = ReadValueLogInterval(file);
  const auto place = [&](const char* key) {
    return TryStrToInt(file.ReadString(PlaceSection, key, ""));
  };
  general.MainWindow = {place("Left"), place("Top"), place("Width"), place("Height"),
                        file.ReadBool(PlaceSection, "Maximized", false)};

  std::vector<SettingsPart> changed;
  if (count != count_ || !SameConnections(connections, connections_)) {
    changed.push_back(SettingsPart::Connections);
  }
  if (recentFiles != recentFiles_) changed.push_back(SettingsPart::RecentFiles);
  if (requestHistory != requestHistory_ || requestHistoryLength != requestHistoryLength_) {
    changed.push_back(SettingsPart::RequestHistory);
  }
  if (general != general_) changed.push_back(SettingsPart::General);
  count_ = count;
  connections_ = std::move(connections);
  recentFiles_ = std::move(recentFiles);
  requestHistory_ = std::move(requestHistory);
  requestHistoryLength_ = requestHistoryLength;
  general_ = std::move(general);

  // A listener may end its own subscription, or another's, while it is told: each is looked up
  // afresh, and one that has gone is not called.
  std::vector<int> ids;
  for (const auto& entry : listeners_->list) ids.push_back(entry.first);
  for (const SettingsPart part : changed) {
    for (const int id : ids) {
      const auto& list = listeners_->list;
      const auto found = std::find_if(list.begin(), list.end(),
                                      [id](const auto& entry) { return entry.first == id; });
      if (found == list.end()) continue;
      const Listener listener = found->second;
      listener(part);
    }
  }
}

}  // namespace quelby
