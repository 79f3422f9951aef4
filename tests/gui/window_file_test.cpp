// Window definition files and window set files, through the main window's File commands:
// round trips, files written by hand, files saved over older ones, hostile and mutated files.

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <random>
#include <sstream>

#include "files/settings_file.h"
#include "modal_catcher.h"
#include "ui/charts/chart_window.h"
#include "ui/charts/value_commands.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"
#include "ui/windows/data_window_file.h"
#include "wait.h"

using namespace quelby;

namespace {

// Binary mode keeps the CR LF pairs as they are on disk, so the tests can search for exact bytes.
// A file that can't be opened reads as an empty string.
std::string ReadAll(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any older file of that name. The unnamed stream is destroyed at the end of the
// statement, which flushes and closes it, so the text is on disk before the caller opens the file.
void WriteAll(const QString& path, const std::string& text) {
  std::ofstream(path.toStdString(), std::ios::binary) << text;
}

QString AliasCell(DataWindow* window, int i) {
  return window->grid->model()->index(GridRow(i), AliasColumn(i)).data().toString();
}

}  // namespace

// A hostile file's expected length where the file is refused and no window is left.
constexpr int Refused = -1;

class WindowFileTest : public QObject {
  Q_OBJECT

 private:
  // A directory of its own for each test: no test finds another's files to save over.
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<MainWindow> form_;
  // Paths the next file dialogs choose; an empty one cancels, Enter takes what the dialog shows.
  QStringList answers_;
  QList<QFileDialog*> asked_;  // the dialogs shown
  QStringList shown_;          // the file each showed when it came up
  static constexpr const char* Enter = "<Enter>";

  QString Path(const QString& name) const { return dir_->filePath(name); }
  // A path in a data table, which runs before init() makes the test's folder; Resolved() puts
  // the folder in.
  static QString DataPath(const QString& name) { return "<dir>/" + name; }
  QString Resolved(QString text) const { return text.replace("<dir>", dir_->path()); }

  void MakeForm() {
    form_ = std::make_unique<MainWindow>(Path("QuPlovane.ini").toStdString());
    form_->showSplashAtStart = false;
    form_->Commands().chooseFile = [this](QFileDialog& dialog) {
      asked_.append(&dialog);
      const QString selected = dialog.selectedFiles().value(0);
      shown_.append(selected);
      QString answer = answers_.isEmpty() ? QString() : answers_.takeFirst();
      if (answer == Enter) answer = selected;
      // As the dialog itself would, it keeps the name it gave.
      if (!answer.isEmpty()) dialog.selectFile(answer);
      return answer;
    };
    form_->show();
  }

  // Assigning, not appending, drops paths left over from an earlier command. The result is null
  // when the command opens no window, as when the table is full.
  DataWindow* Open(const QString& path) {
    answers_ = {path};
    return form_->Commands().OpenWindow();
  }

  // SaveWindowAs takes no window argument and works on the active one, so the window has to be
  // activated first or another one could be written to the path.
  void SaveAs(DataWindow* window, const QString& path) {
    form_->mdiArea->setActiveSubWindow(window->Frame());
    answers_ = {path};
    form_->Commands().SaveWindowAs();
  }

  QList<DataWindow*> OpenWindows() const { return form_->OpenDataWindows(); }

  // A holding-register window with a bit of everything a file keeps.
  DataWindow* FilledWindow(int address, int length) {
    DataWindow* window = form_->Commands().NewWindow();
    window->functionCombo->setCurrentIndex(2);
    window->deviceIdEdit->setText("17");
    window->addressEdit->setText(QString::number(address));
    window->lengthEdit->setText(QString::number(length));
    window->Frame()->setGeometry(30, 40, 600, 420);
    window->SetAliasText(3, "Pump \u00e9t\u00e9");
    window->Document().BgColor[ValueColumn(3)][GridRow(3)] = 0x00FF00;
    window->Document().BgColor[ValueColumn(length - 1)][GridRow(length - 1)] = 0x123456;
    CellThreshold& rule = window->Document().Thresholds[ValueColumn(4)][GridRow(4)];
    rule = {1, 2, -5, 70, 0x0000FF, static_cast<ColorCode>(0xFF00000F)};
    window->grid->setColumnWidth(0, 33);
    window->grid->setColumnWidth(2, 140);
    return window;
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    answers_.clear();
    asked_.clear();
    shown_.clear();
  }

  void cleanup() {
    form_.reset();
    QDir::setCurrent(QDir::tempPath());  // off the directory about to go
    dir_.reset();
  }

  void roundTripUnderBothConventions_data() {
    QTest::addColumn<bool>("registerNumbers");
    QTest::addColumn<int>("typedAddress");
    QTest::addColumn<int>("address");
    QTest::newRow("addresses") << false << 300 << 300;
    QTest::newRow("register numbers") << true << 301 << 300;
  }
  void roundTripUnderBothConventions() {
    QFETCH(bool, registerNumbers);
    QFETCH(int, typedAddress);
    QFETCH(int, address);
    MakeForm();
    form_->addressingConvention = registerNumbers;
    DataWindow* saved = FilledWindow(typedAddress, 25);
    const QString path = Path("round.qpf");
    SaveAs(saved, path);
    QCOMPARE(QString::fromStdString(saved->Document().FileName), path);
    QCOMPARE(saved->Frame()->windowTitle(), path);  // the caption names the file, as after Open
    QVERIFY(!saved->Changed());

    IniFile file(path.toStdString());
    QCOMPARE(file.ReadString("DataDefinition", "Address", ""), std::to_string(address));
    QCOMPARE(file.ReadString("Window", "Width", ""), std::string("600"));
    QCOMPARE(file.ReadString("Window", "Left", ""), std::string("30"));
    QCOMPARE(file.ReadString("ColorH", "ColorH4", ""), std::string("-16777201"));
    QCOMPARE(file.ReadString("Alias", "Alias24", "missing"), std::string());
    QCOMPARE(file.ReadString("Alias", "Alias25", "missing"), std::string("missing"));
    QCOMPARE(file.ReadString("Column size", "Column6", ""), std::string("100"));
    QCOMPARE(file.ReadString("Column size", "Column7", "missing"), std::string("missing"));
    QCOMPARE(file.ReadString("Column count", "Column count", ""), std::string("7"));

    DataWindow* loaded = Open(path);
    QVERIFY(loaded != nullptr);
    QCOMPARE(loaded->Frame()->windowTitle(), path);
    QCOMPARE(loaded->Document().WindowIndex, 1);
    QCOMPARE(form_->DataWindowCount(), 2);
    QCOMPARE(int(loaded->Document().DeviceID), 17);
    QCOMPARE(int(loaded->Document().Address), address);
    QCOMPARE(loaded->addressEdit->text(), QString::number(typedAddress));
    QCOMPARE(int(loaded->Document().Length), 25);
    QCOMPARE(int(loaded->Document().Function), 3);
    QCOMPARE(loaded->functionCombo->currentIndex(), 2);
    QVERIFY(loaded->hexadecimalButton->isEnabled());
    QCOMPARE(loaded->Frame()->geometry(), QRect(30, 40, 600, 420));
    QCOMPARE(AliasCell(loaded, 3), QString("Pump \u00e9t\u00e9"));
    QCOMPARE(loaded->Document().BgColor[ValueColumn(3)][GridRow(3)], 0x00FF00);
    QCOMPARE(loaded->Document().BgColor[ValueColumn(24)][GridRow(24)], 0x123456);
    QCOMPARE(loaded->Document().BgColor[ValueColumn(5)][GridRow(5)], White);
    const CellThreshold& rule = loaded->Document().Thresholds[ValueColumn(4)][GridRow(4)];
    QCOMPARE(int(rule.ThresholdEnable), 1);
    QCOMPARE(rule.ThresholdType, 2);
    QCOMPARE(rule.ThresholdL, -5);
    QCOMPARE(rule.ThresholdH, 70);
    QCOMPARE(rule.ColorL, 0x0000FF);
    QCOMPARE(rule.ColorH, static_cast<ColorCode>(0xFF00000F));
    QCOMPARE(loaded->grid->columnCount(), 7);
    QCOMPARE(loaded->grid->columnWidth(0), 33);
    QCOMPARE(loaded->grid->columnWidth(2), 140);
    QCOMPARE(loaded->grid->columnWidth(1), 72);
    QCOMPARE(QString::fromStdString(loaded->Document().FileName), path);
    QVERIFY(form_->Actions().closeAllAction->isEnabled());

    // Saving an unchanged window rewrites the same file byte for byte.
    const std::string before = ReadAll(path);
    form_->mdiArea->setActiveSubWindow(loaded->Frame());
    form_->Commands().SaveWindow();
    QVERIFY(asked_.size() == 2);  // one Save as, one Open: Save window did not ask
    QCOMPARE(ReadAll(path), before);
  }

  // A number type in a byte order is kept in the file and comes back, and so does a display
  // format; a window without a usable key shows Decimal.
  void numberFormatComesBack() {
    MakeForm();
    DataWindow* saved = FilledWindow(10, 8);
    saved->SetFormat({DisplayFormat::Decimal, NumberFormat{NumberType::Uint32, WordOrder::DCBA}});
    const QString path = Path("number.qpf");
    SaveAs(saved, path);
    QCOMPARE(IniFile(path.toStdString()).ReadString("Window", "NumberFormat", ""),
             std::string("uint32 DCBA"));
    DataWindow* loaded = Open(path);
    QVERIFY(loaded->moreButton->isChecked());
    QCOMPARE(loaded->numberTypeCombo->currentText(), QString("uint32"));
    QCOMPARE(loaded->wordOrderCombo->currentText(), QString("DCBA"));
    QVERIFY(!loaded->Changed());

    saved->hexadecimalButton->setChecked(true);
    form_->mdiArea->setActiveSubWindow(saved->Frame());
    form_->Commands().SaveWindow();
    QCOMPARE(IniFile(path.toStdString()).ReadString("Window", "NumberFormat", "none"),
             std::string("none"));
    QVERIFY(Open(path)->hexadecimalButton->isChecked());

    struct Case {
      const char* function;
      const char* value;
    };
    for (const Case& c :
         {Case{"3", "int32 XYZW"}, Case{"4", "\xC3\xA9"}, Case{"1", "int32 CDAB"}}) {
      const QString odd = Path("odd.qpf");
      WriteAll(odd, std::string("[DataDefinition]\r\nFunction=") + c.function +
                        "\r\nLength=4\r\n[Window]\r\nNumberFormat=" + c.value + "\r\n");
      DataWindow* window = Open(odd);
      QVERIFY2(window->decimalButton->isChecked(), c.value);
      QCOMPARE(window->Format(), WindowFormat{});
    }
  }

  // A float window showing its registers' characters "2 char/reg sw" reopens as it was shown.
  void displayFormatAndAsciiComeBack() {
    MakeForm();
    DataWindow* saved = FilledWindow(10, 8);
    saved->floatButton->setChecked(true);
    saved->asciiCheck->setChecked(true);
    saved->twoCharSwappedButton->setChecked(true);
    const QString path = Path("float.qpf");
    SaveAs(saved, path);
    DataWindow* loaded = Open(path);
    QVERIFY(loaded->floatButton->isChecked());
    QCOMPARE(loaded->Format(), saved->Format());
    QVERIFY(loaded->asciiCheck->isChecked());
    QVERIFY(loaded->twoCharSwappedButton->isChecked());
    QVERIFY(loaded->twoCharSwappedButton->isEnabled());
    QCOMPARE(loaded->Ascii(), AsciiMode::TwoCharSwapped);
    QVERIFY(!loaded->Changed());

    // The characters chosen stay chosen with the box off; a coil window keeps Decimal.
    saved->asciiCheck->setChecked(false);
    saved->functionCombo->setCurrentIndex(0);
    form_->mdiArea->setActiveSubWindow(saved->Frame());
    form_->Commands().SaveWindow();
    loaded = Open(path);
    QVERIFY(!loaded->asciiCheck->isChecked());
    QVERIFY(loaded->twoCharSwappedButton->isChecked());
    QCOMPARE(loaded->Ascii(), AsciiMode::Off);
    QVERIFY(loaded->decimalButton->isChecked());
  }

  void dialogsCarryFiltersAndCancelChangesNothing() {
    MakeForm();
    DataWindow* window = form_->Commands().NewWindow();
    QVERIFY(form_->Commands().OpenWindow() == nullptr);  // cancelled
    QCOMPARE(form_->DataWindowCount(), 1);
    QCOMPARE(asked_.last()->nameFilters(), QStringList{"Plovane file (*.qpf)"});
    QVERIFY(asked_.last()->testOption(QFileDialog::DontUseNativeDialog));

    form_->mdiArea->setActiveSubWindow(window->Frame());
    form_->Commands().SaveWindow();  // no file name yet: asks, and is cancelled
    QCOMPARE(asked_.last()->defaultSuffix(), QString("qpf"));
    QVERIFY(asked_.last()->testOption(QFileDialog::DontConfirmOverwrite));
    QVERIFY(window->Document().FileName.empty());

    answers_ = {Path("typed")};  // a name without suffix gets one
    form_->Commands().SaveWindow();
    QCOMPARE(QString::fromStdString(window->Document().FileName), Path("typed.qpf"));
    QVERIFY(QFile::exists(Path("typed.qpf")));

    form_->Commands().SaveWindowSet();
    QCOMPARE(asked_.last()->nameFilters(), QStringList{"Plovane Scene (*.qps)"});
    QCOMPARE(asked_.last()->defaultSuffix(), QString("qps"));
    form_->Commands().LoadWindowSet();
    QCOMPARE(asked_.last()->fileMode(), QFileDialog::AnyFile);
    QCOMPARE(form_->DataWindowCount(), 1);
  }

  // Ctrl+S from the grid saves the active window (asking for a name the first time, then not);
  // a shortcut bound to two actions would fire neither.
  void ctrlSSavesTheActiveWindow() {
    MakeForm();
    QHash<QKeySequence, QString> bound;
    for (QAction* action : form_->findChildren<QAction*>()) {
      for (const QKeySequence& key : action->shortcuts()) {
        QVERIFY2(!bound.contains(key), qPrintable(key.toString() + " is bound twice"));
        bound.insert(key, action->objectName());
      }
    }
    QCOMPARE(bound.value(QKeySequence("F5")), QString("Connec1"));
    QCOMPARE(bound.value(QKeySequence("F6")), QString("Disconnect1"));

    DataWindow* other = form_->Commands().NewWindow();
    DataWindow* window = form_->Commands().NewWindow();
    form_->mdiArea->setActiveSubWindow(window->Frame());
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    window->grid->setFocus();
    answers_ = {Path("keyed.qpf")};
    QTest::keyClick(window->grid, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(QString::fromStdString(window->Document().FileName), Path("keyed.qpf"));
    QVERIFY(other->Document().FileName.empty());
    QCOMPARE(asked_.size(), 1);

    window->lengthEdit->setText("7");
    window->lengthEdit->editingFinished();
    window->grid->setFocus();
    QTest::keyClick(window->grid, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(asked_.size(), 1);  // it has a name now
    std::ifstream in(Path("keyed.qpf").toStdString());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    QVERIFY2(text.find("Length=7") != std::string::npos, text.c_str());
  }

  // Each file dialog starts in the folder of the last file chosen in any of them.
  void dialogsStartInTheFolderUsedLast() {
    MakeForm();
    QVERIFY(QDir(dir_->path()).mkdir("sub"));
    const QString sub = QFileInfo(Path("sub")).absoluteFilePath();
    SaveAs(form_->Commands().NewWindow(), Path("sub/one.qpf"));
    QVERIFY(QFile::exists(Path("sub/one.qpf")));

    form_->Commands().OpenWindow();  // cancelled
    QCOMPARE(asked_.last()->directory().absolutePath(), sub);
    form_->Commands().LoadWindowSet();
    QCOMPARE(asked_.last()->directory().absolutePath(), sub);

    // A file opened elsewhere moves it; a new window's name is suggested there.
    WriteAll(Path("two.qpf"), "[DataDefinition]\r\nLength=3\r\n");
    QVERIFY(Open(Path("two.qpf")) != nullptr);
    form_->Commands().NewWindow();
    form_->Commands().SaveWindow();  // cancelled
    QCOMPARE(asked_.last()->directory().absolutePath(), QFileInfo(dir_->path()).absoluteFilePath());
    QVERIFY(shown_.last().startsWith(QFileInfo(dir_->path()).absoluteFilePath() + "/NONAME"));
  }

  void handWrittenFileWithWindows1252Alias() {
    MakeForm();
    const QString path = Path("hand.qpf");
    WriteAll(path,
             "[General]\r\nFileOwner=x\r\n[DataDefinition]\r\nDeviceID=44\r\nAddress=0x10\r\n"
             "Length=12\r\nFunction=4\r\n[Window]\r\nWidth=500\r\nHeight=300\r\nTop=7\r\n"
             "Left=9\r\n[alias]\r\nALIAS0=Temp\xE9rature\r\nAlias11=\x80 last\r\n"
             "[BgColor]\r\nBgColor1=$FF\r\nBgColor2=junk\r\n[ThresholdEnable]\r\n"
             "ThresholdEnable1=7\r\n[Column size]\r\nColumn2=55\r\n[Window state]\r\n"
             "State=1\r\n");
    DataWindow* window = Open(path);
    QCOMPARE(int(window->Document().DeviceID), 44);
    QCOMPARE(int(window->Document().Address), 16);
    QCOMPARE(int(window->Document().Length), 12);
    QCOMPARE(window->functionCombo->currentIndex(), 3);
    QCOMPARE(AliasCell(window, 0), QString("Temp\u00e9rature"));
    QCOMPARE(AliasCell(window, 11), QString("\u20ac last"));
    QCOMPARE(window->Document().BgColor[ValueColumn(1)][GridRow(1)], 0xFF);
    QCOMPARE(window->Document().BgColor[ValueColumn(2)][GridRow(2)], White);
    QCOMPARE(int(window->Document().Thresholds[ValueColumn(1)][GridRow(1)].ThresholdEnable), 1);
    QCOMPARE(window->Document().Thresholds[ValueColumn(1)][GridRow(1)].ColorL, White);
    QCOMPARE(window->grid->columnWidth(2), 55);
    QCOMPARE(window->grid->columnWidth(0), 100);  // a missing width is 100
    QCOMPARE(window->grid->columnWidth(3), 100);
    QVERIFY(window->Frame()->isMaximized());

    // Saved back in place under the name as written, the alias in UTF-8.
    form_->Commands().SaveWindow();
    QVERIFY(ReadAll(path).find("[alias]\r\nALIAS0=Temp\xC3\xA9rature\r\n") != std::string::npos);
    QVERIFY(ReadAll(path).find("FileOwner=Quelby! Modbus Master Simulator\r\n") !=
            std::string::npos);
    QVERIFY(ReadAll(path).find("State=1\r\n") != std::string::npos);
  }

  // A file's length goes through the window's own check: the window never polls more than its
  // grid shows, and its error line says why the file's length was not taken.
  void lengthBeyondTheGridIsRefused() {
    MakeForm();
    const QString path = Path("long.qpf");
    WriteAll(path, "[DataDefinition]\r\nDeviceID=7\r\nAddress=20\r\nLength=200\r\nFunction=1\r\n");
    DataWindow* window = Open(path);
    QCOMPARE(int(window->Document().Length), 10);
    QCOMPARE(window->lengthEdit->text(), QString("10"));
    QCOMPARE(window->grid->columnCount(), 5);
    QCOMPARE(window->errorLabel->text(),
             QString("Length '200' is out of range: it takes 1 to 100"));
    QCOMPARE(int(window->Document().DeviceID), 7);  // the rest of the definition is taken
    QCOMPARE(int(window->Document().Address), 20);
  }

  // A file that is no window file, or one whose window would write or poll another unit,
  // address or length than the file says, is refused: the message, and no window left to poll
  // a definition nobody gave, nor the file among the recent ones.
  void refusedFiles_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");
    const QString path = DataPath("refused.qpf");
    QTest::newRow("write")
        << QByteArray("[DataDefinition]\r\nDeviceID=9\r\nAddress=0\r\nLength=5\r\nFunction=16\r\n")
        << "'16' is out of range: Function in " + path + " takes 1 to 4";
    QTest::newRow("unit wraps") << QByteArray("[DataDefinition]\r\nDeviceID=257\r\nFunction=3\r\n")
                                << "'257' is out of range: DeviceID in " + path + " takes 0 to 255";
    QTest::newRow("length over the function's limit")
        << QByteArray("[DataDefinition]\r\nDeviceID=4\r\nLength=126\r\nFunction=4\r\n")
        << "'126' is out of range: Length in " + path + " takes 1 to 125 for Function 4";
    QTest::newRow("no window file")
        << QByteArray("root:x:0:0:root:/root:/bin/bash\n")
        << path + " is not a window file: it has no [DataDefinition] section";
  }
  void refusedFiles() {
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    MakeForm();
    const QString path = Path("refused.qpf");
    WriteAll(path, text.toStdString());
    test::ModalCatcher catcher;
    QVERIFY(Open(path) == nullptr);
    QCOMPARE(catcher.Texts(), QStringList{Resolved(message)});
    QCoreApplication::processEvents();
    QVERIFY(OpenWindows().isEmpty());  // its slot stays taken, as a closed window's does
    QVERIFY(!form_->Commands().RecentFiles().contains(path));
    // From the command line too.
    QVERIFY(!form_->Commands().OpenFile(path));
    QCoreApplication::processEvents();
    QVERIFY(OpenWindows().isEmpty());
  }

  void nonIntegerWindowKeyStopsTheLoad() {
    MakeForm();
    const QString path = Path("bad.qpf");
    WriteAll(path,
             "[DataDefinition]\r\nDeviceID=5\r\nLength=30\r\nFunction=2\r\n[Window]\r\n"
             "Width=wide\r\n[Alias]\r\nAlias0=never read\r\n");
    test::ModalCatcher catcher;
    DataWindow* window = Open(path);
    QCOMPARE(catcher.Texts(), QStringList{"'wide' is not a valid integer value"});
    QVERIFY(window != nullptr);
    QVERIFY(window->Document().FileName.empty());
    QCOMPARE(int(window->Document().DeviceID), 5);  // read before the failure
    QCOMPARE(int(window->Document().Length), 30);
    QCOMPARE(window->Document().Aliases[0], std::string());
    QCOMPARE(window->Document().WindowIndex, 0);  // keeps its slot
    QCOMPARE(form_->DataWindowCount(), 1);
    QVERIFY(form_->Actions().closeAllAction->isEnabled());
    window->Frame()->close();
    QTRY_VERIFY(form_->dataWindows.At(0) == nullptr);
  }

  void shorterWindowSavedOverLongerKeepsOldKeys() {
    MakeForm();
    const QString path = Path("over.qpf");
    DataWindow* window = FilledWindow(0, 20);
    window->SetAliasText(15, "fifteen");
    SaveAs(window, path);
    window->lengthEdit->setText("10");
    window->SetAliasText(2, "two");
    form_->Commands().SaveWindow();
    IniFile file(path.toStdString());
    QCOMPARE(file.ReadString("DataDefinition", "Length", ""), std::string("10"));
    QCOMPARE(file.ReadString("Alias", "Alias15", ""), std::string("fifteen"));
    QCOMPARE(file.ReadString("BgColor", "BgColor19", ""), std::to_string(0x123456));
    QCOMPARE(file.ReadString("Alias", "Alias2", ""), std::string("two"));
    // Keys stay where they were: Alias10..19 still follow Alias9, not the file's end.
    const std::string text = ReadAll(path);
    QVERIFY(text.find("Alias9=") < text.find("Alias10=") &&
            text.find("Alias19=") < text.find("[BgColor]"));

    DataWindow* loaded = Open(path);
    QCOMPARE(int(loaded->Document().Length), 10);
    QCOMPARE(loaded->Document().Aliases[15],
             std::string());  // only registers below Length are read
    QCOMPARE(AliasCell(loaded, 2), QString("two"));
  }

  void lengthZeroSavesNoRegisterSections() {
    MakeForm();
    DataWindow* window = form_->Commands().NewWindow();
    // As a file may hold it; the edit refuses it.
    window->Document().Length = 0;
    window->RebuildGrid();
    SaveAs(window, Path("zero.qpf"));
    const std::string text = ReadAll(Path("zero.qpf"));
    for (const char* absent : {"[Alias]", "[BgColor]", "[ThresholdEnable]", "[ColorH]"}) {
      QVERIFY2(text.find(absent) == std::string::npos, absent);
    }
    QVERIFY(text.find("[Column size]\r\nColumn0=") != std::string::npos);
  }

  void refusedWriteKeepsFileName() {
    MakeForm();
    DataWindow* window = form_->Commands().NewWindow();
    SaveAs(window, Path("first.qpf"));
    test::ModalCatcher catcher;
    const QString blocked = Path("no-such-dir/w.qpf");
    SaveAs(window, blocked);
    QCOMPARE(catcher.Texts(), QStringList{"Unable to write to " + blocked});
    QCOMPARE(QString::fromStdString(window->Document().FileName), Path("first.qpf"));
  }

  void openRefusesTheSixtySixthWindow() {
    MakeForm();
    for (int i = 0; i < Workspace::Capacity; ++i) form_->Commands().NewWindow()->Frame()->close();
    test::ModalCatcher catcher;
    QVERIFY(Open(Path("any.qpf")) == nullptr);
    QTRY_COMPARE(catcher.Texts().size(), 1);
    QCOMPARE(form_->DataWindowCount(), Workspace::Capacity);
  }

  // Files no writer produces: each must load without crashing or hanging, the window's fields
  // checked as the window's own edits check them.
  void hostileFilesLoad_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("length");
    std::mt19937 random(7);
    QByteArray junk(200 * 1024, 0);
    for (char& c : junk) c = static_cast<char>(random() & 0xFF);
    QByteArray keys = "[DataDefinition]\r\nLength=100\r\n[Alias]\r\n";
    for (int i = 0; i < 10000; ++i) keys += "Alias" + QByteArray::number(i) + "=x\r\n";
    QByteArray longValue =
        "[DataDefinition]\r\nLength=5\r\n[Alias]\r\nAlias0=" + QByteArray(100000, 'a') + "\r\n";
    QTest::newRow("random bytes") << junk << Refused;
    QTest::newRow("10000 keys") << keys << 100;
    QTest::newRow("long alias") << longValue << 5;
    QTest::newRow("huge numbers")
        << QByteArray(
               "[DataDefinition]\r\nDeviceID=2147483647\r\nAddress=-1\r\nLength=65535\r\n"
               "Function=-2147483648\r\n[Window]\r\nWidth=2147483647\r\nHeight=-5\r\n"
               "Top=2147483647\r\nLeft=-2147483648\r\n[Column size]\r\nColumn0=-9\r\n"
               "Column1=2147483647\r\n[BgColor]\r\nBgColor99=99999999999999\r\n")
        << Refused;  // at DeviceID
    // Beyond what the grid shows: the length is refused, the window keeps its own 10.
    QTest::newRow("length 101") << QByteArray("[DataDefinition]\r\nLength=101\r\n") << 10;
    QTest::newRow("length 65536") << QByteArray("[DataDefinition]\r\nLength=65536\r\n") << Refused;
    // No window file.
    QTest::newRow("empty") << QByteArray() << Refused;
    QTest::newRow("unterminated section") << QByteArray("[DataDefinition\r\nLength=50") << Refused;
    static constexpr char withNul[] = "[DataDefinition]\r\nLength=3\0\r\nLength=9";
    QTest::newRow("nul inside") << QByteArray(withNul, sizeof withNul - 1) << 3;
  }
  void hostileFilesLoad() {
    QFETCH(QByteArray, content);
    QFETCH(int, length);
    MakeForm();
    const QString path = Path("hostile.qpf");
    WriteAll(path, content.toStdString());
    test::ModalCatcher catcher;
    QElapsedTimer clock;
    clock.start();
    DataWindow* window = Open(path);
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    if (length == Refused) {
      QVERIFY(window == nullptr);
      QCOMPARE(catcher.Texts().size(), 1);
      QCoreApplication::processEvents();
      QVERIFY(OpenWindows().isEmpty());
      return;
    }
    QVERIFY(window != nullptr);
    QCOMPARE(form_->DataWindowCount(), 1);
    QCOMPARE(int(window->Document().Length), length);
    QVERIFY(window->grid->columnCount() <= 23);
    // The window still saves and reloads.
    SaveAs(window, Path("again.qpf"));
    QCOMPARE(QString::fromStdString(window->Document().FileName), Path("again.qpf"));
    QVERIFY(Open(Path("again.qpf")) != nullptr);
  }

  // Valid files mutated at random: byte flips, cuts, junk lines and huge numbers.
  void mutatedFilesNeverCrash() {
    MakeForm();
    DataWindow* original = FilledWindow(100, 35);
    const QString seedPath = Path("seed.qpf");
    SaveAs(original, seedPath);
    original->Frame()->close();
    const std::string seed = ReadAll(seedPath);
    QVERIFY(seed.size() > 1000);

    std::mt19937 random(20110415);
    const char* junkLines[] = {"\r\n[DataDefinition]\r\nLength=99999\r\n",
                               "\r\nFunction=0x7FFFFFFF\r\n",
                               "\r\n[Window state]\r\nState=1\r\n",
                               "\r\n====\r\n[[]]\r\n",
                               "\r\nColumn3=-2147483648\r\n",
                               "\r\nAddress=4294967296\r\n"};
    test::ModalCatcher catcher;
    int loads = 0;
    int failures = 0;
    int refusals = 0;
    // The same mutants each run, however fast the machine. Each form holds 65 windows; a fresh
    // one takes over when it is full.
    for (int iteration = 0; iteration < 300; ++iteration) {
      std::string text = seed;
      const int mutations = 1 + static_cast<int>(random() % 6);
      for (int m = 0; m < mutations; ++m) {
        const std::size_t at = random() % (text.size() + 1);
        switch (random() % 4) {
          case 0:
            if (!text.empty()) text[at % text.size()] ^= static_cast<char>(1 << (random() % 8));
            break;
          case 1:
            text.resize(at);
            break;
          case 2:
            text.insert(at, junkLines[random() % std::size(junkLines)]);
            break;
          default: {
            const std::size_t digit = text.find_first_of("0123456789", at);
            if (digit != std::string::npos) text.insert(digit, "99999999999");
          }
        }
      }
      WriteAll(Path("mutant.qpf"), text);
      if (form_->dataWindows.Full()) MakeForm();
      const int32_t before = form_->DataWindowCount();
      DataWindow* window = Open(Path("mutant.qpf"));
      ++loads;
      QCOMPARE(form_->DataWindowCount(), before + 1);
      if (window == nullptr) {
        // Refused whole: no window of it is left.
        ++refusals;
        QCoreApplication::processEvents();
        QVERIFY(OpenWindows().isEmpty());
        continue;
      }
      if (window->Document().FileName.empty()) ++failures;
      // The grid within its layouts; loaded or refused, the window only reads; a complete load
      // shows the definition it holds.
      QVERIFY(window->grid->columnCount() >= 3 && window->grid->columnCount() <= 23);
      QVERIFY(window->Document().Function >= 1 && window->Document().Function <= 4);
      if (!window->Document().FileName.empty()) {
        QCOMPARE(window->functionCombo->currentIndex(), window->Document().Function - 1);
        QCOMPARE(window->deviceIdEdit->text(), QString::number(window->Document().DeviceID));
        QCOMPARE(window->lengthEdit->text(), QString::number(window->Document().Length));
      }
      window->Frame()->close();
      QCoreApplication::processEvents();
    }
    qInfo("mutated loads: %d, stopped on a conversion error: %d, refused: %d", loads, failures,
          refusals);
    // The mutations reach every path: refused, stopped on a conversion error, loaded whole.
    QVERIFY(refusals > 0);
    QVERIFY(failures > 0 && failures + refusals < loads);
  }

  void windowSetSkipsUnsavedAndClosedWindows() {
    MakeForm();
    DataWindow* first = form_->Commands().NewWindow();
    SaveAs(first, Path("a.qpf"));
    form_->Commands().NewWindow();  // never saved
    DataWindow* closed = form_->Commands().NewWindow();
    SaveAs(closed, Path("closed.qpf"));
    DataWindow* third = form_->Commands().NewWindow();
    third->lengthEdit->setText("30");
    SaveAs(third, Path("c.qpf"));
    closed->Frame()->close();
    QTRY_VERIFY(form_->dataWindows.At(2) == nullptr);

    const QString set = Path("set.qps");
    answers_ = {set};
    test::ModalCatcher catcher;
    catcher.Answer({QMessageBox::Ignore});  // the window without a file is left out
    form_->Commands().SaveWindowSet();
    QCOMPARE(catcher.Texts(), QStringList{"NONAME2 has no file, so the set cannot name it."});
    IniFile file(set.toStdString());
    QCOMPARE(file.ReadString("Scene", "File0", ""), Path("a.qpf").toStdString());
    QCOMPARE(file.ReadString("Scene", "File1", ""), Path("c.qpf").toStdString());
    QCOMPARE(file.ReadString("Scene", "NumOfFiles", ""), std::string("2"));
    QVERIFY(ReadAll(set).find("File1=") < ReadAll(set).find("NumOfFiles="));

    form_->Commands().CloseAll();
    QTRY_COMPARE(form_->mdiArea->subWindowList().size(), 0);
    for (int round = 1; round <= 2; ++round) {  // loading twice opens every window twice
      answers_ = {set};
      form_->Commands().LoadWindowSet();
      const QList<DataWindow*> windows = OpenWindows();
      QCOMPARE(windows.size(), 2 * round);
      QCOMPARE(windows[2 * round - 2]->Frame()->windowTitle(), Path("a.qpf"));
      QCOMPARE(int(windows[2 * round - 1]->Document().Length), 30);
      QCOMPARE(windows[2 * round - 1]->Document().WindowIndex, 4 + 2 * round - 1);
    }
    QVERIFY(form_->Actions().closeAllAction->isEnabled());  // windows are open
  }

  // A set keeps its charts, each series by the window it plots; a series of a window the set
  // cannot name is left out.
  void windowSetRestoresCharts() {
    MakeForm();
    DataWindow* first = form_->Commands().NewWindow();
    SaveAs(first, Path("a.qpf"));
    DataWindow* unsaved = form_->Commands().NewWindow();
    DataWindow* third = form_->Commands().NewWindow();
    SaveAs(third, Path("c.qpf"));
    const auto plot = [](DataWindow* window, int position) {
      window->grid->selectionModel()->clearSelection();
      window->grid->selectionModel()->select(
          window->grid->model()->index(GridRow(position), ValueColumn(position)),
          QItemSelectionModel::Select);
    };
    plot(third, 2);
    ChartWindow* chart = form_->Values().Plot(third);
    plot(unsaved, 0);
    form_->Values().Plot(unsaved, chart);
    plot(first, 0);
    form_->Values().Plot(first, chart);
    chart->spanCombo->setCurrentIndex(3);  // 5 min
    plot(unsaved, 1);
    form_->Values().Plot(unsaved);  // a chart of no saved window

    const QString set = Path("charts.qps");
    answers_ = {set};
    test::ModalCatcher catcher;
    catcher.Answer({QMessageBox::Ignore});
    form_->Commands().SaveWindowSet();
    form_->Commands().CloseAll();
    for (ChartWindow* open : form_->Values().Charts()) open->Frame()->close();
    QTRY_COMPARE(form_->mdiArea->subWindowList().size(), 0);

    answers_ = {set};
    form_->Commands().LoadWindowSet();
    const QList<DataWindow*> windows = OpenWindows();
    QCOMPARE(windows.size(), 2);
    const QList<ChartWindow*> charts = form_->Values().Charts();
    QCOMPARE(charts.size(), 1);
    ChartWindow* loaded = charts[0];
    QCOMPARE(loaded->windowTitle(), QString("Chart 1"));
    QCOMPARE(loaded->Span(), int64_t{300'000});
    QCOMPARE(loaded->spanCombo->currentIndex(), 3);
    QCOMPARE(loaded->SeriesCount(), 2);
    QCOMPARE(loaded->SeriesWindow(0), windows[1]);  // c.qpf
    QCOMPARE(loaded->SeriesPosition(0), 2);
    QCOMPARE(loaded->SeriesWindow(1), windows[0]);
    QCOMPARE(loaded->SeriesPosition(1), 0);
  }

  void smallerSetSavedOverLargerKeepsOldEntries() {
    const QString set = Path("five.qps");
    WriteAll(set, "[Scene]\r\nFile0=p\r\nFile1=q\r\nFile2=" + Path("x2.qpf").toStdString() +
                      "\r\nFile3=r\r\nFile4=s\r\nNumOfFiles=5\r\n[Other]\r\nkept=1\r\n");
    MakeForm();
    SaveAs(form_->Commands().NewWindow(), Path("one.qpf"));
    SaveAs(form_->Commands().NewWindow(), Path("two.qpf"));
    answers_ = {set};
    test::ModalCatcher catcher;
    catcher.Answer({QMessageBox::Yes});  // replace it
    form_->Commands().SaveWindowSet();
    QCOMPARE(catcher.Texts(), QStringList{set + " already exists."});
    IniFile file(set.toStdString());
    QCOMPARE(file.ReadString("Scene", "File0", ""), Path("one.qpf").toStdString());
    QCOMPARE(file.ReadString("Scene", "File2", ""), Path("x2.qpf").toStdString());
    QCOMPARE(file.ReadString("Scene", "File4", ""), std::string("s"));
    QCOMPARE(file.ReadString("Other", "kept", ""), std::string("1"));
    QCOMPARE(file.ReadString("Scene", "NumOfFiles", ""), std::string("2"));

    answers_ = {set};
    form_->Commands().LoadWindowSet();
    QCOMPARE(OpenWindows().size(), 4);
    QCOMPARE(OpenWindows()[3]->Frame()->windowTitle(), Path("two.qpf"));
  }

  void setLoadFailures_data() {
    QTest::addColumn<QByteArray>("set");
    QTest::addColumn<int>("windows");
    QTest::addColumn<int>("taken");  // a refused entry's window took one, as a closed one has
    QTest::addColumn<QString>("message");
    QTest::newRow("count not a number")
        << QByteArray("[Scene]\r\nFile0=good.qpf\r\nNumOfFiles=x\r\n") << 0 << 0
        << "'x' is not a valid integer value";
    // The message names the entry that failed.
    const QString set = DataPath("s.qps");
    QTest::newRow("stops after a failed window")
        << QByteArray(
               "[Scene]\r\nFile0=good.qpf\r\nFile1=bad.qpf\r\nFile2=good.qpf\r\n"
               "NumOfFiles=3\r\n")
        << 2 << 2
        << "Cannot open File1 (" + DataPath("bad.qpf") + ") of the window set " + set +
               ": '1x' is not a valid integer value";
    QTest::newRow("missing file")
        << QByteArray("[Scene]\r\nFile0=good.qpf\r\nFile1=absent.qpf\r\nNumOfFiles=2\r\n") << 1 << 2
        << "Cannot open File1 (" + DataPath("absent.qpf") + ") of the window set " + set +
               ": Cannot open " + DataPath("absent.qpf") + ": No such file or directory";
    QTest::newRow("missing entry")
        << QByteArray("[Scene]\r\nFile0=good.qpf\r\nNumOfFiles=2\r\n") << 1 << 2
        << "Cannot open File1 of the window set " + set + ": no window file is named";
    QTest::newRow("entry is a folder")
        << QByteArray("[Scene]\r\nFile0=good.qpf\r\nFile1=folder.qpf\r\nNumOfFiles=2\r\n") << 1 << 2
        << "Cannot open File1 (" + DataPath("folder.qpf") + ") of the window set " + set +
               ": Cannot open " + DataPath("folder.qpf") + ": Is a directory";
    QTest::newRow("entry out of range")
        << QByteArray("[Scene]\r\nFile0=write.qpf\r\nFile1=good.qpf\r\nNumOfFiles=2\r\n") << 0 << 1
        << "Cannot open File0 (" + DataPath("write.qpf") + ") of the window set " + set +
               ": '15' is out of range: Function in " + DataPath("write.qpf") + " takes 1 to 4";
    QTest::newRow("negative count")
        << QByteArray("[Scene]\r\nNumOfFiles=-3\r\n") << 0 << 0 << QString();
    QTest::newRow("no scene") << QByteArray("garbage\r\n") << 0 << 0 << QString();
  }
  void setLoadFailures() {
    QFETCH(QByteArray, set);
    QFETCH(int, windows);
    QFETCH(int, taken);
    QFETCH(QString, message);
    WriteAll(Path("good.qpf"), "[DataDefinition]\r\nLength=20\r\n");
    WriteAll(Path("bad.qpf"), "[DataDefinition]\r\nLength=1x\r\n");
    WriteAll(Path("write.qpf"), "[DataDefinition]\r\nFunction=15\r\n");
    QDir(dir_->path()).mkpath("folder.qpf");
    WriteAll(Path("s.qps"), set.toStdString());
    MakeForm();
    test::ModalCatcher catcher;
    answers_ = {Path("s.qps")};
    form_->Commands().LoadWindowSet();
    QCOMPARE(OpenWindows().size(), windows);
    QCOMPARE(form_->DataWindowCount(), taken);
    QCOMPARE(catcher.Texts(), message.isEmpty() ? QStringList() : QStringList{Resolved(message)});
  }

  // The entries of a set are the files beside it, wherever the program runs from.
  void setEntriesAreTakenFromTheSetsFolder() {
    QDir(dir_->path()).mkdir("plant");
    WriteAll(Path("plant/pump.qpf"), "[DataDefinition]\r\nLength=20\r\nFunction=3\r\n");
    WriteAll(Path("pump.qpf"), "[DataDefinition]\r\nLength=7\r\n");  // not the set's
    WriteAll(Path("plant/all.qps"), "[Scene]\r\nFile0=pump.qpf\r\nNumOfFiles=1\r\n");
    QDir::setCurrent(dir_->path());
    MakeForm();
    test::ModalCatcher catcher;
    answers_ = {Path("plant/all.qps")};
    form_->Commands().LoadWindowSet();
    QCOMPARE(OpenWindows().size(), 1);
    QCOMPARE(OpenWindows()[0]->Frame()->windowTitle(), Path("plant/pump.qpf"));
    QCOMPARE(int(OpenWindows()[0]->Document().Length), 20);
    QVERIFY(catcher.Texts().isEmpty());
  }

  // Windows without a file are offered to be saved before a set names the windows; those still
  // without one are named.
  void setSaveOffersToSaveWindowsWithoutFile() {
    MakeForm();
    DataWindow* saved = form_->Commands().NewWindow();
    SaveAs(saved, Path("saved.qpf"));
    DataWindow* untouched = form_->Commands().NewWindow();
    DataWindow* changed = form_->Commands().NewWindow();
    changed->lengthEdit->setText("20");
    test::ModalCatcher catcher;
    catcher.Answer({QMessageBox::SaveAll});
    // A path for the untouched window, none for the changed one, then the set's.
    answers_ = {Path("untouched.qpf"), QString(), Path("set.qps")};
    form_->Commands().SaveWindowSet();
    QTRY_COMPARE(catcher.Texts().size(), 2);
    QCOMPARE(catcher.Texts()[0],
             QString("2 data windows have no file, so the set cannot name them."));
    QVERIFY(catcher.InformativeTexts()[0].startsWith("NONAME2\nNONAME3\n"));
    QCOMPARE(catcher.Texts()[1], QString("Left out of the set, as they have no file:"));
    QCOMPARE(catcher.InformativeTexts()[1], QString("NONAME3"));
    QCOMPARE(QString::fromStdString(untouched->Document().FileName), Path("untouched.qpf"));
    IniFile file(Path("set.qps").toStdString());
    QCOMPARE(file.ReadString("Scene", "File1", ""), Path("untouched.qpf").toStdString());
    QCOMPARE(file.ReadString("Scene", "NumOfFiles", ""), std::string("2"));

    // Cancel writes no set.
    catcher.Clear();
    catcher.Answer({QMessageBox::Cancel});
    answers_ = {Path("other.qps")};
    form_->Commands().SaveWindowSet();
    QTRY_COMPARE(catcher.Texts().size(), 1);
    QVERIFY(!QFile::exists(Path("other.qps")));
  }

  // Save window as and Save Windows Set replace an existing file only when told to; No brings
  // the dialog back for another name. Saving to the window's own file asks nothing.
  void savingOverAnExistingFileAsks() {
    MakeForm();
    const std::string kept = "[DataDefinition]\r\nFunction=3\r\nLength=40\r\n";
    WriteAll(Path("kept.qpf"), kept);
    WriteAll(Path("kept.qps"), "[Scene]\r\nNumOfFiles=0\r\n");
    DataWindow* window = form_->Commands().NewWindow();
    test::ModalCatcher catcher;

    catcher.Answer({QMessageBox::No});
    answers_ = {Path("kept.qpf"), QString()};  // No, then Cancel
    form_->Commands().SaveWindowAs();
    QCOMPARE(catcher.Texts(), QStringList{Path("kept.qpf") + " already exists."});
    QCOMPARE(asked_.size(), 2);
    QCOMPARE(ReadAll(Path("kept.qpf")), kept);
    QVERIFY(window->Document().FileName.empty());

    catcher.Clear();
    catcher.Answer({QMessageBox::No});
    answers_ = {Path("kept.qpf"), Path("new.qpf")};  // No, then another name
    form_->Commands().SaveWindowAs();
    QCOMPARE(catcher.Texts().size(), 1);
    QCOMPARE(ReadAll(Path("kept.qpf")), kept);
    QCOMPARE(QString::fromStdString(window->Document().FileName), Path("new.qpf"));

    catcher.Clear();
    answers_ = {Path("new.qpf")};  // its own file
    form_->Commands().SaveWindowAs();
    QVERIFY(catcher.Texts().isEmpty());

    catcher.Answer({QMessageBox::Yes});
    answers_ = {Path("kept")};  // the suffix is added before the question
    form_->Commands().SaveWindowAs();
    QCOMPARE(catcher.Texts(), QStringList{Path("kept.qpf") + " already exists."});
    QCOMPARE(IniFile(Path("kept.qpf").toStdString()).ReadString("DataDefinition", "Length", ""),
             std::string("10"));

    catcher.Clear();
    catcher.Answer({QMessageBox::No});
    answers_ = {Path("kept.qps"), QString()};
    form_->Commands().SaveWindowSet();
    QCOMPARE(catcher.Texts(), QStringList{Path("kept.qps") + " already exists."});
    QCOMPARE(ReadAll(Path("kept.qps")), std::string("[Scene]\r\nNumOfFiles=0\r\n"));
  }

  // Save All comes up with each window's own name, never the one saved before it: Enter through
  // every dialog saves each window to a file of its own, and the set names each once.
  void saveAllSuggestsEachWindowItsOwnName() {
    MakeForm();
    DataWindow* saved = FilledWindow(0, 20);
    SaveAs(saved, Path("holding.qpf"));
    const std::string holding = ReadAll(Path("holding.qpf"));
    DataWindow* second = form_->Commands().NewWindow();
    DataWindow* third = form_->Commands().NewWindow();
    shown_.clear();
    test::ModalCatcher catcher;
    catcher.Answer({QMessageBox::SaveAll});
    answers_ = {Enter, Enter, Path("set.qps")};
    form_->Commands().SaveWindowSet();
    QCOMPARE(catcher.Texts().size(), 1);  // no question about replacing
    QCOMPARE(shown_.size(), 3);
    QCOMPARE(QFileInfo(shown_[0]).fileName(), QString("NONAME2.qpf"));
    QCOMPARE(QFileInfo(shown_[1]).fileName(), QString("NONAME3.qpf"));
    QCOMPARE(QFileInfo(QString::fromStdString(second->Document().FileName)).fileName(),
             QString("NONAME2.qpf"));
    QCOMPARE(QFileInfo(QString::fromStdString(third->Document().FileName)).fileName(),
             QString("NONAME3.qpf"));
    QCOMPARE(ReadAll(Path("holding.qpf")), holding);
    IniFile set(Path("set.qps").toStdString());
    QCOMPARE(set.ReadString("Scene", "NumOfFiles", ""), std::string("3"));
    QCOMPARE(set.ReadString("Scene", "File0", ""), Path("holding.qpf").toStdString());

    // A saved window's dialog comes up with its own file.
    shown_.clear();
    answers_ = {QString()};
    form_->mdiArea->setActiveSubWindow(saved->Frame());
    form_->Commands().SaveWindowAs();
    QCOMPARE(shown_, QStringList{Path("holding.qpf")});
  }

  // Two windows of one file: a set naming it twice is refused, saying which windows and which
  // file, and nothing is written, not even the set's dialog shown.
  void setNamingOneFileForTwoWindowsIsRefused_data() {
    QTest::addColumn<QString>("secondName");
    QTest::newRow("the same path") << "shared.qpf";
    QTest::newRow("through a link") << "link.qpf";
  }
  void setNamingOneFileForTwoWindowsIsRefused() {
    QFETCH(QString, secondName);
    const QString shared = Path("shared.qpf");
    WriteAll(shared, "[DataDefinition]\r\nFunction=3\r\nDeviceID=17\r\nAddress=5\r\nLength=20\r\n");
    QFile::remove(Path("link.qpf"));
    QVERIFY(QFile::link(shared, Path("link.qpf")));
    WriteAll(Path("other.qpf"), "[DataDefinition]\r\nFunction=1\r\n");
    MakeForm();
    Open(Path("other.qpf"));
    Open(shared);
    DataWindow* twin = Open(Path(secondName));
    twin->addressEdit->setText("100");
    asked_.clear();
    test::ModalCatcher catcher;
    answers_ = {Path("set.qps")};
    form_->Commands().SaveWindowSet();
    QCOMPARE(catcher.Texts(), QStringList{"2 data windows name one file, so no set was saved."});
    const QString details = catcher.InformativeTexts().value(0);
    QVERIFY2(details.startsWith(shared + " is the file of\n"), qPrintable(details));
    QVERIFY2(details.contains("Holding registers, device 17, address 5, length 20\n") &&
                 details.contains("Holding registers, device 17, address 100, length 20"),
             qPrintable(details));
    QVERIFY(asked_.isEmpty());
    QVERIFY(!QFile::exists(Path("set.qps")));

    // One of them under another name: the set is saved.
    catcher.Clear();
    SaveAs(twin, Path("twin.qpf"));
    answers_ = {Path("set.qps")};
    form_->Commands().SaveWindowSet();
    QVERIFY(catcher.Texts().isEmpty());
    QCOMPARE(IniFile(Path("set.qps").toStdString()).ReadString("Scene", "NumOfFiles", ""),
             std::string("3"));
  }

  // Close All asks once for every window with unsaved changes; Cancel, or a cancelled path
  // dialog, keeps them all open.
  void closeAllAsksOnceForChangedWindows() {
    MakeForm();
    const QString path = Path("loaded.qpf");
    WriteAll(path, "[DataDefinition]\r\nLength=10\r\nFunction=3\r\n");
    DataWindow* fresh = form_->Commands().NewWindow();  // untouched: nothing to ask about
    DataWindow* changed = form_->Commands().NewWindow();
    changed->hexadecimalButton->setChecked(true);
    changed->functionCombo->setCurrentIndex(2);
    DataWindow* loaded = Open(path);
    QVERIFY(!fresh->Changed());
    QVERIFY(!loaded->Changed());
    loaded->SetAliasText(0, "Pump");

    test::ModalCatcher catcher;
    catcher.Answer({QMessageBox::Cancel});
    form_->Commands().CloseAll();
    QCOMPARE(catcher.Texts(), QStringList{"Save the changes to 2 data windows?"});
    QCOMPARE(catcher.InformativeTexts(), QStringList{"NONAME2\n" + path});
    QCOMPARE(OpenWindows().size(), 3);

    catcher.Clear();
    catcher.Answer({QMessageBox::SaveAll});
    answers_ = {QString()};  // the path dialog for NONAME2 is cancelled
    form_->Commands().CloseAll();
    QCOMPARE(catcher.Texts().size(), 1);
    QCOMPARE(OpenWindows().size(), 3);
    QVERIFY(form_->Actions().closeAllAction->isEnabled());

    catcher.Clear();
    catcher.Answer({QMessageBox::SaveAll});
    answers_ = {Path("changed.qpf")};
    form_->Commands().CloseAll();
    QCOMPARE(catcher.Texts().size(), 1);
    QTRY_COMPARE(form_->mdiArea->subWindowList().size(), 0);
    QVERIFY(!form_->Actions().closeAllAction->isEnabled());
    QCOMPARE(
        IniFile(Path("changed.qpf").toStdString()).ReadString("DataDefinition", "Function", ""),
        std::string("3"));
    QCOMPARE(IniFile(path.toStdString()).ReadString("Alias", "Alias0", ""), std::string("Pump"));
  }

  // Closing one window, and leaving the program, ask too.
  void closeAndExitAsk() {
    MakeForm();
    DataWindow* window = form_->Commands().NewWindow();
    window->addressEdit->setText("7");
    form_->mdiArea->setActiveSubWindow(window->Frame());
    test::ModalCatcher catcher;
    catcher.Answer({QMessageBox::Cancel});
    form_->Actions().closeAction->trigger();
    QCOMPARE(catcher.Texts(), QStringList{"Save the changes to NONAME1?"});
    test::Settle();  // a close goes on by a posted call and a deferred delete
    QCOMPARE(OpenWindows().size(), 1);

    catcher.Answer({QMessageBox::Cancel});
    form_->Actions().exitAction->trigger();
    QCOMPARE(catcher.Texts().size(), 2);
    QVERIFY(form_->isVisible());
    QCOMPARE(OpenWindows().size(), 1);

    catcher.Answer({QMessageBox::Save});
    answers_ = {Path("kept.qpf")};
    form_->mdiArea->setActiveSubWindow(window->Frame());
    form_->Actions().closeAction->trigger();
    QTRY_COMPARE(form_->mdiArea->subWindowList().size(), 0);
    QCOMPARE(IniFile(Path("kept.qpf").toStdString()).ReadString("DataDefinition", "Address", ""),
             std::string("7"));

    DataWindow* other = form_->Commands().NewWindow();
    other->lengthEdit->setText("3");
    catcher.Clear();
    catcher.Answer({QMessageBox::Discard});
    form_->Actions().exitAction->trigger();
    QCOMPARE(catcher.Texts(), QStringList{"Save the changes to NONAME1?"});
    QVERIFY(!form_->isVisible());
  }
};

// Supplies main() and creates the QApplication that widgets need. The .moc file is included after
// it because a Q_OBJECT class declared in a source file needs its generated code there, or linking
// fails.
QTEST_MAIN(WindowFileTest)
#include "window_file_test.moc"
