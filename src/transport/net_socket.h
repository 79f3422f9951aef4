// The sockets of the network links: connecting to a host and port within a deadline, name
// lookup included, and waiting on a descriptor. Any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "transport/link.h"

namespace quelby {

// The system's text for an errno value ("Connection refused").
std::string ErrorName(int error);

// Waits until one of `events` is pending on fd, the deadline passes or `interrupt` is raised.
// Returns the revents seen, 0 at the deadline, WaitInterrupted, -1 when poll itself fails.
inline constexpr int WaitInterrupted = -2;
int WaitFor(int fd, short events, LinkClock::time_point deadline,
            const LinkInterrupt* interrupt = nullptr);

// One recv of what is waiting on a socket that ConnectSocket made, without waiting. With bytes,
// `arrived` is when the kernel received them (`stamped` set), or `seen` where it has no time for
// them. Returns what recv returns.
ssize_t ReceiveStamped(int fd, std::span<uint8_t> into, LinkClock::time_point seen,
                       LinkClock::time_point& arrived, bool& stamped);

// Resolves `host` (a name, an IPv4 or IPv6 address) and `port` (a service name or decimal port)
// and connects a non-blocking, close-on-exec socket of `type` (SOCK_STREAM, with TCP_NODELAY;
// or SOCK_DGRAM) to the first address that takes it, all before `deadline`. Returns the socket,
// or -1 with the reason in `failure` ("Connection refused", "Name lookup timed out"). A raised
// `interrupt` ends it early ("Interrupted"). The socket stamps what it receives with the
// kernel's time (SO_TIMESTAMPNS).
int ConnectSocket(const std::string& host, const std::string& port, int type,
                  LinkClock::time_point deadline, std::string& failure,
                  const LinkInterrupt* interrupt = nullptr);

}  // namespace quelby

namespace quelby {

// What the TCP and UDP links share: where they go, their timeout, their socket and why it is
// not there.
class SocketLink : public ByteLink {
 public:
  ~SocketLink() override;  // closes the socket
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }

  // Resolves and connects within the timeout; closes any earlier socket first. When it fails,
  // ErrorText is "No connection to <host>:<port>: <reason>", host and port as configured.
  bool Open() override;
  void Close() override;  // a second close does nothing
  // Any thread.
  bool IsOpen() const override { return socket_.load() >= 0; }
  // "host:port", as configured.
  const std::string& Description() const override { return description_; }
  const std::string& ErrorText() const override { return error_; }
  LinkEndpoints Endpoints() const override;
  LinkClock::time_point ReplyDeadline(int32_t expectedBytes) const override;
  int32_t Timeout() const override { return timeout_; }
  // Until the kernel has stamped what came: it starts a moment after the first socket of the
  // system asks it to.
  int ReadableFd() const override { return kernelStamps_ ? -1 : socket_.load(); }
  void SeenReadable(LinkClock::time_point at) override { seenReadable_ = at; }

 protected:
  // `type` is SOCK_STREAM or SOCK_DGRAM; `timeout` (ms) bounds a connect and the wait for a
  // reply.
  SocketLink(std::string host, std::string port, int32_t timeout, int type);

  int Socket() const { return socket_.load(); }
  // The connection ended under us: close it and say why.
  void Lose(const std::string& reason);
  // ReceiveStamped, with what SeenReadable noted as the time for bytes without a kernel stamp.
  ssize_t Take(std::span<uint8_t> into, LinkClock::time_point& arrived);
  // What comes from now on came after SeenReadable's time: the link found nothing waiting.
  void ForgetSeen() { seenReadable_ = LinkClock::time_point::max(); }

 private:
  const std::string host_;
  const std::string port_;
  const std::string description_;
  const int32_t timeout_;
  const int type_;
  std::string error_;
  LinkClock::time_point seenReadable_ = LinkClock::time_point::max();
  bool kernelStamps_ = false;  // the socket's received bytes have come with the kernel's time
  // Read by IsOpen from any thread; -1 when not connected.
  std::atomic<int> socket_{-1};
};

}  // namespace quelby
