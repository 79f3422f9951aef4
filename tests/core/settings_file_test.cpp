#include "files/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/textconv.h"
#include "temp_dir.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;

// GoogleTest constructs a new fixture for each test, so each one gets its own TempDir and nothing
// held in the members carries over to the next.
class IniFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return temp_.FilePath(name); }

  std::string Put(const std::string& name, const std::string& text) const {
    return temp_.Put(name, text);
  }

  static std::string Contents(const std::string& path) { return TempDir::Contents(path); }

  // Bare names of what lies directly in the test directory; subfolders are listed but not entered.
  // Tests compare the whole set, so a leftover file fails them whatever it is called.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TempDir temp_;
  // Must stay below temp_: members are initialised in the order of declaration, and Path() is
  // called on temp_ here.
  const fs::path& dir_ = temp_.Path();
};

// The same settings with either line end.
const char* const Sample =
    "; written by hand\n"
    "[Protocol]\n"
    "Protocol=ModbusTCP\n"
    "[RTUPortSettings]\n"
    "Port = COM12 \n"
    "Parity=\n"
    "Name=Pr\xE1"
    "ce\n"
    "[General]\n"
    "Timeout=250\n"
    "Bad=12a\n"
    "Hex=$20\n";

// Expects text with bare LF only, since a CR is put before each LF without looking at what
// precedes it: "a\r\n" would become "a\r\r\n".
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(IniFileTest, ReadsStringsFromLfAndCrLfFiles) {
  struct Case {
    const char* section;
    const char* key;
    const char* defaultValue;
    std::string expected;
  };
  const Case cases[] = {
      {"Protocol", "Protocol", "ModbusRTU", "ModbusTCP"},
      {"PROTOCOL", "protocol", "ModbusRTU", "ModbusTCP"},  // names are case-blind
      {"rtuportsettings", "PORT", "COM1", "COM12"},        // blanks around the value dropped
      {"RTUPortSettings", "Parity", "NONE", ""},           // present but empty: not the default
      {"RTUPortSettings", "Name", "",
       "Pr\xE1"
       "ce"},                                                      // 8-bit text unchanged
      {"RTUPortSettings", "StopBits", "1", "1"},                   // missing key
      {"TCPPortSettings", "IPAddress", "127.0.0.1", "127.0.0.1"},  // missing section
      {"General", "Protocol", "x", "x"},  // a key of another section does not count
  };
  // The whole table runs once per line end. A parser that left the CR on a value would return
  // "ModbusTCP\r" and fail in the second round only.
  for (const std::string& text : {std::string(Sample), WithCrLf(Sample)}) {
    const IniFile ini(Put("s.ini", text));
    for (const Case& c : cases) {
      EXPECT_EQ(ini.ReadString(c.section, c.key, c.defaultValue), c.expected)
          << c.section << "/" << c.key << (text.find('\r') != std::string::npos ? " CRLF" : " LF");
    }
  }
}

TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsNotCreated) {
  const IniFile ini(PathOf("none.ini"));
  EXPECT_EQ(ini.ReadString("Protocol", "Protocol", "ModbusRTU"), "ModbusRTU");
  EXPECT_EQ(ini.ReadInteger("General", "ScanRate", "1000"), 1000);
  EXPECT_TRUE(ini.ReadBool("RTUPortSettings", "DTRActive", true));
  EXPECT_FALSE(ini.ReadBool("RTUPortSettings", "DTRInactive", false));
  EXPECT_FALSE(ini.HasSection("Protocol"));
  EXPECT_FALSE(fs::exists(PathOf("none.ini")));

  // A folder opens but fails to read: it reads as a missing file, and throws nothing.
  fs::create_directory(PathOf("folder.qpf"));
  const IniFile folder(PathOf("folder.qpf"));
  EXPECT_FALSE(folder.HasSection("DataDefinition"));
  EXPECT_EQ(folder.ReadString("DataDefinition", "Length", "1"), "1");
}

// Reading each key with both defaults separates text that converts from text that does not. A
// number gives the same answer twice, true for anything but zero, so -1 is true and $0 is false.
// Word, Empty, True and Missing only echo the default; the word "true" is therefore not a true
// value but text that fails to convert.
TEST_F(IniFileTest, ReadsBooleansThroughTheIntegerConversion) {
  const IniFile ini(Put("b.ini",
                        "[B]\r\nOne=1\r\nZero=0\r\nHex=0x1F\r\nHexZero=$0\r\nSpaced=  7\r\n"
                        "Negative=-1\r\nWord=abc\r\nEmpty=\r\nTrue=true\r\n"));
  struct Case {
    const char* key;
    bool whenDefaultFalse;
    bool whenDefaultTrue;
  };
  const Case cases[] = {
      {"One", true, true},       {"Zero", false, false}, {"Hex", true, true},
      {"HexZero", false, false}, {"Spaced", true, true}, {"Negative", true, true},
      {"Word", false, true},     {"Empty", false, true}, {"True", false, true},
      {"Missing", false, true},
  };
  for (const Case& c : cases) {
    // The file has [B] and the reads ask for "b", so they also rely on section names being
    // case-blind.
    EXPECT_EQ(ini.ReadBool("b", c.key, false), c.whenDefaultFalse) << c.key;
    EXPECT_EQ(ini.ReadBool("b", c.key, true), c.whenDefaultTrue) << c.key;
  }
}

TEST_F(IniFileTest, ReadsIntegersOrFailsWithTheConversionMessage) {
  const IniFile ini(Put("i.ini", Sample));
  EXPECT_EQ(ini.ReadInteger("General", "Timeout", "1000"), 250);
  // The $ prefix marks hexadecimal: $20 is 2 * 16 = 32.
  EXPECT_EQ(ini.ReadInteger("General", "Hex", "0"), 32);
  EXPECT_EQ(ini.ReadInteger("General", "DelayBetweenPolls", "5"), 5);

  // Turns the outcome into a string, so a read that succeeds where it should throw shows up as a
  // plain mismatch against "no error". Unlike ReadBool, ReadInteger does not fall back to the
  // default when the stored text is malformed.
  const auto messageOf = [&](const char* key, const char* defaultValue) -> std::string {
    try {
      ini.ReadInteger("General", key, defaultValue);
    } catch (const ConversionError& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(messageOf("Bad", "1000"), "'12a' is not a valid integer value");
  // With the key absent the default is what gets converted, so a malformed or empty default throws
  // just as a bad stored value does, and the message quotes it.
  EXPECT_EQ(messageOf("Missing", "x1"), "'x1' is not a valid integer value");
  EXPECT_EQ(messageOf("Missing", ""), "'' is not a valid integer value");
}

TEST_F(IniFileTest, WritesKeepTheLayoutAndReplaceInPlace) {
  // The input holds the lines a rewrite could easily lose: both comment styles, a line without
  // '=', a value that contains ';', blank lines between sections and a comment after the last key.
  const std::string path = Put("w.ini",
                               "; settings\n"
                               "[Protocol]\n"
                               "Protocol=ModbusRTU\n"
                               "\n"
                               "[RTUPortSettings]\n"
                               "Custom=kept ; not a comment\n"
                               "# hash comment\n"
                               "Port = COM1\n"
                               "not a setting\n"
                               "Parity=NONE\n"
                               "\n"
                               "[Other]\n"
                               "x=1\n"
                               "; trailing comment\n");
  IniFile ini(path);
  ini.WriteString("rtuportsettings", "PORT", "COM7");   // replaced where it stands, name kept
  ini.WriteString("RTUPortSettings", "StopBits", "2");  // end of its section, before the gap
  ini.WriteBool("Protocol", "Flag", true);
  ini.WriteInteger("General", "ScanRate", -250);  // a new section at the end
  ini.WriteBool("General", "AddressingConvention", false);
  // Writing an empty value keeps the key. The line becomes "x=", and a later read returns the
  // empty text instead of the default.
  ini.WriteString("Other", "x", "");

  // A replaced line is written afresh as name=value, so "Port = COM1" loses its blanks and becomes
  // "Port=COM7", in the file's spelling of the name rather than the caller's "PORT". Untouched
  // lines keep their text and change only in their line end.
  EXPECT_EQ(Contents(path),
            "; settings\r\n"
            "[Protocol]\r\n"
            "Protocol=ModbusRTU\r\n"
            "Flag=1\r\n"
            "\r\n"
            "[RTUPortSettings]\r\n"
            "Custom=kept ; not a comment\r\n"
            "# hash comment\r\n"
            "Port=COM7\r\n"
            "not a setting\r\n"
            "Parity=NONE\r\n"
            "StopBits=2\r\n"
            "\r\n"
            "[Other]\r\n"
            "x=\r\n"
            "; trailing comment\r\n"
            "[General]\r\n"
            "ScanRate=-250\r\n"
            "AddressingConvention=0\r\n");

  // The object and a fresh reader both see what was written.
  EXPECT_EQ(ini.ReadString("RTUPortSettings", "Port", ""), "COM7");
  const IniFile again(path);
  EXPECT_EQ(again.ReadString("RTUPortSettings", "Port", ""), "COM7");
  EXPECT_EQ(again.ReadString("RTUPortSettings", "Custom", ""), "kept ; not a comment");
  EXPECT_EQ(again.ReadInteger("General", "ScanRate", "0"), -250);
  EXPECT_TRUE(again.ReadBool("Protocol", "Flag", false));
  EXPECT_EQ(again.ReadString("Other", "x", "default"), "");
  EXPECT_EQ(Entries(), std::set<std::string>{"w.ini"});  // no temporary file left
}

TEST_F(IniFileTest, FirstWriteCreatesTheFile) {
  const std::string path = PathOf("new.ini");
  IniFile ini(path);
  ini.WriteString("Protocol", "Protocol", "ModbusRTU");
  ini.WriteString("RTUPortSettings", "Port", "COM2");
  ini.WriteBool("RTUPortSettings", "DTRActive", true);
  // The key already exists, so its line is changed where it stands, although another section has
  // been added after it. New sections and keys otherwise appear in the order of their first write.
  ini.WriteString("Protocol", "Protocol", "ModbusTCP");
  EXPECT_EQ(Contents(path),
            "[Protocol]\r\nProtocol=ModbusTCP\r\n"
            "[RTUPortSettings]\r\nPort=COM2\r\nDTRActive=1\r\n");
}

TEST_F(IniFileTest, RepeatedSectionsAndKeysStayConsistentAfterAWrite) {
  // The reader takes the last of repeated keys; the writer must change that same one.
  const std::string path = Put("d.ini", "[A]\nk=1\n[B]\ny=2\n[a]\nK=2\n");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("A", "k", ""), "2");
  ini.WriteString("A", "k", "3");
  // A key that exists nowhere goes to the end of the first [A] block, right after k=1. The write
  // to k above lands in the later [a] block instead, because that is where the value being read
  // comes from.
  ini.WriteString("A", "new", "4");
  EXPECT_EQ(ini.ReadString("A", "k", ""), "3");
  EXPECT_EQ(IniFile(path).ReadString("A", "k", ""), "3");
  EXPECT_EQ(Contents(path), "[A]\r\nk=1\r\nnew=4\r\n[B]\r\ny=2\r\n[a]\r\nK=3\r\n");
}

TEST_F(IniFileTest, ValueWithALineBreakStaysOneLine) {
  const std::string path = PathOf("n.ini");
  IniFile ini(path);
  // The value is cut at its first line break, leaving "one". Written whole, it would load next
  // time as an extra section with a key of its own.
  ini.WriteString("A", "k", "one\r\n[Injected]\r\nx=1");
  EXPECT_EQ(Contents(path), "[A]\r\nk=one\r\n");
}

TEST_F(IniFileTest, RefusedWriteThrowsAndKeepsTheOldState) {
  const std::string blocker = Put("plain", "not a directory");
  // Two ways for a save to fail: the parent folder does not exist, or the parent is an ordinary
  // file. The checks after the loop confirm that neither attempt created or changed anything.
  for (const std::string& path : {PathOf("missing/QuPlovane.ini"), blocker + "/QuPlovane.ini"}) {
    IniFile ini(path);
    try {
      ini.WriteString("General", "ScanRate", "250");
      ADD_FAILURE() << "no error for " << path;
    } catch (const IniWriteError& error) {
      // The message carries the path exactly as it was given to the constructor.
      EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
    }
    // The refused value is not taken as written.
    EXPECT_EQ(ini.ReadString("General", "ScanRate", "none"), "none");
  }
  EXPECT_EQ(Contents(blocker), "not a directory");
  EXPECT_EQ(Entries(), std::set<std::string>{"plain"});
}

TEST_F(IniFileTest, BatchReachesTheFileOnlyAtItsCommit) {
  const std::string path = Put("window.qpf", "[General]\r\nKeep=1\r\n");
  IniFile ini(path);
  ini.BeginBatch();
  ini.WriteString("General", "FileOwner", "me");
  ini.WriteInteger("Alias", "Alias0", 5);
  // The file has to be compared before the commit, since the final text alone could not tell a
  // batch from two separate saves.
  EXPECT_EQ(Contents(path), "[General]\r\nKeep=1\r\n") << "nothing before the commit";
  ini.CommitBatch();
  EXPECT_EQ(Contents(path), "[General]\r\nKeep=1\r\nFileOwner=me\r\n[Alias]\r\nAlias0=5\r\n");
  EXPECT_EQ(ini.ReadString("alias", "ALIAS0", ""), "5");

  // A batch moves the failure from the write to the commit, so a caller that batches has to expect
  // IniWriteError from CommitBatch.
  IniFile refused(PathOf("missing/window.qpf"));
  refused.BeginBatch();
  refused.WriteString("General", "FileOwner", "me");  // held back: no error yet
  EXPECT_THROW(refused.CommitBatch(), IniWriteError);
}

TEST_F(IniFileTest, DeleteKeyRemovesEveryLineOfTheKeyInItsSectionOnly) {
  const std::string path = Put("window.qpf",
                               "[Window]\r\nWidth=1\r\nnumberformat=a\r\nNumberFormat=b\r\n"
                               "[Other]\r\nNumberFormat=c\r\n");
  IniFile ini(path);
  // Both spellings of the key must go. As the last of repeated keys is the one read, removing only
  // that line would bring the earlier value "a" back to light.
  ini.DeleteKey("WINDOW", "NumberFormat");
  EXPECT_EQ(Contents(path), "[Window]\r\nWidth=1\r\n[Other]\r\nNumberFormat=c\r\n");
  EXPECT_EQ(ini.ReadString("Window", "NumberFormat", "none"), "none");

  // A delete differs from a first write here: the write creates a file that is not there, the
  // delete must not.
  IniFile missing(PathOf("missing.qpf"));
  missing.DeleteKey("Window", "NumberFormat");
  EXPECT_FALSE(std::filesystem::exists(PathOf("missing.qpf")))
      << "nothing to delete, nothing saved";
}

TEST_F(IniFileTest, ReadOnlyDirectoryOrFileRefusesAndKeepsTheFile) {
  if (geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  const std::string original = "[General]\r\nScanRate=1000\r\n";
  const std::string path = Put("r.ini", original);

  // Mode 0555 on the directory forbids new entries in it while the file itself stays writable, so
  // a save that needs a second file beside the target cannot start.
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  IniFile inDirectory(path);
  EXPECT_THROW(inDirectory.WriteString("General", "ScanRate", "250"), IniWriteError);
  // Restored before the second half, so that the next refusal can come only from the mode of the
  // file. EXPECT_THROW does not leave the test when it fails, so this line is reached either way.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(Contents(path), original);

  // A read-only file in a writable directory is refused too, though a rename could replace it.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  IniFile readOnly(path);
  try {
    readOnly.WriteBool("General", "AddressingConvention", true);
    ADD_FAILURE() << "no error";
  } catch (const IniWriteError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
  }
  EXPECT_EQ(Contents(path), original);
  EXPECT_EQ(Entries(), std::set<std::string>{"r.ini"});
}

// A save that renamed a new file onto the link's path would leave a regular file there and the
// target unchanged. Checking both the link and the target's text rules that out.
TEST_F(IniFileTest, WriteThroughALinkChangesTheLinkedFile) {
  const std::string target = Put("target.ini", "[A]\nk=1\n");
  const std::string link = PathOf("link.ini");
  fs::create_symlink(target, link);
  IniFile ini(link);
  ini.WriteString("A", "k", "2");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Contents(target), "[A]\r\nk=2\r\n");
}

TEST(SettingsFilePathTest, NamesTheFileBesideTheExecutable) {
  const std::string path = SettingsFilePath();
  const std::string name = "/QuPlovane.ini";
  // Guards the subtraction below: for a shorter path the unsigned difference would wrap round and
  // substr would throw std::out_of_range.
  ASSERT_GT(path.size(), name.size());
  EXPECT_EQ(path.substr(path.size() - name.size()), name);
  const fs::path directory = fs::path(path).parent_path();
  EXPECT_TRUE(directory.is_absolute());
  // Finding the test program in that folder ties the path to the running executable rather than to
  // the working directory. Renaming the test target breaks this check.
  EXPECT_TRUE(fs::exists(directory / "settings_file_test"));
}

// SettingsFileIn receives the folder, its writability and both environment values as arguments, so
// the table can describe installations that the test machine does not have.
TEST(SettingsFilePathTest, BesideTheExecutableOrInTheConfigFolder) {
  struct Case {
    const char* what;
    const char* folder;
    bool writable;
    const char* xdg;
    const char* home;
    const char* path;
  };
  // A writable folder wins even when XDG_CONFIG_HOME is set, unless it is a system one such as
  // /usr/bin. After that come an absolute XDG_CONFIG_HOME, then .config under the home folder, and
  // the executable's folder again as the last resort. Trailing slashes in the inputs must not
  // double in the result.
  const Case cases[] = {
      {"a folder of the user's own", "/home/ana/quelby", true, "/home/ana/.cfg", "/home/ana",
       "/home/ana/quelby/QuPlovane.ini"},
      {"installed, read-only", "/opt/quelby/bin", false, "", "/home/ana",
       "/home/ana/.config/quelby/QuPlovane.ini"},
      {"installed, XDG_CONFIG_HOME set", "/opt/quelby/bin", false, "/home/ana/.cfg/", "/home/ana",
       "/home/ana/.cfg/quelby/QuPlovane.ini"},
      {"a relative XDG_CONFIG_HOME is ignored", "/opt/quelby/bin", false, "cfg", "/home/ana/",
       "/home/ana/.config/quelby/QuPlovane.ini"},
      {"root may write to /usr/bin, but it is the system's", "/usr/bin", true, "", "/root",
       "/root/.config/quelby/QuPlovane.ini"},
      {"/usr/local too", "/usr/local/bin/", true, "", "/root",
       "/root/.config/quelby/QuPlovane.ini"},
      {"nowhere else to go", "/opt/quelby/bin", false, "", "", "/opt/quelby/bin/QuPlovane.ini"},
      {"executable unknown", "", true, "", "/home/ana", "/home/ana/.config/quelby/QuPlovane.ini"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingsFileIn(c.folder, c.writable, c.xdg, c.home), c.path) << c.what;
  }
}

TEST_F(IniFileTest, SettingsFolderIsMadeForTheUserAlone) {
  const std::string path = PathOf("config/quelby/QuPlovane.ini");
  // Takes the path of the file, not of the folder, and makes every missing level above it, here
  // both config and config/quelby.
  ASSERT_TRUE(MakeSettingsFolder(path));
  // Compared for equality with mode 0700, so a single permission bit for group or others fails the
  // test.
  EXPECT_EQ(fs::status(dir_ / "config/quelby").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(MakeSettingsFolder(path));  // already there
  // Writing through IniFile does not create parent folders, so the folder has to be made before
  // the first write.
  IniFile(path).WriteString("General", "ScanRate", "250");
  EXPECT_EQ(Contents(path), "[General]\r\nScanRate=250\r\n");
  // A folder that cannot be made: a file stands in its way.
  Put("blocked", "");
  EXPECT_FALSE(MakeSettingsFolder(PathOf("blocked/quelby/QuPlovane.ini")));
}

TEST_F(IniFileTest, RecentFilesSurviveInTheSettingsFile) {
  const std::string path = Put("QuPlovane.ini", "[General]\r\nScanRate=250\r\n");
  std::vector<std::string> files;
  // Each call puts its file in front and the list is held to eight entries, so after nine calls it
  // runs from 9 down to 2.
  for (int i = 1; i <= 9; ++i) files = WithRecentFile(files, "/w/" + std::to_string(i) + ".qpf");
  // The ninth pushed the first out; opening the fifth again puts it in front.
  files = WithRecentFile(files, "/w/5.qpf");
  // Taking 5 out of 9, 8, 7, 6, 5, 4, 3, 2 and putting it in front leaves eight entries, so
  // reopening a listed file pushes no other one out.
  const std::vector<std::string> expected = {"/w/5.qpf", "/w/9.qpf", "/w/8.qpf", "/w/7.qpf",
                                             "/w/6.qpf", "/w/4.qpf", "/w/3.qpf", "/w/2.qpf"};
  EXPECT_EQ(files, expected);
  {
    IniFile settings(path);
    WriteRecentFiles(settings, files);
  }
  EXPECT_EQ(ReadRecentFiles(IniFile(path)), expected);
  EXPECT_EQ(IniFile(path).ReadString("General", "ScanRate", ""), "250");

  // A shorter list empties the keys past its end.
  {
    IniFile settings(path);
    WriteRecentFiles(settings, {"/w/set.qps"});
  }
  EXPECT_EQ(ReadRecentFiles(IniFile(path)), std::vector<std::string>{"/w/set.qps"});
  // The default "missing" tells an empty key from an absent one: File2 is still in the file, with
  // nothing after its '='.
  EXPECT_EQ(IniFile(path).ReadString("RecentFiles", "File2", "missing"), "");

  // By hand: gaps and repeats read as one list, in order.
  const std::string edited =
      Put("edited.ini", "[RecentFiles]\nFile2=/a.qpf\nFile3=\nFile4=/b.qps\nFile5=/a.qpf\n");
  // File1 is absent and File3 is empty, yet neither ends the list. File5 repeats File2 and is
  // dropped, so the first place of a repeated file counts.
  EXPECT_EQ(ReadRecentFiles(IniFile(edited)), (std::vector<std::string>{"/a.qpf", "/b.qps"}));
}

}  // namespace
}  // namespace quelby
