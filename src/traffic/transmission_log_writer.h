// The transmission log: every frame sent and received becomes one line of "Transmission.log",
// written by a background thread so that the polling thread never waits on the disk.
//
// Line format, 7-bit ASCII: "<tx>" or "<rx>", then "0xHH " for each byte (two upper-case hex
// digits, a blank after each, the last included), then "</tx>" or "</rx>" and CR LF.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "traffic/frame_sink.h"

namespace quelby {

using LogDirection = FrameDirection;

// The line of one frame, CR LF included.
std::string FormatLogLine(LogDirection direction, const uint8_t* bytes, int32_t count);

// Creates or truncates the log file for reading and writing and locks it against other
// programs that lock (flock): a file another instance holds is left as it is and -1 is returned,
// as for a file that cannot be created, a symbolic link or anything but a regular file
// (OpenOutputFile); `reason`, when given, then says why. The descriptor is close-on-exec.
int CreateLogFile(const std::string& path, std::string* reason = nullptr);
// Closes the file; 0, or the errno of a failed close.
int CloseLogFile(int fd);

// The log writer. Producers (the connections' fan-outs on the polling thread) call OnFrame, or
// LogSentFrame and LogReceivedFrame; the main thread calls SetLogFile, StartLogging and
// StopLogging. Entries are written in the order queued. Entries queued while the writer is stopped
// wait and go to the next log file.
//
// The queue is bounded (MaxQueuedFrames, far more than a polling thread produces while the
// writer keeps up): when the disk stalls, a frame that finds it full is dropped and counted
// instead of making the polling thread wait or the memory grow.
class TransmissionLogWriter final : public FrameSink {
 public:
  static constexpr size_t MaxQueuedFrames = size_t{1} << 17;

  TransmissionLogWriter();   // created suspended: no thread runs until the first StartLogging
  ~TransmissionLogWriter();  // a running writer first writes what is queued; then the thread ends
  TransmissionLogWriter(const TransmissionLogWriter&) = delete;
  TransmissionLogWriter& operator=(const TransmissionLogWriter&) = delete;

  // LogFile: the descriptor lines are written to, -1 for none (lines are then consumed and
  // lost). The writer reads it afresh for every line; set it only while the writer is stopped.
  //
  // With a `path` (the file fd was opened on) and a `sizeLimit` in bytes above 0, the file
  // never grows past the limit: before a line would take it beyond, the file is renamed to
  // path + ".1" (replacing an older one) and a new, empty file is created at path (locked like
  // CreateLogFile's) and takes over the descriptor's number, so LogFile stays valid and the
  // caller closes the new file. When the new file cannot be made, the current one starts over
  // empty: the disk stays bounded either way. A single line longer than the limit is written.
  void SetLogFile(int fd, const std::string& path = {}, uint64_t sizeLimit = 0);
  int LogFile() const;
  uint64_t SizeLimit() const;  // 0: none

  // Frames dropped so far because the queue was full.
  uint64_t DroppedFrames() const;
  // The errno of the first line that could not be written to the log file (the disk full, the
  // file too large), 0 while every line reached it. The writer goes on with the next lines.
  int WriteError() const { return writeError_; }

  // Start and stop belong to one thread (the main thread): a start during another thread's stop
  // has no effect.
  void StartLogging();  // starts the writer, or lets it run again; no effect while it runs
  void StopLogging();   // writes every entry already queued, then stops; returns once stopped

  // Both copy the bytes and return at once; a count of 0 or less queues an empty frame.
  void LogSentFrame(const uint8_t* bytes, int32_t count);
  void LogReceivedFrame(const uint8_t* bytes, int32_t count);
  void OnFrame(const TrafficFrame& frame) override;

 private:
  struct LogEntry;
  void Queue(LogDirection direction, const uint8_t* bytes, int32_t count);
  void Execute();
  void Grow();  // lock_ held
  // Writer thread: makes room for a line of `length` bytes under the size limit.
  void RotateIfFull(int fd, size_t length);

  // One lock guards the ring and the run state; it is held only to append, to remove the oldest
  // entry or to change the state, never while a line is formatted or written.
  mutable std::mutex lock_;
  std::condition_variable wake_;     // the writer waits here for entries, a stop or a start
  std::condition_variable stopped_;  // StopLogging waits here for the writer to park
  std::thread thread_;
  std::atomic<int> logFile_{-1};
  std::atomic<int> writeError_{0};

  // Ring of preallocated entries: ring_.size() is a power of two; the queue is count_ entries
  // from head_ on.
  std::vector<LogEntry> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t appended_ = 0;  // entries ever queued
  uint64_t taken_ = 0;     // entries ever removed by the writer
  uint64_t dropped_ = 0;   // entries refused because the ring was full

  // The size limit; set under the lock while the writer is stopped, used by the writer alone.
  std::string path_;
  uint64_t sizeLimit_ = 0;
  uint64_t size_ = 0;  // bytes in the current file

  bool running_ = false;        // started and not yet parked by a stop
  bool stopRequested_ = false;  // park once taken_ reaches stopAt_
  uint64_t stopAt_ = 0;
  bool quit_ = false;           // the destructor ends the thread
  bool writerWaiting_ = false;  // the writer sleeps on wake_ and needs a notify
};

}  // namespace quelby
