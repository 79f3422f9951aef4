#include "traffic/transmission_log_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/output_file.h"

namespace quelby {

namespace {

// The longest Modbus frame is 260 bytes (a TCP ADU); such frames are copied into the entry
// itself so the steady-state hand-off never touches the heap.
constexpr int32_t kInlineFrame = 260;
constexpr size_t kInitialRing = 256;  // a power of two

constexpr size_t LineLength(int32_t count) { return 4 + 5 * static_cast<size_t>(count) + 5 + 2; }

// Writes the line into out, which holds at least LineLength(count) bytes; returns its length.
size_t FormatLineInto(char* out, LogDirection direction, const uint8_t* bytes, int32_t count) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool sent = direction == LogDirection::Sent;
  char* p = out;
  std::memcpy(p, sent ? "<tx>" : "<rx>", 4);
  p += 4;
  for (int32_t i = 0; i < count; ++i) {
    const unsigned value = bytes[i];
    p[0] = '0';
    p[1] = 'x';
    p[2] = kHex[value >> 4];
    p[3] = kHex[value & 0x0F];
    p[4] = ' ';
    p += 5;
  }
  std::memcpy(p, sent ? "</tx>\r\n" : "</rx>\r\n", 7);
  p += 7;
  return static_cast<size_t>(p - out);
}

}  // namespace

struct TransmissionLogWriter::LogEntry {
  LogDirection direction = LogDirection::Sent;
  int32_t count = 0;
  std::array<uint8_t, kInlineFrame> inlineBytes;
  std::vector<uint8_t> heapBytes;  // frames longer than the inline storage

  const uint8_t* data() const {
    return count <= kInlineFrame ? inlineBytes.data() : heapBytes.data();
  }
};

std::string FormatLogLine(LogDirection direction, const uint8_t* bytes, int32_t count) {
  if (count < 0 || bytes == nullptr) count = 0;
  std::string line(LineLength(count), '\0');
  line.resize(FormatLineInto(line.data(), direction, bytes, count));
  return line;
}

int CreateLogFile(const std::string& path, std::string* reason) {
  // Not truncated on opening: the file may belong to another instance, and only the lock tells.
  std::string why;
  const int fd = OpenOutputFile(path, true, why);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = "another program is writing it";
  } else if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    why = std::strerror(errno);
  } else if (fd >= 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  if (reason != nullptr) *reason = why;
  return -1;
}

int CloseLogFile(int fd) {
  if (fd < 0 || ::close(fd) == 0) return 0;
  return errno;
}

TransmissionLogWriter::TransmissionLogWriter() : ring_(kInitialRing) {}

TransmissionLogWriter::~TransmissionLogWriter() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) return;
    quit_ = true;
    writerWaiting_ = false;
  }
  wake_.notify_one();
  thread_.join();
}

void TransmissionLogWriter::SetLogFile(int fd, const std::string& path, uint64_t sizeLimit) {
  std::string absolute;
  if (!path.empty()) {
    // The rename must find the file where it was made, whatever the working directory later.
    std::error_code error;
    absolute = std::filesystem::absolute(path, error).string();
    if (error) absolute = path;
  }
  struct stat status {};
  const uint64_t size =
      fd >= 0 && ::fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
  std::lock_guard<std::mutex> guard(lock_);
  logFile_.store(fd);
  path_ = std::move(absolute);
  sizeLimit_ = path_.empty() ? 0 : sizeLimit;
  size_ = size;
}

int TransmissionLogWriter::LogFile() const { return logFile_.load(); }

uint64_t TransmissionLogWriter::SizeLimit() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sizeLimit_;
}

uint64_t TransmissionLogWriter::DroppedFrames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

void TransmissionLogWriter::StartLogging() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_) return;
    if (!thread_.joinable()) {
      // The new thread waits for the lock, so it sees running_ set below.
      thread_ = std::thread(&TransmissionLogWriter::Execute, this);
      // Named here rather than by the thread itself, so the name is there once we return.
      pthread_setname_np(thread_.native_handle(), "LogThread");
    } else if (writerWaiting_) {
      writerWaiting_ = false;
      wake = true;
    }
    running_ = true;
  }
  if (wake) wake_.notify_one();
}

void TransmissionLogWriter::StopLogging() {
  std::unique_lock<std::mutex> lock(lock_);
  if (!running_) return;
  // Entries queued after this point wait for the next start; without the mark a busy producer
  // could keep the writer from ever stopping.
  stopRequested_ = true;
  stopAt_ = appended_;
  if (writerWaiting_) {
    writerWaiting_ = false;
    wake_.notify_one();
  }
  stopped_.wait(lock, [this] { return !running_; });
}

void TransmissionLogWriter::LogSentFrame(const uint8_t* bytes, int32_t count) {
  Queue(LogDirection::Sent, bytes, count);
}

void TransmissionLogWriter::LogReceivedFrame(const uint8_t* bytes, int32_t count) {
  Queue(LogDirection::Received, bytes, count);
}

void TransmissionLogWriter::OnFrame(const TrafficFrame& frame) {
  Queue(frame.Direction, frame.Bytes.data(), static_cast<int32_t>(frame.Bytes.size()));
}

void TransmissionLogWriter::Queue(LogDirection direction, const uint8_t* bytes, int32_t count) {
  if (count < 0 || bytes == nullptr) count = 0;
  // An oversized frame is copied before taking the lock; the slot's previous buffer comes back
  // in its place and is freed after the lock is released.
  std::vector<uint8_t> spill;
  if (count > kInlineFrame) spill.assign(bytes, bytes + count);

  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ == ring_.size()) {
      if (ring_.size() >= MaxQueuedFrames) {
        ++dropped_;
        return;
      }
      Grow();
    }
    LogEntry& entry = ring_[(head_ + count_) & (ring_.size() - 1)];
    entry.direction = direction;
    entry.count = count;
    if (count > kInlineFrame) {
      entry.heapBytes.swap(spill);
    } else if (count > 0) {
      std::memcpy(entry.inlineBytes.data(), bytes, static_cast<size_t>(count));
    }
    ++count_;
    ++appended_;
    // A parked writer waits for StartLogging, not for entries.
    if (writerWaiting_ && running_) {
      writerWaiting_ = false;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

void TransmissionLogWriter::Grow() {
  std::vector<LogEntry> bigger(ring_.size() * 2);
  for (size_t i = 0; i < count_; ++i) {
    bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
  }
  ring_.swap(bigger);
  head_ = 0;
}

void TransmissionLogWriter::Execute() {
  LogEntry current;
  std::vector<char> line(LineLength(kInlineFrame));
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      for (;;) {
        if (running_) {
          if (stopRequested_ && taken_ >= stopAt_) {
            // Parking here, at the top of the loop, so a stop never cuts a line short.
            running_ = false;
            stopRequested_ = false;
            stopped_.notify_all();
            continue;
          }
          if (count_ > 0) break;
          if (quit_) return;
        } else if (quit_) {
          return;
        }
        // A condition variable in place of a 1 ms polling sleep: lines appear just as soon,
        // and an idle writer costs no wake-ups.
        writerWaiting_ = true;
        wake_.wait(lock);
        writerWaiting_ = false;
      }

      LogEntry& oldest = ring_[head_];
      current.direction = oldest.direction;
      current.count = oldest.count;
      if (oldest.count > kInlineFrame) {
        current.heapBytes.swap(oldest.heapBytes);
      } else if (oldest.count > 0) {
        std::memcpy(current.inlineBytes.data(), oldest.inlineBytes.data(),
                    static_cast<size_t>(oldest.count));
      }
      head_ = (head_ + 1) & (ring_.size() - 1);
      --count_;
      ++taken_;
    }

    const size_t needed = LineLength(current.count);
    if (line.size() < needed) line.resize(needed);
    const size_t length =
        FormatLineInto(line.data(), current.direction, current.data(), current.count);
    // We are the file's only writer, so its offset stays at the end. A failed write loses
    // that line only, and is kept to be reported; the log never stops polling.
    const int fd = logFile_.load();
    if (fd >= 0) {
      RotateIfFull(fd, length);
      if (const int error = WriteAll(fd, line.data(), length); error != 0) {
        int none = 0;
        writeError_.compare_exchange_strong(none, error);
      } else {
        size_ += length;
      }
    }
  }
}

void TransmissionLogWriter::RotateIfFull(int fd, size_t length) {
  if (sizeLimit_ == 0 || size_ == 0 || size_ + length <= sizeLimit_) return;
  const std::string rotated = path_ + ".1";
  if (::rename(path_.c_str(), rotated.c_str()) == 0) {
    const int fresh = CreateLogFile(path_);
    // The new file takes over the number, so whoever holds LogFile closes the right file; the
    // old one (and its lock) goes with the replaced description.
    if (fresh >= 0 && ::dup3(fresh, fd, O_CLOEXEC) == fd) {
      ::close(fresh);
      size_ = 0;
      return;
    }
    if (fresh >= 0) ::close(fresh);
  }
  if (::ftruncate(fd, 0) == 0) ::lseek(fd, 0, SEEK_SET);
  size_ = 0;
}

}  // namespace quelby
