// A serial line on a POSIX tty (termios): the link of Modbus RTU and Modbus ASCII. A frame ends
// where the line falls silent for longer than the inter-byte limit: 3.5 characters (at least
// 1 ms) for RTU, the inter-character timeout for ASCII.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/link.h"
#include "transport/serial_settings.h"

namespace quelby {

// Whether a bit rate is one the serial link can set (the standard termios rates).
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

class SerialLink final : public ByteLink {
 public:
  // `description` is the status bar's text while the line is up ("COM1 115200").
  SerialLink(SerialSettings settings, std::string description);
  ~SerialLink() override;  // closes the port
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  const SerialSettings& Settings() const { return settings_; }
  std::string_view SerialPort() const override { return settings_.PortName; }

  LinkNature Nature() const override { return LinkNature::SerialLine; }

  // Opens settings.PortName for exclusive use (a port another program holds fails like a
  // missing one): raw, 8 or 7 data bits, the given rate, parity, stop bits and RTS/DTR modes.
  // Fails, too, for a setting outside what a tty accepts (parity or stop-bit code, data bits,
  // a rate that is not a standard one). Failures of the line settings themselves are not
  // reported: a pseudo-terminal refuses most of them. Opening again after the device vanished
  // (ErrorText "Serial port <path> is gone") keeps that text while the device is still missing,
  // and says why when it is back but cannot be opened.
  bool Open() override;
  void Close() override;
  bool IsOpen() const override;
  const std::string& Description() const override { return description_; }
  const std::string& ErrorText() const override { return error_; }
  std::string OpenFailureDetail() const override { return openFailure_; }
  // Timeout + 1 ms per expected byte.
  LinkClock::time_point ReplyDeadline(int32_t expectedBytes) const override;
  int32_t Timeout() const override { return settings_.Timeout; }

  // A device that vanishes while open (a USB adapter unplugged, a pty whose other side closed)
  // is closed at once: the call reports Gone, and ErrorText says "Serial port <path> is gone".
  bool DiscardInput(DiscardSink& sink) override;
  Silence AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                       LinkClock::time_point giveUp, DiscardSink& sink) override;
  // With RTS on TX, RTS is high only while sending. A line that takes nothing for the timeout
  // (at least 100 ms) is given up: what went out is reported.
  SendResult Send(std::span<const uint8_t> bytes) override;
  ReceiveResult Receive(std::span<uint8_t> into, LinkClock::time_point deadline,
                        bool continuing) override;

 private:
  std::string openFailure_;  // the diagnosis of the last failed open
  struct SavedLine;          // what the port had before we opened it, put back at close

  // Opens and sets up the line. Returns 0, or the errno of a failed open (EINVAL for settings a
  // tty cannot take).
  int OpenLine();
  void CloseLine();
  // The device went away: close it, say so.
  void LoseLine();
  // Bytes written; sets `gone` when the device went away.
  int32_t WriteAll(const uint8_t* bytes, int32_t length, bool& gone);
  void WaitUntilSent();
  void SetModemLines(int lines, bool on);

  const SerialSettings settings_;
  const std::string description_;
  std::string error_;
  std::unique_ptr<SavedLine> saved_;
  int fd_ = -1;
  bool lost_ = false;               // the device vanished since the last successful open
  int64_t characterNs_ = 0;         // one 11-bit character at the configured rate
  int64_t interByteGapNs_ = 0;      // silence after a byte that ends a frame
  bool rtsDrivenByWrite_ = false;   // RTS on TX without the kernel's RS-485 mode
  LinkClock::time_point lastByte_;  // of the frame being received
};

}  // namespace quelby
