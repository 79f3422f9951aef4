// Why a serial port would not open: the texts for each cause, and the facts gathered from a
// system — folders made to look like /dev, /proc and /sys, and the real one with a
// pseudo-terminal that a child process holds.
#include "platform/port_diagnosis.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "temp_dir.h"

// Checks the wording on its own first, by filling PortFacts by hand and comparing the result of
// DescribePortFacts, so no device is touched. The fixture then builds a small tree in a temporary
// folder and passes its roots to GatherPortFacts or PresentSerialPorts, which makes the findings
// independent of the machine. The last tests call DescribeOpenFailure with a path and an errno
// value and let it look at the running system. In these the error code is handed in by the test,
// so the text follows from that code together with what is found at the path.
extern char** environ;

namespace quelby {
namespace {

namespace fs = std::filesystem;

struct TextCase {
  const char* what;
  PortFacts facts;
  std::string text;
};

// The starting point for a text case: a device with mode 0660 whose user is not in its group and
// for which no holder, lock owner or other port is set. A case then changes just the facts it is
// about. Passing false for exists also clears characterDevice, since a missing path cannot be a
// device.
PortFacts Facts(int error, bool exists = true) {
  PortFacts facts;
  facts.device = "/dev/ttyUSB0";
  facts.error = error;
  facts.exists = exists;
  facts.characterDevice = exists;
  facts.mode = 0660;
  facts.group = "dialout";
  facts.user = "ana";
  // A fixed number in place of the real process id, so a holder with pid 500 counts as this
  // program in the cases below.
  facts.selfPid = 500;
  return facts;
}

// Takes the facts by value, so the change works on a copy and the result can be written inline in
// the table.
template <typename Change>
PortFacts With(PortFacts facts, Change change) {
  change(facts);
  return facts;
}

// The error code alone does not choose the text. EACCES gives different advice depending on group,
// mode and membership, and ENXIO reads as a missing device once the path no longer exists. Texts
// are compared whole, so any change of wording has to be made here too.
TEST(PortDiagnosisTest, TextForEachCause) {
  const std::vector<TextCase> cases = {
      {"missing, other ports present",
       With(Facts(ENOENT, false),
            [](PortFacts& f) {
              f.ports = {"/dev/ttyS0", "/dev/ttyUSB1"};
            }),
       "/dev/ttyUSB0 does not exist. Serial ports here: /dev/ttyS0, /dev/ttyUSB1."},
      {"missing, no port at all", Facts(ENOENT, false),
       "/dev/ttyUSB0 does not exist. No serial port was found on this computer: is the adapter "
       "plugged in?"},
      {"a node without hardware", With(Facts(EIO), [](PortFacts& f) { f.ports = {"/dev/ttyS0"}; }),
       "/dev/ttyUSB0 has no working device behind it (no such hardware, or the adapter was "
       "unplugged). Serial ports here: /dev/ttyS0."},
      {"ENXIO on a path that vanished reads as missing", Facts(ENXIO, false),
       "/dev/ttyUSB0 does not exist. No serial port was found on this computer: is the adapter "
       "plugged in?"},
      {"not in the group", Facts(EACCES),
       "You may not open /dev/ttyUSB0: it belongs to group dialout, and ana is not in it. Add "
       "yourself with: sudo usermod -aG dialout $USER, then log in again."},
      {"joined the group, not yet logged in again",
       With(Facts(EACCES), [](PortFacts& f) { f.groupListsUser = true; }),
       "You may not open /dev/ttyUSB0: it belongs to group dialout, which you joined after this "
       "session began. Log out and in again."},
      {"nobody but the owner may open it", With(Facts(EACCES), [](PortFacts& f) { f.mode = 0; }),
       "You may not open /dev/ttyUSB0: its permissions (mode 0000) do not let group dialout or "
       "others open it. It needs read and write access for group dialout (a udev rule, or ask your "
       "administrator)."},
      {"root's group is no advice", With(Facts(EACCES), [](PortFacts& f) { f.group = "root"; }),
       "You may not open /dev/ttyUSB0: its permissions (mode 0660, group root) let only root "
       "open it. A udev rule can give a group such as dialout read and write access; ask your "
       "administrator."},
      {"in the group and still refused", With(Facts(EPERM), [](PortFacts& f) { f.inGroup = true; }),
       "You may not open /dev/ttyUSB0: the system refused access although its permissions (mode "
       "0660, group dialout) allow it; a security policy or a sandbox may be in the way."},
      {"busy, held by two others",
       With(Facts(EBUSY),
            [](PortFacts& f) {
              // Pid 500 is this program and is left out of the list of others; 77 has no name, so
              // it appears as "process 77" alone.
              f.holders = {{1234, "minicom"}, {500, "quelby"}, {77, ""}};
            }),
       "/dev/ttyUSB0 is in use by another program: minicom (process 1234), process 77."},
      {"the lock of another opener, held here",
       With(Facts(EWOULDBLOCK),
            [](PortFacts& f) {
              // With this program as the sole holder, the text must not blame another one.
              f.holders = {{500, "quelby"}};
            }),
       "/dev/ttyUSB0 is already open in this program."},
      {"busy, known by its lock file",
       With(Facts(EBUSY),
            [](PortFacts& f) {
              // No holders are set here, so the lock file's owner is what names the program.
              f.lockOwner = ProcessRef{4242, "picocom"};
            }),
       "/dev/ttyUSB0 is in use by another program: picocom (process 4242) holds its lock file."},
      {"busy, holder not found", Facts(EBUSY),
       "/dev/ttyUSB0 is in use by another program. Which one could not be found; 'sudo fuser -v "
       "/dev/ttyUSB0' tells."},
      {"not a terminal", Facts(ENOTTY), "/dev/ttyUSB0 is not a serial port."},
      {"settings the driver refuses", Facts(EINVAL),
       "/dev/ttyUSB0 does not take these line settings (bit rate, parity or stop bits)."},
      {"anything else names the system's reason", Facts(EROFS),
       "/dev/ttyUSB0: Read-only file system."},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(DescribePortFacts(c.facts), c.text) << c.what;
  }
}

TEST(PortDiagnosisTest, LongListsAreCut) {
  PortFacts facts = Facts(ENOENT, false);
  // Fifteen ports, ttyS0 to ttyS14: the text names the first twelve, up to ttyS11, and counts the
  // other three.
  for (int i = 0; i < 15; ++i) facts.ports.push_back("/dev/ttyS" + std::to_string(i));
  const std::string text = DescribePortFacts(facts);
  EXPECT_NE(text.find("/dev/ttyS11 and 3 more."), std::string::npos) << text;
  EXPECT_EQ(text.find("/dev/ttyS12"), std::string::npos) << text;
}

// A system of files: <root>/dev, /proc, /sys and /run/lock as the gatherer reads them.
class FakeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_.dev = dir_.FilePath("dev");
    roots_.proc = dir_.FilePath("proc");
    roots_.sys = dir_.FilePath("sys");
    roots_.lock = dir_.FilePath("lock");
    for (const std::string& folder : {roots_.dev, roots_.proc, roots_.sys, roots_.lock}) {
      fs::create_directories(folder);
    }
  }

  // Creates missing parent folders and replaces earlier content. The stream is a temporary that
  // closes at the end of its statement, so the text is in the file before the caller goes on.
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  TempDir dir_;
  SystemRoots roots_;
};

TEST_F(FakeSystemTest, PresentPortsInNaturalOrderWithoutEmptyUarts) {
  // ttyS10 must sort after ttyS2, which plain string order would reverse, and ttyACM1 is created
  // before ttyACM0. The names ttyUSBx, tty1 and ttyprintk must not be listed.
  for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyS10", "ttyUSB0", "ttyACM1", "ttyACM0",
                           "ttyUSBx", "tty1", "ttyprintk", "serial/by-id/usb-FTDI_X-if00-port0"}) {
    Put(roots_.dev + "/" + name, "");
  }
  // The kernel's type 0: no UART behind the node.
  Put(roots_.sys + "/class/tty/ttyS0/type", "4\n");
  // Only ttyS1 drops out: ttyS0 has a nonzero type, and ttyS2 and ttyS10 have no type file at all
  // yet stay listed.
  Put(roots_.sys + "/class/tty/ttyS1/type", "0\n");
  const std::string dev = roots_.dev;
  EXPECT_EQ(PresentSerialPorts(roots_),
            (std::vector<std::string>{dev + "/ttyS0", dev + "/ttyS2", dev + "/ttyS10",
                                      dev + "/ttyUSB0", dev + "/ttyACM0", dev + "/ttyACM1",
                                      dev + "/serial/by-id/usb-FTDI_X-if00-port0"}));
}

TEST_F(FakeSystemTest, MissingDeviceListsThePortsThere) {
  Put(roots_.dev + "/ttyUSB1", "");
  const std::string device = roots_.dev + "/ttyUSB0";
  const std::string text = DescribePortFacts(GatherPortFacts(device, ENOENT, roots_));
  EXPECT_EQ(text, device + " does not exist. Serial ports here: " + roots_.dev + "/ttyUSB1.");
}

TEST_F(FakeSystemTest, BusyDeviceNamesTheProcessesThatHoldIt) {
  const std::string device = roots_.dev + "/ttyUSB0";
  Put(device, "");
  Put(roots_.dev + "/ttyUSB1", "");
  // Process 77 holds the device, 78 another one, 79 hides its descriptors.
  Put(roots_.proc + "/77/comm", "picocom\n");
  fs::create_directories(roots_.proc + "/77/fd");
  // The first descriptor points to a different port, so the search has to go on to descriptor 4 to
  // find the match.
  fs::create_symlink(roots_.dev + "/ttyUSB1", roots_.proc + "/77/fd/3");
  fs::create_symlink(device, roots_.proc + "/77/fd/4");
  Put(roots_.proc + "/78/comm", "other\n");
  fs::create_directories(roots_.proc + "/78/fd");
  fs::create_symlink(roots_.dev + "/ttyUSB1", roots_.proc + "/78/fd/0");
  // There is no fd folder for 79, and the gatherer has to pass over it without failing.
  Put(roots_.proc + "/79/comm", "hidden\n");
  const PortFacts facts = GatherPortFacts(device, EBUSY, roots_);
  EXPECT_EQ(facts.holders, (std::vector<ProcessRef>{{77, "picocom"}}));
  EXPECT_EQ(DescribePortFacts(facts),
            device + " is in use by another program: picocom (process 77).");
}

TEST_F(FakeSystemTest, LockFileOfALiveProcessNamesIt) {
  const std::string device = roots_.dev + "/ttyUSB0";
  Put(device, "");
  // The file is named after the last part of the device path, and the pid is padded with blanks to
  // ten characters, which the reader must skip.
  Put(roots_.lock + "/LCK..ttyUSB0", "      4242\n");
  Put(roots_.proc + "/4242/comm", "minicom\n");
  EXPECT_EQ(GatherPortFacts(device, EBUSY, roots_).lockOwner, (ProcessRef{4242, "minicom"}));
  // A lock left behind by a process that is gone says nothing.
  Put(roots_.lock + "/LCK..ttyUSB0", "      4343\n");
  // Nothing exists under proc for 4343, so the pid from the file is not reported.
  EXPECT_FALSE(GatherPortFacts(device, EBUSY, roots_).lockOwner.has_value());
}

// A pseudo-terminal of the real system, its slave side's path.
class PseudoTerminal {
 public:
  // A constructor cannot use the fatal ASSERT macros, so a failure shows as an empty path, which
  // each test checks before going on.
  PseudoTerminal() {
    // Close-on-exec keeps the master out of the spawned child, and O_NOCTTY keeps the terminal
    // from becoming this process's controlling one.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) == 0) path_ = name;
  }
  // The slave's path is usable only while the master is open, so the object must outlive every use
  // of Path().
  ~PseudoTerminal() {
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

TEST(RealSystemTest, MissingDevice) {
  const std::string device = "/dev/quelby-no-such-port";
  const std::string text = DescribeOpenFailure(device, ENOENT);
  // Searching backwards from position 0 can match only at the start. The rest of the text depends
  // on which ports the machine has.
  EXPECT_EQ(text.rfind(device + " does not exist.", 0), 0u) << text;
}

TEST(RealSystemTest, DeviceHeldByAnotherProcess) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.Path().empty());
  // sleep holds the terminal as its standard input; posix_spawn returns once it runs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The slave is opened in the child, as descriptor 0, and never in the test itself, so the child
  // is the holder to be found.
  posix_spawn_file_actions_addopen(&actions, 0, pty.Path().c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t child = -1;
  // argv takes pointers to non-const characters, hence arrays instead of string literals.
  char sleepName[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleepName, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The child must still be running here, because its open descriptor is the evidence being looked
  // for.
  const std::string text = DescribeOpenFailure(pty.Path(), EBUSY);
  // Ending and reaping the child comes before the check, so a failed expectation leaves no process
  // behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_NE(text.find("sleep (process " + std::to_string(child) + ")"), std::string::npos) << text;
}

TEST(RealSystemTest, DeviceNobodyMayOpen) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens a device whatever its permissions";
  PseudoTerminal pty;
  ASSERT_FALSE(pty.Path().empty());
  // Mode 0 shuts out the owner as well, which is the user running the test.
  ASSERT_EQ(chmod(pty.Path().c_str(), 0), 0);
  // Proves that the system really refuses the open before the explanation for it is tested.
  ASSERT_LT(open(pty.Path().c_str(), O_RDWR | O_NOCTTY), 0);
  ASSERT_EQ(errno, EACCES);
  const std::string text = DescribeOpenFailure(pty.Path(), EACCES);
  EXPECT_NE(text.find("mode 0000"), std::string::npos) << text;
}

}  // namespace
}  // namespace quelby
