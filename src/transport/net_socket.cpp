#include "transport/net_socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "transport/link_interrupt.h"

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

constexpr const char* kLookupTimedOut = "Name lookup timed out";
constexpr std::chrono::milliseconds kLookupSlice{50};

// Milliseconds left until the deadline, rounded up so a wait never ends just short of it.
int RemainingMs(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

}  // namespace

std::string ErrorName(int error) { return std::generic_category().message(error); }

ssize_t ReceiveStamped(int fd, std::span<uint8_t> into, Clock::time_point seen,
                       Clock::time_point& arrived, bool& stamped) {
  iovec data{into.data(), into.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n <= 0) return n;
  arrived = seen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    // The stamp is wall-clock time: how long ago it was tells the monotonic time.
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const Clock::time_point now = Clock::now();
    const int64_t agoNs = (int64_t{wall.tv_sec} - stamp.tv_sec) * 1'000'000'000 +
                          (int64_t{wall.tv_nsec} - stamp.tv_nsec);
    // A wall clock set back or far forward meanwhile says nothing: keep when the wait saw them.
    if (agoNs >= 0 && agoNs < int64_t{3600} * 1'000'000'000) {
      arrived = std::min(seen, now - std::chrono::nanoseconds(agoNs));
      stamped = true;
    }
  }
  return n;
}

int WaitFor(int fd, short events, Clock::time_point deadline, const LinkInterrupt* interrupt) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, InterruptEntry(interrupt)};
    const int rc = ::poll(p, interrupt != nullptr ? 2 : 1, RemainingMs(deadline));
    if (rc > 0 && p[1].revents != 0) return WaitInterrupted;
    if (rc > 0) return p[0].revents;
    if (rc == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;  // woke early from the rounding of the clock
    }
    if (errno != EINTR) return -1;
  }
}

namespace {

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
                       Clock::time_point deadline, std::string& failure,
                       const LinkInterrupt* interrupt) {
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
  bool finished = false;
  while (!finished && Clock::now() < deadline && !IsRaised(interrupt)) {
    finished = lookup->done.wait_until(lock, std::min(deadline, Clock::now() + kLookupSlice),
                                       [&] { return lookup->finished; });
  }
  if (!finished) {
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
                       Clock::time_point deadline, std::string& failure,
                       const LinkInterrupt* interrupt) {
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
  while (status == EAI_INPROGRESS && !IsRaised(interrupt)) {
    // In slices, so that a raised interrupt is heard: gai_suspend waits for nothing else.
    const auto left = std::min<Clock::duration>(deadline - Clock::now(), kLookupSlice);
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
int ConnectTo(const addrinfo& address, Clock::time_point deadline, int& error,
              const LinkInterrupt* interrupt) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          address.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // Requests are small and each waits for its reply: Nagle would only add delay.
  if (address.ai_socktype == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // A reply is timed from when it arrived, not from when we got round to reading it.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);

  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  error = connected ? 0 : errno;
  if (!connected && (error == EINPROGRESS || error == EINTR)) {
    const int ready = WaitFor(fd, POLLOUT, deadline, interrupt);
    if (ready > 0) {
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      connected = error == 0;
    } else {
      error = ready == 0 ? ETIMEDOUT : ready == WaitInterrupted ? EINTR : errno;
    }
  }
  if (!connected) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int ConnectSocket(const std::string& host, const std::string& port, int type,
                  Clock::time_point deadline, std::string& failure,
                  const LinkInterrupt* interrupt) {
  if (host.empty()) {
    failure = "no host given";
    return -1;
  }
  const bool numericPort = IsDecimal(port);
  if (numericPort && !IsPortInRange(port)) {
    failure = "the port is not a number from 0 to 65535";
    return -1;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICHOST | (numericPort ? AI_NUMERICSERV : 0);
  addrinfo* addresses = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
  if (rc == EAI_NONAME) {
    // Not an address literal: a name lookup, which may take long, so it runs asynchronously.
    hints.ai_flags &= ~AI_NUMERICHOST;
    addresses = LookUpByName(host, port, hints, deadline, failure, interrupt);
  } else if (rc != 0) {
    failure = ::gai_strerror(rc);
    addresses = nullptr;
  }
  if (addresses == nullptr) return -1;

  int connected = -1;
  int error = ETIMEDOUT;
  for (const addrinfo* a = addresses; a != nullptr && connected < 0; a = a->ai_next) {
    if (a != addresses && (Clock::now() >= deadline || IsRaised(interrupt))) break;
    connected = ConnectTo(*a, deadline, error, interrupt);
  }
  ::freeaddrinfo(addresses);
  if (connected < 0) failure = ErrorName(error);
  return connected;
}

}  // namespace quelby

namespace quelby {

SocketLink::SocketLink(std::string host, std::string port, int32_t timeout, int type)
    : host_(std::move(host)),
      port_(std::move(port)),
      description_(host_ + ":" + port_),
      timeout_(timeout),
      type_(type) {}

SocketLink::~SocketLink() { Close(); }

LinkClock::time_point SocketLink::ReplyDeadline(int32_t) const {
  return Clock::now() + milliseconds(std::max<int32_t>(timeout_, 0));
}

bool SocketLink::Open() {
  const auto deadline = ReplyDeadline(0);
  Close();
  std::string failure;
  const int fd = ConnectSocket(host_, port_, type_, deadline, failure, Interrupt());
  socket_.store(fd);
  kernelStamps_ = false;
  if (fd < 0) {
    error_ = "No connection to " + description_ + ": " + failure;
    return false;
  }
  error_.clear();
  return true;
}

LinkEndpoints SocketLink::Endpoints() const {
  LinkEndpoints endpoints{host_};
  unsigned long port = 0;
  if (std::from_chars(port_.data(), port_.data() + port_.size(), port).ec == std::errc() &&
      port <= 0xFFFF) {
    endpoints.PeerPort = static_cast<uint16_t>(port);
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const int fd = Socket();
  if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    if (local.ss_family == AF_INET) {
      endpoints.LocalPort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    } else if (local.ss_family == AF_INET6) {
      endpoints.LocalPort = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
  }
  return endpoints;
}

void SocketLink::Close() {
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

ssize_t SocketLink::Take(std::span<uint8_t> into, LinkClock::time_point& arrived) {
  bool stamped = false;
  const ssize_t n =
      ReceiveStamped(Socket(), into, std::min(seenReadable_, LinkClock::now()), arrived, stamped);
  kernelStamps_ = kernelStamps_ || stamped;
  return n;
}

void SocketLink::Lose(const std::string& reason) {
  Close();
  error_ = "No connection to " + description_ + ": " + reason;
}

}  // namespace quelby
