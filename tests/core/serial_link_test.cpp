// The serial link against an in-process pseudo-terminal: the link opens the slave side, the test
// plays the Modbus slave on the master side.
#include "transport/serial_link.h"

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

#include "link_settings.h"
#include "modbus/connection.h"

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keeps what a link discards.
struct DiscardedBytes final : DiscardSink {
  void Discarded(std::span<const uint8_t> bytes) override {
    pieces.emplace_back(bytes.begin(), bytes.end());
  }
  std::vector<Bytes> pieces;
};

// What a read of up to `length` bytes by the link gets: it goes on while bytes keep coming with
// no more silence between them than the line's inter-byte limit, until the deadline.
struct Frame {
  Bytes bytes;
  ReceiveResult::End end = ReceiveResult::Deadline;
};
Frame ReadFrame(ByteLink& link, size_t length, Clock::time_point deadline) {
  Frame frame;
  uint8_t buffer[512];
  while (frame.bytes.size() < length) {
    const ReceiveResult r = link.Receive(std::span(buffer, length - frame.bytes.size()), deadline,
                                         !frame.bytes.empty());
    frame.bytes.insert(frame.bytes.end(), buffer, buffer + r.count);
    frame.end = r.end;
    if (r.end != ReceiveResult::Data) break;
  }
  return frame;
}

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

class SerialLinkTest : public ::testing::Test {
 protected:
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
  }

  void TearDown() override {
    port_.reset();
    if (master_ >= 0) close(master_);
  }

  SerialSettings Settings(int32_t bitrate = 115200, int32_t timeout = 1000) const {
    SerialSettings settings;
    settings.PortName = slavePath_;
    settings.Bitrate = bitrate;
    settings.Timeout = timeout;
    return settings;
  }

  // A new link on the settings, opened; any earlier one is closed first.
  void Open(const SerialSettings& settings) {
    port_.reset();
    port_ = std::make_unique<SerialLink>(settings, "ttyTEST 115200");
    ASSERT_TRUE(port_->Open()) << port_->ErrorText();
    ASSERT_TRUE(port_->IsOpen());
  }
  // Whether a link on the settings opens; it is kept as port_ either way.
  bool Opens(const SerialSettings& settings) {
    port_ = std::make_unique<SerialLink>(settings, "ttyTEST 115200");
    return port_->Open();
  }
  SendResult Send(const Bytes& bytes) { return port_->Send(bytes); }

  void WriteMaster(const Bytes& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Whatever the port sent, up to `count` bytes, waiting at most `limit` for them.
  Bytes ReadMaster(size_t count, milliseconds limit = milliseconds(1000)) const {
    Bytes bytes;
    const auto giveUp = Clock::now() + limit;
    while (bytes.size() < count && Clock::now() < giveUp) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t chunk[512];
      const ssize_t n = read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

  termios SlaveAttributes() const {
    termios attributes{};
    EXPECT_EQ(tcgetattr(master_, &attributes), 0);
    return attributes;
  }

  static Bytes Sequence(size_t count, uint8_t first = 0) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
  }

  int master_ = -1;
  std::string slavePath_;
  std::unique_ptr<SerialLink> port_;
};

// --- Opening and closing ---

TEST_F(SerialLinkTest, DeviceThatCannotServeAsPortIsRefused) {
  struct Case {
    const char* path;
    const char* reason;  // the start of OpenFailureDetail()
  };
  for (const Case& c :
       {Case{"/dev/quelby-no-such-port", "/dev/quelby-no-such-port does not exist."},
        Case{"/dev/null", "/dev/null is not a serial port."}}) {
    SCOPED_TRACE(c.path);
    SerialSettings settings = Settings();
    settings.PortName = c.path;
    EXPECT_FALSE(Opens(settings));
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_EQ(
        port_->ErrorText().rfind("Serial port " + std::string(c.path) + " cannot be opened: ", 0),
        0u)
        << port_->ErrorText();
    EXPECT_EQ(port_->OpenFailureDetail().rfind(c.reason, 0), 0u) << port_->OpenFailureDetail();
  }
  // A connection over such a port stays closed and says what the original's box says.
  Connection connection;
  std::string failure;
  EXPECT_FALSE(connection.Open(test::SerialLinkSettings("/dev/quelby-no-such-port", 100), failure));
  EXPECT_EQ(failure, "Port opening error!");
  EXPECT_FALSE(connection.IsOpen());
}

TEST_F(SerialLinkTest, PortHeldByAnotherIsRefusedUntilReleased) {
  {
    SerialLink holder(Settings(), "holder");
    ASSERT_TRUE(holder.Open());
    EXPECT_FALSE(Opens(Settings()));
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_EQ(port_->OpenFailureDetail(), slavePath_ + " is already open in this program.");
  }  // the destructor closes the holder's port
  EXPECT_TRUE(Opens(Settings()));
  EXPECT_EQ(port_->OpenFailureDetail(), "");
  // Opening again while open closes our own handle first instead of tripping over its lock.
  EXPECT_TRUE(port_->Open());
}

TEST_F(SerialLinkTest, SettingsATtyCannotTakeAreRefused) {
  struct Case {
    const char* what;
    int32_t bitrate, parity, stopBits, dataBits;
  };
  for (const Case& c :
       {Case{"parity 5", 115200, 5, 0, 8}, Case{"parity -1", 115200, -1, 0, 8},
        Case{"stop bits 3", 115200, 0, 3, 8}, Case{"stop bits -1", 115200, 0, -1, 8},
        Case{"rate 12345", 12345, 0, 0, 8}, Case{"rate 0", 0, 0, 0, 8},
        Case{"data bits 6", 115200, 0, 0, 6}, Case{"data bits -1", 115200, 0, 0, -1}}) {
    SCOPED_TRACE(c.what);
    SerialSettings settings = Settings(c.bitrate);
    settings.Parity = c.parity;
    settings.StopBits = c.stopBits;
    settings.DataBits = c.dataBits;
    EXPECT_FALSE(Opens(settings));
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_EQ(
        port_->OpenFailureDetail().rfind(slavePath_ + " does not take these line settings", 0), 0u)
        << port_->OpenFailureDetail();
  }
}

TEST_F(SerialLinkTest, LineSettingsReachTheTty) {
  // A pty always clears PARENB (it has no parity to generate), so the parity kind shows only
  // in PARODD and CMSPAR, and even looks like none; it also keeps CS8 whatever it is asked, so
  // 7 data bits cannot be seen here. Every case starts from a tty with both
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
    EXPECT_EQ(attributes.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(attributes.c_cflag & (PARODD | CMSPAR), c.parityBits);
    EXPECT_EQ((attributes.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_NE(attributes.c_cflag & CREAD, 0u);
    EXPECT_NE(attributes.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(attributes.c_iflag & INPCK, 0u);
    port_->Close();
  }
}

TEST_F(SerialLinkTest, HardwareHandshakeIsDroppedOnlyWhenRtsIsDriven) {
  termios cooked = SlaveAttributes();
  cooked.c_cflag |= CRTSCTS;
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &cooked), 0);
  ASSERT_NE(SlaveAttributes().c_cflag & CRTSCTS, 0u);

  SerialSettings settings = Settings();
  settings.RTSActive = false;
  Open(settings);
  EXPECT_NE(SlaveAttributes().c_cflag & CRTSCTS, 0u);
  port_->Close();

  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    settings.RTSActive = mode == 0;
    settings.RTSInactive = mode == 1;
    settings.RTSOnTX = mode == 2;
    Open(settings);
    EXPECT_EQ(SlaveAttributes().c_cflag & CRTSCTS, 0u);
    port_->Close();
  }
}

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
    EXPECT_EQ(RtsControlOf(settings), c.rts) << c.active << c.inactive << c.onTx;
  }
  struct DtrCase {
    bool active, inactive;
    LineControl dtr;
  };
  for (const DtrCase& c :
       {DtrCase{false, false, LineControl::Keep}, DtrCase{true, false, LineControl::On},
        DtrCase{false, true, LineControl::Off}, DtrCase{true, true, LineControl::Off}}) {
    SerialSettings settings;
    settings.DTRActive = c.active;
    settings.DTRInactive = c.inactive;
    EXPECT_EQ(DtrControlOf(settings), c.dtr) << c.active << c.inactive;
  }
}

TEST_F(SerialLinkTest, CloseRestoresTheTtyAndASecondCloseDoesNothing) {
  const termios before = SlaveAttributes();
  ASSERT_NE(before.c_lflag & ICANON, 0u);  // the kernel's cooked default
  Open(Settings(9600));
  ASSERT_EQ(SlaveAttributes().c_lflag & ICANON, 0u);
  port_->Close();
  EXPECT_FALSE(port_->IsOpen());
  const termios after = SlaveAttributes();
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  // The descriptor number the port had is free now and may be reused; a second close must
  // leave whatever holds it alone.
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  port_->Close();
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  close(other);
}

// --- Writing ---

TEST_F(SerialLinkTest, WriteSendsTheWholeFrame) {
  Open(Settings());
  const Bytes request{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  const SendResult sent = Send(request);
  EXPECT_EQ(sent.written, 8);
  EXPECT_FALSE(sent.gone);
  EXPECT_EQ(ReadMaster(request.size() + 1, milliseconds(200)), request);
}

TEST_F(SerialLinkTest, EveryByteValuePassesUnchangedBothWays) {
  // CR, LF, XON, XOFF, ^C, ^D and 0xFF are what a cooked tty would eat or rewrite.
  Open(Settings());
  const Bytes all = Sequence(256);
  WriteMaster(all);
  const Frame frame = ReadFrame(*port_, 256, port_->ReplyDeadline(256));
  EXPECT_EQ(frame.bytes, all);
  // Nothing came back before the port wrote, so nothing was echoed.
  EXPECT_TRUE(ReadMaster(1, milliseconds(20)).empty());

  EXPECT_EQ(Send(all).written, 256);
  EXPECT_EQ(ReadMaster(257, milliseconds(300)), all);
}

TEST_F(SerialLinkTest, RtsOnTransmitStillDeliversTheFrame) {
  // A pty has no RS-485 mode and no modem lines, so this takes the path that raises RTS by
  // hand and waits for the frame to leave; it must neither hang nor lose bytes.
  SerialSettings settings = Settings(9600);
  settings.RTSOnTX = true;
  Open(settings);
  const Bytes request = Sequence(8, 0x40);
  const auto start = Clock::now();
  EXPECT_EQ(Send(request).written, 8);
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_EQ(ReadMaster(9, milliseconds(200)), request);
}

TEST_F(SerialLinkTest, WriteToAStuckLineGivesUp) {
  // Nobody reads the master, so the pty fills up; what went out is reported.
  Open(Settings(115200, 100));
  const Bytes huge(4 << 20, 0x55);
  const auto start = Clock::now();
  const SendResult sent = Send(huge);
  EXPECT_LT(ElapsedMs(start), 3000);
  EXPECT_GT(sent.written, 0);
  EXPECT_LT(static_cast<size_t>(sent.written), huge.size());
  EXPECT_FALSE(sent.gone);
}

// --- Reading ---

TEST_F(SerialLinkTest, ReadOfAWholeReply) {
  Open(Settings());
  const Bytes reply = Sequence(25, 0x10);
  WriteMaster(reply);
  const Frame frame = ReadFrame(*port_, 25, port_->ReplyDeadline(25));
  EXPECT_EQ(frame.bytes, reply);
  EXPECT_EQ(frame.end, ReceiveResult::Data);
}

TEST_F(SerialLinkTest, SilentSlaveTimesOutAfterTimeoutPlusLength) {
  Open(Settings(115200, 100));
  uint8_t buffer[25];
  const auto start = Clock::now();
  const ReceiveResult r = port_->Receive(buffer, port_->ReplyDeadline(25), false);
  const long elapsed = ElapsedMs(start);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.end, ReceiveResult::Deadline);
  EXPECT_GE(elapsed, 125);
  EXPECT_LT(elapsed, 1000);
}

TEST_F(SerialLinkTest, ShortReplyEndsAtTheInterByteGap) {
  Open(Settings());
  const Bytes reply{0x01, 0x83, 0x02, 0xC0, 0xF1};
  WriteMaster(reply);
  const auto start = Clock::now();
  const Frame frame = ReadFrame(*port_, 25, port_->ReplyDeadline(25));
  EXPECT_LT(ElapsedMs(start), 500);  // far from the 1025 ms deadline
  EXPECT_EQ(frame.bytes, reply);
  EXPECT_EQ(frame.end, ReceiveResult::Silence);
}

TEST_F(SerialLinkTest, PauseInsideAReplyEndsItOnlyWhenLongerThanThreeAndAHalfCharacters) {
  // At 115200 baud the limit is 1 ms; at 300 baud 3.5 characters take 128 ms. Modbus ASCII's
  // inter-character timeout (here 100 ms) lets a pause of 20 ms pass at any rate.
  struct Case {
    int32_t bitrate;
    int32_t interByteTimeout;
    int pauseMs;
    size_t firstRead;
  };
  for (const Case& c :
       {Case{115200, -1, 20, 10}, Case{300, -1, 20, 20}, Case{115200, 100, 20, 20}}) {
    SCOPED_TRACE(testing::Message() << c.bitrate << " " << c.interByteTimeout);
    SerialSettings settings = Settings(c.bitrate);
    settings.InterByteTimeout = c.interByteTimeout;
    Open(settings);
    const Bytes reply = Sequence(20, 0x30);
    std::thread slave([&] {
      WriteMaster(Bytes(reply.begin(), reply.begin() + 10));
      std::this_thread::sleep_for(milliseconds(c.pauseMs));
      WriteMaster(Bytes(reply.begin() + 10, reply.end()));
    });
    const Frame first = ReadFrame(*port_, 20, port_->ReplyDeadline(20));
    slave.join();
    ASSERT_EQ(first.bytes.size(), c.firstRead);
    EXPECT_EQ(first.bytes, Bytes(reply.begin(), reply.begin() + c.firstRead));
    if (c.firstRead < 20) {  // the rest is not lost: the next read gets it
      const Frame rest = ReadFrame(*port_, 20, port_->ReplyDeadline(20));
      EXPECT_EQ(rest.bytes, Bytes(reply.begin() + 10, reply.end()));
    }
    port_->Close();
  }
}

TEST_F(SerialLinkTest, TricklingBytesDoNotHoldTheReadPastItsDeadline) {
  // One byte every 5 ms never leaves a 3.5-character gap at 300 baud, so only the deadline
  // (100 ms + 200 ms for 200 bytes) ends the read.
  Open(Settings(300, 100));
  std::atomic<bool> stop{false};
  std::thread slave([&] {
    const auto giveUp = Clock::now() + milliseconds(3000);
    while (!stop && Clock::now() < giveUp) {
      WriteMaster({0x5A});
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  const auto start = Clock::now();
  const Frame frame = ReadFrame(*port_, 200, port_->ReplyDeadline(200));
  const long elapsed = ElapsedMs(start);
  stop = true;
  slave.join();
  EXPECT_EQ(frame.end, ReceiveResult::Deadline);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 1500);
  EXPECT_GT(frame.bytes.size(), 0u);
  EXPECT_LT(frame.bytes.size(), 200u);
}

TEST_F(SerialLinkTest, DiscardInputDropsWaitingBytesAsTraffic) {
  Open(Settings());
  WriteMaster(Sequence(40, 0xA0));
  std::this_thread::sleep_for(milliseconds(20));
  DiscardedBytes discarded;
  EXPECT_TRUE(port_->DiscardInput(discarded));
  EXPECT_EQ(discarded.pieces, std::vector<Bytes>{Sequence(40, 0xA0)});
  const Bytes fresh{0x11, 0x22, 0x33};
  WriteMaster(fresh);
  EXPECT_EQ(ReadFrame(*port_, 3, port_->ReplyDeadline(3)).bytes, fresh);
}

TEST_F(SerialLinkTest, ClosedPortNeitherReadsNorWrites) {
  Open(Settings());
  port_->Close();
  uint8_t buffer[8];
  const ReceiveResult r = port_->Receive(buffer, port_->ReplyDeadline(8), false);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.end, ReceiveResult::Gone);
  const SendResult sent = Send({1, 2, 3, 4});
  EXPECT_EQ(sent.written, 0);
  EXPECT_TRUE(sent.gone);
  DiscardedBytes discarded;
  EXPECT_FALSE(port_->DiscardInput(discarded));
}

TEST_F(SerialLinkTest, VanishedLineEndsReadAndWriteAtOnce) {
  // Like an unplugged USB adapter: the other end goes away while the port is open.
  Open(Settings(115200, 1000));
  close(master_);
  master_ = -1;
  uint8_t buffer[8];
  auto start = Clock::now();
  const ReceiveResult r = port_->Receive(buffer, port_->ReplyDeadline(8), false);
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.end, ReceiveResult::Gone);
  // The port is closed and says why.
  EXPECT_FALSE(port_->IsOpen());
  const std::string gone = "Serial port " + slavePath_ + " is gone";
  EXPECT_EQ(port_->ErrorText(), gone);

  start = Clock::now();
  const SendResult sent = Send({1, 2, 3, 4});
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(sent.written, 0);
  EXPECT_TRUE(sent.gone);
}

TEST_F(SerialLinkTest, WriteToAVanishedLineEndsIt) {
  Open(Settings(115200, 1000));
  close(master_);
  master_ = -1;
  const SendResult sent = Send({1, 2, 3, 4});
  EXPECT_EQ(sent.written, 0) << "a frame that never left is no traffic";
  EXPECT_TRUE(sent.gone);
  EXPECT_FALSE(port_->IsOpen());
  EXPECT_EQ(port_->ErrorText(), "Serial port " + slavePath_ + " is gone");
  // Its device went with it: opening again fails.
  EXPECT_FALSE(port_->Open());
}

TEST_F(SerialLinkTest, WaitForSilenceDiscardsLateBytesAndEndsOnceTheLineIsQuiet) {
  Open(Settings(115200, 100));
  std::atomic<Clock::time_point> writtenAt{};
  std::thread late([this, &writtenAt] {
    std::this_thread::sleep_for(milliseconds(40));
    writtenAt = Clock::now();
    WriteMaster(Sequence(25, 0x30));
  });
  DiscardedBytes discarded;
  const auto start = Clock::now();
  EXPECT_EQ(port_->AwaitSilence(milliseconds(80), start, start + milliseconds(2000), discarded),
            Silence::Reached);
  const auto end = Clock::now();
  late.join();
  EXPECT_GE(end - writtenAt.load(), milliseconds(80)) << "the silence counts from the last byte";
  EXPECT_EQ(discarded.pieces, std::vector<Bytes>{Sequence(25, 0x30)});
  // Bytes that keep coming end the wait at the give-up time.
  std::atomic<bool> talking{true};
  std::thread chatter([this, &talking] {
    while (talking) {
      WriteMaster({0x55});
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  const auto busy = Clock::now();
  EXPECT_EQ(port_->AwaitSilence(milliseconds(50), busy, busy + milliseconds(300), discarded),
            Silence::NeverSilent);
  talking = false;
  chatter.join();
}

}  // namespace
}  // namespace quelby
