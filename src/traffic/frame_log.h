// Where the transports hand every frame they send or receive. Implemented by the transmission
// log writer; later sinks (a live traffic monitor) implement it too.
#pragma once

#include <cstdint>

namespace quelby {

class FrameLog {
 public:
  // Both copy the bytes and return at once; a count of 0 or less hands over an empty frame.
  // Called from the polling thread only, so a request is always handed over before its reply.
  virtual void LogSentFrame(const uint8_t* bytes, int32_t count) = 0;
  virtual void LogReceivedFrame(const uint8_t* bytes, int32_t count) = 0;

 protected:
  ~FrameLog() = default;
};

}  // namespace quelby
