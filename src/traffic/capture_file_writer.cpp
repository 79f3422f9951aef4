#include "traffic/capture_file_writer.h"

#include <pthread.h>

#include <cstdio>
#include <utility>

namespace quelby {

std::string RotatedCaptureName(const std::string& path, int number) {
  if (number == 0) return path;
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const bool suffix =
      dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
  const std::string n = "." + std::to_string(number);
  return suffix ? path.substr(0, dot) + n + path.substr(dot) : path + n;
}

CaptureFileWriter::CaptureFileWriter(const std::string& path, uint64_t sizeLimit, int olderFiles,
                                     Describer describe)
    : path_(path),
      sizeLimit_(sizeLimit),
      olderFiles_(olderFiles < 1 ? 1 : olderFiles),
      describe_(std::move(describe)),
      out_(std::make_unique<CaptureOutput>(path)) {
  encoder_.BeginSection(buffer_);
  out_->Write(buffer_);
  size_ = buffer_.size();
  buffer_.clear();
  thread_ = std::thread(&CaptureFileWriter::Execute, this);
  pthread_setname_np(thread_.native_handle(), "CaptureThread");
}

CaptureFileWriter::~CaptureFileWriter() { Stop(); }

CaptureFileWriter::Entry* CaptureFileWriter::Slot() {
  if (stop_) return nullptr;
  if (filled_ == filling_.size()) {
    if (filled_ >= MaxQueued) {
      ++dropped_;
      return nullptr;
    }
    filling_.emplace_back();
  }
  return &filling_[filled_++];
}

void CaptureFileWriter::OnFrame(const TrafficFrame& frame) {
  if (frame.Bytes.empty()) return;
  Push([&](Entry& entry) {
    entry.event = false;
    entry.connectionId = frame.ConnectionId;
    entry.direction = frame.Direction;
    entry.time = std::chrono::time_point_cast<std::chrono::microseconds>(frame.Wall);
    entry.bytes.assign(frame.Bytes.begin(), frame.Bytes.end());
  });
}

void CaptureFileWriter::OnLinkEvent(const LinkEvent& event) {
  Push([&](Entry& entry) {
    entry.event = true;
    entry.connectionId = event.ConnectionId;
    entry.kind = event.Kind;
    entry.time = std::chrono::time_point_cast<std::chrono::microseconds>(event.Time);
    entry.text.assign(event.Text);
    entry.peerHost.assign(event.PeerHost);
    entry.peerPort = event.PeerPort;
    entry.localPort = event.LocalPort;
  });
}

uint64_t CaptureFileWriter::DroppedFrames() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

std::string CaptureFileWriter::Stop() {
  {
    std::lock_guard guard(lock_);
    if (!thread_.joinable()) return error_;
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (out_ && error_.empty()) {
    try {
      out_->Close();
    } catch (const PcapWriteError& e) {
      error_ = e.what();
    }
  }
  out_.reset();
  return error_;
}

void CaptureFileWriter::Execute() {
  for (;;) {
    std::size_t count = 0;
    bool last = false;
    {
      std::unique_lock lock(lock_);
      while (filled_ == 0 && !stop_) {
        waiting_ = true;
        wake_.wait(lock);
      }
      waiting_ = false;
      filling_.swap(writing_);
      count = filled_;
      filled_ = 0;
      last = stop_;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (error_.empty()) Write(writing_[i]);
    }
    if (last) return;
  }
}

void CaptureFileWriter::Write(const Entry& entry) {
  if (!described_[entry.connectionId]) {
    described_[entry.connectionId] = true;
    if (describe_) {
      CaptureConnection connection = describe_(entry.connectionId);
      if (!connection.Name.empty()) encoder_.Describe(entry.connectionId, std::move(connection));
    }
  }
  try {
    // Before the packet is encoded: a new file numbers its interfaces anew.
    if (sizeLimit_ > 0 && size_ >= sizeLimit_) Rotate();
    if (entry.event) {
      const LinkEvent event{entry.connectionId, entry.kind,     entry.text,     entry.time,
                            entry.peerHost,     entry.peerPort, entry.localPort};
      encoder_.Event(event, buffer_);
    } else {
      encoder_.Frame(entry.connectionId, entry.time, entry.direction, entry.bytes, 0, buffer_);
    }
    out_->Write(buffer_);
    size_ += buffer_.size();
  } catch (const PcapWriteError& e) {
    error_ = e.what();
  }
  buffer_.clear();
}

void CaptureFileWriter::Rotate() {
  out_->Close();
  out_.reset();
  std::remove(RotatedCaptureName(path_, olderFiles_).c_str());
  for (int n = olderFiles_ - 1; n >= 0; --n) {
    std::rename(RotatedCaptureName(path_, n).c_str(), RotatedCaptureName(path_, n + 1).c_str());
  }
  out_ = std::make_unique<CaptureOutput>(path_);
  encoder_.BeginSection(buffer_);
  size_ = 0;
}

}  // namespace quelby
