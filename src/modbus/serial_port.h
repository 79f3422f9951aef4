// The serial transport of Modbus RTU on a POSIX tty (termios). OpenSerialPort and
// CloseSerialPort run on the main thread (Connect, Disconnect); SerialWrite and SerialRead on
// the polling thread. The port is never closed while a write or read runs: Disconnect stops the
// polling thread first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modbus/serial_settings.h"
#include "modbus/transport_hooks.h"
#include "traffic/counters.h"
#include "traffic/frame_log.h"

namespace quelby {

// Result of SerialRead when the read call itself failed (nothing counted or shown).
inline constexpr int32_t SerialReadFailed = -1;

// How the port drives its RTS or DTR line.
enum class LineControl {
  Keep,        // leave the line as the driver has it
  On,          // held active while the port is open
  Off,         // held inactive
  OnTransmit,  // active only while a frame is being sent (RTS only)
};

// The line modes the settings flags ask for; of the flags that are true, the later one in the
// order Active, Inactive, OnTX wins.
LineControl RtsControlOf(const SerialSettings& settings);
LineControl DtrControlOf(const SerialSettings& settings);

class SerialPort {
 public:
  // `log` may be null (no transmission log).
  SerialPort(TrafficCounters& counters, FrameLog* log, const TransportHooks& hooks);
  ~SerialPort();  // closes the port
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens settings.PortName for exclusive use (a port another program holds fails like a
  // missing one), raw 8 data bits with the given rate, parity, stop bits and RTS/DTR modes.
  // Returns 0, or -1 after calling hooks.ShowOpenError("Port opening error!") when the port
  // cannot be opened or a setting is outside what a tty accepts (parity or stop-bit code,
  // a rate that is not a standard one). Failures of the line settings themselves are not
  // reported: a pseudo-terminal refuses most of them. Reopening closes any open port first.
  int32_t OpenSerialPort(const SerialSettings& settings);
  void CloseSerialPort();  // a second close does nothing
  bool IsOpen() const;

  // The text put back in the status bar after a read that got data ("COM1 115200").
  void SetConnectionText(std::string text);

  // Drops whatever input is waiting, so a late reply cannot answer the next request.
  void DiscardInput();

  // Writes the frame, hands the bytes written to the log and counts them. Failures are not
  // reported: they show up as a missing reply. With RTS on TX, RTS is high only while sending.
  void SerialWrite(const uint8_t* bytes, int32_t length);

  // Reads up to `length` bytes into buffer. Returns when `length` bytes have arrived, when the
  // line stays silent after the first byte for longer than the inter-byte limit (1 ms, or
  // 3.5 characters at rates where that is longer), or `Timeout` + `length` ms after the call,
  // whichever comes first, on the monotonic clock. `bytesRead` is set to the count. Every call
  // logs a received frame (empty after a timeout). Returns 0 when at least one byte came
  // (counted, status text = connection text), ReplyTimeout (129) when none came (status text
  // "TIMEOUT"), SerialReadFailed when the read call failed.
  int32_t SerialRead(uint8_t* buffer, int32_t length, int32_t& bytesRead);

  // Implementation-defined members follow.
 private:
  struct SavedLine;  // what the port had before we opened it, put back at close

  int32_t WriteAll(const uint8_t* bytes, int32_t length);
  void WaitUntilSent();
  void SetModemLines(int lines, bool on);

  TrafficCounters& counters_;
  FrameLog* log_;
  const TransportHooks& hooks_;
  std::string connectionText_;
  std::unique_ptr<SavedLine> saved_;
  int fd_ = -1;
  int32_t timeoutMs_ = 0;
  int64_t characterNs_ = 0;        // one 11-bit character at the configured rate
  int64_t interByteGapNs_ = 0;     // silence after a byte that ends a reply
  bool rtsDrivenByWrite_ = false;  // RTS on TX without the kernel's RS-485 mode
};

}  // namespace quelby
