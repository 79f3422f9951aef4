// The program's settings: the settings file read into typed values once, at start (and again when
// asked), given out to every part of the program, and saved through the one writer there is, the
// INI writer that changes a key where it stands and leaves the rest of the file as it was (CRLF,
// order, comments, keys it does not know). Each save writes only its own keys, onto the file as
// it is on the disk then, and takes the file's values back from what it wrote; a refused save
// throws IniWriteError ("Unable to write to <path>") and changes neither the values nor the file.
// Listeners hear which part of the settings has changed, once per save or reload that changed it.
// No Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/settings_file.h"
#include "platform/ini_file.h"
#include "transport/connection_settings.h"

namespace quelby {

enum class SettingsPart {
  // The list of connections and their keys.
  Connections,
  // File > Recent files.
  RecentFiles,
  // Tools > Request composer's history of sent requests.
  RequestHistory,
  // Everything else: the scan rate, the addressing convention, the monitor's capacity, the value
  // logs' generations and interval, the main window's place.
  General,
};

// The main window's place on the screen (section MainWindow); a key that holds no integer is
// absent.
struct WindowPlace {
  std::optional<int32_t> Left, Top, Width, Height;
  bool Maximized = false;
  bool operator==(const WindowPlace&) const = default;
};

struct GeneralSettings {
  // As stored: Connect and the scan-rate dialog convert it.
  std::string ScanRate = "1000";
  bool AddressingConvention = false;
  // Frames the traffic monitor keeps; absent when the key is missing or no integer.
  std::optional<int32_t> MonitorCapacity;
  int ValueLogGenerations = 0;
  int ValueLogInterval = 0;  // milliseconds; 0: every poll
  WindowPlace MainWindow;
  bool operator==(const GeneralSettings&) const = default;
};

class SettingsStore {
 public:
  using Listener = std::function<void(SettingsPart)>;

 private:
  struct Listeners {
    std::vector<std::pair<int, Listener>> list;
    int next = 0;
  };

 public:
  // Ends its listener's subscription when it goes, whether the store is still there or not (a
  // widget may outlive the window that holds the store).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class SettingsStore;
    Subscription(std::weak_ptr<Listeners> listeners, int id)
        : listeners_(std::move(listeners)), id_(id) {}
    void End();
    std::weak_ptr<Listeners> listeners_;
    int id_ = -1;
  };

  // Reads the file at `path` (a missing one reads as empty).
  explicit SettingsStore(std::string path);

  const std::string& Path() const { return path_; }

  // Reads the file again, for a reader that must see what was edited by hand meanwhile.
  void Reload();

  // The connections the file lists (ConnectionCount), at least the first.
  int ConnectionCount() const { return count_; }
  // The keys of connection `index` (0 to MaxConnections - 1) as the file has them, defaults for
  // what it lacks, also past the end of the list (a connection being added).
  const ConnectionKeys& Connection(int index) const;
  // Its Name key, else "Connection <index + 1>".
  std::string ConnectionName(int index) const;
  const std::vector<std::string>& RecentFiles() const { return recentFiles_; }
  const GeneralSettings& General() const { return general_; }
  // The request composer's history, the most recent first, and how long it may grow.
  const std::vector<std::string>& RequestHistory() const { return requestHistory_; }
  int RequestHistoryLength() const { return requestHistoryLength_; }

  // The saves. Each throws IniWriteError when the file cannot be written.
  // The keys of connection `index` (one past the end of the list adds it).
  void SaveConnection(int index, const ConnectionKeys& keys);
  void RenameConnection(int index, const std::string& name);
  // Connection `index` (1 or more) off the list; the ones after it move down.
  void RemoveConnection(int index);
  void SaveScanRate(const std::string& text);
  void SaveAddressingConvention(bool numbers);
  void SaveValueLogGenerations(int keep);
  void SaveValueLogInterval(int milliseconds);
  void SaveMainWindowPlace(int32_t left, int32_t top, int32_t width, int32_t height,
                           bool maximized);
  // Changes the list as the file holds it now: another instance of the program may have changed
  // it meanwhile.
  void EditRecentFiles(const std::function<void(std::vector<std::string>&)>& edit);
  // `request` (unit and PDU in hex digits) in front of the history as the file holds it now.
  void AddToRequestHistory(const std::string& request);

  [[nodiscard]] Subscription Subscribe(Listener listener);

 private:
  // Writes in one replacement of the file, then takes its values.
  void Save(const std::function<void(IniFile&)>& write);
  // Takes the values of `file` and tells the listeners of each part that changed.
  void Take(const IniFile& file);

  std::string path_;
  int count_ = 1;
  std::vector<ConnectionKeys> connections_;
  std::vector<std::string> recentFiles_;
  std::vector<std::string> requestHistory_;
  int requestHistoryLength_ = DefaultRequestHistoryLength;
  GeneralSettings general_;
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace quelby
