// Role files as integrators write them, and what each role may ask of the device: request PDUs
// written out byte by byte as the Modbus application protocol lays them out.

#include "demo/role_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RolePolicyTest, ReadsRangesTablesAndFunctions) {
  std::string error;
  const auto policy = ParseRolePolicy(
      "# the usual two\n"
      "[Viewer]\n"
      "read = all\n"
      "functions = 7, 8/0, 8/11, 43/14\n"
      "\n"
      "[ Operator ]\n"
      "  ; rights add up, ranges that touch are joined\n"
      "read = *\n"
      "write = holding 10-99 0-9 200, coils\n"
      "write = holding 150-160, files 2\n"
      "functions = all\n"
      "[Nobody]\n"
      "read =\n",
      error);
  ASSERT_TRUE(policy) << error;
  ASSERT_EQ(policy->Roles.size(), 3u);
  const RoleRights& viewer = policy->Roles.at("Viewer");
  for (const RoleRanges& table : viewer.Read) EXPECT_EQ(table, (RoleRanges{{0, 65535}}));
  for (const RoleRanges& table : viewer.Write) EXPECT_TRUE(table.empty());
  EXPECT_EQ(viewer.Functions, (std::set<uint8_t>{7}));
  EXPECT_EQ(viewer.SubCodes, (std::set<std::pair<uint8_t, uint16_t>>{{8, 0}, {8, 11}, {43, 14}}));
  EXPECT_FALSE(viewer.AllFunctions);

  const RoleRights& op = policy->Roles.at("Operator");
  EXPECT_EQ(op.Write[std::size_t(RoleTable::Holding)],
            (RoleRanges{{0, 99}, {150, 160}, {200, 200}}));
  EXPECT_EQ(op.Write[std::size_t(RoleTable::Coils)], (RoleRanges{{0, 65535}}));
  EXPECT_EQ(op.Write[std::size_t(RoleTable::Files)], (RoleRanges{{2, 2}}));
  EXPECT_TRUE(op.Write[std::size_t(RoleTable::Inputs)].empty());
  EXPECT_TRUE(op.AllFunctions);
  EXPECT_EQ(policy->Roles.at("Nobody"), RoleRights{});
}

TEST(RolePolicyTest, NamesTheLineOfWhatIsWrong) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"read = all\n", "line 1: \"read\" before the first [ROLE]"},
      {"[A]\n\n[A]\n", "line 3: the role \"A\" has a section already"},
      {"[A\n", "line 1: a section needs its closing ']'"},
      {"[ ]\n", "line 1: a section needs a role name"},
      {"[A]\nread all\n", "line 2: expected \"[ROLE]\" or \"KEY = VALUE\""},
      {"[A]\n# x\nrights = all\n", "line 3: unknown key \"rights\" (read, write or functions)"},
      {"[A]\nread = registers\n",
       "line 2: unknown table \"registers\" (coils, inputs, holding, input-registers, files or "
       "all)"},
      {"[A]\nwrite = inputs\n", "line 2: inputs cannot be written"},
      {"[A]\nwrite = input-registers 0\n", "line 2: input-registers cannot be written"},
      {"[A]\nread = holding 5-x\n", "line 2: \"5-x\" is no address or range 0-65535"},
      {"[A]\nread = holding 65536\n", "line 2: \"65536\" is no address or range 0-65535"},
      {"[A]\nread = holding 9-3\n", "line 2: the range 9-3 ends before it starts"},
      {"[A]\nread = coils,, holding\n", "line 2: an empty item between commas"},
      {"[A]\nread = all 0-9\n", "line 2: \"all\" takes no addresses"},
      {"[A]\nfunctions = 3\n",
       "line 2: function 3 reads or writes a table: give it with read or "
       "write"},
      {"[A]\nfunctions = 23\n",
       "line 2: function 23 reads or writes a table: give it with read "
       "or write"},
      {"[A]\nfunctions = 128\n", "line 2: \"128\" is no function code"},
      {"[A]\nfunctions = 0\n", "line 2: \"0\" is no function code"},
      {"[A]\nfunctions = 17/1\n", "line 2: only 8 and 43 take a sub-function, not 17"},
      {"[A]\nfunctions = 43/256\n", "line 2: \"43/256\" has no valid sub-function"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseRolePolicy(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

const RolePolicy& UsualPolicy() {
  static const RolePolicy policy = [] {
    std::string error;
    auto parsed = ParseRolePolicy(
        "[Viewer]\n"
        "read = all\n"
        "functions = 7, 8/0, 11, 17, 43\n"
        "[Operator]\n"
        "read = all\n"
        "write = holding 0-99, coils 0-15, files 1\n"
        "functions = all\n",
        error);
    EXPECT_TRUE(parsed) << error;
    return *parsed;
  }();
  return policy;
}

TEST(RolePolicyTest, AllowsEachRoleItsFunctionsAndAddresses) {
  const struct {
    const char* what;
    Bytes pdu;
    bool viewer, op;
  } cases[] = {
      {"read coils 0 x16", {0x01, 0x00, 0x00, 0x00, 0x10}, true, true},
      {"read inputs 9990 x10", {0x02, 0x27, 0x06, 0x00, 0x0A}, true, true},
      {"read holding 0 x125", {0x03, 0x00, 0x00, 0x00, 0x7D}, true, true},
      {"read input registers 65535 x1", {0x04, 0xFF, 0xFF, 0x00, 0x01}, true, true},
      {"write coil 15", {0x05, 0x00, 0x0F, 0xFF, 0x00}, false, true},
      {"write coil 16", {0x05, 0x00, 0x10, 0xFF, 0x00}, false, false},
      {"write register 99", {0x06, 0x00, 0x63, 0x12, 0x34}, false, true},
      {"write register 100", {0x06, 0x00, 0x64, 0x12, 0x34}, false, false},
      {"write coils 8 x8", {0x0F, 0x00, 0x08, 0x00, 0x08, 0x01, 0xFF}, false, true},
      {"write coils 8 x9: 16 is out",
       {0x0F, 0x00, 0x08, 0x00, 0x09, 0x02, 0xFF, 0x01},
       false,
       false},
      {"write registers 98 x2",
       {0x10, 0x00, 0x62, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02},
       false,
       true},
      {"write registers 99 x2: 100 is out",
       {0x10, 0x00, 0x63, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02},
       false,
       false},
      {"mask write 50", {0x16, 0x00, 0x32, 0xFF, 0x00, 0x00, 0x01}, false, true},
      {"mask write 100", {0x16, 0x00, 0x64, 0xFF, 0x00, 0x00, 0x01}, false, false},
      {"read/write: read 500 x2, write 10 x1",
       {0x17, 0x01, 0xF4, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x01, 0x02, 0x00, 0x07},
       false,
       true},
      {"read/write: write 100 x1",
       {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x64, 0x00, 0x01, 0x02, 0x00, 0x07},
       false,
       false},
      {"read file 1 and 4",
       {0x14, 0x0E, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x06, 0x00, 0x04, 0x00, 0x05, 0x00,
        0x01},
       true,
       true},
      {"write file 1 record 3",
       {0x15, 0x09, 0x06, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x12, 0x34},
       false,
       true},
      {"write file 1 and 2",
       {0x15, 0x12, 0x06, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x12,
        0x34, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
       false,
       false},
      {"read FIFO 100", {0x18, 0x00, 0x64}, true, true},
      {"read exception status", {0x07}, true, true},
      {"diagnostics: return query data", {0x08, 0x00, 0x00, 0xA5, 0x37}, true, true},
      {"diagnostics: force listen only", {0x08, 0x00, 0x04, 0x00, 0x00}, false, true},
      {"comm event counter", {0x0B}, true, true},
      {"comm event log", {0x0C}, false, true},
      {"report server ID", {0x11}, true, true},
      {"read device identification", {0x2B, 0x0E, 0x01, 0x00}, true, true},
      {"a function nobody serves", {0x41}, false, true},
      // Too short to tell its addresses: the device refuses it as malformed.
      {"write register, cut short", {0x06, 0x00}, false, true},
      {"read holding, cut short", {0x03}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoleAllows(UsualPolicy(), "Viewer", c.pdu), c.viewer) << "Viewer: " << c.what;
    EXPECT_EQ(RoleAllows(UsualPolicy(), "Operator", c.pdu), c.op) << "Operator: " << c.what;
    EXPECT_FALSE(RoleAllows(UsualPolicy(), std::nullopt, c.pdu)) << "no role: " << c.what;
    EXPECT_FALSE(RoleAllows(UsualPolicy(), "operator", c.pdu)) << "unknown role: " << c.what;
  }
}

}  // namespace
}  // namespace quelby
