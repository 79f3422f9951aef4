#include "files/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace quelby {
namespace {

// As the Windows program and a hand in Notepad leave it: CRLF, comments, a section name in
// other letter case, keys and a section the program does not know, and every key the first
// connection's save writes, so that a save has nothing to add.
const std::string WindowsFile =
    "; Quelby settings\r\n"
    "[Protocol]\r\n"
    "Protocol=ModbusTCP\r\n"
    "[RTUPortSettings]\r\n"
    "Port=COM1\r\n"
    "Bitrate=19200\r\n"
    "Parity=EVEN\r\n"
    "StopBits=1\r\n"
    "Timeout=1000\r\n"
    "DelayBetweenPolls=10\r\n"
    "DTRActive=1\r\n"
    "DTRInactive=0\r\n"
    "RTSActive=0\r\n"
    "RTSInactive=0\r\n"
    "RTSOnTX=1\r\n"
    "[TCPPortSettings]\r\n"
    "IPAddress=192.168.0.7\r\n"
    "TCPPort=502\r\n"
    "\r\n"
    "[general]\r\n"
    "Timeout=1000\r\n"
    "DelayBetweenPolls=10\r\n"
    "AddressingConvention=0\r\n"
    "ScanRate=1000\r\n"
    "MonitorCapacity=5000\r\n"
    "ValueLogGenerations=3\r\n"
    "Colour=blue\r\n"
    "[Plugins]\r\n"
    "; not ours\r\n"
    "Path=C:\\plugins\r\n"
    "[Connection2]\r\n"
    "Protocol=ModbusRTU\r\n"
    "Name=Pump\r\n"
    "Port=COM4\r\n"
    "[RecentFiles]\r\n"
    "File1=C:\\w\\pump.qpf\r\n"
    "File2=C:\\w\\all.qps\r\n"
    "File3=\r\n"
    "File4=\r\n"
    "File5=\r\n"
    "File6=\r\n"
    "File7=\r\n"
    "File8=\r\n"
    "[MainWindow]\r\n"
    "Left=40\r\n"
    "Top=30\r\n"
    "Width=800\r\n"
    "Height=600\r\n"
    "Maximized=0\r\n";

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& text) const { return temp_.Put("QuPlovane.ini", text); }
  static std::string Contents(const std::string& path) { return TempDir::Contents(path); }

  // Every part the store tells `store`'s listeners of, in order.
  SettingsStore::Subscription Hear(SettingsStore& store) {
    return store.Subscribe([this](SettingsPart part) { heard_.push_back(part); });
  }

  TempDir temp_;
  std::vector<SettingsPart> heard_;
};

TEST_F(SettingsStoreTest, LoadsTheTypedSettingsOfAWindowsFile) {
  const SettingsStore store(Put(WindowsFile));
  ASSERT_EQ(store.ConnectionCount(), 2);
  EXPECT_EQ(store.Connection(0).Protocol, "ModbusTCP");
  EXPECT_EQ(store.Connection(0).IPAddress, "192.168.0.7");
  EXPECT_EQ(store.Connection(0).Bitrate, "19200");
  EXPECT_FALSE(store.Connection(0).RTSActive);
  EXPECT_EQ(store.ConnectionName(0), "Connection 1");
  EXPECT_EQ(store.ConnectionName(1), "Pump");
  EXPECT_EQ(store.Connection(1).Port, "COM4");
  EXPECT_EQ(store.Connection(1).Timeout, "1000") << "a numbered connection's own default";
  // Past the end of the list: the defaults a connection being added starts from.
  EXPECT_EQ(store.Connection(2).Protocol, "ModbusRTU");
  EXPECT_EQ(store.Connection(2).DelayBetweenPolls, "5");
  EXPECT_EQ(store.RecentFiles(), (std::vector<std::string>{"C:\\w\\pump.qpf", "C:\\w\\all.qps"}));
  const GeneralSettings& general = store.General();
  EXPECT_EQ(general.ScanRate, "1000");
  EXPECT_FALSE(general.AddressingConvention);
  EXPECT_EQ(general.MonitorCapacity, 5000);
  EXPECT_EQ(general.ValueLogGenerations, 3);
  EXPECT_EQ(general.MainWindow, (WindowPlace{40, 30, 800, 600, false}));

  // No file at all: every reader's default, and nothing is created.
  const SettingsStore none(temp_.FilePath("none.ini"));
  EXPECT_EQ(none.ConnectionCount(), 1);
  EXPECT_EQ(none.Connection(0).Port, "COM1");
  EXPECT_EQ(none.General().ScanRate, "1000");
  EXPECT_EQ(none.General().MonitorCapacity, std::nullopt);
  EXPECT_EQ(none.General().MainWindow, WindowPlace{});
  EXPECT_FALSE(std::filesystem::exists(temp_.FilePath("none.ini")));
}

// Each save changes its own keys where they stand and no other byte of the file, and tells its
// part, once.
TEST_F(SettingsStoreTest, ASaveChangesOnlyItsKeysAndTellsItsPartOnce) {
  const struct {
    const char* what;
    std::function<void(SettingsStore&)> save;
    std::string before, after;  // the lines the save replaces, and what it puts there
    SettingsPart part;
  } cases[] = {
      {"scan rate", [](SettingsStore& s) { s.SaveScanRate("250"); }, "ScanRate=1000\r\n",
       "ScanRate=250\r\n", SettingsPart::General},
      {"addressing convention", [](SettingsStore& s) { s.SaveAddressingConvention(true); },
       "AddressingConvention=0\r\n", "AddressingConvention=1\r\n", SettingsPart::General},
      {"value log generations", [](SettingsStore& s) { s.SaveValueLogGenerations(7); },
       "ValueLogGenerations=3\r\n", "ValueLogGenerations=7\r\n", SettingsPart::General},
      {"main window", [](SettingsStore& s) { s.SaveMainWindowPlace(40, 30, 1024, 600, true); },
       "Width=800\r\nHeight=600\r\nMaximized=0\r\n", "Width=1024\r\nHeight=600\r\nMaximized=1\r\n",
       SettingsPart::General},
      {"first connection",
       [](SettingsStore& s) {
         ConnectionKeys keys = s.Connection(0);
         keys.Port = "/dev/ttyUSB0";
         keys.RTSOnTX = false;
         keys.RTSActive = true;
         s.SaveConnection(0, keys);
       },
       "Port=COM1\r\nBitrate=19200\r\nParity=EVEN\r\nStopBits=1\r\nTimeout=1000\r\n"
       "DelayBetweenPolls=10\r\nDTRActive=1\r\nDTRInactive=0\r\nRTSActive=0\r\nRTSInactive=0\r\n"
       "RTSOnTX=1\r\n",
       "Port=/dev/ttyUSB0\r\nBitrate=19200\r\nParity=EVEN\r\nStopBits=1\r\nTimeout=1000\r\n"
       "DelayBetweenPolls=10\r\nDTRActive=1\r\nDTRInactive=0\r\nRTSActive=1\r\nRTSInactive=0\r\n"
       "RTSOnTX=0\r\n",
       SettingsPart::Connections},
      {"rename", [](SettingsStore& s) { s.RenameConnection(1, "Boiler"); }, "Name=Pump\r\n",
       "Name=Boiler\r\n", SettingsPart::Connections},
      {"recent file",
       [](SettingsStore& s) {
         s.EditRecentFiles([](std::vector<std::string>& files) {
           files.insert(files.begin(), "C:\\w\\new.qpf");
         });
       },
       "File1=C:\\w\\pump.qpf\r\nFile2=C:\\w\\all.qps\r\nFile3=\r\n",
       "File1=C:\\w\\new.qpf\r\nFile2=C:\\w\\pump.qpf\r\nFile3=C:\\w\\all.qps\r\n",
       SettingsPart::RecentFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Put(WindowsFile);
    SettingsStore store(path);
    heard_.clear();
    const SettingsStore::Subscription subscription = Hear(store);
    c.save(store);
    std::string expected = WindowsFile;
    const std::size_t at = expected.find(c.before);
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, c.before.size(), c.after);
    EXPECT_EQ(Contents(path), expected);
    EXPECT_EQ(heard_, std::vector<SettingsPart>{c.part});
    // What the store gives out now is what a fresh read of the file gives.
    const SettingsStore again(path);
    EXPECT_EQ(store.General(), again.General());
    EXPECT_EQ(store.RecentFiles(), again.RecentFiles());
    EXPECT_EQ(store.Connection(0), again.Connection(0));
    EXPECT_EQ(store.ConnectionName(1), again.ConnectionName(1));
  }
}

TEST_F(SettingsStoreTest, ASaveThatChangesNothingTellsNobody) {
  const std::string path = Put(WindowsFile);
  SettingsStore store(path);
  const SettingsStore::Subscription subscription = Hear(store);
  store.SaveScanRate("1000");
  store.SaveConnection(0, store.Connection(0));
  EXPECT_TRUE(heard_.empty());
  EXPECT_EQ(Contents(path), WindowsFile);
}

// A connection added past the end of the list, then removed: the list and the file follow, the
// sections after the removed one move down.
TEST_F(SettingsStoreTest, ConnectionsAreAddedAndRemoved) {
  const std::string path = Put(WindowsFile);
  SettingsStore store(path);
  const SettingsStore::Subscription subscription = Hear(store);
  ConnectionKeys keys = store.Connection(2);
  keys.Name = "Boiler";
  keys.Protocol = "ModbusTCP";
  store.SaveConnection(2, keys);
  EXPECT_EQ(store.ConnectionCount(), 3);
  EXPECT_EQ(store.ConnectionName(2), "Boiler");
  store.RemoveConnection(1);
  EXPECT_EQ(store.ConnectionCount(), 2);
  EXPECT_EQ(store.ConnectionName(1), "Boiler");
  EXPECT_EQ(SettingsStore(path).ConnectionName(1), "Boiler");
  EXPECT_EQ(heard_,
            (std::vector<SettingsPart>{SettingsPart::Connections, SettingsPart::Connections}));
}

// A refused save says so in the writer's words, and leaves the values, the file and the
// listeners as they were: here the folder went away after the store had read the file.
TEST_F(SettingsStoreTest, ARefusedSaveChangesNeitherTheValuesNorTheFile) {
  std::filesystem::create_directory(temp_.FilePath("settings"));
  const std::string path = temp_.Put("settings/QuPlovane.ini", WindowsFile);
  SettingsStore store(path);
  std::filesystem::rename(temp_.FilePath("settings"), temp_.FilePath("moved"));
  const SettingsStore::Subscription subscription = Hear(store);

  const std::function<void()> saves[] = {
      [&] { store.SaveScanRate("250"); },
      [&] { store.RenameConnection(1, "Boiler"); },
      [&] { store.EditRecentFiles([](std::vector<std::string>& files) { files.clear(); }); },
  };
  for (const auto& save : saves) {
    try {
      save();
      ADD_FAILURE() << "the save was not refused";
    } catch (const IniWriteError& error) {
      EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
    }
  }
  EXPECT_EQ(store.General().ScanRate, "1000");
  EXPECT_EQ(store.ConnectionName(1), "Pump");
  EXPECT_EQ(store.RecentFiles().size(), 2u);
  EXPECT_TRUE(heard_.empty());
  EXPECT_EQ(Contents(temp_.FilePath("moved/QuPlovane.ini")), WindowsFile);
  EXPECT_FALSE(std::filesystem::exists(temp_.FilePath("settings")));
}

// What another program (or a hand) wrote meanwhile: a reload tells each part that changed once;
// a save keeps the other's keys, and the recent files join the other's list.
TEST_F(SettingsStoreTest, OthersChangesAreKeptAndHeardAtAReload) {
  const std::string path = Put(WindowsFile);
  SettingsStore store(path);
  const SettingsStore::Subscription subscription = Hear(store);
  std::string edited = WindowsFile;
  edited.replace(edited.find("ScanRate=1000"), 13, "ScanRate=50");
  edited.replace(edited.find("File1=C:\\w\\pump.qpf"), 19, "File1=C:\\w\\other.qps");
  Put(edited);

  store.SaveAddressingConvention(true);
  std::string expected = edited;
  expected.replace(expected.find("AddressingConvention=0"), 22, "AddressingConvention=1");
  EXPECT_EQ(Contents(path), expected);
  // The save took the file as it now is, the other's changes with it.
  EXPECT_EQ(heard_, (std::vector<SettingsPart>{SettingsPart::RecentFiles, SettingsPart::General}));
  EXPECT_EQ(store.General().ScanRate, "50");

  heard_.clear();
  Put(expected + "[Connection3]\r\nProtocol=Demo\r\n");
  store.Reload();
  EXPECT_EQ(heard_, std::vector<SettingsPart>{SettingsPart::Connections});
  EXPECT_EQ(store.ConnectionCount(), 3);
  heard_.clear();
  store.Reload();
  EXPECT_TRUE(heard_.empty());

  store.EditRecentFiles(
      [](std::vector<std::string>& files) { files.insert(files.begin(), "C:\\w\\mine.qpf"); });
  EXPECT_EQ(store.RecentFiles(),
            (std::vector<std::string>{"C:\\w\\mine.qpf", "C:\\w\\other.qps", "C:\\w\\all.qps"}));
}

// A subscription ends when it goes, also when it outlives the store or is ended by a listener
// while the store is telling them.
TEST_F(SettingsStoreTest, ASubscriptionEndsWhenItGoes) {
  const std::string path = Put(WindowsFile);
  SettingsStore::Subscription outliving;
  {
    SettingsStore store(path);
    int first = 0, second = 0;
    SettingsStore::Subscription later;
    SettingsStore::Subscription ending = store.Subscribe([&](SettingsPart) {
      ++first;
      later = {};  // the next listener is not told any more
    });
    later = store.Subscribe([&](SettingsPart) { ++second; });
    store.SaveScanRate("10");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    ending = {};
    store.SaveScanRate("20");
    EXPECT_EQ(first, 1);
    outliving = Hear(store);
  }
  EXPECT_TRUE(heard_.empty());
}

TEST_F(SettingsStoreTest, TheRequestHistoryIsKeptMostRecentFirstAndBoundedByItsLength) {
  const std::string path = Put(WindowsFile + "[RequestHistory]\r\nLength=3\r\n");
  {
    SettingsStore store(path);
    EXPECT_TRUE(store.RequestHistory().empty());
    EXPECT_EQ(store.RequestHistoryLength(), 3);
    const SettingsStore::Subscription heard = Hear(store);
    for (const char* request : {"0103000A0002", "010700", "0111", "0103000A0002", "012B0E0100"}) {
      store.AddToRequestHistory(request);
    }
    EXPECT_EQ(heard_, std::vector<SettingsPart>(5, SettingsPart::RequestHistory));
  }
  // Read back from the file: the repeated request moved to the front, the oldest fell off.
  const std::vector<std::string> expected{"012B0E0100", "0103000A0002", "0111"};
  EXPECT_EQ(SettingsStore(path).RequestHistory(), expected);
  const std::string contents = Contents(path);
  EXPECT_EQ(contents.find("Request4"), std::string::npos);
  // The rest of the file is as it was.
  EXPECT_EQ(contents.substr(0, WindowsFile.size()), WindowsFile);

  // A shorter length keeps the first entries; a length out of range is the default.
  SettingsStore shorter(path);
  IniFile(path).WriteString("RequestHistory", "Length", "1");
  shorter.Reload();
  EXPECT_EQ(shorter.RequestHistory(), std::vector<std::string>{"012B0E0100"});
  shorter.AddToRequestHistory("0111");
  EXPECT_EQ(SettingsStore(path).RequestHistory(), std::vector<std::string>{"0111"});
  EXPECT_EQ(Contents(path).find("Request2"), std::string::npos);
  IniFile(path).WriteString("RequestHistory", "Length", "0");
  EXPECT_EQ(SettingsStore(path).RequestHistoryLength(), DefaultRequestHistoryLength);
  EXPECT_EQ(SettingsStore(Put(WindowsFile)).RequestHistoryLength(), DefaultRequestHistoryLength);
}

}  // namespace
}  // namespace quelby
