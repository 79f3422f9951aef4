// quelby-cli serve: the demo device as a Modbus slave, over TCP (several clients at once, one
// thread polling them all) or on a serial line in RTU.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_session.h"
#include "demo/demo_device.h"
#include "files/csv_file.h"
#include "platform/version.h"
#include "protocol/mbap_framing.h"
#include "protocol/rtu_framing.h"
#include "traffic/frame_summary.h"
#include "transport/serial_link.h"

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

// With --verbose: "TIME CLIENT unit U REQUEST -> REPLY".
void PrintExchange(const std::string& client, FrameFormat format, std::span<const uint8_t> request,
                   std::span<const uint8_t> reply) {
  const FrameSummary asked = SummarizeRequest(request, format);
  const std::string answered =
      reply.empty() ? std::string("no reply") : SummarizeReply(reply, format, request).Text;
  const std::string line = Iso8601LocalTime(std::chrono::system_clock::now()) + ' ' + client +
                           " unit " + std::to_string(asked.UnitId) + ' ' + asked.Text + " -> " +
                           answered + '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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

class TcpServer {
 public:
  TcpServer(DemoDevice& device, bool verbose) : device_(device), verbose_(verbose) {}
  ~TcpServer() {
    for (const Client& client : clients_) close(client.fd);
    if (listener_ >= 0) close(listener_);
  }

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
      fds.assign({{wake, POLLIN, 0}, {listener_, POLLIN, 0}});
      for (const Client& client : clients_) {
        short events = client.out.size() < MaxPending ? POLLIN : 0;
        if (!client.out.empty()) events |= POLLOUT;
        fds.push_back({client.fd, events, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (StopRequested()) return;
      if (fds[1].revents & POLLIN) Accept();
      auto client = clients_.begin();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        const auto next = std::next(client);
        if (!Serve(*client, fds[i].revents)) {
          close(client->fd);
          clients_.erase(client);
        }
        client = next;
      }
    }
  }

 private:
  // A client that reads none of its replies is not read from until it does.
  static constexpr std::size_t MaxPending = 64 * 1024;

  struct Client {
    int fd;
    std::string name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };

  void Accept() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors, the connection waits in the queue and the listener stays readable:
      // a pause, rather than a loop that spins until a client leaves.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    }
    clients_.push_back({fd, EndpointText(reinterpret_cast<sockaddr*>(&address), length), {}, {}});
  }

  // False when the client is to be closed: it hung up, or sent what is no Modbus TCP.
  bool Serve(Client& client, short revents) {
    if (revents & (POLLERR | POLLNVAL)) return false;
    if (revents & (POLLIN | POLLHUP)) {
      uint8_t buffer[4096];
      const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
      if (got == 0) return false;
      if (got < 0) return errno == EAGAIN || errno == EINTR;
      client.in.insert(client.in.end(), buffer, buffer + got);
      if (!Answer(client)) return false;
    }
    return Flush(client);
  }

  // Answers every whole request that has come.
  bool Answer(Client& client) {
    std::size_t taken = 0;
    for (;;) {
      const std::span<const uint8_t> rest(client.in.data() + taken, client.in.size() - taken);
      // A request's length field counts as a reply's does.
      const FrameSize size = mbap_.MeasureReply(rest);
      if (size.status == FrameSize::Malformed) return false;
      if (size.status == FrameSize::NeedMore || rest.size() < std::size_t(size.length)) break;
      const std::span<const uint8_t> request = rest.first(size.length);
      uint8_t scratch[MaxUnitPduLength];
      if (!mbap_.Unwrap(request, scratch).intact) return false;
      uint8_t reply[MaxAduLength];
      const int32_t length = quelby::cli::Answer(device_, mbap_, request, reply);
      client.out.insert(client.out.end(), reply, reply + length);
      if (verbose_) {
        PrintExchange(client.name, FrameFormat::Tcp, request,
                      std::span<const uint8_t>(reply, length));
      }
      taken += size.length;
    }
    client.in.erase(client.in.begin(), client.in.begin() + static_cast<std::ptrdiff_t>(taken));
    return true;
  }

  bool Flush(Client& client) {
    while (!client.out.empty()) {
      const ssize_t sent = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
      if (sent < 0) return errno == EAGAIN || errno == EINTR;
      client.out.erase(client.out.begin(), client.out.begin() + sent);
    }
    return true;
  }

  DemoDevice& device_;
  const bool verbose_;
  const MbapFraming mbap_;
  int listener_ = -1;
  std::list<Client> clients_;
};

// RTU on a serial line: a frame ends where the line falls silent (the link's RTU rule); one
// with a wrong CRC is dropped without a word, as a slave on a bus does.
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
    if (have == 0 || have >= room) continue;
    const std::span<const uint8_t> request(frame, have);
    uint8_t reply[MaxAduLength];
    const int32_t length = Answer(device, rtu, request, reply);
    if (length > 0) line.Send(std::span<const uint8_t>(reply, length));
    if (options.verbose) {
      PrintExchange(settings.Serial.PortName, FrameFormat::Rtu, request,
                    std::span<const uint8_t>(reply, length));
    }
  }
  return ExitOk;
}

}  // namespace

int Serve(const Options& options) {
  DemoDevice device(ProgramVersion);
  if (options.unitGiven) device.SetUnitFilter(options.unit);
  StopSignals stops;
  if (options.link == "ModbusRTU") return ServeRtu(device, options);
  TcpServer server(device, options.verbose);
  if (!server.Listen(options.host, options.port)) return ExitNoConnection;
  server.Run(stops.WakeFd());
  return ExitOk;
}

}  // namespace quelby::cli
