#include "cli/cli_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/textconv.h"
#include "transport/link_kinds.h"
#include "transport/tls_certificate.h"

namespace quelby::cli {

namespace {

// The capture's interface name: where the link goes.
std::string LinkName(const ConnectionSettings& settings) {
  if (settings.Kind().Id == DemoLinkId) return std::string(settings.Kind().DisplayName);
  if (settings.Kind().Uses(NetworkSettings)) return settings.Host + ":" + settings.TcpPort;
  return settings.Port;
}

}  // namespace

PcapSink::PcapSink(const std::string& path, const ConnectionSettings& settings)
    : writer_(path), connection_(CaptureConnectionOf(settings, LinkName(settings))) {}

void PcapSink::Describe(uint16_t connectionId) {
  if (described_) return;
  described_ = true;
  writer_.Describe(connectionId, connection_);
}

void PcapSink::OnFrame(const TrafficFrame& frame) {
  if (!error_.empty()) return;
  Describe(frame.ConnectionId);
  try {
    writer_.Frame(frame.ConnectionId,
                  std::chrono::time_point_cast<std::chrono::microseconds>(frame.Wall),
                  frame.Direction, frame.Bytes);
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

void PcapSink::OnLinkEvent(const LinkEvent& event) {
  if (!error_.empty()) return;
  Describe(event.ConnectionId);
  try {
    writer_.Event(event);
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

std::string PcapSink::Close() {
  try {
    writer_.Close();
  } catch (const std::exception& e) {
    // An earlier write error wins over the closing one, as it is the first cause.
    if (error_.empty()) error_ = e.what();
  }
  return error_;
}

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<int> wakeFd{-1};
std::atomic<Connection*> interrupted{nullptr};

void OnStopSignal(int) {
  stopRequested = true;
  if (Connection* connection = interrupted.load()) connection->Interrupt();
  StopSignals::Wake();
}

}  // namespace

bool StopRequested() { return stopRequested; }

void InterruptOnStop(Connection& connection) { interrupted = &connection; }

// New threads inherit the signal mask of the thread that creates them, so blocking around start()
// is enough; the caller's own mask is put back afterwards.
void StartThreadsWithoutStopSignals(const std::function<void()>& start) {
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void StopSignals::Wake() {
  if (const int fd = wakeFd; fd >= 0) {
    const char byte = 0;
    // write() may be called from a signal handler. The pipe does not block, and a failure because
    // it is full can be ignored: a full pipe is readable already.
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
  }
}

bool StopSignals::Wait(int timeoutMs) const {
  pollfd wake{WakeFd(), POLLIN, 0};
  if (!StopRequested() && ::poll(&wake, 1, timeoutMs) > 0) {
    char drained[64];
    while (read(WakeFd(), drained, sizeof drained) > 0) {
    }
  }
  return StopRequested();
}

// The flag is cleared so that an earlier stop does not end this run, and the pipe is ready before
// the handlers that use it. The globals serve one object at a time: a second would take over
// wakeFd.
StopSignals::StopSignals() {
  stopRequested = false;
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) wakeFd = pipe_[1];
  struct sigaction action {};
  // No SA_RESTART is set, so a blocking call can return EINTR and its loop can look at the flag.
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &oldInt_);
  sigaction(SIGTERM, &action, &oldTerm_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  // Withdrawn before the pipe is closed, or a later Wake could write to a descriptor number reused
  // for something else.
  wakeFd = -1;
  for (const int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}

ConnectionSettings SettingsOf(const Options& options) {
  ConnectionKeys keys;
  keys.Protocol = options.link;
  keys.Port = options.device;
  keys.Bitrate = options.baud;
  keys.Parity = options.parity;
  keys.StopBits = options.stopBits;
  keys.DataBits = std::to_string(options.dataBits);
  keys.InterCharTimeout = std::to_string(options.charTimeoutMs);
  keys.IPAddress = options.host;
  keys.TCPPort = options.port;
  keys.SendPause = std::to_string(options.sendPauseMs);
  keys.TlsCertFile = options.tlsCert;
  keys.TlsKeyFile = options.tlsKey;
  keys.TlsCa = options.tlsCa;
  keys.TlsServerName = options.tlsServerName;
  keys.TlsPin = options.tlsPin;
  keys.Timeout = std::to_string(options.timeoutMs);
  keys.DelayBetweenPolls = "0";
  keys.GuardTime = options.guardTimeMs < 0 ? "" : std::to_string(options.guardTimeMs);
  keys.LogSizeLimit = std::to_string(options.logSizeLimitMb);
  keys.ScanRate = "0";
  return ParseConnectionSettings(keys, options.link);
}

Session::Session() : own_(std::make_unique<Connection>()), connection(*own_) {}

Session::~Session() {
  if (!closed_) Close(ExitOk);
}

int Session::Close(int status) {
  if (closed_) return status;
  closed_ = true;
  Connection* self = &connection;
  interrupted.compare_exchange_strong(self, nullptr);
  connection.Close();
  // A link that never came up because TLS refused it is told apart from one that is not there.
  if (const std::optional<TlsState> tls = connection.Tls();
      status == ExitNoConnection && tls && tls->Failure != TlsFailure::None) {
    status = ExitTls;
  }
  bool failed = false;
  if (pcap_) {
    connection.Frames().Unsubscribe(*pcap_);
    if (const std::string error = pcap_->Close(); !error.empty()) {
      std::fprintf(stderr, "quelby-cli: %s\n", error.c_str());
      failed = true;
    }
  }
  if (logFd_ >= 0) {
    connection.Frames().Unsubscribe(log_);
    log_.StopLogging();
    int error = log_.WriteError();
    // A full disk may show only now that the lines leave the page cache.
    if (::fsync(logFd_) != 0 && error == 0) error = errno;
    if (const int closeError = CloseLogFile(logFd_); closeError != 0 && error == 0) {
      error = closeError;
    }
    logFd_ = -1;
    if (error != 0) {
      std::fprintf(stderr, "quelby-cli: Unable to write to %s: %s\n", logPath_.c_str(),
                   std::strerror(error));
      failed = true;
    }
    if (const uint64_t dropped = log_.DroppedFrames(); dropped > 0) {
      std::fprintf(stderr, "quelby-cli: %llu frames were not logged: the log fell behind\n",
                   static_cast<unsigned long long>(dropped));
      failed = true;
    }
  }
  return failed ? ExitFailure : status;
}

namespace {

// The passphrase of a locked key: from --key-pass-file's first line, else asked on the terminal
// without echo. False, with the reason said, when there is neither.
bool ReadPassphrase(const Options& options, const std::string& keyFile, std::string& passphrase) {
  if (!options.keyPassFile.empty()) {
    std::ifstream file(options.keyPassFile);
    if (!file) {
      std::fprintf(stderr, "quelby-cli: cannot read --key-pass-file %s: %s\n",
                   options.keyPassFile.c_str(), std::strerror(errno));
      return false;
    }
    std::getline(file, passphrase);
    if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
    return true;
  }
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios saved{};
  if (tty < 0 || ::tcgetattr(tty, &saved) != 0) {
    if (tty >= 0) ::close(tty);
    std::fprintf(stderr,
                 "quelby-cli: the key file %s is locked, and there is no terminal to ask for its "
                 "passphrase: give it with --key-pass-file FILE\n",
                 keyFile.c_str());
    return false;
  }
  const std::string prompt = "Passphrase for " + keyFile + ": ";
  (void)!::write(tty, prompt.data(), prompt.size());
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') passphrase += c;
  ::tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  return true;
}

}  // namespace

int TakeKeyPassphrase(const Options& options, ConnectionSettings& settings) {
  if (!settings.Kind().Uses(TlsSetting) || settings.Tls.KeyFile.empty()) return ExitOk;
  const std::string& key = settings.Tls.KeyFile;
  if (const std::optional<std::string> warning = KeyFileWarning(key)) {
    std::fprintf(stderr, "quelby-cli: %s\n", warning->c_str());
  }
  if (PrivateKeyIsEncrypted(key) && !ReadPassphrase(options, key, settings.Tls.KeyPassphrase)) {
    return ExitTls;
  }
  return ExitOk;
}

int Session::Open(const Options& options, const ConnectionSettings& given) {
  ConnectionSettings settings = given;
  if (const int status = TakeKeyPassphrase(options, settings); status != ExitOk) return status;
  if (const int status = OpenFiles(options, settings); status != ExitOk) return status;
  // A network link that does not connect is no failure yet: the exchange reports it (LinkDown,
  // with the reason) and later rounds of a repeated command try again.
  std::string failure;
  if (connection.Open(settings, failure)) return ExitOk;
  return ReportOpenFailure(failure, connection.OpenFailureDetail(), settings);
}

int ReportOpenFailure(const std::string& failure, const std::string& detail,
                      const ConnectionSettings& settings) {
  std::fprintf(stderr, "quelby-cli: %s (%s)\n", failure.c_str(), settings.Serial.PortName.c_str());
  if (!detail.empty()) std::fprintf(stderr, "quelby-cli: %s\n", detail.c_str());
  return ExitNoConnection;
}

namespace {

// Whether two paths name one file: the same path once made absolute (through the links of its
// folders), or the same existing file by another name (a hard link).
bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code errorA, errorB, error;
  const fs::path canonicalA = fs::weakly_canonical(fs::absolute(a, errorA), errorA);
  const fs::path canonicalB = fs::weakly_canonical(fs::absolute(b, errorB), errorB);
  if (!errorA && !errorB && canonicalA == canonicalB) return true;
  return fs::equivalent(a, b, error);
}

}  // namespace

int Session::OpenFiles(const Options& options, const ConnectionSettings& settings) {
  // Checked before either is opened: opening the second would truncate the first, and the log's
  // rotation would replace the capture with the log's older part.
  if (!options.logFile.empty() && !options.pcapFile.empty()) {
    if (SameFile(options.logFile, options.pcapFile)) {
      std::fprintf(stderr, "quelby-cli: --log and --pcap name the same file '%s'\n",
                   options.pcapFile.c_str());
      return ExitUsage;
    }
    if (options.logSizeLimitMb > 0 && SameFile(options.logFile + ".1", options.pcapFile)) {
      std::fprintf(stderr,
                   "quelby-cli: --pcap names '%s', where the log keeps its older part at its "
                   "size limit\n",
                   options.pcapFile.c_str());
      return ExitUsage;
    }
  }
  if (!options.logFile.empty()) {
    std::string reason;
    logFd_ = CreateLogFile(options.logFile, &reason);
    if (logFd_ < 0) {
      std::fprintf(stderr, "quelby-cli: cannot create the log file '%s': %s\n",
                   options.logFile.c_str(), reason.c_str());
      return ExitFailure;
    }
    logPath_ = options.logFile;
    const uint64_t limit = uint64_t(options.logSizeLimitMb) * 1024 * 1024;
    log_.SetLogFile(logFd_, options.logFile, limit);
    log_.StartLogging();
    connection.Frames().Subscribe(log_);
  }
  if (!options.pcapFile.empty()) {
    try {
      pcap_ = std::make_unique<PcapSink>(options.pcapFile, settings);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quelby-cli: %s\n", e.what());
      return ExitFailure;
    }
    connection.Frames().Subscribe(*pcap_);
  }
  return ExitOk;
}

}  // namespace quelby::cli
