// A byte link to slaves: a serial line, a TCP connection, a UDP socket. It moves bytes and says
// when they stop; what they mean is the framing's business (protocol/framing.h), and logging,
// counting, retries and reconnects are the caller's (modbus/connection.h).
//
// Threads: Open and Close run while no exchange runs (the main thread before the polling thread
// starts or after it parked, or the polling thread between exchanges); everything else runs on
// the thread that does the exchanges. A link never calls back into the user interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quelby {

using LinkClock = std::chrono::steady_clock;

class LinkInterrupt;

// How a link delimits what it carries, which decides how a reply is read from it.
enum class LinkNature : uint8_t {
  // A serial line: a frame ends where the line falls silent for longer than the inter-byte
  // limit. A read that gets nothing is a frame of its own (logged empty, "TIMEOUT" shown),
  // and a reply shorter than its frame is an invalid one.
  SerialLine,
  // A byte stream (TCP): frames follow each other and only their framing tells where one ends;
  // a reply still incomplete at the deadline is a timeout, and leaves the stream out of step.
  Stream,
  // Datagrams (UDP): each receive is one datagram, a frame or nothing.
  Datagrams,
};

// Where a link hands the bytes it throws away unread by anyone: input that was waiting before a
// request, or that came while the link waited to fall silent. They are traffic all the same.
class DiscardSink {
 public:
  virtual void Discarded(std::span<const uint8_t> bytes) = 0;

 protected:
  ~DiscardSink() = default;
};

enum class Silence {
  Reached,      // nothing came for the guard time
  NeverSilent,  // bytes kept coming until the give-up time
  Gone,         // the link ended (hang-up, end of stream, I/O error)
  Interrupted,  // the link's interrupt was raised
};

struct SendResult {
  int32_t written = 0;  // bytes that went out; fewer than asked when the link stalled
  bool gone = false;    // the link ended; it is closed now and says why in ErrorText
};

struct ReceiveResult {
  enum End : uint8_t {
    Data,         // bytes came (a datagram: one whole datagram, cut to the buffer)
    Deadline,     // the deadline passed first
    Silence,      // a serial line stayed silent past its inter-byte limit after a byte
    Gone,         // the link ended; it is closed now and says why in ErrorText
    Interrupted,  // the link's interrupt was raised before bytes came
  };
  int32_t count = 0;
  End end = Deadline;
  // When the bytes arrived (Data): the kernel's receive time where the link has it, else when
  // the wait saw them. Bytes that were there before the wait began are stamped when it began.
  LinkClock::time_point arrived{};
};

// Where a network link goes, for captures: the slave as configured and the socket's local port
// (0 while there is none).
struct LinkEndpoints {
  std::string_view PeerHost;
  uint16_t PeerPort = 0;
  uint16_t LocalPort = 0;
};

class ByteLink {
 public:
  virtual ~ByteLink() = default;

  virtual LinkNature Nature() const = 0;

  // Opens the link (connects, for a network link; bounded by the reply timeout). False when it
  // cannot: ErrorText says why. Opening an open link opens it anew.
  virtual bool Open() = 0;
  // Closes the link; a second close does nothing.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Where the link goes, for the status bar while it is up: "127.0.0.1:502", "COM1 115200".
  virtual const std::string& Description() const = 0;
  // Why the link is down, in the user's words: "No connection to 127.0.0.1:502: Connection
  // refused", "Serial port /dev/ttyUSB0 is gone". Empty while it is up.
  virtual const std::string& ErrorText() const = 0;
  // Why the last Open failed, in more words than ErrorText where the link can find them (a
  // serial port: missing, not permitted, held by another program); empty otherwise.
  virtual std::string OpenFailureDetail() const { return {}; }
  // The serial port the link holds (its device as set), for telling which connection has a
  // port; empty for a link that holds none.
  virtual std::string_view SerialPort() const { return {}; }
  // Empty for a link that is no network link.
  virtual LinkEndpoints Endpoints() const { return {}; }

  // The deadline for a reply of `expectedBytes` whose request has just gone: the reply timeout
  // from now, on a serial line plus 1 ms per expected byte.
  virtual LinkClock::time_point ReplyDeadline(int32_t expectedBytes) const = 0;
  // The reply timeout, ms.
  virtual int32_t Timeout() const = 0;

  // Drops what is waiting now (handed to `sink`), so that it cannot answer the next request.
  // False when the link turned out to be gone.
  virtual bool DiscardInput(DiscardSink& sink) = 0;
  // Discards what comes until nothing has come for `guard`, counted from `quietSince` or the
  // last byte, whichever is later; gives up at `giveUp`.
  virtual Silence AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                               LinkClock::time_point giveUp, DiscardSink& sink) = 0;

  // Sends the bytes: a whole datagram, or as much of the stream as goes out before the link
  // stalls for longer than the reply timeout.
  virtual SendResult Send(std::span<const uint8_t> bytes) = 0;

  // Waits until bytes arrive, `deadline` passes or the interrupt is raised, then takes what has
  // arrived, at most `into.size()` bytes (a datagram: the next datagram, cut to `into`).
  // `continuing` says that earlier bytes of the same frame came just before: a serial line then
  // also ends the wait when it has been silent for its inter-byte limit since the last of them.
  virtual ReceiveResult Receive(std::span<uint8_t> into, LinkClock::time_point deadline,
                                bool continuing) = 0;

  // The descriptor that turns readable when bytes arrive, for a wait of the caller's own (the
  // pause after a request); -1 for none.
  virtual int ReadableFd() const { return -1; }
  // Such a wait saw bytes waiting at `at` (time_point::max(): it saw none): the next Receive
  // stamps them no later than that, where the link has no time of its own for them.
  virtual void SeenReadable(LinkClock::time_point at) { (void)at; }

  // What cuts every wait of this link short (a connect, a send that stalls, a receive, waiting
  // for silence); null for none. Set while no exchange runs; it must outlive the link's use.
  void SetInterrupt(const LinkInterrupt* interrupt) { interrupt_ = interrupt; }
  const LinkInterrupt* Interrupt() const { return interrupt_; }

 private:
  const LinkInterrupt* interrupt_ = nullptr;
};

}  // namespace quelby
