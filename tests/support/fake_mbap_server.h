// A small Modbus TCP slave inside a test: it counts the connections it accepts and the requests
// it hears, and answers only the units it is told to, each after its own delay (a late reply
// keeps the request's transaction identifier). Function 3 only: a read of N registers answers
// N registers holding the unit identifier. Serves on its own thread until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quelby::test {

class FakeMbapServer {
 public:
  // unit -> how long it takes to answer, ms.
  using Answers = std::map<uint8_t, int>;

  explicit FakeMbapServer(Answers answers, const std::string& host = "127.0.0.1", uint16_t port = 0)
      : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      ::close(listener_);
      throw std::runtime_error("fake server: cannot listen on " + host);
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeMbapServer() {
    stop_.store(true);
    thread_.join();
    for (const Client& client : clients_) ::close(client.fd);
    ::close(listener_);
  }
  FakeMbapServer(const FakeMbapServer&) = delete;
  FakeMbapServer& operator=(const FakeMbapServer&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  int Requests() const { return requests_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Client {
    int fd;
    std::vector<uint8_t> input;
  };
  struct Due {
    Clock::time_point at;
    int fd;
    std::vector<uint8_t> bytes;
  };

  void Serve() {
    while (!stop_.load()) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Client& client : clients_) fds.push_back({client.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 5);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          clients_.push_back({fd, {}});
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Client& client = clients_[i - 1];
        uint8_t buffer[512];
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n <= 0) continue;  // a closed client stays, silent, till the end
        client.input.insert(client.input.end(), buffer, buffer + n);
        Take(client);
      }
      const Clock::time_point now = Clock::now();
      for (auto due = due_.begin(); due != due_.end();) {
        if (due->at > now) {
          ++due;
          continue;
        }
        (void)!::send(due->fd, due->bytes.data(), due->bytes.size(), MSG_NOSIGNAL);
        due = due_.erase(due);
      }
    }
  }

  void Take(Client& client) {
    while (client.input.size() >= 12) {
      const std::size_t length = 6u + (client.input[4] << 8 | client.input[5]);
      if (client.input.size() < length) return;
      const std::vector<uint8_t> request(client.input.begin(), client.input.begin() + length);
      client.input.erase(client.input.begin(), client.input.begin() + length);
      ++requests_;
      const auto answer = answers_.find(request[6]);
      if (answer == answers_.end() || request[7] != 3) continue;
      const int count = request[10] << 8 | request[11];
      std::vector<uint8_t> reply{
          request[0], request[1], 0, 0, 0, 0, request[6], 3, static_cast<uint8_t>(2 * count)};
      for (int i = 0; i < count; ++i) {
        reply.push_back(0);
        reply.push_back(request[6]);
      }
      reply[4] = static_cast<uint8_t>((reply.size() - 6) >> 8);
      reply[5] = static_cast<uint8_t>(reply.size() - 6);
      due_.push_back(
          {Clock::now() + std::chrono::milliseconds(answer->second), client.fd, std::move(reply)});
    }
  }

  Answers answers_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::vector<Client> clients_;  // the server thread's
  std::vector<Due> due_;
};

}  // namespace quelby::test
