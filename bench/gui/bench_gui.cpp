// make bench, the application's half: can the GUI keep up with the engine?
// - ShowValues for a window of 100 holding registers in each display format (median per call);
// - polling over TCP loopback, the application beside the engine alone (quelby-cli run on the
//   same windows, settings and peers), for one window of 10 registers, 65 windows of 100, and 8
//   connections of 8 windows of 100, each with no pause after a request and with the default
//   one: polls per second, the main thread's busy fraction, the CPU per poll, the memory polling
//   adds and the polling threads' heap allocations per poll; the process's peak memory;
// - 65 windows of 100 with the traffic monitor open, and with the monitor, one chart of 10 series
//   and a CSV value log for every window, and with a continuous capture to a pcapng file, each as
//   a ratio to none of them;
// - the memory a full traffic monitor takes: 1 000 000 frames through the ring and its model.
// Figures only: nothing here fails on a slow machine.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_process.h"
#include "ui/charts/chart_window.h"
#include "ui/charts/value_commands.h"
#include "ui/composer/request_composer.h"
#include "ui/monitor/traffic_monitor.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

// Heap allocations counted per thread: operator new and the C library's own users all end in
// malloc. A thread takes a slot of its own at its first allocation.
namespace {

struct ThreadAllocations {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> polling{false};
  std::atomic<uint64_t> count{0};
};

constexpr int MaxThreadSlots = 4096;
ThreadAllocations g_threadSlots[MaxThreadSlots];
ThreadAllocations g_otherThreads;  // once the slots run out
std::atomic<int> g_threadSlotsTaken{0};
thread_local ThreadAllocations* t_allocations = nullptr;

ThreadAllocations& ThisThreadsAllocations() {
  if (t_allocations == nullptr) {
    const int slot = g_threadSlotsTaken.fetch_add(1, std::memory_order_relaxed);
    t_allocations = slot < MaxThreadSlots ? &g_threadSlots[slot] : &g_otherThreads;
    t_allocations->tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
  }
  return *t_allocations;
}

void CountAllocation() { ThisThreadsAllocations().count.fetch_add(1, std::memory_order_relaxed); }

int ThreadSlotsTaken() {
  return std::min(g_threadSlotsTaken.load(std::memory_order_relaxed), MaxThreadSlots);
}

void MarkPollingThread(pid_t tid) {
  if (tid == static_cast<pid_t>(syscall(SYS_gettid))) {
    ThisThreadsAllocations().polling = true;
    return;
  }
  for (int i = 0; i < ThreadSlotsTaken(); ++i) {
    if (g_threadSlots[i].tid.load(std::memory_order_relaxed) == tid)
      g_threadSlots[i].polling = true;
  }
}

int PollingThreadCount() {
  int count = 0;
  for (int i = 0; i < ThreadSlotsTaken(); ++i) count += g_threadSlots[i].polling ? 1 : 0;
  return count;
}

uint64_t PollingThreadAllocations() {
  uint64_t total = 0;
  for (int i = 0; i < ThreadSlotsTaken(); ++i) {
    if (g_threadSlots[i].polling) total += g_threadSlots[i].count.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

extern "C" void* malloc(std::size_t size) {
  CountAllocation();
  return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
  CountAllocation();
  return __libc_calloc(count, size);
}

extern "C" void* realloc(void* old, std::size_t size) {
  CountAllocation();
  return __libc_realloc(old, size);
}

// Which threads poll: the engine of a network link raises its thread's priority, and asks for the
// thread's priority first, by its kernel thread id, on that thread as it starts.
extern "C" int getpriority(__priority_which_t which, id_t who) noexcept {
  if (which == PRIO_PROCESS && who != 0) MarkPollingThread(static_cast<pid_t>(who));
  const long raw = syscall(SYS_getpriority, which, who);
  return raw < 0 ? -1 : 20 - static_cast<int>(raw);  // the kernel gives 20 - nice
}

using namespace quelby;
using Clock = std::chrono::steady_clock;

namespace {

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs the event loop, as the application does, until `done` holds (checked every 10 ms).
template <typename Done>
void WaitUntil(Done done) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  check.start(10);
  if (!done()) loop.exec();
}

void BenchShowValues(MainWindow& form) {
  DataWindow* window = form.Commands().NewWindow();
  window->functionCombo->setCurrentIndex(2);
  window->lengthEdit->setText("100");
  PollBufferRecord buffer;
  std::printf("ShowValues, 100 holding registers (median of 2000 calls, target <= 200 us):\n");
  struct Format {
    const char* name;
    QRadioButton* button;
  };
  const Format formats[] = {
      {"Decimal", window->decimalButton},         {"Integer", window->integerButton},
      {"Hexadecimal", window->hexadecimalButton}, {"Binary", window->binaryButton},
      {"32bit float", window->floatButton},       {"32bit sw. float", window->swappedFloatButton},
      {"64bit float", window->doubleButton},      {"64bit sw. float", window->swappedDoubleButton}};
  for (const Format& format : formats) {
    format.button->setChecked(true);
    std::vector<double> times;
    for (int call = 0; call < 2000; ++call) {
      // New values every call, as a live slave gives: every cell changes.
      for (int i = 0; i < 110; ++i) buffer.Values[i] = static_cast<uint16_t>(i * 977 + call * 31);
      const auto start = Clock::now();
      window->ShowValues(buffer.Values);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (call % 50 == 0) QApplication::processEvents();  // let the grid repaint now and then
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    std::printf("  %-16s %8.1f us\n", format.name, times[times.size() / 2]);
  }
  window->CloseWithoutAsking();  // its changed definition is not worth a question here
  QApplication::processEvents();
  std::printf("\n");
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Changed only by quelby-bench-gui --case N SECONDS, which runs once, that long.
double MeasureSeconds = 1.5;
int Rounds = 3;

// A row of the table: `connections` connections, each to a test peer of its own, with `windows`
// windows of `registers` holding registers, the send pause `sendPause` ms (none: the default,
// no key in the file). The engine alone is quelby-cli run: for one connection one process on
// the same windows, reading the application's own settings file; for 8 connections 8 processes
// at once, each polling its connection's windows and reading a settings file of that connection
// alone, written as the application's is; their polls and CPU times are summed. quelby-cli
// keeps a transmission log as the application does, and formats every poll's row (to
// /dev/null), where the application draws a window at most every 40 ms.
struct Case {
  const char* name;
  int connections;
  int windows;  // per connection
  int registers;
  std::optional<int> sendPause;
};

const Case Cases[] = {
    {"1 window x 10, pause 0", 1, 1, 10, 0},
    {"65 windows x 100, pause 0", 1, 65, 100, 0},
    {"65 windows x 100, default pause", 1, 65, 100, std::nullopt},
    {"8 connections x 8 x 100, pause 0", 8, 8, 100, 0},
    {"8 connections x 8 x 100, default pause", 8, 8, 100, std::nullopt},
};

int TotalWindows(const Case& c) { return c.connections * c.windows; }

// The settings file of a connection to each of `ports`, the first in the original's sections.
std::string SettingsText(const std::vector<uint16_t>& ports, std::optional<int> sendPause) {
  const std::string pause = sendPause ? "SendPause=" + std::to_string(*sendPause) + "\r\n" : "";
  std::string text =
      "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
      "TCPPort=" +
      std::to_string(ports.at(0)) + "\r\n" + pause + "[General]\r\nTimeout=1000\r\nScanRate=0\r\n";
  for (std::size_t i = 1; i < ports.size(); ++i) {
    text +=
        "[Connection" + std::to_string(i + 1) +
        "]\r\nProtocol=ModbusTCP\r\nIPAddress=127.0.0.1\r\nTCPPort=" + std::to_string(ports[i]) +
        "\r\n" + pause + "Timeout=1000\r\n";
  }
  return text;
}

// Where the `window`th window of a connection starts, in the application and in its file alike.
uint16_t WindowAddress(const Case& c, int window) {
  return static_cast<uint16_t>(window * c.registers);
}

// What quelby-cli runs for one connection: a copy of it beside a settings file, and its windows.
struct CliConnection {
  std::string cli;
  std::vector<std::string> windows;
};

struct CaseFiles {
  std::string appSettings;
  std::vector<CliConnection> connections;
};

CaseFiles WriteCase(const std::string& folder, const Case& c, const std::vector<uint16_t>& ports,
                    const std::string& cliCopy) {
  namespace fs = std::filesystem;
  CaseFiles files;
  std::vector<uint16_t> used(ports.begin(), ports.begin() + c.connections);
  for (int k = 0; k < c.connections; ++k) {
    const fs::path dir = fs::path(folder) / ("connection-" + std::to_string(k + 1));
    fs::create_directories(dir);
    std::ofstream(dir / "QuPlovane.ini", std::ios::binary) << SettingsText({used[k]}, c.sendPause);
    CliConnection connection{(dir / "quelby-cli").string(), {}};
    // quelby-cli takes the settings file beside itself: a link of its own in each folder.
    std::error_code error;
    fs::create_hard_link(cliCopy, connection.cli, error);
    if (error) fs::copy_file(cliCopy, connection.cli);
    for (int i = 0; i < c.windows; ++i) {
      connection.windows.push_back((dir / ("window-" + std::to_string(i + 1) + ".qpf")).string());
      std::ofstream(connection.windows.back(), std::ios::binary)
          << "[DataDefinition]\r\nDeviceID=1\r\nAddress=" << WindowAddress(c, i)
          << "\r\nLength=" << c.registers << "\r\nFunction=3\r\n";
    }
    files.connections.push_back(connection);
  }
  if (c.connections == 1) {
    files.appSettings = (fs::path(folder) / "connection-1" / "QuPlovane.ini").string();
  } else {
    files.appSettings = (fs::path(folder) / "QuPlovane.ini").string();
    std::ofstream(files.appSettings, std::ios::binary) << SettingsText(used, c.sendPause);
  }
  return files;
}

struct Figures {
  double rate = 0;            // polls per second
  double busy = 0;            // main thread CPU time per wall-clock second
  double cpuMicros = 0;       // process CPU time per poll
  double addedMegabytes = 0;  // the peak resident memory while polling, above that before
};

// Hands the heap's free memory back to the system, so that what a run before left there does not
// count in the next one's memory.
void TrimHeap() { malloc_trim(0); }

double ResidentMegabytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The peak resident memory counts from now on (where the kernel lets it be reset); returns the
// resident memory now.
double RestartPeakMemory() {
  TrimHeap();
  std::ofstream("/proc/self/clear_refs") << "5";
  return ResidentMegabytes();
}

double PeakMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;  // kB
  }
  return 0;
}

// What runs beside the polls: the traffic monitor open; one chart plotting 10 values of the
// first window and every window logging its values to a CSV file; a continuous capture to a
// pcapng file (its monitor open).
struct PollingExtras {
  bool monitor = false;
  bool values = false;
  bool capture = false;
};

// The polling threads' allocations and polls over the measured runs of a case.
struct AllocationTally {
  uint64_t allocations = 0;
  long polls = 0;
  double PerPoll() const {
    return static_cast<double>(allocations) / static_cast<double>(std::max(polls, 1L));
  }
};

Figures Application(const std::string& settings, const Case& c, PollingExtras extras,
                    AllocationTally* tally = nullptr) {
  MainWindow form(settings);
  form.showSplashAtStart = false;
  form.resize(1200, 800);
  form.show();
  std::vector<DataWindow*> windows;
  for (int k = 0; k < c.connections; ++k) {
    for (int i = 0; i < c.windows; ++i) {
      DataWindow* window = form.Commands().NewWindow();
      window->functionCombo->setCurrentIndex(2);
      window->addressEdit->setText(QString::number(WindowAddress(c, i)));
      window->lengthEdit->setText(QString::number(c.registers));
      window->connectionCombo->setCurrentIndex(k);
      windows.push_back(window);
    }
  }
  if (extras.monitor || extras.capture) form.Actions().trafficMonitorAction->trigger();
  QApplication::processEvents();
  if (extras.capture) form.trafficMonitor->StartCapture("capture.pcapng");
  if (extras.values) {
    QItemSelectionModel* selection = windows[0]->grid->selectionModel();
    for (int i = 0; i < 10; ++i) {
      selection->select(windows[0]->grid->model()->index(GridRow(i * 7), ValueColumn(i * 7)),
                        QItemSelectionModel::Select);
    }
    form.Values().Plot(windows[0]);
    QDir().mkpath("value-logs");
    form.Values().LogAllWindows("value-logs");
  }

  const double resident = RestartPeakMemory();
  form.Connections().ConnectAll();
  auto polls = [&] {
    long total = 0;
    for (DataWindow* window : windows) total += window->Document().PollCount;
    return total;
  };
  // Warm: every window polled twice, then a while longer.
  QElapsedTimer guard;
  guard.start();
  WaitUntil([&] {
    return std::all_of(windows.begin(), windows.end(),
                       [](DataWindow* w) { return w->Document().PollCount >= 2; }) ||
           guard.elapsed() > 60000;
  });
  QElapsedTimer warm;
  warm.start();
  WaitUntil([&] { return warm.elapsed() >= 200; });
  const long startPolls = polls();
  const uint64_t startAllocations = PollingThreadAllocations();
  const double startThread = ThreadCpuSeconds(), startProcess = ProcessCpuSeconds();
  const auto start = Clock::now();
  QElapsedTimer measured;
  measured.start();
  WaitUntil([&] { return measured.elapsed() >= static_cast<qint64>(MeasureSeconds * 1000); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Poll counts stay far below 2^53, exact as doubles.
  const long count = polls() - startPolls;
  Figures figures;
  figures.rate = static_cast<double>(count) / seconds;
  figures.busy = (ThreadCpuSeconds() - startThread) / seconds;
  figures.cpuMicros =
      (ProcessCpuSeconds() - startProcess) * 1e6 / static_cast<double>(std::max(count, 1L));
  figures.addedMegabytes = PeakMegabytes() - resident;
  if (tally != nullptr) {
    tally->allocations += PollingThreadAllocations() - startAllocations;
    tally->polls += count;
  }
  form.Connections().DisconnectAll();
  WaitUntil([&] {
    return (!form.Connections().AnyConnected() && !form.Connections().AnyDisconnecting()) ||
           guard.elapsed() > 130000;
  });
  return figures;
}

struct CliRun {
  double seconds = 0;
  double cpuSeconds = 0;
  bool ok = true;
};

// Every connection's quelby-cli at once, each window polled `count` times.
CliRun Cli(const CaseFiles& files, int count) {
  std::vector<pid_t> pids;
  const auto start = Clock::now();
  for (std::size_t k = 0; k < files.connections.size(); ++k) {
    const CliConnection& connection = files.connections[k];
    std::vector<std::string> args = {connection.cli, "--log",
                                     "cli-transmission-" + std::to_string(k + 1) + ".log", "run"};
    args.insert(args.end(), connection.windows.begin(), connection.windows.end());
    args.insert(args.end(), {"--count", std::to_string(count)});
    pids.push_back(bench::StartQuiet(args));
  }
  CliRun run;
  for (const pid_t pid : pids) {
    const bench::ChildEnd end = bench::AwaitChild(pid);
    run.cpuSeconds += end.cpuSeconds;
    run.ok = run.ok && end.ok;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// Two runs, a short and a long one of about MeasureSeconds at `expectedRate`: their difference is
// the polls alone, without the start of the processes and the connections.
Figures EngineAlone(const CaseFiles& files, const Case& c, double expectedRate) {
  const int windows = TotalWindows(c);
  const int longCount =
      std::max(10, static_cast<int>(std::ceil(expectedRate * MeasureSeconds / windows)));
  const int shortCount = std::max(2, longCount / 5);
  const CliRun shortRun = Cli(files, shortCount);
  const CliRun longRun = Cli(files, longCount);
  if (!shortRun.ok || !longRun.ok) std::fprintf(stderr, "quelby-cli run failed (%s)\n", c.name);
  const double polls = double(longCount - shortCount) * windows;
  Figures figures;
  figures.rate = polls / std::max(longRun.seconds - shortRun.seconds, 1e-6);
  figures.cpuMicros = (longRun.cpuSeconds - shortRun.cpuSeconds) * 1e6 / polls;
  return figures;
}

// The highest rate of the runs and the least busy and CPU time, which the machine's other work only
// ever makes worse; the most memory any run added.
void KeepBest(Figures& best, const Figures& run) {
  if (best.rate == 0) {
    best = run;
    return;
  }
  best.rate = std::max(best.rate, run.rate);
  best.busy = std::min(best.busy, run.busy);
  best.cpuMicros = std::min(best.cpuMicros, run.cpuMicros);
  best.addedMegabytes = std::max(best.addedMegabytes, run.addedMegabytes);
}

// The goals a row of the table misses, or "-"; allocations by the figure printed, 0.00.
std::string Misses(const Figures& app, const Figures& cli, const AllocationTally& allocations) {
  std::string misses;
  auto add = [&](bool missed, const char* what) {
    if (missed) misses += misses.empty() ? what : std::string(", ") + what;
  };
  add(app.rate < 0.95 * cli.rate, "ratio");
  add(app.busy >= 0.25, "busy");
  add(app.cpuMicros > 1.3 * cli.cpuMicros, "CPU");
  add(allocations.PerPoll() >= 0.005, "allocations");
  return misses.empty() ? "-" : misses;
}

// `only`: the index of the one case to measure, without the rest; -1 for all.
void BenchPolling(const std::string& work, const std::vector<uint16_t>& ports, int only) {
  namespace fs = std::filesystem;
  const std::string cliCopy = (fs::path(work) / "quelby-cli").string();
  fs::copy_file(QUELBY_CLI, cliCopy, fs::copy_options::overwrite_existing);
  std::vector<CaseFiles> files;
  for (std::size_t i = 0; i < std::size(Cases); ++i) {
    files.push_back(WriteCase((fs::path(work) / ("case-" + std::to_string(i + 1))).string(),
                              Cases[i], ports, cliCopy));
  }
  const Case& paused = Cases[2];  // 65 windows x 100, the default pause: the extras' base
  // In turns, the best of each: the machine's other load weighs on all alike. One connection
  // first: the heap keeps some of what 8 connections polling without a pause leave in it.
  std::vector<Figures> app(std::size(Cases)), cli(std::size(Cases));
  Figures open, all, captured;
  std::vector<AllocationTally> allocations(std::size(Cases));
  const auto chosen = [&](std::size_t i) {
    return only < 0 || static_cast<std::size_t>(only) == i;
  };
  auto measure = [&](std::size_t i) {
    if (!chosen(i)) return;
    const Figures run = Application(files[i].appSettings, Cases[i], {}, &allocations[i]);
    KeepBest(app[i], run);
    KeepBest(cli[i], EngineAlone(files[i], Cases[i], run.rate > 0 ? run.rate : 1000));
  };
  for (int round = 0; round < Rounds; ++round) {
    for (std::size_t i = 0; i < std::size(Cases); ++i) {
      if (Cases[i].connections == 1) measure(i);
    }
    if (only >= 0) continue;
    KeepBest(open, Application(files[2].appSettings, paused, {.monitor = true}));
    KeepBest(all, Application(files[2].appSettings, paused, {.monitor = true, .values = true}));
    KeepBest(captured, Application(files[2].appSettings, paused, {.capture = true}));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double oneConnectionPeak = static_cast<double>(usage.ru_maxrss) / 1024;
  for (int round = 0; round < Rounds; ++round) {
    for (std::size_t i = 0; i < std::size(Cases); ++i) {
      if (Cases[i].connections > 1) measure(i);
    }
  }
  getrusage(RUSAGE_SELF, &usage);

  std::printf(
      "Polling holding registers over TCP loopback (libmodbus test peers), the application beside "
      "the engine alone\n(quelby-cli run on the same windows and settings), %.1f s runs, best of "
      "%d each:\n",
      MeasureSeconds, Rounds);
  std::printf("  %-40s %12s %17s %11s %24s %8s %12s  %s\n", "", "engine alone", "application",
              "main thread", "CPU per poll (us)", "memory", "polling", "goals");
  std::printf("  %-40s %12s %9s %7s %11s %8s %7s %7s %8s %12s  %s\n", "case", "polls/s", "polls/s",
              "ratio", "busy %", "app", "cli", "ratio", "added MB", "allocs/poll", "missed");
  std::printf("  %-40s %12s %9s %7s %11s %8s %7s %7s %8s %12s\n", "goals", "", "", ">= 0.95",
              "< 25", "", "", "<= 1.30", "", "0.00");
  for (std::size_t i = 0; i < std::size(Cases); ++i) {
    if (!chosen(i)) continue;
    std::printf("  %-40s %12.0f %9.0f %7.3f %11.1f %8.1f %7.1f %7.2f %8.1f %12.3f  %s\n",
                Cases[i].name, cli[i].rate, app[i].rate, app[i].rate / cli[i].rate,
                app[i].busy * 100, app[i].cpuMicros, cli[i].cpuMicros,
                app[i].cpuMicros / cli[i].cpuMicros, app[i].addedMegabytes,
                allocations[i].PerPoll(), Misses(app[i], cli[i], allocations[i]).c_str());
  }
  const auto most = std::max_element(
      allocations.begin(), allocations.end(),
      [](const AllocationTally& a, const AllocationTally& b) { return a.PerPoll() < b.PerPoll(); });
  // The case with the most, and all the threads made, which shows that they are counted.
  std::printf(
      "  allocations per poll on the polling threads: %.2f (at the most: %s, %ld polls after "
      "warm-up; the %d polling threads made %llu allocations in all)\n",
      most->PerPoll(), Cases[most - allocations.begin()].name, most->polls, PollingThreadCount(),
      static_cast<unsigned long long>(PollingThreadAllocations()));
  if (only >= 0) return;
  std::printf(
      "  peak memory        %8.1f MB with one connection (target < 100 MB), %.1f MB in all\n",
      oneConnectionPeak, static_cast<double>(usage.ru_maxrss) / 1024);
  const Figures& closed = app[2];
  std::printf("65 windows x 100, the default pause, with the traffic monitor open (best of %d):\n",
              Rounds);
  std::printf("  application        %8.0f polls/s\n", open.rate);
  std::printf("  open / closed      %8.3f (target >= 0.90)\n", open.rate / closed.rate);
  std::printf("  main thread busy   %8.1f %% of the time (target < 50 %%)\n", open.busy * 100);
  std::printf(
      "With the monitor, a chart of 10 series and a CSV log of every window (best of %d):\n",
      Rounds);
  std::printf("  application        %8.0f polls/s\n", all.rate);
  std::printf("  ratio to without   %8.3f (target >= 0.90)\n", all.rate / closed.rate);
  std::printf("  main thread busy   %8.1f %% of the time (target < 50 %%)\n", all.busy * 100);
  std::printf("With a continuous capture to a pcapng file (its monitor open; best of %d):\n",
              Rounds);
  std::printf("  application        %8.0f polls/s\n", captured.rate);
  std::printf("  ratio to without   %8.3f (target >= 0.95)\n", captured.rate / closed.rate);
  std::printf("  ratio to the open monitor %8.3f\n", captured.rate / open.rate);
  std::printf("  main thread busy   %8.1f %% of the time (target < 50 %%)\n\n",
              captured.busy * 100);
}

// A read of 100 registers and its reply, 1 000 000 frames in all, fetched as the monitor's
// timer would (every 10 000 frames, about 100 ms of a busy TCP link).
void BenchMonitorMemory() {
  TrimHeap();
  const double before = ResidentMegabytes();
  {
    FrameRing ring;
    FrameRingSink sink(ring);
    sink.SetConnection(1, {"127.0.0.1:502", "Modbus TCP", CaptureCarrier::Stream, FrameFormat::Tcp,
                           "127.0.0.1", 502});
    TrafficMonitorModel model(sink);
    std::vector<uint8_t> request{0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 100};
    std::vector<uint8_t> reply{0, 0, 0, 0, 0, 203, 1, 3, 200};
    reply.resize(209, 0x5A);
    const auto start = Clock::now();
    for (int frame = 0; frame < 1'000'000; frame += 2) {
      sink.OnFrameSent(1, request);
      sink.OnFrameReceived(1, reply);
      if ((frame + 2) % 10'000 == 0) model.Refresh();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("Traffic monitor, 1 000 000 frames through ring (capacity %zu) and model:\n",
                ring.Capacity());
    std::printf("  rows held          %8zu\n", model.HeldCount());
    std::printf("  resident memory    %8.1f MB, %.1f MB of it for the monitor (target < 150 MB)\n",
                ResidentMegabytes(), ResidentMegabytes() - before);
    std::printf("  time               %8.2f s (%.0f frames/s appended and shown)\n\n", seconds,
                1e6 / seconds);
  }
}

// Tools > Request composer sending every 10 ms to the peer over TCP: the replies a second against
// the 100 asked for, alone and beside one window polled without pause.
void BenchComposer(const std::string& folder, uint16_t port) {
  std::printf("Request composer, every 10 ms over TCP (target >= 0.95 of 100 requests/s):\n");
  for (const bool polled : {false, true}) {
    const std::string settings = (std::filesystem::path(folder) / "composer.ini").string();
    std::ofstream(settings, std::ios::binary)
        << "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
           "TCPPort="
        << port << "\r\n[General]\r\nTimeout=1000\r\nScanRate=0\r\n";
    MainWindow form(settings);
    form.showSplashAtStart = false;
    form.show();
    if (polled) {
      DataWindow* window = form.Commands().NewWindow();
      window->functionCombo->setCurrentIndex(2);
      window->lengthEdit->setText("10");
    }
    form.Connection().Connect();
    form.ShowRequestComposer();
    RequestComposer& composer = *form.requestComposer;
    composer.pduEdit->setText("03 00 00 00 01");
    composer.intervalSpin->setValue(10);
    WaitUntil([&] { return composer.connectionState->text() == "connected"; });
    composer.StartPeriodic();
    WaitUntil([&] { return composer.RepliedCount() >= 20; });
    const int first = composer.RepliedCount();
    QElapsedTimer timer;
    timer.start();
    WaitUntil([&] { return timer.elapsed() >= static_cast<qint64>(MeasureSeconds * 1000); });
    const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    const double rate = (composer.RepliedCount() - first) / seconds;
    composer.StopPeriodic();
    std::printf("  %-36s %8.1f requests/s  ratio %.3f%s\n",
                polled ? "beside one window at scan rate 0" : "no windows", rate, rate / 100.0,
                rate / 100.0 >= 0.95 ? "" : "  MISSED");
    QEventLoop settle;
    QObject::connect(&form.Connection(), &ConnectionController::Disconnected, &settle,
                     &QEventLoop::quit);
    form.Connection().Disconnect();
    if (form.Connection().Connected()) settle.exec();
  }
  std::printf("\n");
}

}  // namespace

// quelby-bench-gui [--case N [SECONDS] | --monitor]: with --case, only the Nth case of the polling
// table (1 to 5), with SECONDS one run that long, for a profiler (`perf record -g` follows
// quelby-cli too; `perf report --sort pid` tells the threads apart); with --monitor, only the
// monitor's memory; with --composer, only the request composer's periodic send.
int main(int argc, char** argv) {
  int only = -1;
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--case") == 0) {
    only = std::atoi(argv[2]) - 1;
    if (argc == 4) {
      MeasureSeconds = std::atof(argv[3]);
      Rounds = 1;
    }
  }
  const bool monitorOnly = argc == 2 && std::strcmp(argv[1], "--monitor") == 0;
  const bool composerOnly = argc == 2 && std::strcmp(argv[1], "--composer") == 0;
  if (only >= static_cast<int>(std::size(Cases)) ||
      (argc > 1 && only < 0 && !monitorOnly && !composerOnly) || !(MeasureSeconds > 0)) {
    std::fprintf(stderr,
                 "usage: quelby-bench-gui [--case 1-%zu [SECONDS] | --monitor | --composer]\n",
                 std::size(Cases));
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (monitorOnly) {
    BenchMonitorMemory();
    return 0;
  }
  QApplication::setApplicationName("Modbus Master Simulator");
  QTemporaryDir work;
  QDir::setCurrent(work.path());
  std::vector<std::unique_ptr<test::TestPeer>> peers;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(test::TestPeer::StartTcp());
    ports.push_back(peers.back()->Port());
  }
  if (only >= 0) {
    BenchPolling(work.path().toStdString(), ports, only);
    return 0;
  }
  if (composerOnly) {
    BenchComposer(work.path().toStdString(), ports.front());
    return 0;
  }
  {
    MainWindow form(work.filePath("QuPlovane.ini").toStdString());
    form.showSplashAtStart = false;
    form.show();
    BenchShowValues(form);
  }
  // Polling first: the full monitor's memory would stay in the heap.
  BenchPolling(work.path().toStdString(), ports, -1);
  BenchComposer(work.path().toStdString(), ports.front());
  BenchMonitorMemory();
  return 0;
}
