#include "traffic/transmission_log_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_size_limit.h"
#include "temp_dir.h"

// Every heap allocation of this test program is counted, to hold the hand-off to its promise of
// not touching the heap once the writer runs.
namespace {
std::atomic<long> allocationCount{0};
}  // namespace

void* operator new(std::size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Out of line, or GCC sees free() meet operator new and warns of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quelby {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Compares a log with what it must hold; a mismatch reports the first differing line instead of
// handing two megabyte strings to the diff printer.
::testing::AssertionResult HasContent(const fs::path& path, const std::string& expected) {
  const std::string actual = ReadFile(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const size_t lineStart =
      expected.rfind('\n', at) == std::string::npos ? 0 : expected.rfind('\n', at) + 1;
  return ::testing::AssertionFailure()
         << "the log holds " << actual.size() << " bytes, expected " << expected.size()
         << "; first difference at byte " << at << ":\n  actual:   " << actual.substr(lineStart, 80)
         << "\n  expected: " << expected.substr(lineStart, 80);
}

// Waits (up to a generous bound, against hangs) until the log holds expected.
::testing::AssertionResult EventuallyHasContent(const fs::path& path, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(path) != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return HasContent(path, expected);
}

// A frame whose bytes depend on its sequence number, so a line out of place shows.
Bytes MakeFrame(uint32_t seq, size_t length) {
  Bytes frame(length);
  for (size_t i = 0; i < length; ++i)
    frame[i] = static_cast<uint8_t>(seq * 31 + i * 7 + (seq >> 8));
  return frame;
}

// Hands the frame to the log and appends the line it must become to expected.
void Log(TransmissionLogWriter& log, std::string& expected, LogDirection direction,
         const Bytes& frame) {
  const int32_t count = static_cast<int32_t>(frame.size());
  if (direction == LogDirection::Sent) {
    log.LogSentFrame(frame.data(), count);
  } else {
    log.LogReceivedFrame(frame.data(), count);
  }
  expected += FormatLogLine(direction, frame.data(), count);
}

LogDirection Alternate(uint32_t i) { return i % 2 ? LogDirection::Received : LogDirection::Sent; }

TEST(LogLineFormat, Table) {
  struct Case {
    const char* name;
    LogDirection direction;
    Bytes bytes;
    std::string line;
  };
  const Case cases[] = {
      {"request",
       LogDirection::Sent,
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
       "<tx>0x01 0x03 0x00 0x00 0x00 0x0A 0xC5 0xCD </tx>\r\n"},
      {"empty reply", LogDirection::Received, {}, "<rx></rx>\r\n"},
      {"high bytes unsigned",
       LogDirection::Received,
       {0x80, 0xFF, 0x7F, 0x00},
       "<rx>0x80 0xFF 0x7F 0x00 </rx>\r\n"},
      {"upper-case, zero-padded",
       LogDirection::Sent,
       {0x0A, 0xBC, 0x05},
       "<tx>0x0A 0xBC 0x05 </tx>\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.direction, c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
              c.line)
        << c.name;
  }
  const uint8_t some[] = {0x11, 0x22};
  EXPECT_EQ(FormatLogLine(LogDirection::Sent, some, 0), "<tx></tx>\r\n");
  EXPECT_EQ(FormatLogLine(LogDirection::Sent, some, -5), "<tx></tx>\r\n");
}

class TransmissionLogWriterTest : public ::testing::Test {
 protected:
  ~TransmissionLogWriterTest() override {
    for (int fd : fds_) CloseLogFile(fd);
  }

  // A log file opened for the test, closed at its end.
  int Open(const fs::path& path) {
    const int fd = CreateLogFile(path.string());
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // `log` set to write to a new log file at path_; the file's descriptor, or -1.
  int UseNewFile(TransmissionLogWriter& log) {
    const int fd = Open(path_);
    if (fd >= 0) log.SetLogFile(fd);
    return fd;
  }

  TempDir temp_;
  const fs::path& dir_ = temp_.Path();
  const fs::path path_ = dir_ / "Transmission.log";
  std::vector<int> fds_;
};

TEST_F(TransmissionLogWriterTest, FramesQueuedBeforeStartAreWrittenAfterIt) {
  TransmissionLogWriter log;
  const int fd = UseNewFile(log);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(log.LogFile(), fd);

  // More than the queue holds at first, with frames beyond the inline storage among them.
  std::string expected;
  const size_t lengths[] = {8, 0, 5, 260, 261, 300, 1, 255};
  for (uint32_t i = 0; i < 2000; ++i) {
    Log(log, expected, Alternate(i), MakeFrame(i, lengths[i % std::size(lengths)]));
  }
  EXPECT_TRUE(HasContent(path_, ""));

  log.StartLogging();
  log.StopLogging();
  EXPECT_TRUE(HasContent(path_, expected));
}

TEST_F(TransmissionLogWriterTest, StopWritesEverythingQueuedAndLaterFramesWaitForTheNextStart) {
  TransmissionLogWriter log;
  const int fd = UseNewFile(log);
  ASSERT_GE(fd, 0);
  log.StartLogging();

  // A running writer writes without being stopped, also after it went idle; a request and the
  // reply right behind it both appear, the request first.
  std::string expected;
  Log(log, expected, LogDirection::Received, {});
  ASSERT_TRUE(EventuallyHasContent(path_, expected));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the stimulus: the writer idles
  Log(log, expected, LogDirection::Sent, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD});
  Log(log, expected, LogDirection::Received, {0x01, 0x83, 0x02, 0xC0, 0xF1});
  ASSERT_TRUE(EventuallyHasContent(path_, expected));

  std::thread producer([&] {
    for (uint32_t i = 0; i < 100000; ++i) {
      const size_t length = i % 1000 == 999 ? 256 : i % 17;  // 0 to 16 bytes, now and then 256
      Log(log, expected, Alternate(i), MakeFrame(i, length));
    }
  });
  producer.join();
  log.StopLogging();  // the writer is most likely still behind: this must drain it
  ASSERT_TRUE(HasContent(path_, expected));

  const std::string drained = expected;
  Log(log, expected, LogDirection::Sent, MakeFrame(7, 8));
  // An absence needs a period; a writer that took the frame would be woken by it at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(HasContent(path_, drained)) << "a stopped writer wrote";
  log.StartLogging();
  EXPECT_TRUE(EventuallyHasContent(path_, expected)) << "the restarted writer waits for a stop";
  log.StopLogging();
}

TEST_F(TransmissionLogWriterTest, EachConnectionWritesANewFileAndTheOldOneKeepsItsLines) {
  TransmissionLogWriter log;
  std::string first;
  int fd = CreateLogFile(path_.string());
  ASSERT_GE(fd, 0);
  log.SetLogFile(fd);
  log.StartLogging();
  Log(log, first, LogDirection::Sent, MakeFrame(1, 8));
  Log(log, first, LogDirection::Received, MakeFrame(2, 7));
  log.StopLogging();
  CloseLogFile(fd);

  // The current directory changed in between: the new log lies elsewhere.
  const fs::path other = dir_ / "elsewhere" / "Transmission.log";
  fs::create_directory(other.parent_path());
  std::string second;
  fd = CreateLogFile(other.string());
  ASSERT_GE(fd, 0);
  log.SetLogFile(fd);
  log.StartLogging();
  Log(log, second, LogDirection::Sent, MakeFrame(3, 12));
  log.StopLogging();
  CloseLogFile(fd);
  EXPECT_TRUE(HasContent(path_, first));
  EXPECT_TRUE(HasContent(other, second));

  // Connecting again in the first directory starts that log afresh.
  fd = CreateLogFile(path_.string());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(HasContent(path_, ""));
  std::string third;
  log.SetLogFile(fd);
  log.StartLogging();
  Log(log, third, LogDirection::Received, MakeFrame(4, 5));
  log.StopLogging();
  CloseLogFile(fd);
  EXPECT_TRUE(HasContent(path_, third));
  EXPECT_TRUE(HasContent(other, second));
}

TEST_F(TransmissionLogWriterTest, CreateLogFileLeavesAFileAnotherInstanceHolds) {
  const int holder = Open(path_);
  ASSERT_GE(holder, 0);
  EXPECT_NE(fcntl(holder, F_GETFD) & FD_CLOEXEC, 0);
  const std::string line = FormatLogLine(LogDirection::Sent, MakeFrame(1, 8).data(), 8);
  ASSERT_EQ(write(holder, line.data(), line.size()), static_cast<ssize_t>(line.size()));

  EXPECT_EQ(CreateLogFile(path_.string()), -1);
  EXPECT_TRUE(HasContent(path_, line));

  CloseLogFile(holder);
  fds_.clear();
  const int fd = Open(path_);
  EXPECT_GE(fd, 0) << "the lock went with the holder's descriptor";
  EXPECT_TRUE(HasContent(path_, ""));

  EXPECT_EQ(CreateLogFile((dir_ / "missing" / "Transmission.log").string()), -1);
  EXPECT_EQ(CreateLogFile(dir_.string()), -1) << "a directory is no log file";
  CloseLogFile(-1);  // no log file: nothing to close
}

// A link planted where the log goes (in a sticky folder) must not truncate its target.
TEST_F(TransmissionLogWriterTest, CreateLogFileRefusesLinksAndAnythingButARegularFile) {
  const fs::path target = dir_ / "precious";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, path_);
  std::string reason;
  EXPECT_EQ(CreateLogFile(path_.string(), &reason), -1);
  EXPECT_EQ(reason, "it is a symbolic link");
  EXPECT_TRUE(HasContent(target, "keep me"));
  EXPECT_EQ(CreateLogFile("/dev/null", &reason), -1);
  EXPECT_EQ(reason, "it is not a regular file");
}

TEST_F(TransmissionLogWriterTest, AWriteThatFailsIsKeptAndTheNextLinesGoOn) {
  TransmissionLogWriter log;
  ASSERT_GE(UseNewFile(log), 0);
  const std::string line = FormatLogLine(LogDirection::Sent, MakeFrame(1, 8).data(), 8);
  {
    const test::FileSizeLimit disk(line.size() * 3);
    for (int i = 0; i < 5; ++i) log.LogSentFrame(MakeFrame(1, 8).data(), 8);
    log.StartLogging();
    log.StopLogging();
  }
  EXPECT_EQ(log.WriteError(), EFBIG);
  EXPECT_TRUE(HasContent(path_, line + line + line));
}

TEST_F(TransmissionLogWriterTest, WithoutLogFileLinesAreConsumedAndLost) {
  TransmissionLogWriter log;
  log.SetLogFile(-1);
  log.StartLogging();
  std::string lost;
  for (uint32_t i = 0; i < 1000; ++i) Log(log, lost, Alternate(i), MakeFrame(i, i % 20));
  log.StopLogging();

  ASSERT_GE(UseNewFile(log), 0);
  log.StartLogging();
  std::string expected;
  Log(log, expected, LogDirection::Received, MakeFrame(5, 3));
  log.StopLogging();
  EXPECT_TRUE(HasContent(path_, expected));
}

TEST_F(TransmissionLogWriterTest, QueueIsBoundedAndDropsWithACountInsteadOfGrowing) {
  // A writer that cannot keep up (here: one not running) must not make the memory grow without
  // end, nor make the producer wait.
  TransmissionLogWriter log;
  const int fd = UseNewFile(log);
  ASSERT_GE(fd, 0);
  std::string expected;
  const Bytes frame = MakeFrame(3, 4);
  const std::string line = FormatLogLine(LogDirection::Sent, frame.data(), 4);
  for (size_t i = 0; i < TransmissionLogWriter::MaxQueuedFrames + 1000; ++i) {
    log.LogSentFrame(frame.data(), 4);
  }
  EXPECT_EQ(log.DroppedFrames(), 1000u);
  log.StartLogging();
  log.StopLogging();
  EXPECT_EQ(fs::file_size(path_), TransmissionLogWriter::MaxQueuedFrames * line.size());
  // Room again once the writer has caught up.
  log.StartLogging();
  Log(log, expected, LogDirection::Received, MakeFrame(9, 2));
  log.StopLogging();
  EXPECT_EQ(log.DroppedFrames(), 1000u);
  EXPECT_EQ(ReadFile(path_).substr(TransmissionLogWriter::MaxQueuedFrames * line.size()), expected);
}

TEST_F(TransmissionLogWriterTest, FileTurnsIntoTheOlderOneAtTheSizeLimit) {
  std::ofstream(path_.string() + ".1") << "from an earlier connection\n";
  TransmissionLogWriter log;
  const int fd = Open(path_);
  ASSERT_GE(fd, 0);
  constexpr uint64_t kLimit = 1000;
  log.SetLogFile(fd, path_.string(), kLimit);
  log.StartLogging();
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < 100; ++i) {
    std::string line;
    Log(log, line, Alternate(i), MakeFrame(i, 8));  // 51 bytes a line: 19 fit the limit
    lines.push_back(line);
  }
  log.StopLogging();

  auto join = [&](size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i) text += lines[i];
    return text;
  };
  // Rotated after lines 19, 38, 57, 76 and 95: the older file holds whole lines 76 to 94, the
  // current one the rest; neither passes the limit.
  EXPECT_TRUE(HasContent(path_.string() + ".1", join(76, 95)));
  EXPECT_TRUE(HasContent(path_, join(95, 100)));
  EXPECT_LE(fs::file_size(path_.string() + ".1"), kLimit);
  EXPECT_EQ(log.LogFile(), fd) << "the new file took over the descriptor";
  EXPECT_EQ(CreateLogFile(path_.string()), -1) << "the new file is locked like the first";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Transmission.log", "Transmission.log.1"}));

  // Without a limit the file just grows.
  TransmissionLogWriter unlimited;
  const fs::path other = dir_ / "other.log";
  const int otherFd = Open(other);
  unlimited.SetLogFile(otherFd, other.string(), 0);
  unlimited.StartLogging();
  std::string all;
  for (uint32_t i = 0; i < 100; ++i) Log(unlimited, all, Alternate(i), MakeFrame(i, 8));
  unlimited.StopLogging();
  EXPECT_TRUE(HasContent(other, all));
  EXPECT_FALSE(fs::exists(other.string() + ".1"));
}

TEST_F(TransmissionLogWriterTest, FramesBeyondTheInlineStorageAreLoggedWhole) {
  TransmissionLogWriter log;
  const int fd = UseNewFile(log);
  ASSERT_GE(fd, 0);
  log.StartLogging();
  std::string expected;
  const size_t lengths[] = {300, 8, 261, 300, 0, 4096, 260, 300};
  for (uint32_t i = 0; i < 400; ++i) {
    Log(log, expected, Alternate(i), MakeFrame(i, lengths[i % std::size(lengths)]));
  }
  log.StopLogging();
  EXPECT_TRUE(HasContent(path_, expected));
}

// Two producers, each with its own direction, while the main thread starts and stops the writer
// again and again. Frames have one length so that the file size counts whole lines.
TEST_F(TransmissionLogWriterTest, ProducersRacingStartAndStop) {
  constexpr uint32_t kFrames = 20000;
  constexpr size_t kFrameLength = 8;
  auto frame = [](uint32_t seq, uint8_t tag) {
    Bytes bytes = MakeFrame(seq, kFrameLength);
    bytes[0] = tag;
    bytes[1] = static_cast<uint8_t>(seq >> 24);
    bytes[2] = static_cast<uint8_t>(seq >> 16);
    bytes[3] = static_cast<uint8_t>(seq >> 8);
    bytes[4] = static_cast<uint8_t>(seq);
    return bytes;
  };
  const size_t lineLength =
      FormatLogLine(LogDirection::Sent, frame(0, 0).data(), kFrameLength).size();

  TransmissionLogWriter log;
  const int fd = UseNewFile(log);
  ASSERT_GE(fd, 0);

  std::atomic<uint32_t> handed[2] = {0, 0};
  auto produce = [&](int which) {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const Bytes bytes = frame(i, static_cast<uint8_t>(which));
      if (which == 0) {
        log.LogSentFrame(bytes.data(), kFrameLength);
      } else {
        log.LogReceivedFrame(bytes.data(), kFrameLength);
      }
      handed[which].store(i + 1, std::memory_order_release);
    }
  };
  std::thread sender(produce, 0);
  std::thread receiver(produce, 1);

  int cycles = 0;
  while (handed[0].load() < kFrames || handed[1].load() < kFrames || cycles < 3) {
    log.StartLogging();
    log.StartLogging();  // no effect while running
    std::this_thread::yield();
    const uint64_t before = uint64_t{handed[0].load(std::memory_order_acquire)} +
                            handed[1].load(std::memory_order_acquire);
    log.StopLogging();
    struct stat st {};
    const uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 1;
    // No ASSERT here: returning would leave the producers running.
    if (size % lineLength != 0 || size / lineLength < before) {
      ADD_FAILURE() << "after stop " << cycles << ": " << size << " bytes of " << lineLength
                    << "-byte lines, " << before << " frames handed over before it";
      break;
    }
    ++cycles;
  }
  sender.join();
  receiver.join();
  log.StartLogging();
  log.StopLogging();

  // Each producer's lines appear whole and in its own order.
  const std::string content = ReadFile(path_);
  ASSERT_EQ(content.size(), 2 * kFrames * lineLength);
  uint32_t next[2] = {0, 0};
  for (size_t at = 0; at < content.size(); at += lineLength) {
    const std::string line = content.substr(at, lineLength);
    const int which = line.compare(0, 4, "<tx>") == 0 ? 0 : 1;
    ASSERT_LT(next[which], kFrames);
    const Bytes expected = frame(next[which], static_cast<uint8_t>(which));
    ASSERT_EQ(line, FormatLogLine(which == 0 ? LogDirection::Sent : LogDirection::Received,
                                  expected.data(), kFrameLength))
        << "line " << at / lineLength;
    ++next[which];
  }
  EXPECT_EQ(next[0], kFrames);
  EXPECT_EQ(next[1], kFrames);
}

bool ThreadNamed(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFile(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

TEST_F(TransmissionLogWriterTest, LifecycleAndShutdown) {
  const int fd = Open(path_);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    TransmissionLogWriter log;
    log.StopLogging();  // before any start: returns at once
    EXPECT_FALSE(ThreadNamed("LogThread")) << "the writer must be created suspended";
    log.SetLogFile(fd);
    log.StartLogging();
    EXPECT_TRUE(ThreadNamed("LogThread"));
    log.StopLogging();
    log.StopLogging();  // already stopped
    log.StartLogging();
    // Destroying a running writer writes what is queued first.
    for (uint32_t i = 0; i < 500; ++i) Log(log, expected, Alternate(i), MakeFrame(i, i % 30));
  }
  EXPECT_FALSE(ThreadNamed("LogThread"));
  EXPECT_TRUE(HasContent(path_, expected));

  {
    TransmissionLogWriter neverStarted;
    const uint8_t frame[] = {1, 2, 3};
    neverStarted.LogSentFrame(frame, 3);
  }
  {
    TransmissionLogWriter stopped;
    stopped.SetLogFile(fd);
    stopped.StartLogging();
    stopped.StopLogging();
    const uint8_t frame[] = {1, 2, 3};
    stopped.LogSentFrame(frame, 3);  // waits for a start that never comes
  }
  EXPECT_FALSE(ThreadNamed("LogThread"));
  EXPECT_TRUE(HasContent(path_, expected));
}

TEST_F(TransmissionLogWriterTest, HandOffAndWritingDoNotAllocate) {
  TransmissionLogWriter log;
  const int fd = UseNewFile(log);
  ASSERT_GE(fd, 0);
  const Bytes frames[] = {MakeFrame(1, 8), MakeFrame(2, 0), MakeFrame(3, 260), MakeFrame(4, 25)};
  log.StartLogging();  // creating the thread allocates; the steady state must not
  log.StopLogging();
  log.StartLogging();

  const long before = allocationCount.load();
  for (int i = 0; i < 100; ++i) {
    const Bytes& frame = frames[i % std::size(frames)];
    log.LogSentFrame(frame.data(), static_cast<int32_t>(frame.size()));
    log.LogReceivedFrame(frame.data(), static_cast<int32_t>(frame.size()));
  }
  log.StopLogging();
  const long allocations = allocationCount.load() - before;

  EXPECT_EQ(allocations, 0);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const Bytes& frame = frames[i % std::size(frames)];
    const int32_t count = static_cast<int32_t>(frame.size());
    expected += FormatLogLine(LogDirection::Sent, frame.data(), count);
    expected += FormatLogLine(LogDirection::Received, frame.data(), count);
  }
  EXPECT_TRUE(HasContent(path_, expected));
}

}  // namespace
}  // namespace quelby
