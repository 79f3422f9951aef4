#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace quelby::test {
namespace {

constexpr int kReadyTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 3000;

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever". Fractions are dropped:
// 0.9 ms left counts as 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Takes the descriptor by reference and resets it to -1, so closing twice cannot hit a number that
// has since been reused.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Plain numbers without a destructor: whoever holds a Pipe must close both ends on every path,
// including the throwing ones.
struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe MakePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other children; the copies Spawn makes with dup2 do not
  // carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed: " + std::string(strerror(errno)));
  }
  return {fds[0], fds[1]};
}

// Starts argv with the given descriptors as its stdin, stdout and stderr; none of the test's other
// descriptors leak into it (an inherited socket would keep a connection open behind the test's
// back). The child dies with the thread that started it.
pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int stderrFd,
            bool ownGroup) {
  // Built before the fork, since allocating memory in the child is not async-signal-safe. The
  // pointers borrow from argv, and execvp needs the closing null.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed: " + std::string(strerror(errno)));
  if (pid > 0) return pid;

  // Child: only async-signal-safe calls from here on.
  if (ownGroup) setpgid(0, 0);
  // The death signal covers only a parent that ends after this call. The getppid check catches one
  // that died between fork and here, when the child already has another parent.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  // A descriptor of -1 leaves that stream as inherited from the test.
  if (stdinFd >= 0) dup2(stdinFd, 0);
  if (stdoutFd >= 0) dup2(stdoutFd, 1);
  if (stderrFd >= 0) dup2(stderrFd, 2);
  // Where close_range fails, as on kernels without it, descriptors 3 to 4095 are closed one by
  // one.
  if (close_range(3, UINT_MAX, 0) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }
  execvp(args[0], args.data());
  // Reached only if execvp failed. The parent gets no exception from Spawn; it sees a child that
  // exited with 127.
  _exit(127);
}

// Through syscall(): some C libraries declare pidfd_open without C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int OpenDevNull() { return open("/dev/null", O_RDWR | O_CLOEXEC); }

// Waits up to timeoutMs for pid to exit and reaps it. False if it is still running.
bool WaitForExit(pid_t pid, int timeoutMs, int* status) {
  int waitStatus = 0;
  int pidfd = PidfdOpen(pid);
  if (pidfd >= 0) {
    // A pidfd becomes readable when its process exits, so poll gives a wait with a timeout, which
    // waitpid lacks.
    pollfd fd{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&fd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready <= 0) return false;
    if (waitpid(pid, &waitStatus, 0) != pid) return false;
    *status = DecodeStatus(waitStatus);
    return true;
  }
  // Kernels without pidfd: look every few milliseconds.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t done = waitpid(pid, &waitStatus, WNOHANG);
    if (done == pid) {
      *status = DecodeStatus(waitStatus);
      return true;
    }
    // Checked after waitpid, so even a timeout of 0 looks once. A negative result means there is
    // no such child left to wait for.
    if (done < 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGTERM, a bounded wait, then SIGKILL. Returns the exit status.
int Terminate(pid_t pid) {
  int status = -1;
  kill(pid, SIGTERM);
  if (WaitForExit(pid, kStopTimeoutMs, &status)) return status;
  // SIGKILL cannot be caught or ignored, so the wait that follows needs no time limit.
  kill(pid, SIGKILL);
  int waitStatus = 0;
  if (waitpid(pid, &waitStatus, 0) == pid) status = DecodeStatus(waitStatus);
  return status;
}

// Reads from fd until `done` accepts what has arrived, the stream ends or the deadline passes.
// Returns true when `done` accepted it.
template <typename Done>
bool ReadUntil(int fd, Clock::time_point deadline, std::string& text, Done done) {
  // The text is tested before any read, so what an earlier call left in it can satisfy `done` at
  // once. Reads come in blocks, so the text may run on past the match.
  while (!done(text)) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

PtyPair::PtyPair() {
  // mkdtemp overwrites the six X's in place, hence the writable string, which then holds the real
  // directory name.
  std::string pattern = (std::filesystem::temp_directory_path() / "quelby-pty-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("PtyPair: mkdtemp failed: " + std::string(strerror(errno)));
  }
  dir_ = pattern;
  masterPath_ = dir_ + "/master";
  slavePath_ = dir_ + "/slave";
  Start();
}

void PtyPair::Start() {
  Pipe err;
  int devNull = OpenDevNull();
  try {
    err = MakePipe();
    // The doubled -d makes socat print its notices, among them the line awaited below.
    pid_ = Spawn({"socat", "-d", "-d", "pty,raw,echo=0,link=" + masterPath_,
                  "pty,raw,echo=0,link=" + slavePath_},
                 devNull, devNull, err.write, false);
  } catch (...) {
    CloseFd(devNull);
    CloseFd(err.read);
    CloseFd(err.write);
    // Start also runs from the constructor, and a constructor that throws gets no destructor call,
    // so the directory has to be removed here.
    Shutdown();
    throw;
  }
  CloseFd(devNull);
  // With the parent's copy closed, a socat that dies early ends the stream and the wait below
  // fails at once instead of after the full timeout.
  CloseFd(err.write);
  stderrFd_ = err.read;

  // socat has made both terminals and their links, and set them raw, once it starts moving data.
  std::string log;
  bool ready = ReadUntil(stderrFd_, Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs), log,
                         [](const std::string& text) {
                           return text.find("starting data transfer loop") != std::string::npos;
                         });
  if (!ready || !std::filesystem::exists(masterPath_) || !std::filesystem::exists(slavePath_)) {
    Shutdown();
    throw std::runtime_error("PtyPair: socat did not set up the pseudo-terminals within " +
                             std::to_string(kReadyTimeoutMs) + " ms; its output: " + log);
  }
}

PtyPair::~PtyPair() { Shutdown(); }

void PtyPair::Unplug() { Stop(); }

void PtyPair::Replug() {
  // Does nothing much after Unplug, but makes Replug work on a running pair too. The directory
  // stays, so the paths do not change.
  Stop();
  Start();
}

void PtyPair::Stop() {
  // SIGTERM: socat removes its links as it goes, so a stale link can never lead to a terminal
  // that a later pair was given.
  if (pid_ > 0) Terminate(pid_);
  pid_ = -1;
  // socat's later notices are never read; the pipe stays open until it has gone so that it
  // cannot die of SIGPIPE with a message of its own.
  CloseFd(stderrFd_);
  // Covers links left behind when socat had to be killed. The error_code overloads report failure
  // without throwing, which matters because the destructor comes through here.
  std::error_code ignored;
  std::filesystem::remove(masterPath_, ignored);
  std::filesystem::remove(slavePath_, ignored);
}

void PtyPair::Shutdown() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::unique_ptr<TestPeer> TestPeer::StartTcp(const PeerOptions& options) {
  return Start(PeerWire::Tcp, {}, options);
}

std::unique_ptr<TestPeer> TestPeer::StartRtu(const std::string& device,
                                             const PeerOptions& options) {
  return Start(PeerWire::Rtu, device, options);
}

std::unique_ptr<TestPeer> TestPeer::Start(PeerWire wire, const std::string& device,
                                          const PeerOptions& options) {
  // Indexed by the value of PeerWire, so the order must match the enum: RtuOverUdp is 3 and picks
  // "--rtu-udp".
  static const char* const Options[] = {"--tcp",     "--rtu-tcp", "--udp",
                                        "--rtu-udp", "--rtu",     "--ascii"};
  const bool serial = wire == PeerWire::Rtu || wire == PeerWire::Ascii;
  std::vector<std::string> args = {QUELBY_TEST_PEER, Options[static_cast<int>(wire)],
                                   serial ? device : std::to_string(options.port), "--unit",
                                   std::to_string(options.unit)};
  if (serial) {
    args.insert(args.end(), {"--baud", std::to_string(options.baud)});
  } else if (wire == PeerWire::Tcp || wire == PeerWire::RtuOverTcp) {
    args.insert(args.end(), {"--close-after", std::to_string(options.closeAfter)});
  }
  if (wire == PeerWire::Ascii) {
    args.insert(args.end(), {"--data-bits", std::to_string(options.dataBits)});
  }
  if (!options.answerUnits.empty()) {
    std::string list;
    // Joined with commas: units 1, 5 and 9 become "1,5,9".
    for (const int unit : options.answerUnits) {
      list += (list.empty() ? "" : ",") + std::to_string(unit);
    }
    args.insert(args.end(), {"--answer-units", list});
  }
  return Launch(args);
}

std::unique_ptr<TestPeer> TestPeer::Launch(const std::vector<std::string>& args) {
  // The constructor is private, out of reach of make_unique. From here on the unique_ptr stops the
  // child if anything below throws.
  std::unique_ptr<TestPeer> peer(new TestPeer());
  Pipe out = MakePipe();
  int devNull = OpenDevNull();
  try {
    // stderr stays the test's own, so the peer's complaints show in the test output.
    peer->pid_ = Spawn(args, devNull, out.write, -1, false);
  } catch (...) {
    CloseFd(devNull);
    CloseFd(out.read);
    CloseFd(out.write);
    throw;
  }
  CloseFd(devNull);
  CloseFd(out.write);
  peer->stdoutFd_ = out.read;

  std::string line;
  bool ready =
      ReadUntil(peer->stdoutFd_, Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs), line,
                [](const std::string& text) { return text.find('\n') != std::string::npos; });
  std::string expected = QUELBY_PEER_READY;
  if (!ready || line.compare(0, expected.size(), expected) != 0) {
    // Stopping first yields the exit status for the message, such as 127 when the program could
    // not be started.
    int status = peer->Stop();
    throw std::runtime_error("quelby-test-peer was not ready within " +
                             std::to_string(kReadyTimeoutMs) + " ms (exit status " +
                             std::to_string(status) + ", output \"" + line + "\")");
  }
  // The 1 is the newline: a line of just the ready word and its newline carries no port, and port_
  // stays 0.
  if (line.size() > expected.size() + 1) {  // "READY <port>"
    long port = std::strtol(line.c_str() + expected.size(), nullptr, 10);
    if (port <= 0 || port > 65535) {
      peer->Stop();
      throw std::runtime_error("quelby-test-peer announced no port: \"" + line + "\"");
    }
    peer->port_ = static_cast<uint16_t>(port);
  }
  return peer;
}

TestPeer::~TestPeer() { Stop(); }

int TestPeer::Stop() {
  if (pid_ > 0) {
    // Kept in status_ because a child can be reaped only once; later calls return the stored
    // value.
    status_ = Terminate(pid_);
    pid_ = -1;
  }
  CloseFd(stdoutFd_);
  return status_;
}

CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs) {
  CommandResult result{-1, {}, {}};
  Pipe out = MakePipe();
  Pipe err;
  int devNull = OpenDevNull();
  pid_t pid = -1;
  try {
    err = MakePipe();
    // A group of its own, so that a time-out also ends whatever it started.
    pid = Spawn(argv, devNull, out.write, err.write, true);
  } catch (...) {
    for (int* fd : {&devNull, &out.read, &out.write, &err.read, &err.write}) CloseFd(*fd);
    throw;
  }
  for (int* fd : {&devNull, &out.write, &err.write}) CloseFd(*fd);

  int pidfd = PidfdOpen(pid);
  bool exited = false;
  int status = -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Ends only when both streams have closed and the command is reaped. A descendant that still
  // holds a pipe open therefore keeps it going until the deadline.
  while (out.read >= 0 || err.read >= 0 || !exited) {
    int left = MsLeft(deadline);
    if (left == 0) break;
    pollfd fds[3];
    int count = 0;
    for (int fd : {out.read, err.read}) {
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    }
    if (!exited && pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    // Without a pidfd nothing wakes poll on exit, so it sleeps at most 5 ms before waitpid looks
    // again: 2000 ms left becomes 5.
    int ready =
        poll(fds, static_cast<nfds_t>(count), (!exited && pidfd < 0) ? std::min(left, 5) : left);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < count && ready > 0; ++i) {
      // The pidfd is there only to wake poll; the waitpid below does the reaping.
      if (fds[i].revents == 0 || fds[i].fd == pidfd) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      int& fd = fds[i].fd == out.read ? out.read : err.read;
      std::string& text = fds[i].fd == out.read ? result.out : result.err;
      if (n <= 0) {
        // Resets out.read or err.read to -1 through the reference, which drops that stream from
        // the next poll.
        CloseFd(fd);
      } else {
        text.append(buffer, static_cast<size_t>(n));
      }
    }
    if (!exited) {
      int waitStatus = 0;
      if (waitpid(pid, &waitStatus, WNOHANG) == pid) {
        exited = true;
        status = DecodeStatus(waitStatus);
      }
    }
  }
  bool timedOut = out.read >= 0 || err.read >= 0 || !exited;
  if (timedOut) {
    // The negative pid addresses the whole group, so descendants die even when the command itself
    // has already exited.
    kill(-pid, SIGKILL);
    if (!exited) {
      int waitStatus = 0;
      waitpid(pid, &waitStatus, 0);
    }
  }
  for (int* fd : {&pidfd, &out.read, &err.read}) CloseFd(*fd);
  result.status = timedOut ? -1 : status;
  return result;
}

RunningCommand::RunningCommand(const std::vector<std::string>& argv) {
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  int devNull = OpenDevNull();
  try {
    pid_ = Spawn(argv, devNull, out.write, err.write, true);
  } catch (...) {
    for (int* fd : {&devNull, &out.read, &out.write, &err.read, &err.write}) CloseFd(*fd);
    throw;
  }
  for (int* fd : {&devNull, &out.write, &err.write}) CloseFd(*fd);
  outFd_ = out.read;
  errFd_ = err.read;
}

RunningCommand::~RunningCommand() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    int waitStatus = 0;
    waitpid(pid_, &waitStatus, 0);
  }
  CloseFd(outFd_);
  CloseFd(errFd_);
}

std::string RunningCommand::AwaitOutput(const std::string& text, int timeoutMs, bool fromStderr) {
  // The buffers last between calls, so text that came earlier still matches, and a time-out simply
  // returns what is there.
  std::string& got = fromStderr ? err_ : out_;
  const int fd = fromStderr ? errFd_ : outFd_;
  if (fd >= 0) {
    ReadUntil(fd, Clock::now() + std::chrono::milliseconds(timeoutMs), got,
              [&](const std::string& so) { return so.find(text) != std::string::npos; });
  }
  return got;
}

void RunningCommand::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

CommandResult RunningCommand::Wait(int timeoutMs) {
  // One deadline for everything: if reading takes 1500 of 2000 ms, the exit gets the remaining
  // 500.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Each stream to its end.
  for (auto [fd, text] : {std::pair{&outFd_, &out_}, std::pair{&errFd_, &err_}}) {
    if (*fd < 0) continue;
    // Never satisfied, so it reads until the stream ends or the deadline passes.
    ReadUntil(*fd, deadline, *text, [](const std::string&) { return false; });
    CloseFd(*fd);
  }
  int status = -1;
  if (pid_ > 0 && !WaitForExit(pid_, MsLeft(deadline), &status)) {
    kill(-pid_, SIGKILL);
    int waitStatus = 0;
    waitpid(pid_, &waitStatus, 0);
    status = -1;
  }
  // The child has been reaped and its pid may be reused; -1 keeps Signal and the destructor away
  // from it.
  pid_ = -1;
  return {status, out_, err_};
}

DemoServer::DemoServer(const std::vector<std::string>& options, const std::string& link) {
  static constexpr char Ready[] = "serving the demo device on ";
  std::vector<std::string> argv{QUELBY_CLI, "serve", link, "0"};
  argv.insert(argv.end(), options.begin(), options.end());
  command = std::make_unique<RunningCommand>(argv);
  const std::string err = command->AwaitOutput("\n", 5000, true);
  if (err.find(Ready) == std::string::npos) throw std::runtime_error("serve did not start: " + err);
  port = static_cast<uint16_t>(std::stoi(err.substr(err.rfind(':') + 1)));
}

SocatFront::SocatFront(const std::string& listen, const std::string& options, uint16_t target) {
  static constexpr char Ready[] = "listening on AF=2 127.0.0.1:";
  std::string address = listen + ":0,bind=127.0.0.1,reuseaddr,fork";
  if (!options.empty()) address += "," + options;
  // A pipe nobody reads would fill with its lines, and stall it a few dozen connections on.
  std::vector<std::string> argv{"socat", "-d", "-d", "-lf", log_.FilePath("socat.log")};
  argv.insert(argv.end(), {address, "TCP:127.0.0.1:" + std::to_string(target)});
  command_ = std::make_unique<RunningCommand>(argv);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string said;
  while ((said = Said()).find(Ready) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto at = said.find(Ready);
  if (at == std::string::npos) {
    throw std::runtime_error("socat did not start: " + said +
                             command_->AwaitOutput("\x01", 0, true));
  }
  port_ = static_cast<uint16_t>(std::stoi(said.substr(at + sizeof Ready - 1)));
}

}  // namespace quelby::test
