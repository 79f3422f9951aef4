#include "modbus/serial_port.h"

namespace quelby {
// Placeholder bodies; being written.
SerialPort::SerialPort(TrafficCounters& counters, FrameLog* log, const TransportHooks& hooks)
    : counters_(counters), log_(log), hooks_(hooks) {}
SerialPort::~SerialPort() = default;
int32_t SerialPort::OpenSerialPort(const SerialSettings&) { return -1; }
void SerialPort::CloseSerialPort() {}
bool SerialPort::IsOpen() const { return false; }
void SerialPort::SetConnectionText(std::string) {}
void SerialPort::DiscardInput() {}
void SerialPort::SerialWrite(const uint8_t*, int32_t) {}
int32_t SerialPort::SerialRead(uint8_t*, int32_t, int32_t& bytesRead) {
  bytesRead = 0;
  return SerialReadFailed;
}
}  // namespace quelby
