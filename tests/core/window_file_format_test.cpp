// The window definition and window set file formats on the model alone, without a screen: the
// exact file a window becomes, reading it back step by step, a load that stops at a bad key, and
// the texts of files the Windows version wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "files/settings_file.h"
#include "files/window_file.h"
#include "files/window_set_file.h"
#include "platform/textconv.h"
#include "temp_dir.h"

namespace quelby {
namespace {

// A system colour (index 5), written as a negative number.
constexpr ColorCode kSystemColour5 = static_cast<ColorCode>(0xFF000005u);

// Binary mode keeps each \r\n as it is on disk, so the tests can compare line ends too.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the text
// is on disk before a reader opens the path.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class WindowFileFormatTest : public ::testing::Test {
 protected:
  // A holding-register window of one register with every per-cell setting in use.
  static WindowDocument OneRegister() {
    WindowDocument model;
    model.DeviceID = 17;
    model.Address = 100;
    model.Length = 1;
    model.Function = 3;
    model.BgColor[2][1] = 0x0000FF;
    model.Thresholds[2][1] = {1, 2, 10, 20, kSystemColour5, 0x00FF00};
    return model;
  }

  TempDir temp_;
};

TEST_F(WindowFileFormatTest, WritesTheKeysInTheirOrderAndSetsTheFileName) {
  WindowDocument model = OneRegister();
  WindowView view;
  view.Left = 20;
  view.Top = 10;
  view.Width = 500;
  view.Height = 400;
  view.Maximized = true;
  view.AliasTexts = {"Flow"};
  view.ColumnWidths = {72, 80, 100};
  const std::string path = temp_.FilePath("one.qpf");
  WriteWindowFile(path, model, view);

  EXPECT_EQ(Contents(path),
            "[General]\r\nFileOwner=Quelby! Modbus Master Simulator\r\n"
            "FileVersion=0.1.2-dev-15.04.2011\r\n"
            "[DataDefinition]\r\nDeviceID=17\r\nAddress=100\r\nLength=1\r\nFunction=3\r\n"
            "[Window]\r\nWidth=500\r\nHeight=400\r\nTop=10\r\nLeft=20\r\n"
            "[Alias]\r\nAlias0=Flow\r\n[BgColor]\r\nBgColor0=255\r\n"
            "[ThresholdEnable]\r\nThresholdEnable0=1\r\n[ThresholdType]\r\nThresholdType0=2\r\n"
            "[Threshold1]\r\nThresholdL0=10\r\n[Threshold2]\r\nThresholdH0=20\r\n"
            "[ColorL]\r\nColorL0=-16777211\r\n[ColorH]\r\nColorH0=65280\r\n"
            "[Column count]\r\nColumn count=3\r\n"
            "[Column size]\r\nColumn0=72\r\nColumn1=80\r\nColumn2=100\r\n"
            "[Window state]\r\nState=1\r\n");
  EXPECT_EQ(model.FileName, path);
}

TEST_F(WindowFileFormatTest, ReadsBackWhatItWrote) {
  WindowDocument written = OneRegister();
  written.Length = 25;
  written.BgColor[6][5] = 0x123456;  // register 24
  WindowView view{-30, 40, 520, 300, false, {"a", "", "Temp\xC3\xA9rature"}, {70, 71, 72}, {}, {}};
  const std::string path = temp_.FilePath("w.qpf");
  WriteWindowFile(path, written, view);

  const WindowFileReader file(path);
  WindowDocument read;
  file.ReadDefinition(read);
  EXPECT_EQ(read.DeviceID, 17);
  EXPECT_EQ(read.Address, 100);
  EXPECT_EQ(read.Length, 25);
  EXPECT_EQ(read.Function, 3);
  EXPECT_EQ(file.ReadBound(WindowBound::Width), 520);
  EXPECT_EQ(file.ReadBound(WindowBound::Height), 300);
  EXPECT_EQ(file.ReadBound(WindowBound::Top), 40);
  EXPECT_EQ(file.ReadBound(WindowBound::Left), -30);
  file.ReadCells(read);
  EXPECT_EQ(read.Aliases[0], "a");
  EXPECT_EQ(read.Aliases[2], "Temp\xC3\xA9rature");
  EXPECT_NE(Contents(path).find("\r\nAlias24=\r\n"), std::string::npos)
      << "beyond the texts shown, an alias is saved empty";
  EXPECT_EQ(read.BgColor, written.BgColor);
  EXPECT_EQ(read.Thresholds, written.Thresholds);
  EXPECT_EQ(file.ReadColumnWidth(2), 72);
  EXPECT_EQ(file.ReadColumnWidth(3), 100) << "a width the file lacks";
  EXPECT_FALSE(file.ReadMaximized());
}

TEST_F(WindowFileFormatTest, BadDefinitionOrBoundStopsTheLoadKeepingWhatCameBefore) {
  const std::string path = temp_.FilePath("bad.qpf");
  Put(path, "[DataDefinition]\r\nDeviceID=5\r\nAddress=x1\r\n[Window]\r\nWidth=wide\r\n");
  const WindowFileReader file(path);
  WindowDocument model;
  try {
    file.ReadDefinition(model);
    FAIL() << "a definition key that is no integer must stop the load";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(), "'x1' is not a valid integer value");
  }
  EXPECT_EQ(model.DeviceID, 5);
  EXPECT_EQ(model.Address, 0);
  EXPECT_EQ(model.Length, 10);
  EXPECT_THROW(file.ReadBound(WindowBound::Width), ConversionError);
  // Missing: "1".
  EXPECT_EQ(file.ReadBound(WindowBound::Height), 1);
}

// A window only reads, and polls exactly the unit, address and length of its file: a number out
// of its range is refused, never cut to the field (257 would poll unit 1, Function 261 a write).
TEST_F(WindowFileFormatTest, DefinitionOutOfItsRangeIsRefusedNamingFileKeyAndRange) {
  const std::string path = temp_.FilePath("range.qpf");
  struct Case {
    const char* definition;
    const char* message;  // after "'...' is out of range: "; empty: read
  };
  const Case cases[] = {
      {"Function=16", "Function in # takes 1 to 4"},
      {"Function=5", "Function in # takes 1 to 4"},
      {"Function=261", "Function in # takes 1 to 4"},
      {"Function=0", "Function in # takes 1 to 4"},
      {"DeviceID=257", "DeviceID in # takes 0 to 255"},
      {"DeviceID=-1", "DeviceID in # takes 0 to 255"},
      {"Address=70000", "Address in # takes 0 to 65535"},
      {"Address=-1", "Address in # takes 0 to 65535"},
      {"Length=65546", "Length in # takes 1 to 2000"},
      {"Length=0", "Length in # takes 1 to 2000"},
      {"Function=3\r\nLength=126", "Length in # takes 1 to 125 for Function 3"},
      {"Length=2001\r\nFunction=2", "Length in # takes 1 to 2000"},
      {"DeviceID=0\r\nAddress=65535\r\nLength=2000\r\nFunction=1", ""},
      {"DeviceID=255\r\nAddress=$FFFF\r\nLength=125\r\nFunction=4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    Put(path, std::string("[DataDefinition]\r\n") + c.definition + "\r\n");
    WindowDocument model;
    if (*c.message == 0) {
      EXPECT_NO_THROW(WindowFileReader(path).ReadDefinition(model));
      continue;
    }
    std::string expected = c.message;
    expected.replace(expected.find('#'), 1, path);
    try {
      WindowFileReader(path).ReadDefinition(model);
      ADD_FAILURE() << "read as unit " << int(model.DeviceID) << " function " << int(model.Function)
                    << " address " << model.Address << " length " << model.Length;
    } catch (const WindowFileError& error) {
      EXPECT_EQ(std::string(error.what()).substr(std::string(error.what()).find("is out")),
                "is out of range: " + expected);
    }
    EXPECT_EQ(model.Function, 1) << "no function but a read reaches the window";
  }

  // The text as the file holds it (blanks around it are not the value's), as a bad integer is
  // named.
  Put(path, "[DataDefinition]\r\nDeviceID= 0x101\r\n");
  WindowDocument model;
  try {
    WindowFileReader(path).ReadDefinition(model);
    ADD_FAILURE();
  } catch (const WindowFileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "'0x101' is out of range: DeviceID in " + path + " takes 0 to 255");
  }
}

TEST_F(WindowFileFormatTest, FileWithoutDataDefinitionIsNoWindowFile) {
  const std::string passwd = temp_.FilePath("passwd");
  Put(passwd, "root:x:0:0:root:/root:/bin/bash\n[General]\nFileOwner=x\n");
  const std::string missing = temp_.FilePath("missing.qpf");
  const std::string empty = temp_.FilePath("empty.qpf");
  Put(empty, "");
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c :
       {Case{passwd, passwd + " is not a window file: it has no [DataDefinition] section"},
        Case{empty, empty + " is not a window file: it has no [DataDefinition] section"},
        Case{missing, "Cannot open " + missing + ": No such file or directory"},
        Case{"", "no window file is named"},
        Case{temp_.Path().string(), "Cannot open " + temp_.Path().string() + ": Is a directory"}}) {
    WindowDocument model;
    try {
      WindowFileReader(c.path).ReadDefinition(model);
      ADD_FAILURE() << c.path << " read as a window";
    } catch (const WindowFileError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // The section alone is a window file: every key then reads as "1".
  Put(empty, "[datadefinition]\r\n");
  WindowDocument model;
  WindowFileReader(empty).ReadDefinition(model);
  EXPECT_EQ(model.Address, 1);
}

TEST_F(WindowFileFormatTest, HostileValuesAreClampedOrDefaulted) {
  const std::string path = temp_.FilePath("hostile.qpf");
  Put(path,
      "[Window]\r\nWidth=2147483647\r\nHeight=-5\r\nTop=2147483647\r\nLeft=-2147483648\r\n"
      "[Column size]\r\nColumn0=-9\r\nColumn1=2147483647\r\nColumn2=junk\r\n"
      "[BgColor]\r\nBgColor0=99999999999999\r\nBgColor1=$FF\r\n"
      "[Window state]\r\nState=2\r\n");
  const WindowFileReader file(path);
  EXPECT_EQ(file.ReadBound(WindowBound::Width), 32767);
  EXPECT_EQ(file.ReadBound(WindowBound::Height), 0);
  EXPECT_EQ(file.ReadBound(WindowBound::Top), 32767);
  EXPECT_EQ(file.ReadBound(WindowBound::Left), -32767);
  EXPECT_EQ(file.ReadColumnWidth(0), 0);
  EXPECT_EQ(file.ReadColumnWidth(1), 32767);
  EXPECT_EQ(file.ReadColumnWidth(2), 100);
  WindowDocument model;
  model.Length = 2;
  file.ReadCells(model);
  EXPECT_EQ(model.BgColor[2][1], White);
  EXPECT_EQ(model.BgColor[2][2], 0xFF);
  EXPECT_FALSE(file.ReadMaximized()) << "only 1 maximises";
}

TEST_F(WindowFileFormatTest, NumberFormatKeyOnlyForANumberTypeAndReadLeniently) {
  const std::string path = temp_.FilePath("number.qpf");
  WindowDocument model = OneRegister();
  model.ValueFormat.Number = NumberFormat{NumberType::Int32, WordOrder::CDAB};
  WriteWindowFile(path, model, WindowView{});
  EXPECT_NE(Contents(path).find("[Window]\r\nWidth=0\r\nHeight=0\r\nTop=0\r\nLeft=0\r\n"
                                "NumberFormat=int32 CDAB\r\n"),
            std::string::npos)
      << Contents(path);
  EXPECT_EQ(WindowFileReader(path).ReadNumberFormat(), model.ValueFormat.Number);

  // Back in a display format, the window's file is that format's file again: no key left over
  // to bring the number type back at the next load.
  model.ValueFormat.Number.reset();
  WriteWindowFile(path, model, WindowView{});
  EXPECT_EQ(Contents(path).find("NumberFormat"), std::string::npos);
  EXPECT_EQ(WindowFileReader(path).ReadNumberFormat(), std::nullopt);

  struct Case {
    const char* line;
    std::optional<NumberFormat> read;
  };
  for (const Case& c :
       {Case{"numberformat=FLOAT64:dcba", NumberFormat{NumberType::Float64, WordOrder::DCBA}},
        Case{"NumberFormat=uint16", NumberFormat{NumberType::Uint16, WordOrder::ABCD}},
        Case{"NumberFormat=int32 XYZW", std::nullopt}, Case{"NumberFormat=hex", std::nullopt},
        Case{"NumberFormat=", std::nullopt},
        Case{"NumberFormat=\xFF\xFE int64 ABCD", std::nullopt}}) {
    SCOPED_TRACE(c.line);
    Put(path, std::string("[Window]\r\nWidth=300\r\n") + c.line + "\r\n");
    EXPECT_EQ(WindowFileReader(path).ReadNumberFormat(), c.read);
  }
}

// The window's connection lives in a section of its own, so the original's keys keep their
// meaning and a file without it reads as the first connection's.
TEST_F(WindowFileFormatTest, ConnectionNameInASectionOfItsOwn) {
  const std::string path = temp_.FilePath("connection.qpf");
  WindowDocument model = OneRegister();
  WindowView view;
  view.ConnectionName = "Boiler RS-485";
  WriteWindowFile(path, model, view);
  EXPECT_NE(Contents(path).find("[Connection]\r\nName=Boiler RS-485\r\n"), std::string::npos)
      << Contents(path);
  const WindowFileReader reader(path);
  EXPECT_EQ(reader.ReadConnectionName(), "Boiler RS-485");
  WindowDocument read;
  reader.ReadDefinition(read);
  EXPECT_EQ(read.Address, 100) << "the definition reads as it did";

  view.ConnectionName.clear();
  WriteWindowFile(path, model, view);
  EXPECT_EQ(Contents(path).find("Boiler"), std::string::npos) << Contents(path);
  EXPECT_EQ(WindowFileReader(path).ReadConnectionName(), std::nullopt);

  Put(path, "[DataDefinition]\r\nDeviceID=1\r\n[Connection]\r\nName=Pomp\xEA\r\n");
  EXPECT_EQ(WindowFileReader(path).ReadConnectionName(), "Pomp\xC3\xAA")
      << "a name of the Windows code page";
}

// The display format and the ASCII option live in a section the older reader skips, written
// only when they differ from what a file without them reads as.
TEST_F(WindowFileFormatTest, DisplayFormatAndAsciiInASectionOfTheirOwn) {
  const std::string path = temp_.FilePath("display.qpf");
  WindowDocument model = OneRegister();
  model.ValueFormat.Display = DisplayFormat::SwFloat;
  WindowView view;
  view.Ascii = {true, AsciiMode::TwoCharSwapped};
  WriteWindowFile(path, model, view);
  EXPECT_NE(Contents(path).find("[Display]\r\nFormat=swfloat\r\nASCII=1\r\nChars=2sw\r\n"),
            std::string::npos)
      << Contents(path);
  const WindowFileReader reader(path);
  EXPECT_EQ(reader.ReadFormat(), (WindowFormat{DisplayFormat::SwFloat, std::nullopt}));
  EXPECT_EQ(reader.ReadAscii(), (AsciiOption{true, AsciiMode::TwoCharSwapped}));
  WindowDocument read;
  reader.ReadDefinition(read);
  EXPECT_EQ(read.Address, 100) << "the definition reads as it did";
  EXPECT_EQ(reader.ReadNumberFormat(), std::nullopt) << "no number type for an older reader";

  // Back in the defaults, the older file exactly: no key left to bring the format back.
  model.ValueFormat = {};
  WriteWindowFile(path, model, WindowView{});
  EXPECT_EQ(Contents(path).find("Format="), std::string::npos) << Contents(path);
  EXPECT_EQ(Contents(path).find("ASCII="), std::string::npos);
  EXPECT_EQ(WindowFileReader(path).ReadFormat(), WindowFormat{});
  EXPECT_EQ(WindowFileReader(path).ReadAscii(), AsciiOption{});

  // The characters chosen are kept while the box is off; a number type holds over a format.
  view.Ascii = {false, AsciiMode::TwoChar};
  WriteWindowFile(path, model, view);
  EXPECT_EQ(WindowFileReader(path).ReadAscii(), (AsciiOption{false, AsciiMode::TwoChar}));
  EXPECT_EQ(WindowFileReader(path).ReadAscii().Shown(), AsciiMode::Off);

  struct Case {
    const char* lines;
    WindowFormat format;
    AsciiOption ascii;
  };
  const NumberFormat int32 = {NumberType::Int32, WordOrder::CDAB};
  for (const Case& c : {
           Case{"[display]\r\nformat=HEX\r\nascii=$1\r\nchars=2\r\n",
                {DisplayFormat::Hexadecimal, {}},
                {true, AsciiMode::TwoChar}},
           Case{"[Display]\r\nFormat=float32\r\nASCII=on\r\nChars=3\r\n", {}, {}},
           Case{"[Display]\r\nFormat=double\r\n[Window]\r\nNumberFormat=int32 CDAB\r\n",
                {DisplayFormat::Decimal, int32},
                {}},
           Case{"[Display]\r\nFormat=\xFF\xFE\r\nChars=\r\n", {}, {}},
       }) {
    SCOPED_TRACE(c.lines);
    Put(path, std::string("[DataDefinition]\r\nFunction=3\r\n") + c.lines);
    EXPECT_EQ(WindowFileReader(path).ReadFormat(), c.format);
    EXPECT_EQ(WindowFileReader(path).ReadAscii(), c.ascii);
  }
}

TEST(DecodeFileTextTest, Utf8OrTheWindowsCodePage) {
  struct Case {
    std::string bytes;
    QString text;
  };
  // Text that is valid UTF-8 is taken as such, and otherwise all of it is read by the code page.
  // In Temp\xE9rature the byte E9 calls for continuation bytes and meets an r, which decides for
  // the code page.
  const Case cases[] = {
      {"plain", "plain"},
      {"Temp\xC3\xA9rature", QString::fromUtf8("Temp\xC3\xA9rature")},
      {"Temp\xE9rature", QString::fromUtf8("Temp\xC3\xA9rature")},  // Windows-1252 é
      {"\x80 \x9F", QString::fromUtf8("\xE2\x82\xAC \xC5\xB8")},    // € and Ÿ
      {"\x81", QString(QChar(0x81))},                   // undefined in 1252: the C1 control
      {"Pomp\xEA", QString::fromUtf8("Pomp\xC3\xAA")},  // ends where UTF-8 would go on
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFileText(c.bytes), c.text) << c.bytes;
}

TEST_F(WindowFileFormatTest, WindowSetRoundTripAndItsFailures) {
  const std::string path = temp_.FilePath("set.qps");
  Put(path, "[Scene]\r\nFile0=old0\r\nFile1=old1\r\nFile2=old2\r\nNumOfFiles=3\r\n");
  WriteWindowSet(path, {"/a/one.qpf", "/b/tw\xE9.qpf"});
  EXPECT_EQ(Contents(path),
            "[Scene]\r\nFile0=/a/one.qpf\r\nFile1=/b/tw\xE9.qpf\r\nFile2=old2\r\n"
            "NumOfFiles=2\r\n");
  const WindowSetReader set(path);
  ASSERT_EQ(set.Count(), 2);
  EXPECT_EQ(set.WindowFile(0), QString("/a/one.qpf"));
  EXPECT_EQ(set.WindowFile(1), QString::fromUtf8("/b/tw\xC3\xA9.qpf"));
  EXPECT_EQ(set.WindowFile(7), QString());

  EXPECT_EQ(set.EntryFailure(1),
            "Cannot open File1 (/b/tw\xC3\xA9.qpf) of the window set " + path + ": ");
  EXPECT_EQ(set.EntryFailure(7), "Cannot open File7 of the window set " + path + ": ");

  EXPECT_EQ(WindowSetReader(temp_.FilePath("missing.qps")).Count(), 0);
  Put(path, "[Scene]\r\nNumOfFiles=two\r\n");
  EXPECT_THROW(WindowSetReader(path).Count(), ConversionError);
}

// Charts follow the windows in sections of their own: the windows read as before, and a set
// written without charts over one with them loses them.
TEST_F(WindowFileFormatTest, WindowSetChartsInSectionsOfTheirOwn) {
  const std::string path = temp_.FilePath("charts.qps");
  const std::vector<WindowSetChart> charts{{"Chart 1", 300, {{0, 3}, {1, 0}}},
                                           {"Pressure \xC3\xA9", 10, {}}};
  WriteWindowSet(path, {"/a/one.qpf", "/b/two.qpf"}, charts);
  EXPECT_EQ(Contents(path),
            "[Scene]\r\nFile0=/a/one.qpf\r\nFile1=/b/two.qpf\r\nNumOfFiles=2\r\n"
            "[Chart0]\r\nCaption=Chart 1\r\nSpan=300\r\nWindow0=0\r\nPosition0=3\r\n"
            "Window1=1\r\nPosition1=0\r\nNumOfSeries=2\r\n"
            "[Chart1]\r\nCaption=Pressure \xC3\xA9\r\nSpan=10\r\nNumOfSeries=0\r\n"
            "[Charts]\r\nNumOfCharts=2\r\n");
  const WindowSetReader set(path);
  ASSERT_EQ(set.Count(), 2);
  EXPECT_EQ(set.WindowFile(1), QString("/b/two.qpf"));
  EXPECT_EQ(set.Charts(), charts);

  WriteWindowSet(path, {"/a/one.qpf"});
  EXPECT_TRUE(WindowSetReader(path).Charts().empty());
  EXPECT_EQ(WindowSetReader(path).Count(), 1);

  // Hand-edited: a chart whose keys are no numbers is left out, a series without both keys too;
  // an older set has none.
  Put(path,
      "[Scene]\r\nNumOfFiles=0\r\n[Charts]\r\nNumOfCharts=3\r\n"
      "[Chart0]\r\nSpan=ten\r\n[Chart1]\r\nCaption=B\r\nNumOfSeries=2\r\nWindow0=4\r\n"
      "Window1=2\r\nPosition1=7\r\n");
  EXPECT_EQ(WindowSetReader(path).Charts(), (std::vector<WindowSetChart>{{"B", 60, {{2, 7}}}}));
  Put(path, "[Scene]\r\nNumOfFiles=0\r\n[Charts]\r\nNumOfCharts=x\r\n");
  EXPECT_TRUE(WindowSetReader(path).Charts().empty());
}

// A set names the files beside it: a relative entry is taken from the set's folder, wherever
// the set is opened from.
TEST_F(WindowFileFormatTest, RelativeEntriesOfASetAreInItsFolder) {
  const std::string folder = temp_.FilePath("plant");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/all.qps";
  Put(path,
      "[Scene]\r\nFile0=pump.qpf\r\nFile1=/elsewhere/tank.qpf\r\nFile2=../old/valve.qpf\r\n"
      "File3=\r\nNumOfFiles=4\r\n");
  const WindowSetReader set(path);
  EXPECT_EQ(set.WindowFile(0).toStdString(), folder + "/pump.qpf");
  EXPECT_EQ(set.WindowFile(1).toStdString(), "/elsewhere/tank.qpf");
  EXPECT_EQ(set.WindowFile(2).toStdString(), folder + "/../old/valve.qpf");
  EXPECT_EQ(set.WindowFile(3), QString()) << "an empty entry stays empty";
}

TEST_F(WindowFileFormatTest, SingleRegisterFunctionInASectionOfItsOwn) {
  const std::string path = temp_.FilePath("write.qpf");
  WindowDocument model = OneRegister();
  WriteWindowFile(path, model, WindowView{});
  const std::string older = Contents(path);
  EXPECT_EQ(older.find("[Write]"), std::string::npos) << "function 6 writes the older file";
  EXPECT_EQ(WindowFileReader(path).ReadSingleRegisterFunction(), 6);

  model.SingleRegisterFunction = 16;
  WriteWindowFile(path, model, WindowView{});
  EXPECT_NE(Contents(path).find("[Write]\r\nSingleRegisterFunction=16\r\n"), std::string::npos)
      << Contents(path);
  const WindowFileReader reader(path);
  EXPECT_EQ(reader.ReadSingleRegisterFunction(), 16);
  WindowDocument read;
  reader.ReadDefinition(read);
  EXPECT_EQ(read.Address, 100) << "an older reader reads the definition as it did";

  // Back to 6, the older file exactly.
  model.SingleRegisterFunction = 6;
  WriteWindowFile(path, model, WindowView{});
  EXPECT_EQ(Contents(path), older);

  // Anything but 16 is the function of a file without the key.
  for (const char* value : {"6", "15", "x", ""}) {
    Put(path, std::string("[DataDefinition]\r\nDeviceID=1\r\n[Write]\r\nSingleRegisterFunction=") +
                  value + "\r\n");
    EXPECT_EQ(WindowFileReader(path).ReadSingleRegisterFunction(), 6) << value;
  }
}

}  // namespace
}  // namespace quelby
