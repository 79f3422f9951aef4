#include "modbus/tcp_client.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define QUELBY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELBY_THREAD_SANITIZER 1
#endif
#endif
#if QUELBY_THREAD_SANITIZER
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#endif

namespace quelby {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kMbapHeader = 6;
constexpr int32_t kMaxMbapLength = MaxTcpFrame - kMbapHeader;
constexpr milliseconds kRenewPause{100};

// Milliseconds left until the deadline, rounded up so a wait never ends just short of it.
int RemainingMs(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Waits until one of `events` is pending on fd or the deadline passes. Returns the revents seen,
// 0 at the deadline, -1 when poll itself fails.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return p.revents;
    if (rc == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;  // woke early from the rounding of the clock
    }
    if (errno != EINTR) return -1;
  }
}

bool IsDecimal(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// getaddrinfo would silently wrap a decimal port that does not fit 16 bits.
bool IsPortInRange(const std::string& decimal) {
  uint32_t value = 0;
  for (const char c : decimal) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

#if QUELBY_THREAD_SANITIZER
// ThreadSanitizer does not see the threads glibc starts for getaddrinfo_a and crashes in them,
// so its builds resolve on a thread of their own. The lookup may outlive the Connect that
// started it; whoever finishes last frees the addresses.
struct ThreadLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  addrinfo* result = nullptr;
};

addrinfo* LookUpByName(const std::string& host, const std::string& port, const addrinfo& hints,
                       Clock::time_point deadline) {
  auto lookup = std::make_shared<ThreadLookup>();
  auto resolve = [lookup, host, port, hints] {
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0) result = nullptr;
    std::lock_guard lock(lookup->mutex);
    if (lookup->abandoned) {
      if (result != nullptr) ::freeaddrinfo(result);
    } else {
      lookup->result = result;
    }
    lookup->finished = true;
    lookup->done.notify_all();
  };
  try {
    std::thread(std::move(resolve)).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }

  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    lookup->abandoned = true;
    return nullptr;
  }
  return lookup->result;
}
#else
// An asynchronous name lookup that may outlive the Connect that started it: glibc keeps writing
// into the gaicb (and reading its strings) until the lookup ends, even after we gave up on it.
// So it is shared between the caller and the completion notification, and the last of the two
// to let go frees it.
struct PendingLookup {
  gaicb request{};
  addrinfo hints{};
  std::string host;
  std::string port;
  std::atomic<int> holders{2};
};

void ReleaseLookup(PendingLookup* lookup) {
  if (lookup->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (lookup->request.ar_result != nullptr) ::freeaddrinfo(lookup->request.ar_result);
  delete lookup;
}

void OnLookupDone(sigval value) { ReleaseLookup(static_cast<PendingLookup*>(value.sival_ptr)); }

// Resolves a name without blocking past the deadline. Returns the addresses (to be freed with
// freeaddrinfo) or null.
addrinfo* LookUpByName(const std::string& host, const std::string& port, const addrinfo& hints,
                       Clock::time_point deadline) {
  auto* lookup = new PendingLookup;
  lookup->host = host;
  lookup->port = port;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;

  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  notify.sigev_notify_function = OnLookupDone;
  notify.sigev_value.sival_ptr = lookup;
  gaicb* list[1] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &notify) != 0) {
    delete lookup;  // never queued, so never notified
    return nullptr;
  }

  int status = ::gai_error(&lookup->request);
  while (status == EAI_INPROGRESS) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::gai_suspend(list, 1, &wait);  // returns on completion, time-out or a signal alike
    status = ::gai_error(&lookup->request);
  }

  if (status == EAI_INPROGRESS) {
    // Given up. A lookup still queued is dropped and never notified; a running one notifies
    // (and frees itself) when it ends.
    if (::gai_cancel(&lookup->request) == EAI_CANCELED) {
      delete lookup;
    } else {
      ReleaseLookup(lookup);
    }
    return nullptr;
  }

  addrinfo* result = nullptr;
  if (status == 0) {
    result = lookup->request.ar_result;
    lookup->request.ar_result = nullptr;
  }
  ReleaseLookup(lookup);
  return result;
}

#endif

// Connects a new non-blocking socket to one address. Returns the socket or -1.
int ConnectTo(const addrinfo& address, Clock::time_point deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          address.ai_protocol);
  if (fd < 0) return -1;
  // Requests are small and each waits for its reply: Nagle would only add delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    if (WaitFor(fd, POLLOUT, deadline) > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  if (!connected) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpClient::TcpClient(TrafficCounters& counters, FrameLog* log) : counters_(counters), log_(log) {}

TcpClient::~TcpClient() { Disconnect(); }

TcpClient::Clock::time_point TcpClient::DeadlineFromNow() const {
  return Clock::now() + milliseconds(std::max<int32_t>(Timeout, 0));
}

bool TcpClient::Connect() {
  const auto deadline = DeadlineFromNow();
  Disconnect();
  if (RemoteHost.empty()) return false;
  const bool numericPort = IsDecimal(RemotePort);
  if (numericPort && !IsPortInRange(RemotePort)) return false;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | (numericPort ? AI_NUMERICSERV : 0);
  addrinfo* addresses = nullptr;
  const int rc = ::getaddrinfo(RemoteHost.c_str(), RemotePort.c_str(), &hints, &addresses);
  if (rc == EAI_NONAME) {
    // Not an address literal: a name lookup, which may take long, so it runs asynchronously.
    hints.ai_flags &= ~AI_NUMERICHOST;
    addresses = LookUpByName(RemoteHost, RemotePort, hints, deadline);
  } else if (rc != 0) {
    addresses = nullptr;
  }
  if (addresses == nullptr) return false;

  int fd = -1;
  for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
    if (a != addresses && Clock::now() >= deadline) break;
    fd = ConnectTo(*a, deadline);
  }
  ::freeaddrinfo(addresses);
  socket_.store(fd);
  return fd >= 0;
}

void TcpClient::Disconnect() {
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool TcpClient::Connected() const { return socket_.load() >= 0; }

void TcpClient::TcpSend(const uint8_t* bytes, int32_t length) {
  const int fd = socket_.load();
  if (fd >= 0 && length > 0) {
    const auto deadline = DeadlineFromNow();
    int32_t sent = 0;
    while (sent < length) {
      const ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<int32_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitFor(fd, POLLOUT, deadline) <= 0) break;
      } else {
        break;  // the connection is gone; the missing reply will tell
      }
    }
  }
  if (log_ != nullptr) log_->LogSentFrame(bytes, length);
  counters_.CountSent(static_cast<uint32_t>(std::max<int32_t>(length, 0)));
}

int32_t TcpClient::ReceiveUpTo(uint8_t* into, int32_t count, Clock::time_point deadline) {
  const int fd = socket_.load();
  if (fd < 0) return 0;
  int32_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd, into + got, count - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<int32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(fd, POLLIN, deadline) <= 0) break;
      // POLLHUP and POLLERR fall through to recv, which reports the end or the error.
    } else {
      break;  // closed by the peer, or a socket error
    }
  }
  return got;
}

void TcpClient::HandOverReceived(const uint8_t* bytes, int32_t count) {
  if (log_ != nullptr) log_->LogReceivedFrame(bytes, count);
  counters_.CountReceived(static_cast<uint32_t>(count));
}

int32_t TcpClient::TcpReceive(uint8_t* buffer, int32_t capacity) {
  const auto deadline = DeadlineFromNow();

  // The header goes to a local buffer first, so a caller's short buffer is never overrun.
  uint8_t header[kMbapHeader];
  const int32_t headerBytes = ReceiveUpTo(header, kMbapHeader, deadline);
  if (headerBytes < kMbapHeader) {
    if (headerBytes > 0) HandOverReceived(header, headerBytes);
    RenewConnection();
    return 0;
  }

  const int32_t length = header[4] << 8 | header[5];
  if (length == 0 || length > kMaxMbapLength || kMbapHeader + length > capacity) {
    // Where the frame ends is unknown, so the stream cannot be trusted any more.
    HandOverReceived(header, kMbapHeader);
    RenewConnection();
    return TcpBadFrame;
  }

  std::memcpy(buffer, header, kMbapHeader);
  const int32_t frame = kMbapHeader + ReceiveUpTo(buffer + kMbapHeader, length, deadline);
  HandOverReceived(buffer, frame);
  if (frame < kMbapHeader + length) {
    // Drop the connection with the rest of this reply in it, so that it cannot be taken for the
    // reply to the next request.
    RenewConnection();
    return 0;
  }
  return frame;
}

void TcpClient::RenewConnection() {
  std::this_thread::sleep_for(kRenewPause);
  Disconnect();
  std::this_thread::sleep_for(kRenewPause);
  Connect();
  std::this_thread::sleep_for(kRenewPause);
}

}  // namespace quelby
