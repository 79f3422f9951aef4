// quelby-cli run: the data windows of window and window set files polled as the application
// polls them, by the same engine, with one row printed per poll.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "files/settings_file.h"
#include "files/settings_store.h"
#include "files/window_file.h"
#include "files/window_set_file.h"
#include "modbus/polling_engine.h"
#include "platform/textconv.h"
#include "session/connection_session.h"
#include "transport/link_kinds.h"

namespace quelby::cli {

namespace {

struct Window {
  std::string name;  // its file, as given
  PollDefinition poll;
  WindowFormat format;
  AsciiMode ascii = AsciiMode::Off;
};

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool IsWindowSet(const std::string& path) {
  std::string suffix = std::filesystem::path(path).extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix == std::string(".") + WindowSetFileSuffix;
}

// A window as the application loads it: the definition, the format it shows (registers only)
// and its ASCII option. A file refused is refused before anything is sent.
Window LoadWindow(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw LoadError("cannot read '" + path + "'");
  const WindowFileReader reader(path);
  WindowDocument model;
  try {
    reader.ReadDefinition(model);
  } catch (const WindowFileError&) {
    throw;  // names the file already
  } catch (const ConversionError& e) {
    throw LoadError(path + ": " + e.what());
  }
  Window window{path, {model.Function, model.DeviceID, model.Address, model.Length}, {}};
  if (model.Function == 3 || model.Function == 4) window.format = reader.ReadFormat();
  window.ascii = reader.ReadAscii().Shown();
  return window;
}

std::vector<Window> LoadWindows(const std::vector<std::string>& files) {
  std::vector<Window> windows;
  for (const std::string& file : files) {
    if (!IsWindowSet(file)) {
      windows.push_back(LoadWindow(file));
      continue;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
      throw LoadError("cannot read '" + file + "'");
    }
    const WindowSetReader set(file);
    for (int32_t i = 0, n = set.Count(); i < n; ++i) {
      try {
        windows.push_back(LoadWindow(set.WindowFile(i).toStdString()));
      } catch (const std::exception& e) {  // LoadError, ConversionError
        throw LoadError(set.EntryFailure(i) + e.what());
      }
    }
  }
  if (windows.empty()) throw LoadError("no data window to poll");
  return windows;
}

// "Value1" up to as many values as the widest window shows.
std::vector<std::string> ValueColumns(const std::vector<Window>& windows) {
  std::size_t count = 0;
  for (const Window& window : windows) {
    const std::size_t step =
        window.format.Number ? static_cast<std::size_t>(RegistersPerValue(window.format)) : 1;
    count = std::max(count, (window.poll.Length + step - 1) / step);
  }
  std::vector<std::string> columns;
  for (std::size_t i = 1; i <= count; ++i) columns.push_back("Value" + std::to_string(i));
  return columns;
}

// What the session's engine polls: the windows, and each poll's row printed as its outcome comes
// (on the polling thread: nothing here touches a screen).
class RunHost final : public WindowSource, public OutcomeSink {
 public:
  RunHost(const Options& options, std::vector<Window> windows)
      : options_(options),
        windows_(std::move(windows)),
        polls_(windows_.size()),
        printer_(options.output, true, ValueColumns(windows_), StatusOf) {}

  int CloseOutput(int status) { return printer_.Close(status); }
  // Every window has had its polls (with --count).
  bool Done() const { return done_; }

  int32_t DataWindowCount() override { return static_cast<int32_t>(windows_.size()); }

  bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest&, bool& writePending) override {
    if (options_.pollCount > 0 && polls_[slot] >= options_.pollCount) return false;
    poll = windows_[slot].poll;
    writePending = false;
    return true;
  }

  void Deliver(const ExchangeOutcome& outcome) override {
    // A poll cut short by the end of the run is no poll of the window's.
    if (outcome.IsWrite() || outcome.Result == ExchangeStopped) return;
    const int32_t slot = outcome.Slot;
    Print(windows_[slot], outcome);
    ++polls_[slot];
    if (options_.pollCount > 0 && std::all_of(polls_.begin(), polls_.end(), [&](int32_t polls) {
          return polls >= options_.pollCount;
        })) {
      done_ = true;
      StopSignals::Wake();
    }
  }

 private:
  void Print(const Window& window, const ExchangeOutcome& outcome) {
    const PollDefinition& poll = outcome.Definition;
    ExchangeRow row;
    row.time = outcome.Time;
    row.window = window.name;
    row.unit = poll.DeviceID;
    row.function = poll.Function;
    row.address = poll.Address;
    row.result = outcome.Result;
    if (outcome.Result == ReplyOk) {
      row.values = ShowValues(outcome.Values, poll.Address, window.format, window.ascii);
    } else {
      row.errorText = outcome.ErrorText;
    }
    printer_.Print(row);
  }

  const Options& options_;
  const std::vector<Window> windows_;
  std::vector<int32_t> polls_;  // the polling thread's
  RowPrinter printer_;
  std::atomic<bool> done_{false};
};

// The folder of the application whose settings file run takes: quelby-cli's own when the
// application is there (installed, or copied together) or nowhere else; in the build tree the
// application is built in ui/ beside quelby-cli's cli/.
std::string ApplicationFolder(const std::string& cliFolder) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (cliFolder.empty() || fs::is_regular_file(fs::path(cliFolder) / "quelby", error)) {
    return cliFolder;
  }
  const fs::path built = fs::path(cliFolder).parent_path() / "ui";
  if (fs::path(cliFolder).filename() == "cli" && fs::is_regular_file(built / "quelby", error)) {
    return built.string();
  }
  return cliFolder;
}

// "Modbus RTU on /dev/ttyS0", "Modbus TCP to 127.0.0.1:502".
std::string LinkText(const ConnectionSettings& settings) {
  const LinkKind& kind = settings.Kind();
  std::string text(kind.DisplayName);
  if (kind.Uses(SerialLineSettings)) return text + " on " + settings.Serial.PortName;
  if (kind.Uses(NetworkSettings)) return text + " to " + settings.Host + ":" + settings.TcpPort;
  return text;
}

// Waits for the end: every window polled --count times, --duration passed, or a stop signal.
void AwaitEnd(const Options& options, const RunHost& host, const StopSignals& stops) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(options.durationMs);
  while (!StopRequested() && !host.Done()) {
    int timeout = -1;
    if (options.durationMs > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return;
      timeout = static_cast<int>(std::min<int64_t>(left, 60000));
    }
    stops.Wait(timeout);
  }
}

}  // namespace

int RunWindows(const Options& options) {
  std::vector<Window> windows;
  ConnectionSettings settings;
  try {
    windows = LoadWindows(options.files);
    if (options.linkGiven) {
      settings = SettingsOf(options);
      settings.ScanRate = options.intervalMs;
    } else {
      // The connection the application's Connect would make, from its settings file.
      const std::string path = SettingsFilePathFor(ApplicationFolder(ExecutableFolder()));
      settings = ParseConnectionSettings(SettingsStore(path).Connection(0), "");
      if (options.intervalGiven) settings.ScanRate = options.intervalMs;
      std::error_code error;
      if (!std::filesystem::exists(path, error)) {
        std::fprintf(stderr,
                     "quelby-cli: no settings file %s: using %s, the application's default (a "
                     "link option chooses another)\n",
                     path.c_str(), LinkText(settings).c_str());
      }
    }
  } catch (const std::exception& e) {  // LoadError, ConversionError
    std::fprintf(stderr, "quelby-cli: %s\n", e.what());
    return ExitFailure;
  }

  StopSignals stops;
  RunHost host(options, std::move(windows));
  std::atomic<int32_t> scanRate{std::max(settings.ScanRate, 0)};
  ConnectionSession polling(host, host, scanRate);
  Session session(polling.connection);
  if (const int status = TakeKeyPassphrase(options, settings); status != ExitOk) return status;
  if (const int status = session.OpenFiles(options, settings); status != ExitOk) return status;
  ConnectResult connected;
  StartThreadsWithoutStopSignals([&] { connected = polling.Connect(settings); });
  if (!connected.Opened()) return ReportOpenFailure(connected.Text, connected.Detail, settings);
  AwaitEnd(options, host, stops);
  // A poll under way is cut short and ends without a row: the last row printed is a whole one.
  polling.Shutdown();
  // A reply still on its way must not answer whoever uses the line next; a stop (a signal, the
  // end of --duration) means now, though, not after a guard time as long as the timeout.
  if (host.Done()) session.connection.Settle();
  return session.Close(host.CloseOutput(ExitOk));
}

}  // namespace quelby::cli
