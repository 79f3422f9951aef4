#include "session/transmission_log.h"

namespace quelby {

TransmissionLog::~TransmissionLog() { Close(); }

void TransmissionLog::Open(uint64_t sizeLimit) {
  if (holders_ > 0) return;
  // The file of a Connect whose port failed to open is still held: release it first, so the
  // file is never open twice. What was queued meanwhile goes into the new file.
  Close();
  constexpr const char* name = "Transmission.log";
  file_ = CreateLogFile(name);
  writer.SetLogFile(file_, name, sizeLimit);
  writer.StartLogging();
}

void TransmissionLog::Release() {
  if (holders_ > 0 && --holders_ == 0) Close();
}

void TransmissionLog::Close() {
  writer.StopLogging();
  CloseLogFile(file_);
  file_ = -1;
  writer.SetLogFile(-1);
}

}  // namespace quelby
