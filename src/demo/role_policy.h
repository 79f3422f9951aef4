// Role-based access for a Modbus/TCP Security server: which requests a client's role (the role
// its certificate carries) may make, from a role file an integrator writes by hand. Pure
// functions, no I/O.
//
// The role file: one section a role, named as the certificates name it (case matters); blank
// lines and lines starting with '#' or ';' are ignored.
//
//   [Viewer]
//   read = all
//   functions = 7, 8/0, 11, 17, 43
//
//   [Operator]
//   read = all
//   write = holding 0-99, coils 0-15
//   functions = all
//
// Keys, each as often as one likes (the rights add up):
//   read      the tables a role may read: coils (function 1), inputs (2), holding (3, 24 at its
//             pointer address, 23's read), input-registers (4), files (20, by file number)
//   write     the tables it may write: coils (5, 15), holding (6, 16, 22, 23's write),
//             files (21)
//             A table alone means all of its addresses; after it, addresses and ranges
//             ("holding 0-99 200 300-310"); items are separated by commas; "all" or "*" is
//             every table. Read/write multiple registers (23) needs both its read and its write.
//   functions the functions that touch no table: 7, 8, 11, 12, 17, 43 and any other code;
//             8/N and 43/N allow one diagnostics sub-function or MEI type only; "all" or "*"
//             is every one.
// A role not in the file, and a client whose certificate names none, may do nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelby {

enum class RoleTable : uint8_t { Coils, Inputs, Holding, InputRegisters, Files };
inline constexpr std::size_t RoleTableCount = 5;

struct RoleRange {
  uint16_t First = 0;
  uint16_t Last = 0;
  friend bool operator==(const RoleRange&, const RoleRange&) = default;
};

// Sorted, disjoint and not adjacent, so that one range covers whatever a request may touch.
using RoleRanges = std::vector<RoleRange>;

struct RoleRights {
  std::array<RoleRanges, RoleTableCount> Read;
  std::array<RoleRanges, RoleTableCount> Write;
  bool AllFunctions = false;
  std::set<uint8_t> Functions;                      // every sub-function
  std::set<std::pair<uint8_t, uint16_t>> SubCodes;  // (8, sub-function), (43, MEI type)
  friend bool operator==(const RoleRights&, const RoleRights&) = default;
};

struct RolePolicy {
  std::map<std::string, RoleRights, std::less<>> Roles;
};

// The policy a role file says; nullopt with `error` set to "line N: what is wrong".
std::optional<RolePolicy> ParseRolePolicy(std::string_view text, std::string& error);

// Whether `role` may make the request `pdu` (function code and data). A PDU too short to say
// what it touches is allowed when the role has some right on what its function touches: the
// device refuses it then as malformed.
bool RoleAllows(const RolePolicy& policy, const std::optional<std::string>& role,
                std::span<const uint8_t> pdu);

}  // namespace quelby
