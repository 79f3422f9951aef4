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
#include <system_error>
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

std::string ErrorName(int error) { return std::generic_category().message(error); }

constexpr const char* kLookupTimedOut = "Name lookup timed out";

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
  int status = 0;
};

addrinfo* LookUpByName(const std::string& host, const std::string& port, const addrinfo& hints,
                       Clock::time_point deadline, std::string& failure) {
  auto lookup = std::make_shared<ThreadLookup>();
  auto resolve = [lookup, host, port, hints] {
    addrinfo* result = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    if (status != 0) result = nullptr;
    std::lock_guard lock(lookup->mutex);
    if (lookup->abandoned) {
      if (result != nullptr) ::freeaddrinfo(result);
    } else {
      lookup->result = result;
      lookup->status = status;
    }
    lookup->finished = true;
    lookup->done.notify_all();
  };
  try {
    std::thread(std::move(resolve)).detach();
  } catch (const std::system_error& error) {
    failure = error.code().message();
    return nullptr;
  }

  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    lookup->abandoned = true;
    failure = kLookupTimedOut;
    return nullptr;
  }
  if (lookup->status != 0) failure = ::gai_strerror(lookup->status);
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
// freeaddrinfo), or null with the reason in `failure`.
addrinfo* LookUpByName(const std::string& host, const std::string& port, const addrinfo& hints,
                       Clock::time_point deadline, std::string& failure) {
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
  if (const int status = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notify); status != 0) {
    delete lookup;  // never queued, so never notified
    failure = ::gai_strerror(status);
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
    failure = kLookupTimedOut;
    return nullptr;
  }

  addrinfo* result = nullptr;
  if (status == 0) {
    result = lookup->request.ar_result;
    lookup->request.ar_result = nullptr;
  } else {
    failure = ::gai_strerror(status);
  }
  ReleaseLookup(lookup);
  return result;
}

#endif

// Connects a new non-blocking socket to one address. Returns the socket, or -1 with the errno
// of the failure in `error`.
int ConnectTo(const addrinfo& address, Clock::time_point deadline, int& error) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          address.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // Requests are small and each waits for its reply: Nagle would only add delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  error = connected ? 0 : errno;
  if (!connected && (error == EINPROGRESS || error == EINTR)) {
    const int ready = WaitFor(fd, POLLOUT, deadline);
    if (ready > 0) {
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      connected = error == 0;
    } else {
      error = ready == 0 ? ETIMEDOUT : errno;
    }
  }
  if (!connected) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpClient::TcpClient(TrafficCounters& counters, FrameLog* log, const TransportHooks& hooks)
    : counters_(counters), log_(log), hooks_(hooks) {}

const TransportHooks& TcpClient::NoHooks() {
  static const TransportHooks none;
  return none;
}

TcpClient::~TcpClient() { Disconnect(); }

TcpClient::Clock::time_point TcpClient::DeadlineFromNow() const {
  return Clock::now() + milliseconds(std::max<int32_t>(Timeout, 0));
}

bool TcpClient::Connect() {
  const bool connected = Open();
  // The caller shows the outcome itself (Connect, quelby-cli).
  reportedDown_ = !connected;
  reportedError_ = linkError_;
  return connected;
}

bool TcpClient::Open() {
  const auto deadline = DeadlineFromNow();
  Disconnect();
  std::string failure;
  const int fd = [&] {
    if (RemoteHost.empty()) {
      failure = "no host given";
      return -1;
    }
    const bool numericPort = IsDecimal(RemotePort);
    if (numericPort && !IsPortInRange(RemotePort)) {
      failure = "the port is not a number from 0 to 65535";
      return -1;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | (numericPort ? AI_NUMERICSERV : 0);
    addrinfo* addresses = nullptr;
    const int rc = ::getaddrinfo(RemoteHost.c_str(), RemotePort.c_str(), &hints, &addresses);
    if (rc == EAI_NONAME) {
      // Not an address literal: a name lookup, which may take long, so it runs asynchronously.
      hints.ai_flags &= ~AI_NUMERICHOST;
      addresses = LookUpByName(RemoteHost, RemotePort, hints, deadline, failure);
    } else if (rc != 0) {
      failure = ::gai_strerror(rc);
      addresses = nullptr;
    }
    if (addresses == nullptr) return -1;

    int connected = -1;
    int error = ETIMEDOUT;
    for (const addrinfo* a = addresses; a != nullptr && connected < 0; a = a->ai_next) {
      if (a != addresses && Clock::now() >= deadline) break;
      connected = ConnectTo(*a, deadline, error);
    }
    ::freeaddrinfo(addresses);
    if (connected < 0) failure = ErrorName(error);
    return connected;
  }();
  socket_.store(fd);
  nextAttempt_ = Clock::now() + ReconnectInterval;
  if (fd < 0) {
    SetLinkError(failure);
  } else {
    linkError_.clear();
  }
  return fd >= 0;
}

void TcpClient::Disconnect() {
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool TcpClient::Connected() const { return socket_.load() >= 0; }

std::string TcpClient::ConnectionText() const { return RemoteHost + ":" + RemotePort; }

void TcpClient::SetLinkError(const std::string& reason) {
  linkError_ = "No connection to " + ConnectionText() + ": " + reason;
}

void TcpClient::ReportLink() {
  const bool down = !Connected();
  if (down == reportedDown_ && (!down || linkError_ == reportedError_)) return;
  reportedDown_ = down;
  reportedError_ = down ? linkError_ : std::string();
  if (hooks_.ShowStatusText) hooks_.ShowStatusText(down ? linkError_ : ConnectionText());
}

bool TcpClient::EnsureLink() {
  if (Connected()) return true;
  if (Clock::now() < nextAttempt_) return false;
  return ReconnectNow();
}

bool TcpClient::ReconnectNow() {
  const bool connected = Open();
  ReportLink();
  return connected;
}

void TcpClient::LoseConnection(const std::string& reason) {
  Disconnect();
  SetLinkError(reason);
  ReportLink();
}

bool TcpClient::DiscardInput() {
  const int fd = socket_.load();
  if (fd < 0) return false;
  // Runs before every request: one recv that finds nothing, in the usual case.
  if (DiscardWaiting(fd, ZeroRead::EndOfStream, log_, counters_) != Silence::Gone) return true;
  LoseConnection("Connection closed by the slave");
  return false;
}

Silence TcpClient::AwaitSilence(std::chrono::nanoseconds guard, Clock::time_point quietSince,
                                Clock::time_point giveUp) {
  const int fd = socket_.load();
  if (fd < 0) return Silence::Gone;
  const Silence result =
      quelby::AwaitSilence(fd, ZeroRead::EndOfStream, guard, quietSince, giveUp, log_, counters_);
  if (result == Silence::Gone) LoseConnection("Connection closed by the slave");
  return result;
}

bool TcpClient::TcpSend(const uint8_t* bytes, int32_t length) {
  const int fd = socket_.load();
  if (fd < 0) return false;
  const auto deadline = DeadlineFromNow();
  int32_t sent = 0;
  int failure = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(fd, POLLOUT, deadline) <= 0) break;  // stalled: the reply will be missing
    } else {
      failure = n < 0 ? errno : EPIPE;
      break;
    }
  }
  if (sent > 0) {
    if (log_ != nullptr) log_->LogSentFrame(bytes, sent);
    counters_.CountSent(static_cast<uint32_t>(sent));
  }
  if (failure != 0) {
    LoseConnection(ErrorName(failure));
    return false;
  }
  return true;
}

int32_t TcpClient::ReceiveUpTo(uint8_t* into, int32_t count, Clock::time_point deadline,
                               bool& ended) {
  const int fd = socket_.load();
  if (fd < 0) {
    ended = true;
    return 0;
  }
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
      // Closed by the slave (0), or a socket error.
      LoseConnection(n == 0 ? std::string("Connection closed by the slave") : ErrorName(errno));
      ended = true;
      break;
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
  bool ended = false;
  const int32_t headerBytes = ReceiveUpTo(header, kMbapHeader, deadline, ended);
  if (headerBytes < kMbapHeader) {
    if (headerBytes > 0) HandOverReceived(header, headerBytes);
    if (ended) return TcpLinkLost;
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
  const int32_t frame = kMbapHeader + ReceiveUpTo(buffer + kMbapHeader, length, deadline, ended);
  HandOverReceived(buffer, frame);
  if (ended) return TcpLinkLost;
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
  Open();
  ReportLink();
  std::this_thread::sleep_for(kRenewPause);
}

}  // namespace quelby
