// "Transmission.log" in the working directory, written while any connection of the program is
// connected. Every connection's frames go to its one writer.
#pragma once

#include <cstdint>

#include "traffic/transmission_log_writer.h"

namespace quelby {

class TransmissionLog {
 public:
  ~TransmissionLog();
  TransmissionLogWriter writer;

  // A connection's Connect: a log that no connected connection holds is created anew, with
  // `sizeLimit` bytes (0: no limit); one in use is left as it is.
  void Open(uint64_t sizeLimit);
  // A connection has connected or has ended its Disconnect; the last to end closes the file.
  void Hold() { ++holders_; }
  void Release();

 private:
  void Close();
  int file_ = -1;
  int holders_ = 0;
};

}  // namespace quelby
