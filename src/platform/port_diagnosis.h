// Why a serial device could not be opened, told in plain words: the device is not there (and
// which serial ports are), the user may not open it (the group that owns it, and how to join
// it), or another program holds it (which one). The system is only looked at when an open has
// failed; nothing here is on the polling path. C++ and POSIX; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelby {

// The reason an open of `device` (a path, as the transport opened it) failed with the errno
// `error` (of the open, or of the lock or terminal check right after it), for the user: one or
// a few sentences, without the "Port opening error!" that goes with them. Reads /dev, /proc,
// /sys and the lock folder as far as this user may.
std::string DescribeOpenFailure(const std::string& device, int error);

struct ProcessRef {
  int pid = 0;
  std::string name;  // its command name; empty when it could not be read
  bool operator==(const ProcessRef&) const = default;
};

// What a description is made of. GatherPortFacts fills it from the system; DescribePortFacts
// makes the text from it alone.
struct PortFacts {
  std::string device;
  int error = 0;
  bool exists = false;  // something is at the path (a dangling link is not)
  bool characterDevice = false;
  unsigned mode = 0;                // the permission bits of the device
  std::string group;                // the name of the group that owns it; empty when unknown
  std::string user;                 // who we run as
  bool inGroup = false;             // this process has the group now
  bool groupListsUser = false;      // the group database names the user: a new login would have it
  std::vector<std::string> ports;   // the serial ports present
  std::vector<ProcessRef> holders;  // processes that have the device open
  std::optional<ProcessRef> lockOwner;  // the live process of a lock file for the device
  int selfPid = 0;
};

std::string DescribePortFacts(const PortFacts& facts);

// Where the system is looked at; tests point these at folders of their own.
struct SystemRoots {
  std::string dev = "/dev";
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string lock = "/run/lock";
};

PortFacts GatherPortFacts(const std::string& device, int error, const SystemRoots& roots = {});

// The serial ports present: <dev>/ttyS* that have a UART behind them (by /sys), ttyUSB*, ttyACM*,
// then <dev>/serial/by-id/*, in natural order (ttyS2 before ttyS10).
std::vector<std::string> PresentSerialPorts(const SystemRoots& roots = {});

// The processes (found under <proc>/*/fd, where readable) that have the file at `path` open.
std::vector<ProcessRef> ProcessesHolding(const std::string& path, const SystemRoots& roots = {});

}  // namespace quelby
