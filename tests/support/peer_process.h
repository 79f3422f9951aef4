// Processes the tests run: the libmodbus test peer, a socat pseudo-terminal pair for RTU, and any
// command whose exit status and output a test checks. Every child is killed when the thread that
// started it ends, so a crashed test leaves nothing running; start them from a thread that
// outlives them (normally the test's own). None of the test's other descriptors leak into them.
//
// Start-up failures throw std::runtime_error; GoogleTest reports them as a failed test with the
// message.

#ifndef QUELBY_TESTS_SUPPORT_PEER_PROCESS_H_
#define QUELBY_TESTS_SUPPORT_PEER_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peer_protocol.h"
#include "temp_dir.h"

namespace quelby::test {

// Two linked raw pseudo-terminals (socat), standing in for a serial line between our master and
// the peer.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The side our code opens.
  const std::string& MasterPath() const { return masterPath_; }
  // The side the peer opens.
  const std::string& SlavePath() const { return slavePath_; }

  // Like a USB adapter pulled out: socat ends, both terminals hang up and their paths vanish.
  void Unplug();
  // Plugged in again: a new pair of terminals behind the same two paths.
  void Replug();

 private:
  void Start();
  void Stop();
  void Shutdown();

  std::string dir_;
  std::string masterPath_;
  std::string slavePath_;
  pid_t pid_ = -1;
  int stderrFd_ = -1;
};

struct PeerOptions {
  int unit = QUELBY_PEER_DEFAULT_UNIT;  // 0-255 over TCP, 0-247 over RTU (libmodbus's limits)
  int closeAfter = 0;                   // TCP: close each connection after this many replies
  uint16_t port = 0;                    // network: the port to serve on; 0 lets the kernel choose
  int baud = QUELBY_PEER_DEFAULT_BAUD;  // serial
  int dataBits = 8;                     // ASCII
  // Modbus TCP: answer only these units (libmodbus answers every one otherwise).
  std::vector<int> answerUnits{};
};

// How the peer's requests and replies travel.
enum class PeerWire { Tcp, RtuOverTcp, Udp, RtuOverUdp, Rtu, Ascii };

// A running quelby-test-peer. Start* return once it has said it is ready.
class TestPeer {
 public:
  static std::unique_ptr<TestPeer> StartTcp(const PeerOptions& options = {});
  static std::unique_ptr<TestPeer> StartRtu(const std::string& device,
                                            const PeerOptions& options = {});
  // Any wire: a network one on 127.0.0.1, a serial one on `device`.
  static std::unique_ptr<TestPeer> Start(PeerWire wire, const std::string& device = {},
                                         const PeerOptions& options = {});
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // The port it serves on (127.0.0.1); 0 on a serial line.
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // SIGTERM, then SIGKILL if it has not exited within a few seconds. Returns its exit status as
  // RunCommand does. A second call returns the same status.
  int Stop();

 private:
  TestPeer() = default;
  static std::unique_ptr<TestPeer> Launch(const std::vector<std::string>& args);

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  uint16_t port_ = 0;
  int status_ = 0;
};

struct CommandResult {
  int status;  // exit code; 128 + signal number if killed by a signal; -1 on time-out
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with stdin from /dev/null until it exits and both of its
// output streams are closed; after timeoutMs it is killed.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs);

// A command left running while the test talks to it: its output read as it comes, signals sent
// to it, its exit awaited. Killed (SIGKILL) if still running when destroyed.
class RunningCommand {
 public:
  // Starts argv[0] (looked up in PATH) with stdin from /dev/null.
  explicit RunningCommand(const std::vector<std::string>& argv);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Reads stdout (or stderr) until what came so far holds `text` or timeoutMs pass; returns
  // everything that came on it so far.
  std::string AwaitOutput(const std::string& text, int timeoutMs, bool fromStderr = false);
  void Signal(int signal);
  // Reads the rest of its output and waits for its exit; after timeoutMs it is killed (status
  // -1). The outputs hold everything it printed.
  CommandResult Wait(int timeoutMs);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_, err_;
};

// `quelby-cli serve --tcp 0` (or another link option) with `options`, once it listens on the
// port the system chose.
class DemoServer {
 public:
  explicit DemoServer(const std::vector<std::string>& options, const std::string& link = "--tcp");

  std::unique_ptr<RunningCommand> command;
  uint16_t port = 0;
};

// socat on 127.0.0.1 in front of a TCP server of ours or libmodbus's, on a port the system chose:
// `listen` is "OPENSSL-LISTEN" (TLS from another make than ours; `options` then name its
// cert=, key=, cafile=, verify=...) or "TCP-LISTEN". It logs to a file, which nobody need read
// as it goes. Stopped, its connections with it, when destroyed.
class SocatFront {
 public:
  SocatFront(const std::string& listen, const std::string& options, uint16_t target);

  uint16_t Port() const { return port_; }
  // What socat has said so far (why it refused a handshake, at -d -d).
  std::string Said() const { return TempDir::Contents(log_.FilePath("socat.log")); }

 private:
  TempDir log_;
  std::unique_ptr<RunningCommand> command_;
  uint16_t port_ = 0;
};

}  // namespace quelby::test

#endif  // QUELBY_TESTS_SUPPORT_PEER_PROCESS_H_
