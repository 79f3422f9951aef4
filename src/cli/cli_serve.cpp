// quelby-cli serve: the demo device as a Modbus slave, over TCP or Modbus/TCP Security (several
// clients at once, one thread polling them all) or on a serial line in RTU.

#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_serve_tls.h"
#include "cli/cli_session.h"
#include "demo/demo_device.h"
#include "demo/role_policy.h"
#include "files/csv_file.h"
#include "platform/version.h"
#include "protocol/mbap_framing.h"
#include "protocol/rtu_framing.h"
#include "traffic/frame_summary.h"
#include "transport/serial_link.h"
#include "transport/tls_certificate.h"

namespace quelby::cli {

namespace {

// The device's answer to one request ADU in `framing`: the reply ADU in `reply` and its length,
// 0 when none is due (a frame that is not intact, a broadcast, another unit).
int32_t Answer(DemoDevice& device, const Framing& framing, std::span<const uint8_t> request,
               std::span<uint8_t> reply) {
  uint8_t scratch[MaxUnitPduLength];
  const Unwrapped unwrapped = framing.Unwrap(request, scratch);
  if (!unwrapped.intact || unwrapped.unitPdu.size() < 2) return 0;
  uint8_t unitPdu[1 + DemoDevice::MaxPduSize];
  const std::size_t length = device.Handle(unwrapped.unitPdu[0], unwrapped.unitPdu.subspan(1),
                                           std::span<uint8_t>(unitPdu + 1, DemoDevice::MaxPduSize));
  if (length == 0) return 0;
  unitPdu[0] = unwrapped.unitPdu[0];
  return framing.Wrap(std::span<const uint8_t>(unitPdu, 1 + length), unwrapped.transactionId,
                      reply);
}

// With --verbose: "TIME CLIENT WHAT".
void PrintEvent(const std::string& client, const std::string& what) {
  const std::string line =
      Iso8601LocalTime(std::chrono::system_clock::now()) + ' ' + client + ' ' + what + '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// With --verbose: "TIME CLIENT unit U REQUEST -> REPLY[NOTE]".
void PrintExchange(const std::string& client, FrameFormat format, std::span<const uint8_t> request,
                   std::span<const uint8_t> reply, const std::string& note = {}) {
  const FrameSummary asked = SummarizeRequest(request, format);
  const std::string answered =
      reply.empty() ? std::string("no reply") : SummarizeReply(reply, format, request).Text;
  PrintEvent(client,
             "unit " + std::to_string(asked.UnitId) + ' ' + asked.Text + " -> " + answered + note);
}

std::string EndpointText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                        : std::string(host) + ":" + port;
}

// What a TCP server allows its clients.
struct ClientLimits {
  std::chrono::milliseconds stallTimeout;  // 0: none
  std::size_t maxClients;
};

// Modbus/TCP Security: the TLS context every client's handshake takes, and the roles' rights
// (none: every client whose certificate passed may do everything).
struct TlsService {
  SSL_CTX* context;
  const RolePolicy* policy;
};

class TcpServer {
 public:
  TcpServer(DemoDevice& device, bool verbose, ClientLimits limits,
            std::optional<TlsService> tls = std::nullopt)
      : device_(device), verbose_(verbose), limits_(limits), tls_(tls) {}
  ~TcpServer() {
    for (const Client& client : clients_) close(client.fd);
    if (listener_ >= 0) close(listener_);
  }

  // The requests the roles did not allow, answered with exception 1.
  int64_t Refused() const { return refused_; }

  // Binds and listens; false with the reason printed.
  bool Listen(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
      std::fprintf(stderr, "quelby-cli: cannot serve on %s: %s\n", host.c_str(),
                   gai_strerror(error));
      return false;
    }
    int lastError = 0;
    for (const addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
        listener_ = fd;
      } else {
        lastError = errno;
        close(fd);
      }
    }
    freeaddrinfo(found);
    if (listener_ < 0) {
      std::fprintf(stderr, "quelby-cli: cannot serve on %s port %s: %s\n", host.c_str(),
                   port.c_str(), std::strerror(lastError));
      return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    std::fprintf(stderr, "quelby-cli: serving the demo device on %s\n",
                 EndpointText(reinterpret_cast<sockaddr*>(&bound), length).c_str());
    return true;
  }

  // Serves until a stop signal; its pipe is `wakeFd`.
  void Run(int wake) {
    std::vector<pollfd> fds;
    while (!StopRequested()) {
      Clock::time_point now = Clock::now();
      // Out of descriptors the waiting connection keeps the listener readable: it is left
      // unwatched for a while, so that the clients there are served at full speed meanwhile.
      const bool listening = now >= listenerPausedUntil_;
      fds.assign({{wake, POLLIN, 0}, {listener_, static_cast<short>(listening ? POLLIN : 0), 0}});
      Clock::time_point wakeAt = listening ? Clock::time_point::max() : listenerPausedUntil_;
      for (const Client& client : clients_) {
        short events = client.tlsWants;
        if (client.closing) {
          events = POLLIN;
          wakeAt = std::min(wakeAt, client.since + Linger);
        } else if (client.handshaking) {
          wakeAt = std::min(wakeAt, client.since + HandshakeTimeout());
        } else {
          if (Reading(client)) events |= POLLIN;
          if (!client.out.empty()) events |= POLLOUT;
          // What TLS has decrypted already makes the socket no more readable.
          if (client.ssl && Reading(client) && SSL_has_pending(client.ssl.get())) wakeAt = now;
        }
        fds.push_back({client.fd, events, 0});
        if (client.stalledSince && limits_.stallTimeout.count() > 0) {
          wakeAt = std::min(wakeAt, *client.stalledSince + limits_.stallTimeout);
        }
      }
      if (poll(fds.data(), fds.size(), TimeoutMs(now, wakeAt)) < 0 && errno != EINTR) return;
      if (StopRequested()) return;
      now = Clock::now();
      if (fds[1].revents & POLLIN) Accept(now);
      auto client = clients_.begin();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        const auto next = std::next(client);
        if (client->closing) {
          if (!Drain(*client, now)) Drop(client);
        } else if (client->handshaking) {
          if (!Handshake(*client, now)) Drop(client);
        } else if (!Serve(*client, fds[i].revents, now)) {
          Drop(client);
        } else if (Stalled(*client, now)) {
          if (verbose_) PrintEvent(client->name, "closed: stalled with a request or replies");
          Drop(client);
        }
        client = next;
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The replies a client may leave unread: past them it is not read from until it reads.
  static constexpr std::size_t MaxQueued = 16 * 1024;
  static constexpr auto ListenerPause = std::chrono::milliseconds(100);

  struct Client {
    int fd;
    std::string name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    // Since when it has held an incomplete request or replies it does not take, without a
    // request answered or a byte taken; none while it holds nothing.
    std::optional<Clock::time_point> stalledSince;
    // Modbus/TCP Security: its TLS connection, whether the handshake is still going (since
    // when it came), what TLS waits for besides what the requests and replies need, and the
    // role its certificate names.
    SslPtr ssl;
    bool handshaking = false;
    Clock::time_point since{};
    short tlsWants = 0;
    std::optional<std::string> role;
    // Refused: its alert sent and our side shut, what it still sends is read until it closes,
    // so that the close sends no reset that could overtake the alert.
    bool closing = false;
  };

  static constexpr auto Linger = std::chrono::seconds(1);

  static bool Drain(Client& client, Clock::time_point now) {
    uint8_t buffer[4096];
    ssize_t got = 0;
    while ((got = recv(client.fd, buffer, sizeof buffer, 0)) > 0) {
    }
    return got < 0 && (errno == EAGAIN || errno == EINTR) && now - client.since < Linger;
  }

  // A handshake gets as long as a stalled client, and never for ever.
  std::chrono::milliseconds HandshakeTimeout() const {
    return limits_.stallTimeout.count() > 0 ? limits_.stallTimeout : std::chrono::seconds(10);
  }

  static int TimeoutMs(Clock::time_point now, Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    if (until <= now) return 0;
    // Rounded up, so that the wait does not end just before the moment it waits for.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 60000));
  }

  // Room for one more reply of any length: else its requests wait where they are.
  static bool Reading(const Client& client) {
    return client.out.size() + MaxAduLength <= MaxQueued;
  }

  bool Stalled(const Client& client, Clock::time_point now) const {
    return limits_.stallTimeout.count() > 0 && client.stalledSince &&
           now - *client.stalledSince >= limits_.stallTimeout;
  }

  void Drop(std::list<Client>::iterator client) {
    // A close_notify where it can go at once, so that the client tells an end from a cut.
    if (client->ssl && !client->handshaking && !client->closing) SSL_shutdown(client->ssl.get());
    close(client->fd);
    clients_.erase(client);
  }

  void Accept(Clock::time_point now) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!outOfDescriptors_) {
          std::fprintf(stderr, "quelby-cli: cannot take a new client: %s\n", std::strerror(errno));
        }
        outOfDescriptors_ = true;
        listenerPausedUntil_ = now + ListenerPause;
      }
      return;
    }
    outOfDescriptors_ = false;
    std::string name = EndpointText(reinterpret_cast<sockaddr*>(&address), length);
    if (clients_.size() >= limits_.maxClients) {
      close(fd);
      if (verbose_) PrintEvent(name, "refused: as many clients as --max-clients allows");
      return;
    }
    Client& client = clients_.emplace_back();
    client.fd = fd;
    client.name = std::move(name);
    if (!tls_) return;
    client.ssl.reset(SSL_new(tls_->context));
    if (!client.ssl || SSL_set_fd(client.ssl.get(), fd) != 1) {
      if (verbose_) PrintEvent(client.name, "closed: " + HandshakeFailure(client.ssl.get()));
      Drop(std::prev(clients_.end()));
      return;
    }
    client.handshaking = true;
    client.since = now;
    client.tlsWants = POLLIN;
  }

  // What SSL wants after a call that returned `result`: true when it only has to wait (the poll
  // events for it set), false when the connection has failed or ended.
  static bool Waits(Client& client, int result) {
    switch (SSL_get_error(client.ssl.get(), result)) {
      case SSL_ERROR_WANT_READ:
        client.tlsWants = POLLIN;
        return true;
      case SSL_ERROR_WANT_WRITE:
        client.tlsWants = POLLOUT;
        return true;
      default:
        return false;
    }
  }

  // Carries the handshake on; false when the client is to be closed (refused, or too slow).
  bool Handshake(Client& client, Clock::time_point now) {
    ERR_clear_error();
    const int result = SSL_accept(client.ssl.get());
    if (result == 1) {
      client.handshaking = false;
      client.tlsWants = 0;
      // A certificate is there: the context refuses a handshake without one.
      const CertificateFacts facts = FactsOf(SSL_get0_peer_certificate(client.ssl.get()));
      client.role = facts.Role;
      client.name +=
          ' ' + facts.Subject + (facts.Role ? " (role " + *facts.Role + ')' : " (no role)");
      if (verbose_) {
        PrintEvent(client.name, std::string("connected: ") + SSL_get_version(client.ssl.get()) +
                                    ' ' + SSL_get_cipher_name(client.ssl.get()) +
                                    (SSL_session_reused(client.ssl.get()) ? ", resumed" : ""));
      }
      return true;
    }
    if (Waits(client, result)) {
      if (now - client.since < HandshakeTimeout()) return true;
      if (verbose_) PrintEvent(client.name, "refused: the TLS handshake took too long");
      return false;
    }
    if (verbose_) {
      std::string who;
      if (X509* certificate = SSL_get0_peer_certificate(client.ssl.get())) {
        who = ' ' + FactsOf(certificate).Subject;
      }
      PrintEvent(client.name + who, "refused: " + HandshakeFailure(client.ssl.get()));
    }
    shutdown(client.fd, SHUT_WR);
    client.closing = true;
    client.since = now;
    return true;
  }

  // Reads what has come into `buffer`: its length, 0 when the client has ended, -1 when nothing
  // has come, -2 on an error.
  static ssize_t Receive(Client& client, std::span<uint8_t> buffer) {
    if (!client.ssl) {
      const ssize_t got = recv(client.fd, buffer.data(), buffer.size(), 0);
      if (got < 0) return errno == EAGAIN || errno == EINTR ? -1 : -2;
      return got;
    }
    // The error queue is kept empty (every failure clears it), which SSL_get_error needs.
    const int got = SSL_read(client.ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (got > 0) {
      client.tlsWants = 0;
      return got;
    }
    const bool ended = SSL_get_error(client.ssl.get(), got) == SSL_ERROR_ZERO_RETURN;
    const bool waits = !ended && Waits(client, got);
    ERR_clear_error();
    if (ended) return 0;
    if (!waits) return -2;
    // Waiting for more of a record is what reading waits for anyway.
    if (client.tlsWants == POLLIN) client.tlsWants = 0;
    return -1;
  }

  // Sends what it can of `bytes`: how many went (0 when none could), -1 on an error.
  static ssize_t Transmit(Client& client, std::span<const uint8_t> bytes) {
    if (!client.ssl) {
      const ssize_t sent = send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
      return sent;
    }
    const int sent = SSL_write(client.ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (sent > 0) {
      client.tlsWants = 0;
      return sent;
    }
    const bool waits = Waits(client, sent);
    ERR_clear_error();
    if (!waits) return -1;
    // Waiting to send is what a queued reply waits for anyway.
    if (client.tlsWants == POLLOUT) client.tlsWants = 0;
    return 0;
  }

  // False when the client is to be closed: it hung up, or sent what is no Modbus TCP.
  bool Serve(Client& client, short revents, Clock::time_point now) {
    if (revents & (POLLERR | POLLNVAL)) return false;
    bool progress = false;
    // TLS may hold bytes read before, or have a read waiting for a write.
    const bool tlsReady = client.ssl && (SSL_has_pending(client.ssl.get()) ||
                                         (client.tlsWants == POLLOUT && (revents & POLLOUT)));
    if (Reading(client) && (tlsReady || (revents & (POLLIN | POLLHUP)))) {
      uint8_t buffer[4096];
      const ssize_t got = Receive(client, buffer);
      if (got == 0 || got == -2) return false;
      if (got > 0) client.in.insert(client.in.end(), buffer, buffer + got);
    }
    // Replies sent make room for the requests that waited for it.
    for (;;) {
      const std::size_t answered = Answer(client);
      if (answered == NotModbus) return false;
      const std::size_t unsent = client.out.size();
      if (!Flush(client)) return false;
      if (answered == 0 && client.out.size() == unsent) break;
      progress = true;
    }
    // Part of a TLS record is part of a request, held where OpenSSL keeps it.
    const bool partRecord = client.ssl && SSL_has_pending(client.ssl.get());
    if (client.in.empty() && client.out.empty() && !partRecord) {
      client.stalledSince.reset();
    } else if (progress || !client.stalledSince) {
      client.stalledSince = now;
    }
    return true;
  }

  static constexpr std::size_t NotModbus = std::numeric_limits<std::size_t>::max();

  // Answers the whole requests that have come, as far as their replies fit the queue; how many,
  // or NotModbus.
  std::size_t Answer(Client& client) {
    std::size_t taken = 0;
    std::size_t answered = 0;
    while (Reading(client)) {
      const std::span<const uint8_t> rest(client.in.data() + taken, client.in.size() - taken);
      // A request's length field counts as a reply's does.
      const FrameSize size = mbap_.MeasureReply(rest);
      if (size.status == FrameSize::Malformed) return NotModbus;
      if (size.status == FrameSize::NeedMore || rest.size() < std::size_t(size.length)) break;
      const std::span<const uint8_t> request = rest.first(size.length);
      uint8_t scratch[MaxUnitPduLength];
      const Unwrapped unwrapped = mbap_.Unwrap(request, scratch);
      if (!unwrapped.intact) return NotModbus;
      uint8_t reply[MaxAduLength];
      const bool allowed = tls_ == std::nullopt || tls_->policy == nullptr ||
                           unwrapped.unitPdu.size() < 2 ||
                           RoleAllows(*tls_->policy, client.role, unwrapped.unitPdu.subspan(1));
      const int32_t length =
          allowed ? quelby::cli::Answer(device_, mbap_, request, reply) : Refuse(unwrapped, reply);
      client.out.insert(client.out.end(), reply, reply + length);
      if (verbose_) {
        PrintExchange(
            client.name, FrameFormat::Tcp, request, std::span<const uint8_t>(reply, length),
            allowed ? std::string()
                    : ", not allowed to " + (client.role ? "role " + *client.role : "no role") +
                          " (" + std::to_string(refused_) + " refused)");
      }
      taken += size.length;
      ++answered;
    }
    client.in.erase(client.in.begin(), client.in.begin() + static_cast<std::ptrdiff_t>(taken));
    return answered;
  }

  // Exception 1 for a request the role may not make, counted; none where the device would not
  // answer (a broadcast, another unit), and nothing done.
  int32_t Refuse(const Unwrapped& request, std::span<uint8_t> reply) {
    ++refused_;
    const uint8_t unit = request.unitPdu[0];
    const std::optional<uint8_t> only = device_.UnitFilter();
    if (unit == 0 || (only && unit != *only)) return 0;
    const uint8_t exception[] = {unit, static_cast<uint8_t>(request.unitPdu[1] | 0x80), 0x01};
    return mbap_.Wrap(exception, request.transactionId, reply);
  }

  bool Flush(Client& client) {
    while (!client.out.empty()) {
      const ssize_t sent = Transmit(client, client.out);
      if (sent <= 0) return sent == 0;
      client.out.erase(client.out.begin(), client.out.begin() + sent);
    }
    return true;
  }

  DemoDevice& device_;
  const bool verbose_;
  const ClientLimits limits_;
  const MbapFraming mbap_;
  const std::optional<TlsService> tls_;
  int64_t refused_ = 0;
  int listener_ = -1;
  Clock::time_point listenerPausedUntil_{};
  bool outOfDescriptors_ = false;
  std::list<Client> clients_;
};

// The first intact request of a burst the line brought: as long as its function makes it, or the
// whole burst when that is intact (a request of an unknown function, or one too long for its
// function, which the device answers with an exception); empty when neither is.
std::span<const uint8_t> FirstRtuRequest(const RtuFraming& rtu, std::span<const uint8_t> burst) {
  uint8_t scratch[MaxUnitPduLength];
  const FrameSize size = rtu.MeasureRequest(burst);
  if (size.status == FrameSize::Complete && std::size_t(size.length) <= burst.size()) {
    const std::span<const uint8_t> request = burst.first(size.length);
    if (rtu.Unwrap(request, scratch).intact) return request;
  }
  if (rtu.Unwrap(burst, scratch).intact) return burst;
  return {};
}

// RTU on a serial line: what comes until the line falls silent (the link's RTU rule) is taken
// apart into requests; one with a wrong CRC is dropped without a word, as a slave on a bus does,
// and counted by the device's diagnostics, as is a burst longer than any frame.
int ServeRtu(DemoDevice& device, const Options& options) {
  const ConnectionSettings settings = SettingsOf(options);
  SerialLink line(settings.Serial, settings.Serial.PortName);
  if (!line.Open()) {
    std::fprintf(stderr, "quelby-cli: %s\n", line.ErrorText().c_str());
    if (const std::string detail = line.OpenFailureDetail(); !detail.empty()) {
      std::fprintf(stderr, "quelby-cli: %s\n", detail.c_str());
    }
    return ExitNoConnection;
  }
  std::fprintf(stderr, "quelby-cli: serving the demo device on %s\n",
               settings.Serial.PortName.c_str());
  const RtuFraming rtu;
  // Room for one byte more than the longest frame, which tells a frame too long.
  uint8_t frame[MaxAduLength];
  const std::size_t room = static_cast<std::size_t>(rtu.MaxLength()) + 1;
  while (!StopRequested()) {
    // Short waits, so that a stop signal is seen soon.
    using namespace std::chrono_literals;
    ReceiveResult r = line.Receive(std::span(frame, room), LinkClock::now() + 200ms, false);
    std::size_t have = static_cast<std::size_t>(r.count);
    while (r.end == ReceiveResult::Data && have < room) {
      r = line.Receive(std::span(frame + have, room - have), LinkClock::now() + 5s, true);
      have += static_cast<std::size_t>(r.count);
    }
    if (r.end == ReceiveResult::Gone) {
      std::fprintf(stderr, "quelby-cli: %s\n", line.ErrorText().c_str());
      return ExitNoConnection;
    }
    if (have == 0) continue;
    if (have >= room) {
      device.NoteOverrun();
      continue;
    }
    // A burst may hold more than one frame, or a frame and noise: each request ends where its
    // function says, the next begins after it, and what does not make a frame is dropped.
    for (std::size_t at = 0; at < have;) {
      const std::span<const uint8_t> rest(frame + at, have - at);
      const std::span<const uint8_t> request = FirstRtuRequest(rtu, rest);
      if (request.empty()) device.NoteCommunicationError();
      // After a frame, what makes none is noise: dropped without a word.
      if (request.empty() && at > 0) break;
      uint8_t reply[MaxAduLength];
      const int32_t length = request.empty() ? 0 : Answer(device, rtu, request, reply);
      if (length > 0) line.Send(std::span<const uint8_t>(reply, length));
      if (options.verbose) {
        PrintExchange(settings.Serial.PortName, FrameFormat::Rtu, request.empty() ? rest : request,
                      std::span<const uint8_t>(reply, length));
      }
      if (request.empty()) break;
      at += request.size();
    }
  }
  return ExitOk;
}

// Modbus/TCP Security: the TCP server behind TLS, its clients authorised by their roles when a
// role file is given.
int ServeTls(DemoDevice& device, const Options& options, const ClientLimits& limits,
             StopSignals& stops) {
  std::optional<RolePolicy> policy;
  if (!options.rolesFile.empty()) {
    std::ifstream in(options.rolesFile, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "quelby-cli: cannot read the role file %s: %s\n",
                   options.rolesFile.c_str(), std::strerror(errno));
      return ExitNoConnection;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string error;
    policy = ParseRolePolicy(text, error);
    if (!policy) {
      std::fprintf(stderr, "quelby-cli: %s: %s\n", options.rolesFile.c_str(), error.c_str());
      return ExitUsage;
    }
  }
  // The master's way to the key's passphrase: no more of a connection's settings than that.
  ConnectionSettings settings;
  settings.Protocol = options.link;
  settings.Tls.KeyFile = options.tlsKey;
  if (const int status = TakeKeyPassphrase(options, settings); status != ExitOk) return status;
  std::string error;
  const SslContextPtr context = MakeServerContext(
      {options.tlsCert, options.tlsKey, options.tlsCa, settings.Tls.KeyPassphrase}, error);
  OPENSSL_cleanse(settings.Tls.KeyPassphrase.data(), settings.Tls.KeyPassphrase.size());
  if (!context) {
    std::fprintf(stderr, "quelby-cli: %s\n", error.c_str());
    return ExitNoConnection;
  }
  TcpServer server(device, options.verbose, limits,
                   TlsService{context.get(), policy ? &*policy : nullptr});
  if (!server.Listen(options.host, options.port)) return ExitNoConnection;
  server.Run(stops.WakeFd());
  if (policy) {
    std::fprintf(stderr, "quelby-cli: %lld requests refused by the roles\n",
                 static_cast<long long>(server.Refused()));
  }
  return ExitOk;
}

}  // namespace

int Serve(const Options& options) {
  DemoDevice device(ProgramVersion);
  if (options.unitGiven) device.SetUnitFilter(options.unit);
  StopSignals stops;
  if (options.server == Server::Rtu) return ServeRtu(device, options);
  const ClientLimits limits{std::chrono::seconds(options.idleTimeoutS),
                            static_cast<std::size_t>(options.maxClients)};
  if (options.server == Server::Tls) return ServeTls(device, options, limits, stops);
  TcpServer server(device, options.verbose, limits);
  if (!server.Listen(options.host, options.port)) return ExitNoConnection;
  server.Run(stops.WakeFd());
  return ExitOk;
}

}  // namespace quelby::cli
