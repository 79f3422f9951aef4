// quelby-cli serve behind TLS beside plain serve: 16 clients at once on each, every client a
// thread of its own reading 10 holding registers without pause, the TLS ones on OpenSSL with a
// certificate whose role the role file allows the reads. Both servers run in the same run, in
// turns of short runs, so that a machine busy with other work slows both alike. Figures only.
//
// With one request at a time, a round trip is mostly the clients' own work and the scheduler's,
// and serve is far from busy; with 8 requests in flight on each connection (as Modbus TCP
// allows), serve's own rate is what is measured.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "peer_process.h"
#include "test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Clients = 16;
constexpr int Turns = 10;
constexpr auto Chunk = std::chrono::milliseconds(250);

// Read holding registers 0 x10 of unit 1, and its reply's length.
constexpr uint8_t Request[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                               0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
constexpr std::size_t ReplyLength = 7 + 2 + 20;

// One client's connection, plain or inside TLS; blocking.
class Client {
 public:
  Client(uint16_t port, SSL_CTX* tls) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok_ && tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      ok_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Ok() const { return ok_; }

  // `depth` requests sent at once, then their replies read.
  bool Exchange(int depth) {
    uint8_t requests[MaxDepth * sizeof Request];
    for (int i = 0; i < depth; ++i)
      std::memcpy(requests + i * sizeof Request, Request, sizeof Request);
    const std::size_t length = std::size_t(depth) * sizeof Request;
    const std::size_t replies = std::size_t(depth) * ReplyLength;
    uint8_t reply[MaxDepth * ReplyLength];
    std::size_t have = 0;
    if (ssl_ != nullptr) {
      if (SSL_write(ssl_, requests, int(length)) != int(length)) return false;
      while (have < replies) {
        const int got = SSL_read(ssl_, reply + have, int(replies - have));
        if (got <= 0) return false;
        have += std::size_t(got);
      }
    } else {
      if (send(fd_, requests, length, MSG_NOSIGNAL) != ssize_t(length)) return false;
      while (have < replies) {
        const ssize_t got = recv(fd_, reply + have, replies - have, 0);
        if (got <= 0) return false;
        have += std::size_t(got);
      }
    }
    return reply[replies - ReplyLength + 7] == 0x03;
  }

  static constexpr int MaxDepth = 8;

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// Every client exchanging at once for `chunk`; the good exchanges, and the seconds they took.
struct Run {
  long count = 0;
  long failures = 0;
  double seconds = 0;
};

Run RunAll(const std::vector<std::unique_ptr<Client>>& clients, int depth) {
  std::atomic<long> count{0}, failures{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + Chunk;
  std::vector<std::thread> threads;
  for (const auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      long good = 0, bad = 0;
      while (Clock::now() < until) (c->Exchange(depth) ? good : bad) += depth;
      count += good;
      failures += bad;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return {count, failures, std::chrono::duration<double>(Clock::now() - start).count()};
}

// `quelby-cli serve` with `args`, and the port it listens on; 0 when it did not start.
uint16_t Start(std::unique_ptr<quelby::test::RunningCommand>& command,
               const std::vector<std::string>& args) {
  command = std::make_unique<quelby::test::RunningCommand>(args);
  const std::string ready = command->AwaitOutput("\n", 5000, true);
  const auto colon = ready.rfind(':');
  if (ready.find("serving the demo device on ") == std::string::npos ||
      colon == std::string::npos) {
    std::fprintf(stderr, "quelby-cli serve did not start: %s\n", ready.c_str());
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(ready.substr(colon + 1)));
}

// Both sides in turns with `depth` requests in flight on every connection; prints their rates.
void Compare(const std::vector<std::unique_ptr<Client>>& plain,
             const std::vector<std::unique_ptr<Client>>& tls, int depth) {
  std::printf(
      "quelby-cli serve, %d clients at once without pause, %d request%s in flight on each, "
      "10 holding registers, %d turns of %lld ms:\n",
      Clients, depth, depth == 1 ? "" : "s", Turns, static_cast<long long>(Chunk.count()));
  Run plainTotal, tlsTotal;
  double plainBest = 0, tlsBest = 0;
  for (int turn = 0; turn < Turns; ++turn) {
    for (auto [clients, total, best] :
         {std::tuple{&plain, &plainTotal, &plainBest}, std::tuple{&tls, &tlsTotal, &tlsBest}}) {
      const Run run = RunAll(*clients, depth);
      total->count += run.count;
      total->failures += run.failures;
      total->seconds += run.seconds;
      *best = std::max(*best, double(run.count) / run.seconds);
    }
  }
  const double plainRate = double(plainTotal.count) / plainTotal.seconds;
  const double tlsRate = double(tlsTotal.count) / tlsTotal.seconds;
  std::printf("  serve --tcp:                %9.0f requests/s (best %.0f), %ld failed\n", plainRate,
              plainBest, plainTotal.failures);
  std::printf("  serve --tls --roles:        %9.0f requests/s (best %.0f), %ld failed\n", tlsRate,
              tlsBest, tlsTotal.failures);
  std::printf("  ratio TLS / plain: %.3f, best %.3f (target >= 0.8)\n\n", tlsRate / plainRate,
              tlsBest / plainBest);
}

}  // namespace

void CompareServedTlsWithPlain(const std::string& cli) {
  quelby::test::TestPki pki;
  pki.MakeUsualSet();
  const std::string roles = pki.Dir() + "/roles.ini";
  std::ofstream(roles) << "[Operator]\nread = all\nwrite = holding 0-99\n";
  std::unique_ptr<quelby::test::RunningCommand> plainServer, tlsServer;
  const uint16_t plainPort = Start(plainServer, {cli, "serve", "--tcp", "0"});
  const uint16_t tlsPort =
      Start(tlsServer, {cli, "serve", "--tls", "0", "--cert", pki.Cert("server"), "--key",
                        pki.Key("server"), "--ca", pki.Cert("ca"), "--roles", roles});
  if (plainPort == 0 || tlsPort == 0) return;

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, pki.Cert("ca").c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_use_certificate_chain_file(context, pki.Cert("operator").c_str());
  SSL_CTX_use_PrivateKey_file(context, pki.Key("operator").c_str(), SSL_FILETYPE_PEM);
  std::vector<std::unique_ptr<Client>> plain, tls;
  for (int i = 0; i < Clients; ++i) {
    plain.push_back(std::make_unique<Client>(plainPort, nullptr));
    tls.push_back(std::make_unique<Client>(tlsPort, context));
    if (!plain.back()->Ok() || !tls.back()->Ok()) {
      std::fprintf(stderr, "a client could not connect to quelby-cli serve\n");
      SSL_CTX_free(context);
      return;
    }
  }
  for (const int depth : {1, Client::MaxDepth}) {
    Compare(plain, tls, depth);
  }
  tls.clear();
  plain.clear();
  SSL_CTX_free(context);
}
