// The serial transport of Modbus RTU on a POSIX tty (termios). OpenSerialPort and
// CloseSerialPort run on the main thread (Connect, Disconnect); SerialWrite and SerialRead on
// the polling thread. The port is never closed while a write or read runs: Disconnect stops the
// polling thread first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "modbus/link_silence.h"
#include "modbus/serial_settings.h"
#include "modbus/transport_hooks.h"
#include "traffic/counters.h"
#include "traffic/frame_log.h"

namespace quelby {

// Result of SerialRead when the read call itself failed: the device is gone (nothing counted).
inline constexpr int32_t SerialReadFailed = -1;

// Whether a bit rate is one the serial transport can set (the standard termios rates).
bool IsSupportedBitrate(int32_t bitrate);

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
  // Why the last OpenSerialPort failed, in plain words, for the hook to show beside its
  // message; empty after one that succeeded.
  const std::string& OpenFailureText() const { return openFailure_; }
  // Closes the port for good: no reopening until the next OpenSerialPort. A second close does
  // nothing.
  void CloseSerialPort();
  bool IsOpen() const;

  // The text put back in the status bar after a read that got data ("COM1 115200").
  void SetConnectionText(std::string text);

  // A device that vanishes while open (a USB adapter unplugged, a pty whose other side closed)
  // is closed at once and reported: LinkErrorText() becomes "Serial port <path> is gone" and
  // goes to the status bar. EnsureLink then reopens the same path with the same settings, at
  // most every ReconnectInterval, until the device is back (the connection text goes back to
  // the status bar). Polling thread.
  bool EnsureLink();
  const std::string& LinkErrorText() const { return linkError_; }
  int32_t Timeout() const { return timeoutMs_; }

  // Drops whatever input is waiting (logged and counted as received), so that bytes left over
  // from an earlier exchange cannot answer the next request. False when the device is gone.
  bool DiscardInput();
  // Waits until the line has been silent for `guard` since `quietSince`, discarding what comes
  // (see AwaitSilence); gives up at `giveUp`. A vanished device is reported as above.
  Silence AwaitSilence(std::chrono::nanoseconds guard,
                       std::chrono::steady_clock::time_point quietSince,
                       std::chrono::steady_clock::time_point giveUp);

  // Writes the frame, hands the bytes written to the log and counts them; a frame of which no
  // byte went out is neither logged nor counted. Returns LinkDown when the device is gone,
  // else ReplyOk: a stuck line is not reported here, it shows up as a missing reply. With RTS
  // on TX, RTS is high only while sending.
  int32_t SerialWrite(const uint8_t* bytes, int32_t length);

  // Reads up to `length` bytes into buffer. Returns when `length` bytes have arrived, when the
  // line stays silent after the first byte for longer than the inter-byte limit (1 ms, or
  // 3.5 characters at rates where that is longer), or `Timeout` + `length` ms after the call,
  // whichever comes first, on the monotonic clock. `bytesRead` is set to the count. Every call
  // logs a received frame (empty after a timeout). Returns 0 when at least one byte came
  // (counted, status text = connection text), ReplyTimeout (129) when none came (status text
  // "TIMEOUT"), SerialReadFailed when the read failed: the device is gone and has been closed
  // (bytes that came before are still logged and counted).
  int32_t SerialRead(uint8_t* buffer, int32_t length, int32_t& bytesRead);

 private:
  struct SavedLine;  // what the port had before we opened it, put back at close

  // Opens and sets up the line; no message. Returns 0, or the errno of a failed open (EINVAL
  // for settings a tty cannot take).
  int OpenLine(const SerialSettings& settings);
  void CloseLine();
  // The device went away: close it, say so.
  void LoseLine();
  // Reports a change of the link's state to the status bar.
  void ReportLink();
  // Bytes written; sets `gone` when the device went away.
  int32_t WriteAll(const uint8_t* bytes, int32_t length, bool& gone);
  void WaitUntilSent();
  void SetModemLines(int lines, bool on);

  TrafficCounters& counters_;
  FrameLog* log_;
  const TransportHooks& hooks_;
  std::string connectionText_;
  std::unique_ptr<SavedLine> saved_;
  // What OpenSerialPort was given, to reopen a vanished device with; polling thread after
  // Connect.
  std::optional<SerialSettings> reopen_;
  std::string linkError_;
  std::string openFailure_;
  // What the status bar was last told.
  bool reportedDown_ = false;
  std::string reportedError_;
  std::chrono::steady_clock::time_point nextReopen_{};
  int fd_ = -1;
  int32_t timeoutMs_ = 0;
  int64_t characterNs_ = 0;        // one 11-bit character at the configured rate
  int64_t interByteGapNs_ = 0;     // silence after a byte that ends a reply
  bool rtsDrivenByWrite_ = false;  // RTS on TX without the kernel's RS-485 mode
};

}  // namespace quelby
