// A continuous capture: every frame and link event of the connections it is subscribed to goes
// to a pcapng file (see pcapng_file.h), written by a thread of its own so that the polling
// threads never wait on the disk.
//
// With a size limit a file grows past it by one packet at most: once it has reached it, the
// older files move up a number ("traffic.pcapng" becomes "traffic.1.pcapng", that one
// "traffic.2.pcapng", up to the number of files kept, the oldest dropped) and a new file starts
// with the section header and the interfaces anew. A TCP link's stream goes on across files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "traffic/frame_sink.h"
#include "traffic/pcapng_file.h"

namespace quelby {

// The name of the capture's older file `number` (0: `path` itself): the number before the
// suffix, "traffic.pcapng" -> "traffic.2.pcapng", or after a name without one.
std::string RotatedCaptureName(const std::string& path, int number);

class CaptureFileWriter final : public FrameSink {
 public:
  // Far more than a polling thread produces while the writer keeps up; beyond, frames are
  // dropped and counted rather than making the polling thread wait or the memory grow.
  static constexpr std::size_t MaxQueued = std::size_t{1} << 16;

  // What a connection is, asked on the writer's thread at the connection's first frame or event.
  using Describer = std::function<CaptureConnection(uint16_t connectionId)>;

  // Creates `path` (PcapWriteError as PcapngWriter) and starts the writer. `sizeLimit` in
  // bytes, 0 for none; `olderFiles` kept besides the current one, at least 1.
  CaptureFileWriter(const std::string& path, uint64_t sizeLimit, int olderFiles,
                    Describer describe);
  ~CaptureFileWriter();  // Stop()
  CaptureFileWriter(const CaptureFileWriter&) = delete;
  CaptureFileWriter& operator=(const CaptureFileWriter&) = delete;

  // Any thread; copy what they need and return at once.
  void OnFrame(const TrafficFrame& frame) override;
  void OnLinkEvent(const LinkEvent& event) override;

  // Writes what is queued, closes the file and ends the thread: empty, or why something was not
  // written (the first failure; the writer stops writing at it).
  std::string Stop();
  uint64_t DroppedFrames() const;

 private:
  struct Entry {
    bool event = false;
    uint16_t connectionId = 0;
    FrameDirection direction = FrameDirection::Sent;
    LinkEventKind kind = LinkEventKind::Connected;
    FrameRecord::WallTime time{};
    std::vector<uint8_t> bytes;
    std::string text, peerHost;
    uint16_t peerPort = 0, localPort = 0;
  };
  Entry* Slot();  // lock_ held; null when full
  // Fills the next entry under the lock and wakes the writer if it sleeps.
  template <typename Fill>
  void Push(Fill fill) {
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      Entry* entry = Slot();
      if (entry == nullptr) return;
      fill(*entry);
      wake = waiting_;
      waiting_ = false;
    }
    if (wake) wake_.notify_one();
  }
  void Execute();
  void Write(const Entry& entry);
  void Rotate();

  const std::string path_;
  const uint64_t sizeLimit_;
  const int olderFiles_;
  Describer describe_;

  // Two batches: the producers fill one while the writer writes the other; their entries keep
  // their buffers, so a steady flow allocates nothing.
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Entry> filling_;
  std::size_t filled_ = 0;
  uint64_t dropped_ = 0;
  bool stop_ = false;
  bool waiting_ = false;

  // The writer thread's own.
  std::vector<Entry> writing_;
  std::unique_ptr<CaptureOutput> out_;
  PcapngEncoder encoder_;
  std::vector<uint8_t> buffer_;
  std::vector<bool> described_ = std::vector<bool>(65536);
  uint64_t size_ = 0;
  std::string error_;
  std::thread thread_;
};

}  // namespace quelby
