// make bench, the application's half: can the GUI keep up with the engine?
// - ShowValues for a window of 100 holding registers in each display format (median per call);
// - 65 windows of 100 holding registers polled over TCP loopback with no pauses, against
//   quelby-cli's loop on the same peer: polls per second, the main thread's busy fraction and
//   the process's peak memory; the same with the traffic monitor open, and with the monitor, one
//   chart of 10 series and a CSV value log for every window, each as a ratio to neither;
// - the memory a full traffic monitor takes: 1 000 000 frames through the ring and its model.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "peer_process.h"
#include "ui/charts/chart_window.h"
#include "ui/charts/value_commands.h"
#include "ui/monitor/traffic_monitor.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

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

double CliPollsPerSecond(uint16_t port, int polls) {
  const auto start = Clock::now();
  // With its transmission log, as the application keeps one.
  auto result = test::RunCommand(
      {QUELBY_CLI, "--tcp", "127.0.0.1:" + std::to_string(port), "--repeat", std::to_string(polls),
       "--interval", "0", "--log", "cli-transmission.log", "read", "holding", "0", "100"},
      120000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.status != 0) std::fprintf(stderr, "quelby-cli failed: %s\n", result.err.c_str());
  return polls / seconds;
}

struct PollingFigures {
  double rate = 0;  // polls per second
  double busy = 0;  // main thread CPU time per wall-clock second
};

// What runs beside the polls: the traffic monitor open; one chart plotting 10 values of the
// first window and every window logging its values to a CSV file.
struct PollingExtras {
  bool monitor = false;
  bool values = false;
};

PollingFigures Polling(const std::string& settings, uint16_t port, PollingExtras extras) {
  constexpr int Windows = 65, Cycles = 8;
  std::ofstream(settings, std::ios::binary)
      << "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
      << "TCPPort=" << port << "\r\n[General]\r\nTimeout=1000\r\nScanRate=0\r\n";
  MainWindow form(settings);
  form.showSplashAtStart = false;
  form.resize(1200, 800);
  form.show();
  std::vector<DataWindow*> windows;
  for (int i = 0; i < Windows; ++i) {
    DataWindow* window = form.Commands().NewWindow();
    window->functionCombo->setCurrentIndex(2);
    window->addressEdit->setText(QString::number(i * 100));
    window->lengthEdit->setText("100");
    windows.push_back(window);
  }
  if (extras.monitor) form.Actions().trafficMonitorAction->trigger();
  QApplication::processEvents();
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

  form.Connection().Connect();
  // One cycle to settle, then measure whole cycles.
  auto polls = [&] {
    long total = 0;
    for (DataWindow* window : windows) total += window->PollCount;
    return total;
  };
  QElapsedTimer guard;
  guard.start();
  WaitUntil([&] { return polls() >= Windows || guard.elapsed() > 60000; });
  const long startPolls = polls();
  const double startCpu = ThreadCpuSeconds();
  const auto start = Clock::now();
  WaitUntil([&] { return polls() >= startPolls + Windows * Cycles || guard.elapsed() > 120000; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double busy = (ThreadCpuSeconds() - startCpu) / seconds;
  // Poll counts stay far below 2^53, exact as doubles.
  const double rate = static_cast<double>(polls() - startPolls) / seconds;
  form.Connection().Disconnect();
  WaitUntil([&] { return !form.Connection().Connected() || guard.elapsed() > 130000; });
  return {rate, busy};
}

void BenchPolling(const std::string& settings, uint16_t port) {
  // Alternated, the better of each: the machine's other load weighs on all alike.
  PollingFigures closed, open, all;
  auto keepBest = [](PollingFigures& best, PollingFigures run) {
    if (run.rate > best.rate) best = run;
  };
  for (int round = 0; round < 3; ++round) {
    keepBest(closed, Polling(settings, port, {}));
    keepBest(open, Polling(settings, port, {.monitor = true}));
    keepBest(all, Polling(settings, port, {.monitor = true, .values = true}));
  }
  const double engineAlone = CliPollsPerSecond(port, 1000);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("65 windows x 100 holding registers over TCP loopback, ScanRate 0 (best of 3):\n");
  std::printf("  application        %8.0f polls/s (8 cycles)\n", closed.rate);
  std::printf("  engine alone (cli) %8.0f polls/s\n", engineAlone);
  std::printf("  ratio              %8.3f (target >= 0.90)\n", closed.rate / engineAlone);
  std::printf("  main thread busy   %8.1f %% of the time (target < 50 %%)\n", closed.busy * 100);
  std::printf("  peak memory        %8.1f MB (target < 100 MB)\n",
              static_cast<double>(usage.ru_maxrss) / 1024);
  std::printf("The same with the traffic monitor open (best of 3):\n");
  std::printf("  application        %8.0f polls/s\n", open.rate);
  std::printf("  open / closed      %8.3f (target >= 0.90)\n", open.rate / closed.rate);
  std::printf("  main thread busy   %8.1f %% of the time (target < 50 %%)\n", open.busy * 100);
  std::printf(
      "With the monitor, a chart of 10 series and a CSV log of every window (best of 3):\n");
  std::printf("  application        %8.0f polls/s\n", all.rate);
  std::printf("  ratio to without   %8.3f (target >= 0.90)\n", all.rate / closed.rate);
  std::printf("  main thread busy   %8.1f %% of the time (target < 50 %%)\n", all.busy * 100);
}

double ResidentMegabytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A read of 100 registers and its reply, 1 000 000 frames in all, fetched as the monitor's
// timer would (every 10 000 frames, about 100 ms of a busy TCP link).
void BenchMonitorMemory() {
  const double before = ResidentMegabytes();
  {
    FrameRing ring;
    FrameRingSink sink(ring);
    sink.SetConnection(1, {"127.0.0.1:502", FrameFormat::Tcp, "127.0.0.1", 502});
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

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName("Modbus Master Simulator");
  QTemporaryDir work;
  QDir::setCurrent(work.path());
  const std::string settings = work.filePath("QuPlovane.ini").toStdString();
  auto peer = test::TestPeer::StartTcp();
  {
    MainWindow form(settings);
    form.showSplashAtStart = false;
    form.show();
    BenchShowValues(form);
  }
  // Polling first: its peak memory is the process's, which the full monitor would raise.
  BenchPolling(settings, peer->Port());
  BenchMonitorMemory();
  return 0;
}
