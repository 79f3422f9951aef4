/*
 * Turns a failed open of a serial device into a message that tells the user what to do.
 * GatherPortFacts looks at the system and fills a PortFacts; DescribePortFacts then words it
 * without touching the system again. Both go through CauseOf, so the facts collected are the ones
 * the chosen sentence needs. Lookups that fail leave their fields empty, and the wording falls
 * back to something less specific.
 */
#include "platform/port_diagnosis.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace quelby {

namespace {

// More than this many ports or holders make a message nobody reads.
constexpr std::size_t MaxListed = 12;

enum class Cause { Missing, NoHardware, Permission, Busy, NotSerial, Settings, Other };

// Depends on error and exists alone, so exists must be set before the first call. Gathering and
// describing then agree on the cause.
Cause CauseOf(const PortFacts& facts) {
  switch (facts.error) {
    case ENOENT:
      return Cause::Missing;
    case ENXIO:
    case ENODEV:
    case EIO:
      // The same errno reads differently by whether the path is still there: ENODEV with a node
      // present means dead hardware, without one the device is simply missing.
      return facts.exists ? Cause::NoHardware : Cause::Missing;
    case EACCES:
    case EPERM:
      return Cause::Permission;
    case EBUSY:
    case EWOULDBLOCK:  // the lock another opener holds (EAGAIN is the same number here)
      return Cause::Busy;
    case ENOTTY:
    case EISDIR:
      return Cause::NotSerial;
    case EINVAL:
      return Cause::Settings;
    default:
      return Cause::Other;
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  // With 14 items, 12 are written and the text ends in " and 2 more".
  const std::size_t shown = std::min(items.size(), MaxListed);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  if (items.size() > shown) text += " and " + std::to_string(items.size() - shown) + " more";
  return text;
}

std::string ProcessText(const ProcessRef& process) {
  const std::string pid = "process " + std::to_string(process.pid);
  // Gives "logger (process 812)", or just "process 812" when the name could not be read.
  return process.name.empty() ? pid : process.name + " (" + pid + ")";
}

std::string PortsSentence(const std::vector<std::string>& ports) {
  if (ports.empty())
    return " No serial port was found on this computer: is the adapter plugged in?";
  return " Serial ports here: " + Join(ports) + ".";
}

std::string ModeText(unsigned mode) {
  // The mask leaves at most four octal digits, so they and the terminator fit: 0660 gives "0660".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

std::string PermissionText(const PortFacts& facts) {
  const std::string lead = "You may not open " + facts.device;
  // Without a group name the advice below cannot be worded. This also covers a device whose stat
  // failed, where mode is still 0.
  if (facts.group.empty()) return lead + ": the system refused access.";
  // Both bits are required because a port is opened for reading and writing: mode 0640 leaves 040,
  // which does not count.
  const bool groupMay = (facts.mode & 060) == 060;
  const bool othersMay = (facts.mode & 006) == 006;
  const std::string& group = facts.group;
  const std::string mode = "mode " + ModeText(facts.mode);
  // Joining root's group is no advice to give.
  if (group == "root" && !othersMay) {
    return lead + ": its permissions (" + mode +
           ", group root) let only root open it. A udev rule can give a group such as dialout "
           "read and write access; ask your administrator.";
  }
  if (groupMay && !facts.inGroup) {
    // The group database already names the user but this process lacks the group. Groups are fixed
    // at login, so a new session is enough and usermod would change nothing.
    if (facts.groupListsUser) {
      return lead + ": it belongs to group " + group +
             ", which you joined after this session began. Log out and in again.";
    }
    return lead + ": it belongs to group " + group + ", and " +
           (facts.user.empty() ? std::string("you are") : facts.user + " is") +
           " not in it. Add yourself with: sudo usermod -aG " + group +
           " $USER, then log in again.";
  }
  if (!groupMay && !othersMay) {
    return lead + ": its permissions (" + mode + ") do not let group " + group +
           " or others open it. It needs read and write access for group " + group +
           " (a udev rule, or ask your administrator).";
  }
  return lead + ": the system refused access although its permissions (" + mode + ", group " +
         group + ") allow it; a security policy or a sandbox may be in the way.";
}

std::string BusyText(const PortFacts& facts) {
  std::vector<std::string> others;
  bool self = false;
  for (const ProcessRef& holder : facts.holders) {
    if (holder.pid == facts.selfPid) {
      self = true;
    } else {
      others.push_back(ProcessText(holder));
    }
  }
  // Another holder takes precedence: this program is blamed only when it is the sole one found.
  if (others.empty() && self) return facts.device + " is already open in this program.";
  std::string text = facts.device + " is in use by another program";
  if (!others.empty()) return text + ": " + Join(others) + ".";
  // The lock file is a second source, useful when the holder belongs to another user and its
  // descriptors could not be read.
  if (facts.lockOwner && facts.lockOwner->pid != facts.selfPid) {
    return text + ": " + ProcessText(*facts.lockOwner) + " holds its lock file.";
  }
  return text + ". Which one could not be found; 'sudo fuser -v " + facts.device + "' tells.";
}

bool AllDigits(const std::string& text) {
  // all_of is true for an empty range, so the empty text is refused separately; callers pass
  // accepted texts on to stoi.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

// A folder that cannot be opened gives an empty list. readdir promises no order, so callers sort
// where order matters.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// "ttyS10" after "ttyS2": the letters, then the number.
bool NaturalLess(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& name) {
    // A name made only of digits, such as a pid, gives npos, and npos + 1 wraps to 0: the letters
    // are empty and the whole name is the number.
    const std::size_t digits = name.find_last_not_of("0123456789") + 1;
    const std::string number = name.substr(digits);
    return std::make_pair(name.substr(0, digits),
                          number.empty() ? -1L : std::stol(number.substr(0, 9)));
  };
  return split(a) < split(b);
}

std::string ProcessName(const SystemRoots& roots, int pid) {
  return FirstLine(roots.proc + "/" + std::to_string(pid) + "/comm");
}

std::optional<ProcessRef> LockOwner(const std::string& device, const SystemRoots& roots) {
  // "/dev/ttyUSB0" gives "ttyUSB0", hence the lock file "LCK..ttyUSB0". A path without a slash is
  // used whole, again by npos + 1 being 0.
  const std::string base = device.substr(device.find_last_of('/') + 1);
  std::string text = FirstLine(roots.lock + "/LCK.." + base);
  // Lock files may pad the pid with blanks on the left: "      1234" becomes "1234".
  text.erase(0, text.find_first_not_of(' '));
  // Nine digits always fit an int, so stoi below cannot throw.
  if (!AllDigits(text) || text.size() > 9) return std::nullopt;
  const int pid = std::stoi(text);
  struct stat st {};
  // A lock left behind by a process that has ended has no folder under proc and is ignored.
  if (pid <= 0 || stat((roots.proc + "/" + text).c_str(), &st) != 0) return std::nullopt;
  return ProcessRef{pid, ProcessName(roots, pid)};
}

void FillAccount(PortFacts& facts, gid_t deviceGroup) {
  // Both lookups share this buffer, and the second overwrites the strings of the first. The user
  // name and primary group are therefore copied out before the group is looked up.
  std::vector<char> buffer(16384);
  passwd account{};
  passwd* found = nullptr;
  // Stays at this value when the account is not found, so that it does not pass for the device's
  // group.
  gid_t primary = static_cast<gid_t>(-1);
  if (getpwuid_r(geteuid(), &account, buffer.data(), buffer.size(), &found) == 0 && found) {
    facts.user = account.pw_name;
    primary = account.pw_gid;
  }
  group entry{};
  group* groupFound = nullptr;
  if (getgrgid_r(deviceGroup, &entry, buffer.data(), buffer.size(), &groupFound) == 0 &&
      groupFound) {
    facts.group = entry.gr_name;
    for (char** member = entry.gr_mem; *member != nullptr; ++member) {
      if (facts.user == *member) facts.groupListsUser = true;
    }
  }
  // A group's member list usually omits accounts that have it as their primary group, so that case
  // is checked apart.
  if (primary == deviceGroup) facts.groupListsUser = true;

  // getgroups need not include the effective group, so it is compared on its own.
  facts.inGroup = getegid() == deviceGroup;
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // On failure this is -1 and the loop does not run.
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
      if (groups[i] == deviceGroup) facts.inGroup = true;
    }
  }
}

}  // namespace

std::string DescribePortFacts(const PortFacts& facts) {
  switch (CauseOf(facts)) {
    case Cause::Missing:
      return facts.device + " does not exist." + PortsSentence(facts.ports);
    case Cause::NoHardware:
      return facts.device +
             " has no working device behind it (no such hardware, or the adapter was "
             "unplugged)." +
             PortsSentence(facts.ports);
    case Cause::Permission:
      return PermissionText(facts);
    case Cause::Busy:
      return BusyText(facts);
    case Cause::NotSerial:
      return facts.device + " is not a serial port.";
    case Cause::Settings:
      return facts.device + " does not take these line settings (bit rate, parity or stop bits).";
    case Cause::Other:
      break;
  }
  return facts.device + ": " + std::error_code(facts.error, std::generic_category()).message() +
         ".";
}

std::vector<std::string> PresentSerialPorts(const SystemRoots& roots) {
  std::vector<std::string> ports;
  for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
    std::vector<std::string> names;
    const std::string lead = prefix;
    for (const std::string& name : Entries(roots.dev)) {
      // The rest must be a number: "ttyS4" passes, "ttyS" and "ttyS4x" do not.
      if (name.compare(0, lead.size(), lead) != 0 || !AllDigits(name.substr(lead.size()))) {
        continue;
      }
      // The kernel makes ttyS0 to ttyS31 whether or not a UART is there; type 0 is none.
      if (lead == "ttyS" && FirstLine(roots.sys + "/class/tty/" + name + "/type") == "0") {
        continue;
      }
      // A port whose type cannot be read is kept, since an empty text is not "0".
      names.push_back(name);
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    for (const std::string& name : names) ports.push_back(roots.dev + "/" + name);
  }
  std::vector<std::string> byId = Entries(roots.dev + "/serial/by-id");
  std::sort(byId.begin(), byId.end());
  for (const std::string& name : byId) ports.push_back(roots.dev + "/serial/by-id/" + name);
  return ports;
}

std::vector<ProcessRef> ProcessesHolding(const std::string& path, const SystemRoots& roots) {
  std::vector<ProcessRef> holders;
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return holders;
  const auto same = [&target](const struct stat& other) {
    // Device nodes are compared by device number, so a port is recognised under whatever node name
    // it was opened.
    if (S_ISCHR(target.st_mode)) return S_ISCHR(other.st_mode) && other.st_rdev == target.st_rdev;
    return other.st_dev == target.st_dev && other.st_ino == target.st_ino;
  };
  std::vector<std::string> pids = Entries(roots.proc);
  pids.erase(std::remove_if(pids.begin(), pids.end(), [](auto& p) { return !AllDigits(p); }),
             pids.end());
  std::sort(pids.begin(), pids.end(), NaturalLess);
  for (const std::string& pid : pids) {
    const std::string fds = roots.proc + "/" + pid + "/fd";
    // Another user's descriptors are not readable unless we are root: those stay unknown.
    for (const std::string& fd : Entries(fds)) {
      struct stat opened {};
      // stat follows the descriptor's link to the open file itself. A descriptor closed meanwhile
      // fails here and is skipped.
      if (stat((fds + "/" + fd).c_str(), &opened) == 0 && same(opened)) {
        const int number = std::stoi(pid.substr(0, 9));
        holders.push_back({number, ProcessName(roots, number)});
        // One match is enough: a process with several descriptors on the port is listed once.
        break;
      }
    }
  }
  return holders;
}

PortFacts GatherPortFacts(const std::string& device, int error, const SystemRoots& roots) {
  PortFacts facts;
  facts.device = device;
  facts.error = error;
  facts.selfPid = static_cast<int>(getpid());
  struct stat st {};
  // Follows links, so a by-id name reports the mode and group of the device it points to. When
  // this fails, the account is not looked up either, as there is no owning group to compare.
  if (stat(device.c_str(), &st) == 0) {
    facts.exists = true;
    facts.characterDevice = S_ISCHR(st.st_mode);
    facts.mode = st.st_mode & 07777;
    FillAccount(facts, st.st_gid);
  }
  // Only what the cause needs: scanning every process is for a busy port alone.
  switch (CauseOf(facts)) {
    case Cause::Missing:
    case Cause::NoHardware:
      facts.ports = PresentSerialPorts(roots);
      break;
    case Cause::Busy:
      facts.holders = ProcessesHolding(device, roots);
      facts.lockOwner = LockOwner(device, roots);
      break;
    default:
      break;
  }
  return facts;
}

std::string DescribeOpenFailure(const std::string& device, int error) {
  return DescribePortFacts(GatherPortFacts(device, error));
}

}  // namespace quelby
