#include "transport/serial_link.h"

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

#include "platform/port_diagnosis.h"
#include "transport/link_interrupt.h"
#include "transport/link_silence.h"

namespace quelby {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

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

struct SerialLink::SavedLine {
  termios attributes{};
  serial_rs485 rs485{};
  bool rs485Changed = false;
  bool lowLatencyChanged = false;
};

SerialLink::SerialLink(SerialSettings settings, std::string description)
    : settings_(std::move(settings)),
      description_(std::move(description)),
      saved_(std::make_unique<SavedLine>()) {}

SerialLink::~SerialLink() { CloseLine(); }

bool SerialLink::Open() {
  CloseLine();
  openFailure_.clear();
  if (const int error = OpenLine(); error != 0) {
    openFailure_ = DescribeOpenFailure(settings_.PortName, error);
    // Still missing after it vanished: it is gone, as said. Back but not usable: say why.
    const bool stillMissing = error == ENOENT || error == ENODEV || error == ENXIO;
    if (!(lost_ && stillMissing)) {
      error_ = "Serial port " + settings_.PortName +
               (lost_ ? " cannot be opened again: " : " cannot be opened: ") +
               std::generic_category().message(error);
    }
    return false;
  }
  lost_ = false;
  error_.clear();
  return true;
}

int SerialLink::OpenLine() {
  const SerialSettings& settings = settings_;
  auto fail = [](int fd, int error) {
    if (fd >= 0) close(fd);
    return error != 0 ? error : EINVAL;
  };

  speed_t speed = B0;
  if (settings.Parity < 0 || settings.Parity > 4 || settings.StopBits < 0 ||
      settings.StopBits > 2 || (settings.DataBits != 7 && settings.DataBits != 8) ||
      !SpeedOf(settings.Bitrate, speed)) {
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
  attributes.c_cflag |= (settings.DataBits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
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
  characterNs_ = kBitsPerCharacter * 1'000'000'000 / settings.Bitrate;
  // 3.5 characters is the Modbus RTU frame gap; at fast rates it is shorter than 1 ms.
  interByteGapNs_ = settings.InterByteTimeout >= 0
                        ? int64_t{settings.InterByteTimeout} * 1'000'000
                        : std::max(kMinInterByteGapNs, characterNs_ * 7 / 2);

  if (rts == LineControl::On) SetModemLines(TIOCM_RTS, true);
  if (rts == LineControl::Off || rtsDrivenByWrite_) SetModemLines(TIOCM_RTS, false);
  if (dtr == LineControl::On) SetModemLines(TIOCM_DTR, true);
  if (dtr == LineControl::Off) SetModemLines(TIOCM_DTR, false);
  return 0;
}

void SerialLink::Close() {
  CloseLine();
  lost_ = false;
}

void SerialLink::CloseLine() {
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

bool SerialLink::IsOpen() const { return fd_ >= 0; }

LinkClock::time_point SerialLink::ReplyDeadline(int32_t expectedBytes) const {
  return Clock::now() +
         std::chrono::milliseconds(std::max<int64_t>(settings_.Timeout, 0) + expectedBytes);
}

void SerialLink::LoseLine() {
  CloseLine();
  lost_ = true;
  error_ = "Serial port " + settings_.PortName + " is gone";
}

bool SerialLink::DiscardInput(DiscardSink& sink) {
  if (fd_ < 0) return false;
  // Runs before every request: one read that finds nothing, in the usual case.
  if (DiscardWaiting(fd_, ZeroRead::NothingWaiting, sink) != Silence::Gone) return true;
  LoseLine();
  return false;
}

Silence SerialLink::AwaitSilence(nanoseconds guard, Clock::time_point quietSince,
                                 Clock::time_point giveUp, DiscardSink& sink) {
  if (fd_ < 0) return Silence::Gone;
  const Silence result = quelby::AwaitSilence(fd_, ZeroRead::NothingWaiting, guard, quietSince,
                                              giveUp, sink, Interrupt());
  if (result == Silence::Gone) LoseLine();
  return result;
}

void SerialLink::SetModemLines(int lines, bool on) { ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &lines); }

int32_t SerialLink::WriteAll(const uint8_t* bytes, int32_t length, bool& gone) {
  const nanoseconds stallLimit =
      std::chrono::milliseconds(std::max<int64_t>(settings_.Timeout, kMinWriteStallMs));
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
    pollfd p[2] = {{fd_, POLLOUT, 0}, InterruptEntry(Interrupt())};
    const timespec wait = ToTimespec(giveUp - now);
    const int ready = ppoll(p, Interrupt() != nullptr ? 2 : 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && p[1].revents != 0) break;  // stopped: what went out is reported
    if (ready > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      gone = true;
      break;
    }
  }
  return written;
}

void SerialLink::WaitUntilSent() {
  // tcdrain alone could wait forever on a stuck line; wait for the driver's queue with a
  // bound first, then let tcdrain cover the last bytes in the UART.
  const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(
                                                      settings_.Timeout, kMinWriteStallMs));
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

SendResult SerialLink::Send(std::span<const uint8_t> bytes) {
  SendResult result;
  if (fd_ < 0) {
    result.gone = true;
    return result;
  }
  if (!bytes.empty()) {
    const auto length = static_cast<int32_t>(bytes.size());
    if (rtsDrivenByWrite_) SetModemLines(TIOCM_RTS, true);
    result.written = WriteAll(bytes.data(), length, result.gone);
    if (rtsDrivenByWrite_ && !result.gone) {
      if (result.written == length) WaitUntilSent();
      SetModemLines(TIOCM_RTS, false);
    }
  }
  if (result.gone) LoseLine();
  return result;
}

ReceiveResult SerialLink::Receive(std::span<uint8_t> into, Clock::time_point deadline,
                                  bool continuing) {
  if (fd_ < 0) return {0, ReceiveResult::Gone};
  const Clock::time_point silentAt =
      continuing ? lastByte_ + nanoseconds(interByteGapNs_) : Clock::time_point::max();
  const Clock::time_point until = std::min(deadline, silentAt);
  // A reply is rarely there the moment the request has gone: wait first, then read. The rest
  // of a frame often is: read first.
  bool readable = continuing;
  bool lineGone = false;
  // Bytes already there when the read began came no later than that.
  Clock::time_point seen = Clock::now();
  for (;;) {
    if (readable) {
      const ssize_t n = read(fd_, into.data(), into.size());
      if (n > 0) {
        lastByte_ = seen;
        return {static_cast<int32_t>(n), ReceiveResult::Data, seen};
      }
      if (n < 0 && errno == EINTR) continue;
      // A hung-up tty keeps reporting itself readable and reads as empty; without this it
      // would spin until the deadline.
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || lineGone) {
        LoseLine();
        return {0, ReceiveResult::Gone};
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      return {0, until == silentAt ? ReceiveResult::Silence : ReceiveResult::Deadline};
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, InterruptEntry(Interrupt())};
    const timespec wait = ToTimespec(until - now);
    const int ready = ppoll(p, Interrupt() != nullptr ? 2 : 1, &wait, nullptr);
    seen = Clock::now();
    if (ready < 0 && errno != EINTR) {
      LoseLine();
      return {0, ReceiveResult::Gone};
    }
    if (ready > 0 && p[1].revents != 0) return {0, ReceiveResult::Interrupted};
    if (ready > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) lineGone = true;
    readable = ready > 0;
  }
}

}  // namespace quelby
