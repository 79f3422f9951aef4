#include "modbus/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "modbus/results.h"
#include "platform/port_diagnosis.h"

namespace quelby {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::string_view kOpenError = "Port opening error!";
constexpr std::string_view kTimeoutText = "TIMEOUT";

// A character on the line: start bit, 8 data bits, parity or a second stop bit, stop bit.
constexpr int64_t kBitsPerCharacter = 11;
constexpr int64_t kMinInterByteGapNs = 1'000'000;
// A write that makes no progress for this long (or for Timeout, if longer) is given up, so a
// port held by flow control cannot hang the polling thread.
constexpr int64_t kMinWriteStallMs = 100;

// The errors of a device that is no longer there (unplugged adapter, hung-up pty).
bool IsGoneError(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

struct RateCode {
  int32_t bitrate;
  speed_t speed;
};

// The rates termios can set by name; anything else is refused.
constexpr RateCode kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}};

bool SpeedOf(int32_t bitrate, speed_t& speed) {
  for (const RateCode& rate : kRates) {
    if (rate.bitrate == bitrate) {
      speed = rate.speed;
      return true;
    }
  }
  return false;
}

timespec ToTimespec(nanoseconds span) {
  const int64_t ns = std::max<int64_t>(span.count(), 0);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void SleepFor(nanoseconds span) {
  timespec ts = ToTimespec(span);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool IsSupportedBitrate(int32_t bitrate) {
  speed_t speed;
  return SpeedOf(bitrate, speed);
}

LineControl RtsControlOf(const SerialSettings& settings) {
  LineControl mode = LineControl::Keep;
  if (settings.RTSActive) mode = LineControl::On;
  if (settings.RTSInactive) mode = LineControl::Off;
  if (settings.RTSOnTX) mode = LineControl::OnTransmit;
  return mode;
}

LineControl DtrControlOf(const SerialSettings& settings) {
  LineControl mode = LineControl::Keep;
  if (settings.DTRActive) mode = LineControl::On;
  if (settings.DTRInactive) mode = LineControl::Off;
  return mode;
}

struct SerialPort::SavedLine {
  termios attributes{};
  serial_rs485 rs485{};
  bool rs485Changed = false;
  bool lowLatencyChanged = false;
};

SerialPort::SerialPort(TrafficCounters& counters, FrameLog* log, const TransportHooks& hooks)
    : counters_(counters), log_(log), hooks_(hooks), saved_(std::make_unique<SavedLine>()) {}

SerialPort::~SerialPort() { CloseSerialPort(); }

int32_t SerialPort::OpenSerialPort(const SerialSettings& settings) {
  CloseSerialPort();
  openFailure_.clear();
  if (const int error = OpenLine(settings); error != 0) {
    openFailure_ = DescribeOpenFailure(settings.PortName, error);
    if (hooks_.ShowOpenError) hooks_.ShowOpenError(kOpenError);
    return -1;
  }
  reopen_ = settings;
  linkError_.clear();
  reportedDown_ = false;
  reportedError_.clear();
  return 0;
}

int SerialPort::OpenLine(const SerialSettings& settings) {
  auto fail = [](int fd, int error) {
    if (fd >= 0) close(fd);
    return error != 0 ? error : EINVAL;
  };

  speed_t speed = B0;
  if (settings.Parity < 0 || settings.Parity > 4 || settings.StopBits < 0 ||
      settings.StopBits > 2 || !SpeedOf(settings.Bitrate, speed)) {
    return EINVAL;
  }

  const int fd = open(settings.PortName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(-1, errno);
  // TIOCEXCL keeps other programs out but does not stop root; the lock also catches a second
  // opener in this process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(fd, errno);
  termios attributes{};
  if (tcgetattr(fd, &attributes) != 0) return fail(fd, errno);  // not a terminal
  ioctl(fd, TIOCEXCL);

  SavedLine& saved = *saved_;
  saved = SavedLine{};
  saved.attributes = attributes;

  const LineControl rts = RtsControlOf(settings);
  const LineControl dtr = DtrControlOf(settings);

  // Raw binary line: no echo, no line editing, no signals, no CR/LF translation and no
  // XON/XOFF, which would swallow 0x11 and 0x13 inside frames. Parity is generated but not
  // checked, so a bad parity bit still hands the byte over and the CRC decides.
  attributes.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                          ICRNL | IUCLC | IXON | IXOFF | IXANY);
  attributes.c_oflag &= ~OPOST;
  attributes.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  attributes.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  attributes.c_cflag |= CS8 | CLOCAL | CREAD;
  switch (settings.Parity) {
    case 1:
      attributes.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      attributes.c_cflag |= PARENB;
      break;
    case 3:
      attributes.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 4:
      attributes.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  // One and a half stop bits do not exist here; two is the closest that still frames.
  if (settings.StopBits != 0) attributes.c_cflag |= CSTOPB;
  // Hardware handshake would take RTS away from us.
  if (rts != LineControl::Keep) attributes.c_cflag &= ~CRTSCTS;
  // Reads never block in the driver; SerialRead does its own timing with ppoll.
  attributes.c_cc[VMIN] = 0;
  attributes.c_cc[VTIME] = 0;
  cfsetispeed(&attributes, speed);
  cfsetospeed(&attributes, speed);
  tcsetattr(fd, TCSANOW, &attributes);

  // Without it USB adapters hold received bytes for up to 16 ms, which the 1 ms inter-byte
  // limit would take for the end of the reply.
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    saved.lowLatencyChanged = ioctl(fd, TIOCSSERIAL, &serial) == 0;
  }

  rtsDrivenByWrite_ = false;
  if (rts == LineControl::OnTransmit) {
    // The driver switches RTS with the exact end of the last stop bit; by hand we can only
    // approximate that.
    serial_rs485 rs485{};
    if (ioctl(fd, TIOCGRS485, &rs485) == 0) {
      saved.rs485 = rs485;
      rs485.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
      rs485.flags &= ~SER_RS485_RTS_AFTER_SEND;
      serial_rs485 applied{};
      if (ioctl(fd, TIOCSRS485, &rs485) == 0 && ioctl(fd, TIOCGRS485, &applied) == 0) {
        saved.rs485Changed = true;
        const uint32_t wanted = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        rtsDrivenByWrite_ = (applied.flags & wanted) != wanted;
      } else {
        rtsDrivenByWrite_ = true;
      }
    } else {
      rtsDrivenByWrite_ = true;
    }
  }

  fd_ = fd;
  timeoutMs_ = settings.Timeout;
  characterNs_ = kBitsPerCharacter * 1'000'000'000 / settings.Bitrate;
  // 3.5 characters is the Modbus RTU frame gap; at fast rates it is shorter than 1 ms.
  interByteGapNs_ = std::max(kMinInterByteGapNs, characterNs_ * 7 / 2);

  if (rts == LineControl::On) SetModemLines(TIOCM_RTS, true);
  if (rts == LineControl::Off || rtsDrivenByWrite_) SetModemLines(TIOCM_RTS, false);
  if (dtr == LineControl::On) SetModemLines(TIOCM_DTR, true);
  if (dtr == LineControl::Off) SetModemLines(TIOCM_DTR, false);
  return 0;
}

void SerialPort::CloseSerialPort() {
  CloseLine();
  reopen_.reset();
}

void SerialPort::CloseLine() {
  if (fd_ < 0) return;
  SavedLine& saved = *saved_;
  if (saved.rs485Changed) ioctl(fd_, TIOCSRS485, &saved.rs485);
  if (saved.lowLatencyChanged) {
    serial_struct serial{};
    if (ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
      serial.flags &= ~ASYNC_LOW_LATENCY;
      ioctl(fd_, TIOCSSERIAL, &serial);
    }
  }
  tcsetattr(fd_, TCSANOW, &saved.attributes);
  // The exclusive flag stays on the tty as long as anyone (a pty master) keeps it alive.
  ioctl(fd_, TIOCNXCL);
  close(fd_);  // releases the lock too
  fd_ = -1;
  rtsDrivenByWrite_ = false;
  saved = SavedLine{};
}

bool SerialPort::IsOpen() const { return fd_ >= 0; }

void SerialPort::SetConnectionText(std::string text) { connectionText_ = std::move(text); }

bool SerialPort::EnsureLink() {
  if (fd_ >= 0) return true;
  if (!reopen_) {
    if (linkError_.empty()) linkError_ = "Serial port is not open";
    return false;
  }
  const Clock::time_point now = Clock::now();
  if (now < nextReopen_) return false;
  nextReopen_ = now + ReconnectInterval;
  if (const int error = OpenLine(*reopen_); error != 0) {
    // Back, but held by another program, or not a terminal any more: say so.
    if (error != ENOENT && error != ENODEV && error != ENXIO) {
      linkError_ = "Serial port " + reopen_->PortName +
                   " cannot be opened again: " + std::generic_category().message(error);
      ReportLink();
    }
    return false;
  }
  linkError_.clear();
  ReportLink();
  return true;
}

void SerialPort::LoseLine() {
  CloseLine();
  if (reopen_) linkError_ = "Serial port " + reopen_->PortName + " is gone";
  // The first attempt to reopen waits a little: a device being unplugged often flickers.
  nextReopen_ = Clock::now() + ReconnectInterval;
  ReportLink();
}

void SerialPort::ReportLink() {
  const bool down = fd_ < 0;
  if (down == reportedDown_ && (!down || linkError_ == reportedError_)) return;
  reportedDown_ = down;
  reportedError_ = down ? linkError_ : std::string();
  if (hooks_.ShowStatusText) hooks_.ShowStatusText(down ? linkError_ : connectionText_);
}

bool SerialPort::DiscardInput() {
  if (fd_ < 0) return false;
  // Runs before every request: one read that finds nothing, in the usual case.
  if (DiscardWaiting(fd_, ZeroRead::NothingWaiting, log_, counters_) != Silence::Gone) return true;
  LoseLine();
  return false;
}

Silence SerialPort::AwaitSilence(nanoseconds guard, Clock::time_point quietSince,
                                 Clock::time_point giveUp) {
  if (fd_ < 0) return Silence::Gone;
  const Silence result = quelby::AwaitSilence(fd_, ZeroRead::NothingWaiting, guard, quietSince,
                                              giveUp, log_, counters_);
  if (result == Silence::Gone) LoseLine();
  return result;
}

void SerialPort::SetModemLines(int lines, bool on) { ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &lines); }

int32_t SerialPort::WriteAll(const uint8_t* bytes, int32_t length, bool& gone) {
  const nanoseconds stallLimit =
      std::chrono::milliseconds(std::max<int64_t>(timeoutMs_, kMinWriteStallMs));
  Clock::time_point giveUp = Clock::now() + stallLimit;
  int32_t written = 0;
  while (written < length) {
    const ssize_t n = write(fd_, bytes + written, static_cast<size_t>(length - written));
    if (n > 0) {
      written += static_cast<int32_t>(n);
      giveUp = Clock::now() + stallLimit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      gone = IsGoneError(errno);
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= giveUp) break;
    pollfd p{fd_, POLLOUT, 0};
    const timespec wait = ToTimespec(giveUp - now);
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      gone = true;
      break;
    }
  }
  return written;
}

void SerialPort::WaitUntilSent() {
  // tcdrain alone could wait forever on a stuck line; wait for the driver's queue with a
  // bound first, then let tcdrain cover the last bytes in the UART.
  const Clock::time_point giveUp =
      Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs_, kMinWriteStallMs));
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    const Clock::time_point now = Clock::now();
    if (now >= giveUp) return;
    const nanoseconds expected{std::max<int64_t>(queued * characterNs_, 100'000)};
    SleepFor(std::min<nanoseconds>(expected, giveUp - now));
  }
  tcdrain(fd_);
}

int32_t SerialPort::SerialWrite(const uint8_t* bytes, int32_t length) {
  if (fd_ < 0) return LinkDown;
  int32_t written = 0;
  bool gone = false;
  if (bytes != nullptr && length > 0) {
    if (rtsDrivenByWrite_) SetModemLines(TIOCM_RTS, true);
    written = WriteAll(bytes, length, gone);
    if (rtsDrivenByWrite_ && !gone) {
      if (written == length) WaitUntilSent();
      SetModemLines(TIOCM_RTS, false);
    }
  }
  // Only what went out is the transmission: a frame that never left is not traffic.
  if (written > 0) {
    if (log_ != nullptr) log_->LogSentFrame(bytes, written);
    counters_.CountSent(static_cast<uint32_t>(written));
  }
  if (gone) {
    LoseLine();
    return LinkDown;
  }
  return ReplyOk;
}

int32_t SerialPort::SerialRead(uint8_t* buffer, int32_t length, int32_t& bytesRead) {
  bytesRead = 0;
  int32_t got = 0;
  bool failed = fd_ < 0;
  if (!failed && length > 0) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs_, 0) + length);
    const nanoseconds gap{interByteGapNs_};
    Clock::time_point lastByte{};
    bool lineGone = false;
    // A reply is rarely there the moment the request has gone: wait first, then read.
    bool readable = false;
    while (got < length) {
      if (readable) {
        const ssize_t n = read(fd_, buffer + got, static_cast<size_t>(length - got));
        if (n > 0) {
          got += static_cast<int32_t>(n);
          lastByte = Clock::now();
          readable = false;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          failed = true;
          break;
        }
        // A hung-up tty keeps reporting itself readable and reads as empty; without this it
        // would spin until the deadline.
        if (lineGone) {
          failed = true;
          break;
        }
      }
      const Clock::time_point now = Clock::now();
      const Clock::time_point until = got > 0 ? std::min(deadline, lastByte + gap) : deadline;
      if (now >= until) break;
      pollfd p{fd_, POLLIN, 0};
      const timespec wait = ToTimespec(until - now);
      const int ready = ppoll(&p, 1, &wait, nullptr);
      if (ready < 0 && errno != EINTR) {
        failed = true;
        break;
      }
      if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) lineGone = true;
      readable = ready > 0;
    }
  }
  bytesRead = got;
  if (failed) {
    // What came before the device went is still traffic; an empty read of a dead line is not.
    if (got > 0) {
      if (log_ != nullptr) log_->LogReceivedFrame(buffer, got);
      counters_.CountReceived(static_cast<uint32_t>(got));
    }
    if (fd_ >= 0) LoseLine();
    return SerialReadFailed;
  }
  if (log_ != nullptr) log_->LogReceivedFrame(buffer, got);
  if (got == 0) {
    if (hooks_.ShowStatusText) hooks_.ShowStatusText(kTimeoutText);
    return ReplyTimeout;
  }
  counters_.CountReceived(static_cast<uint32_t>(got));
  if (hooks_.ShowStatusText) hooks_.ShowStatusText(connectionText_);
  return ReplyOk;
}

}  // namespace quelby
