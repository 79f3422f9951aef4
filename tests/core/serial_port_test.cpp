// The serial transport against an in-process pseudo-terminal: the port opens the slave side,
// the test plays the Modbus slave on the master side.
#include "modbus/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "modbus/results.h"
#include "recording_log.h"

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// SetUp hands this text to the port, and the reading tests expect it back through ShowStatusText
// once bytes have arrived.
constexpr std::string_view kConnectionText = "ttyTEST 115200";

using test::RecordingLog;

// The cast truncates to whole milliseconds, so 124.9 ms reads as 124. A lower bound such as 125
// therefore passes only when that much time has really gone by.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// Googletest builds a fresh fixture for each test, so counters, log and recorded texts start
// empty. The tests drive port_ on the slave side and compare what it did with the master side, the
// log, the counters and the texts the hooks collected.
class SerialPortTest : public ::testing::Test {
 protected:
  // grantpt and unlockpt must come before the slave side is opened, or that open fails. A fatal
  // failure here makes googletest skip the test body but still run TearDown.
  void SetUp() override {
    // The master side of a Linux pty does no line processing of its own, and termios calls
    // on it reach the slave; the slave is left as the kernel makes it (cooked, echoing) so
    // that only the port can make it raw.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    slavePath_ = name;
    // port_ is constructed before SetUp runs, while hooks_ is still empty, so the tests that
    // expect texts depend on the port seeing these later assignments. Each view is copied into a
    // string, so it need not outlive the call.
    hooks_.ShowStatusText = [this](std::string_view text) { statusTexts_.emplace_back(text); };
    hooks_.ShowOpenError = [this](std::string_view text) { openErrors_.emplace_back(text); };
    port_.SetConnectionText(std::string(kConnectionText));
  }

  // The port goes first so that it can still restore the tty while the master exists. Tests that
  // hang up the line close the master themselves and set master_ to -1, which keeps a reused
  // descriptor number from being closed here.
  void TearDown() override {
    port_.CloseSerialPort();
    if (master_ >= 0) close(master_);
  }

  // Parity, stop bits and the RTS and DTR flags keep the defaults of SerialSettings; a test that
  // needs others changes them on the returned copy.
  SerialSettings Settings(int32_t bitrate = 115200, int32_t timeout = 1000) const {
    SerialSettings settings;
    settings.PortName = slavePath_;
    settings.Bitrate = bitrate;
    settings.Timeout = timeout;
    return settings;
  }

  // A failed ASSERT returns from this helper alone, not from the calling test, which carries on
  // with a port that may be closed.
  void Open(const SerialSettings& settings) {
    ASSERT_EQ(port_.OpenSerialPort(settings), 0);
    ASSERT_TRUE(port_.IsOpen());
  }

  // A single write must take all the bytes, so this suits small frames that fit the pty buffer.
  // Some tests call it from a second thread while the port is reading.
  void WriteMaster(const Bytes& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Whatever the port sent, up to `count` bytes, waiting at most `limit` for them.
  Bytes ReadMaster(size_t count, milliseconds limit = milliseconds(1000)) const {
    Bytes bytes;
    const auto giveUp = Clock::now() + limit;
    // Callers that want to prove nothing extra was sent ask for one byte more than they expect.
    // The loop then runs to the full limit and returns just the expected bytes.
    while (bytes.size() < count && Clock::now() < giveUp) {
      pollfd p{master_, POLLIN, 0};
      // Waiting in 10 ms slices lets the loop look at the deadline again; a slice without data and
      // an interrupted poll are treated alike.
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t chunk[512];
      // The read is capped at what is still wanted, so surplus bytes stay in the pty for a later
      // call.
      const ssize_t n = read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

  // Asking through the master works whether the port is open or closed. EXPECT is used because
  // ASSERT cannot return from a function with a result; on failure the caller gets a zeroed
  // structure.
  termios SlaveAttributes() const {
    termios attributes{};
    EXPECT_EQ(tcgetattr(master_, &attributes), 0);
    return attributes;
  }

  // Values count up from `first` and wrap after 0xFF. Sequence(25, 0x30) runs from 0x30 to 0x48,
  // so a lost, repeated or swapped byte shows in a comparison.
  static Bytes Sequence(size_t count, uint8_t first = 0) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
  }

  // -1 means there is no descriptor to close, either because SetUp failed or because the test has
  // already closed it.
  int master_ = -1;
  std::string slavePath_;
  TrafficCounters counters_;
  RecordingLog log_;
  TransportHooks hooks_;
  std::vector<std::string> statusTexts_;
  std::vector<std::string> openErrors_;
  // This stays the last member: members are destroyed in reverse order, so the port goes while the
  // counters, log, hooks and text vectors it may reach still exist.
  SerialPort port_{counters_, &log_, hooks_};
};

// --- Opening and closing ---

TEST_F(SerialPortTest, DeviceThatCannotServeAsPortIsRefused) {
  struct Case {
    const char* path;
    const char* reason;  // the start of OpenFailureText()
  };
  // The first path does not exist at all; the second exists and can be opened but is no terminal,
  // so a successful open alone must not be enough.
  for (const Case& c :
       {Case{"/dev/quelby-no-such-port", "/dev/quelby-no-such-port does not exist."},
        Case{"/dev/null", "/dev/null is not a serial port."}}) {
    SCOPED_TRACE(c.path);
    // Both cases share one port and one list, so the error of the previous case has to go before
    // the exact comparison below.
    openErrors_.clear();
    SerialSettings settings = Settings();
    settings.PortName = c.path;
    EXPECT_EQ(port_.OpenSerialPort(settings), -1);
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(openErrors_, std::vector<std::string>{"Port opening error!"});
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with the reason; whatever follows it is left open.
    EXPECT_EQ(port_.OpenFailureText().rfind(c.reason, 0), 0u) << port_.OpenFailureText();
  }
}

TEST_F(SerialPortTest, PortHeldByAnotherIsRefusedUntilReleased) {
  {
    // The holder shares hooks_ with port_, so an error from either would land in openErrors_. The
    // single entry expected below comes from the refused second open.
    SerialPort holder(counters_, &log_, hooks_);
    ASSERT_EQ(holder.OpenSerialPort(Settings()), 0);
    EXPECT_EQ(port_.OpenSerialPort(Settings()), -1);
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(openErrors_, std::vector<std::string>{"Port opening error!"});
    EXPECT_EQ(port_.OpenFailureText(), slavePath_ + " is already open in this program.");
  }  // the destructor closes the holder's port
  EXPECT_EQ(port_.OpenSerialPort(Settings()), 0);
  // A successful open clears the reason left by the earlier refusal.
  EXPECT_EQ(port_.OpenFailureText(), "");
  // Reopening while open closes our own handle first instead of tripping over its lock.
  EXPECT_EQ(port_.OpenSerialPort(Settings()), 0);
  // Still the one error from the refused attempt: neither of the two later opens reported
  // anything.
  EXPECT_EQ(openErrors_.size(), 1u);
}

TEST_F(SerialPortTest, SettingsATtyCannotTakeAreRefused) {
  struct Case {
    const char* what;
    int32_t bitrate, parity, stopBits;
  };
  // Each case spoils one setting and keeps the others valid. Parity 0 to 4 and stop bits 0 to 2
  // are accepted in LineSettingsReachTheTty, so 5, 3 and -1 lie just outside. No termios speed
  // constant exists for 12345, and a speed of 0 means hang up in termios.
  for (const Case& c : {Case{"parity 5", 115200, 5, 0}, Case{"parity -1", 115200, -1, 0},
                        Case{"stop bits 3", 115200, 0, 3}, Case{"stop bits -1", 115200, 0, -1},
                        Case{"rate 12345", 12345, 0, 0}, Case{"rate 0", 0, 0, 0}}) {
    SCOPED_TRACE(c.what);
    openErrors_.clear();
    SerialSettings settings = Settings(c.bitrate);
    settings.Parity = c.parity;
    settings.StopBits = c.stopBits;
    EXPECT_EQ(port_.OpenSerialPort(settings), -1);
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(openErrors_, std::vector<std::string>{"Port opening error!"});
    EXPECT_EQ(port_.OpenFailureText(),
              slavePath_ + " does not take these line settings (bit rate, parity or stop bits).");
  }
}

TEST_F(SerialPortTest, LineSettingsReachTheTty) {
  // A pty always clears PARENB (it has no parity to generate), so the parity kind shows only
  // in PARODD and CMSPAR, and even looks like none. Every case starts from a tty with both
  // bits set, so a bit the port forgets to clear shows up.
  termios stale = SlaveAttributes();
  stale.c_cflag |= PARODD | CMSPAR;
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &stale), 0);
  struct Case {
    int32_t bitrate, parity, stopBits;
    speed_t speed;
    tcflag_t parityBits;
    bool twoStopBits;
  };
  // Parity 1 is expected as PARODD, 3 as PARODD with CMSPAR, 4 as CMSPAR alone, while 0 and 2 must
  // clear both. Stop bit codes 1 and 2 both ask for CSTOPB; 0 leaves it clear.
  for (const Case& c : {
           Case{115200, 0, 0, B115200, 0, false},
           Case{9600, 1, 0, B9600, PARODD, false},
           Case{19200, 2, 2, B19200, 0, true},
           Case{50, 3, 1, B50, PARODD | CMSPAR, true},
           Case{4000000, 4, 0, B4000000, CMSPAR, false},
       }) {
    SCOPED_TRACE(c.bitrate);
    SerialSettings settings = Settings(c.bitrate);
    settings.Parity = c.parity;
    settings.StopBits = c.stopBits;
    Open(settings);
    const termios attributes = SlaveAttributes();
    EXPECT_EQ(cfgetospeed(&attributes), c.speed);
    EXPECT_EQ(cfgetispeed(&attributes), c.speed);
    // CSIZE is a mask of several bits, so the masked value is compared with CS8 as a whole instead
    // of testing for a set bit.
    EXPECT_EQ(attributes.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(attributes.c_cflag & (PARODD | CMSPAR), c.parityBits);
    EXPECT_EQ((attributes.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_NE(attributes.c_cflag & CREAD, 0u);
    // CLOCAL makes the tty ignore the modem status lines, so a device without carrier detect can
    // still be used.
    EXPECT_NE(attributes.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(attributes.c_iflag & INPCK, 0u);
    // Closing puts back the attributes found at opening, which here are the stale ones, so the
    // next case starts with both parity bits set again.
    port_.CloseSerialPort();
  }
}

TEST_F(SerialPortTest, HardwareHandshakeIsDroppedOnlyWhenRtsIsDriven) {
  termios cooked = SlaveAttributes();
  cooked.c_cflag |= CRTSCTS;
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &cooked), 0);
  // Confirms that the pty really keeps CRTSCTS; if it dropped the bit, the checks for its absence
  // below would pass without the port doing anything.
  ASSERT_NE(SlaveAttributes().c_cflag & CRTSCTS, 0u);

  SerialSettings settings = Settings();
  settings.RTSActive = false;
  Open(settings);
  // With no RTS flag set the port leaves the line to the tty's own handshake, so the bit that was
  // there before survives.
  EXPECT_NE(SlaveAttributes().c_cflag & CRTSCTS, 0u);
  port_.CloseSerialPort();

  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    // All three flags are assigned on each pass, so exactly one is true: mode 0 sets RTSActive, 1
    // RTSInactive and 2 RTSOnTX. Closing in between restores CRTSCTS for the next pass.
    settings.RTSActive = mode == 0;
    settings.RTSInactive = mode == 1;
    settings.RTSOnTX = mode == 2;
    Open(settings);
    EXPECT_EQ(SlaveAttributes().c_cflag & CRTSCTS, 0u);
    port_.CloseSerialPort();
  }
}

// The flags can contradict each other, and the order active, inactive, on-transmit settles it.
// Active with inactive gives Off, and either of them with on-transmit gives OnTransmit; no flag at
// all gives Keep. This needs no tty, hence no fixture.
TEST(SerialLineControlTest, LaterTrueFlagWins) {
  struct Case {
    bool active, inactive, onTx;
    LineControl rts;
  };
  for (const Case& c :
       {Case{false, false, false, LineControl::Keep}, Case{true, false, false, LineControl::On},
        Case{false, true, false, LineControl::Off}, Case{true, true, false, LineControl::Off},
        Case{true, false, true, LineControl::OnTransmit},
        Case{false, true, true, LineControl::OnTransmit}}) {
    SerialSettings settings;
    settings.RTSActive = c.active;
    settings.RTSInactive = c.inactive;
    settings.RTSOnTX = c.onTx;
    // A failure prints the flags as digits, for instance 110 for active and inactive both set.
    EXPECT_EQ(RtsControlOf(settings), c.rts) << c.active << c.inactive << c.onTx;
  }
  struct DtrCase {
    bool active, inactive;
    LineControl dtr;
  };
  // DTR follows the same rule with two flags, so it has no on-transmit outcome.
  for (const DtrCase& c :
       {DtrCase{false, false, LineControl::Keep}, DtrCase{true, false, LineControl::On},
        DtrCase{false, true, LineControl::Off}, DtrCase{true, true, LineControl::Off}}) {
    SerialSettings settings;
    settings.DTRActive = c.active;
    settings.DTRInactive = c.inactive;
    EXPECT_EQ(DtrControlOf(settings), c.dtr) << c.active << c.inactive;
  }
}

TEST_F(SerialPortTest, CloseRestoresTheTtyAndASecondCloseDoesNothing) {
  const termios before = SlaveAttributes();
  ASSERT_NE(before.c_lflag & ICANON, 0u);  // the kernel's cooked default
  Open(Settings(9600));
  // Canonical mode being off while the port is open proves that the port changed the tty, so the
  // equality checks after closing are not trivially true.
  ASSERT_EQ(SlaveAttributes().c_lflag & ICANON, 0u);
  port_.CloseSerialPort();
  EXPECT_FALSE(port_.IsOpen());
  const termios after = SlaveAttributes();
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  // The descriptor number the port had is free now and may be reused; a second close must
  // leave whatever holds it alone.
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  port_.CloseSerialPort();
  // fcntl returns -1 for a closed descriptor, so any other result shows the second close left this
  // one open.
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  close(other);
}

// --- Writing ---

TEST_F(SerialPortTest, WriteSendsLogsAndCountsTheFrame) {
  Open(Settings());
  const Bytes request{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  port_.SerialWrite(request.data(), static_cast<int32_t>(request.size()));
  // Asking for nine bytes when eight were sent would expose a trailing extra byte; the price is
  // waiting out the 200 ms.
  EXPECT_EQ(ReadMaster(request.size() + 1, milliseconds(200)), request);
  ASSERT_EQ(log_.Frames().size(), 1u);
  EXPECT_TRUE(log_.Frames()[0].sent);
  EXPECT_EQ(log_.Frames()[0].bytes, request);
  EXPECT_EQ(counters_.TxBytes, 8u);
  EXPECT_EQ(counters_.TxFrames, 1u);
  EXPECT_EQ(counters_.RxFrames, 0u);
}

TEST_F(SerialPortTest, EveryByteValuePassesUnchangedBothWays) {
  // CR, LF, XON, XOFF, ^C, ^D and 0xFF are what a cooked tty would eat or rewrite.
  Open(Settings());
  // The 256 values from 0x00 to 0xFF, each exactly once.
  const Bytes all = Sequence(256);
  WriteMaster(all);
  Bytes received(256);
  int32_t count = 0;
  ASSERT_EQ(port_.SerialRead(received.data(), 256, count), ReplyOk);
  EXPECT_EQ(count, 256);
  EXPECT_EQ(received, all);
  // Nothing came back before the port wrote, so nothing was echoed.
  EXPECT_TRUE(ReadMaster(1, milliseconds(20)).empty());

  port_.SerialWrite(all.data(), 256);
  EXPECT_EQ(ReadMaster(257, milliseconds(300)), all);
}

TEST_F(SerialPortTest, RtsOnTransmitStillDeliversTheFrame) {
  // A pty has no RS-485 mode and no modem lines, so this takes the path that raises RTS by
  // hand and waits for the frame to leave; it must neither hang nor lose bytes.
  SerialSettings settings = Settings(9600);
  settings.RTSOnTX = true;
  Open(settings);
  const Bytes request = Sequence(8, 0x40);
  const auto start = Clock::now();
  port_.SerialWrite(request.data(), 8);
  // Eight characters of about ten bits take some 8 ms at 9600 baud, so a second leaves ample room
  // and still catches a wait that never ends.
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_EQ(ReadMaster(9, milliseconds(200)), request);
  EXPECT_EQ(counters_.TxBytes, 8u);
}

TEST_F(SerialPortTest, WriteToAStuckLineGivesUp) {
  // Nobody reads the master, so the pty fills up; only what went out is logged and counted.
  Open(Settings(115200, 100));
  // 4 << 20 is 4 MiB, far more than a pty buffers, so the write cannot finish while the master
  // stays unread.
  const Bytes huge(4 << 20, 0x55);
  const auto start = Clock::now();
  port_.SerialWrite(huge.data(), static_cast<int32_t>(huge.size()));
  EXPECT_LT(ElapsedMs(start), 3000);
  ASSERT_EQ(log_.Frames().size(), 1u);
  const size_t written = log_.Frames()[0].bytes.size();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, huge.size());
  EXPECT_EQ(counters_.TxBytes, written);
  // A frame cut short still counts as one frame, with the bytes that actually went out.
  EXPECT_EQ(counters_.TxFrames, 1u);
}

// --- Reading ---

TEST_F(SerialPortTest, ReadOfAWholeReply) {
  Open(Settings());
  const Bytes reply = Sequence(25, 0x10);
  WriteMaster(reply);
  Bytes buffer(25);
  // Starting at -1 shows whether SerialRead sets the count, since neither a full nor an empty read
  // yields that value.
  int32_t count = -1;
  EXPECT_EQ(port_.SerialRead(buffer.data(), 25, count), ReplyOk);
  EXPECT_EQ(count, 25);
  EXPECT_EQ(buffer, reply);
  ASSERT_EQ(log_.Frames().size(), 1u);
  EXPECT_FALSE(log_.Frames()[0].sent);
  EXPECT_EQ(log_.Frames()[0].bytes, reply);
  EXPECT_EQ(counters_.RxBytes, 25u);
  EXPECT_EQ(counters_.RxFrames, 1u);
  EXPECT_EQ(statusTexts_, std::vector<std::string>{std::string(kConnectionText)});
}

TEST_F(SerialPortTest, SilentSlaveTimesOutAfterTimeoutPlusLengthThenDataRestoresStatus) {
  Open(Settings(115200, 100));
  Bytes buffer(25, 0xEE);
  int32_t count = -1;
  const auto start = Clock::now();
  EXPECT_EQ(port_.SerialRead(buffer.data(), 25, count), ReplyTimeout);
  const long elapsed = ElapsedMs(start);
  // The read allows the timeout plus 1 ms for each byte asked for: 100 + 25 = 125 ms.
  EXPECT_GE(elapsed, 125);
  EXPECT_LT(elapsed, 1000);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(log_.Frames().size(), 1u);
  EXPECT_FALSE(log_.Frames()[0].sent);
  // A timeout is logged as an empty received frame, which keeps it visible in the log, yet neither
  // receive counter moves.
  EXPECT_TRUE(log_.Frames()[0].bytes.empty());
  EXPECT_EQ(counters_.RxFrames, 0u);
  EXPECT_EQ(counters_.RxBytes, 0u);
  EXPECT_EQ(statusTexts_, std::vector<std::string>{"TIMEOUT"});

  WriteMaster({0x01, 0x02});
  EXPECT_EQ(port_.SerialRead(buffer.data(), 2, count), ReplyOk);
  // The first data after a timeout replaces TIMEOUT with the connection text, so the list holds
  // both in that order.
  EXPECT_EQ(statusTexts_, (std::vector<std::string>{"TIMEOUT", std::string(kConnectionText)}));
}

TEST_F(SerialPortTest, ShortReplyEndsAtTheInterByteGap) {
  Open(Settings());
  const Bytes reply{0x01, 0x83, 0x02, 0xC0, 0xF1};
  WriteMaster(reply);
  Bytes buffer(25);
  int32_t count = -1;
  const auto start = Clock::now();
  // Fewer bytes than asked for still give ReplyOk: the port does not judge the length, and the
  // caller must look at count.
  EXPECT_EQ(port_.SerialRead(buffer.data(), 25, count), ReplyOk);
  EXPECT_LT(ElapsedMs(start), 500);  // far from the 1025 ms deadline
  ASSERT_EQ(count, 5);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), reply);
  EXPECT_EQ(log_.Frames().at(0).bytes, reply);
  EXPECT_EQ(counters_.RxFrames, 1u);
  EXPECT_EQ(counters_.RxBytes, 5u);
}

TEST_F(SerialPortTest, PauseInsideAReplyEndsItOnlyWhenLongerThanThreeAndAHalfCharacters) {
  // At 115200 baud the limit is 1 ms; at 300 baud 3.5 characters take 128 ms.
  struct Case {
    int32_t bitrate;
    int pauseMs;
    int32_t firstRead;
  };
  // Both cases pause 20 ms after ten bytes. That exceeds the 1 ms limit, so the first read ends
  // with 10 bytes; it is well below 128 ms, so at 300 baud the read goes on to all 20.
  for (const Case& c : {Case{115200, 20, 10}, Case{300, 20, 20}}) {
    SCOPED_TRACE(c.bitrate);
    Open(Settings(c.bitrate));
    const Bytes reply = Sequence(20, 0x30);
    // The second half has to be sent while SerialRead is blocked, hence a thread. It captures
    // locals by reference and must be joined before they go out of scope.
    std::thread slave([&] {
      WriteMaster(Bytes(reply.begin(), reply.begin() + 10));
      std::this_thread::sleep_for(milliseconds(c.pauseMs));
      WriteMaster(Bytes(reply.begin() + 10, reply.end()));
    });
    Bytes buffer(20);
    int32_t count = -1;
    EXPECT_EQ(port_.SerialRead(buffer.data(), 20, count), ReplyOk);
    // Joining here also guarantees that the second half has been written before the follow-up
    // read, and that a failing ASSERT below does not destroy a running thread.
    slave.join();
    ASSERT_EQ(count, c.firstRead);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count),
              Bytes(reply.begin(), reply.begin() + count));
    if (count < 20) {  // the rest is not lost: the next read gets it
      int32_t rest = -1;
      EXPECT_EQ(port_.SerialRead(buffer.data(), 20, rest), ReplyOk);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + rest),
                Bytes(reply.begin() + 10, reply.end()));
    }
    port_.CloseSerialPort();
  }
}

TEST_F(SerialPortTest, TricklingBytesDoNotHoldTheReadPastItsDeadline) {
  // One byte every 5 ms never leaves a 3.5-character gap at 300 baud, so only the deadline
  // (100 ms + 200 ms for 200 bytes) ends the read.
  Open(Settings(300, 100));
  std::atomic<bool> stop{false};
  std::thread slave([&] {
    // A limit of its own stops the writer even if the read never honours its deadline; the line
    // then falls silent and the read can still end.
    const auto giveUp = Clock::now() + milliseconds(3000);
    while (!stop && Clock::now() < giveUp) {
      WriteMaster({0x5A});
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  Bytes buffer(200);
  int32_t count = -1;
  const auto start = Clock::now();
  const int32_t result = port_.SerialRead(buffer.data(), 200, count);
  const long elapsed = ElapsedMs(start);
  stop = true;
  slave.join();
  // Running into the deadline with some bytes in hand is a reply, not a timeout; ReplyTimeout is
  // what the silent slave gets.
  EXPECT_EQ(result, ReplyOk);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 1500);
  EXPECT_GT(count, 0);
  // At one byte per 5 ms, 300 ms bring about 60 bytes, so the full 200 cannot arrive in time.
  EXPECT_LT(count, 200);
  EXPECT_EQ(counters_.RxBytes, static_cast<uint32_t>(count));
}

TEST_F(SerialPortTest, DiscardInputDropsWaitingBytes) {
  Open(Settings());
  WriteMaster(Sequence(40, 0xA0));
  // Gives the kernel time to move the bytes to the slave side, so that the discard finds them
  // waiting.
  std::this_thread::sleep_for(milliseconds(20));
  port_.DiscardInput();
  const Bytes fresh{0x11, 0x22, 0x33};
  WriteMaster(fresh);
  // Room for exactly the fresh bytes: had older ones survived, they would come first and fill the
  // buffer.
  Bytes buffer(3);
  int32_t count = -1;
  EXPECT_EQ(port_.SerialRead(buffer.data(), 3, count), ReplyOk);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(buffer, fresh);
}

TEST_F(SerialPortTest, ReadOnAClosedPortFailsAndCountsNothing) {
  uint8_t buffer[8];
  int32_t count = -1;
  EXPECT_EQ(port_.SerialRead(buffer, 8, count), SerialReadFailed);
  // A failed read must set the count to 0 instead of leaving the caller's old value.
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(log_.Frames().empty());
  EXPECT_EQ(counters_.RxFrames, 0u);
  EXPECT_TRUE(statusTexts_.empty());
  const uint8_t request[4] = {1, 2, 3, 4};
  EXPECT_EQ(port_.SerialWrite(request, 4), LinkDown);
  EXPECT_TRUE(log_.Frames().empty());
  EXPECT_EQ(counters_.TxFrames, 0u);
  EXPECT_FALSE(port_.EnsureLink()) << "never opened: nothing to reopen";
}

TEST_F(SerialPortTest, VanishedLineEndsReadAndWriteAtOnce) {
  // Like an unplugged USB adapter: the other end goes away while the port is open.
  Open(Settings(115200, 1000));
  // Closing the master hangs up the slave. Setting master_ to -1 afterwards keeps TearDown from
  // closing that number a second time.
  close(master_);
  master_ = -1;
  uint8_t buffer[8];
  int32_t count = -1;
  auto start = Clock::now();
  EXPECT_EQ(port_.SerialRead(buffer, 8, count), SerialReadFailed);
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(log_.Frames().empty()) << "an empty read of a dead line is no traffic";
  EXPECT_EQ(counters_.RxFrames, 0u);
  // The port is closed and says why, once.
  EXPECT_FALSE(port_.IsOpen());
  const std::string gone = "Serial port " + slavePath_ + " is gone";
  EXPECT_EQ(port_.LinkErrorText(), gone);
  // The loss is reported in place of TIMEOUT, and just once for this read.
  EXPECT_EQ(statusTexts_, std::vector<std::string>{gone});

  const uint8_t request[4] = {1, 2, 3, 4};
  start = Clock::now();
  // The read has already closed the port, so this write meets a closed port;
  // WriteToAVanishedLineIsNotTraffic covers a write that is the first to notice the loss.
  EXPECT_EQ(port_.SerialWrite(request, 4), LinkDown);
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_TRUE(log_.Frames().empty());
  EXPECT_EQ(counters_.TxFrames, 0u);
}

// Here no read comes first, so the write itself must discover the hang-up, close the port and
// report it.
TEST_F(SerialPortTest, WriteToAVanishedLineIsNotTraffic) {
  Open(Settings(115200, 1000));
  close(master_);
  master_ = -1;
  const uint8_t request[4] = {1, 2, 3, 4};
  EXPECT_EQ(port_.SerialWrite(request, 4), LinkDown);
  EXPECT_TRUE(log_.Frames().empty());
  EXPECT_EQ(counters_.TxFrames, 0u);
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_EQ(statusTexts_, std::vector<std::string>{"Serial port " + slavePath_ + " is gone"});
  // Its device node went with it: reopening fails, at most once per interval.
  EXPECT_FALSE(port_.EnsureLink());
  EXPECT_TRUE(openErrors_.empty()) << "reopening never shows the open error box";
}

TEST_F(SerialPortTest, WaitForSilenceDiscardsLateBytesAndEndsOnceTheLineIsQuiet) {
  Open(Settings(115200, 100));
  // Written by the helper thread and read by the test, so it is atomic.
  std::atomic<Clock::time_point> writtenAt{};
  std::thread late([this, &writtenAt] {
    std::this_thread::sleep_for(milliseconds(40));
    // Taken before the write, so the bytes cannot arrive earlier than this moment and the check of
    // at least 80 ms stays valid under any scheduling delay.
    writtenAt = Clock::now();
    WriteMaster(Sequence(25, 0x30));
  });
  const auto start = Clock::now();
  // The bytes come about 40 ms into the wait. Silence counted from the start would end it at 80
  // ms, only 40 ms after them; counted from the last byte it ends at about 120 ms or later.
  EXPECT_EQ(port_.AwaitSilence(milliseconds(80), start, start + milliseconds(2000)),
            Silence::Reached);
  // Taken before the join so that waiting for the thread does not stretch the measured silence.
  const auto end = Clock::now();
  late.join();
  EXPECT_GE(end - writtenAt.load(), milliseconds(80)) << "the silence counts from the last byte";
  // The late bytes are withheld from the caller but still logged as one received frame and
  // counted.
  EXPECT_EQ(log_.ReceivedFrames(), std::vector<Bytes>{Sequence(25, 0x30)});
  EXPECT_EQ(counters_.RxBytes, 25u);
  // Bytes that keep coming end the wait at the give-up time.
  std::atomic<bool> talking{true};
  std::thread chatter([this, &talking] {
    while (talking) {
      WriteMaster({0x55});
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  const auto busy = Clock::now();
  // With a byte every 5 ms the required 50 ms of quiet does not come about, so the wait ends at
  // the 300 ms limit. The writer is stopped only after that.
  EXPECT_EQ(port_.AwaitSilence(milliseconds(50), busy, busy + milliseconds(300)),
            Silence::NeverSilent);
  talking = false;
  chatter.join();
}

}  // namespace
}  // namespace quelby
