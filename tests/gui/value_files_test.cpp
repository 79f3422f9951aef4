// CSV files of data windows in the application: File > Export to CSV and Import from CSV, and
// the value logs of windows polling the libmodbus test peer.

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "modal_catcher.h"
#include "peer_form.h"
#include "peer_process.h"
#include "ui/charts/value_commands.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

using namespace quelby;

namespace {

QString Cell(DataWindow* window, int column, int row) {
  return window->grid->model()->index(row, column).data().toString();
}

void SetAlias(DataWindow* window, int position, const QString& alias) {
  window->SetAliasText(position, alias);
}

QStringList FileLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n");
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(bytes), bytes.size());
}

}  // namespace

class ValueFilesTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<test::TestPeer> peer_;
  std::unique_ptr<MainWindow> form_;

  QString Path(const QString& name) const { return dir_.filePath(name); }

  // The main window, set to poll the peer over TCP when `peer`.
  void MakeForm(bool peer) {
    if (peer) peer_ = test::TestPeer::StartTcp();
    std::ofstream(Path("QuPlovane.ini").toStdString(), std::ios::binary)
        << (peer ? test::TcpSettings(peer_->Port()) : std::string());
    form_ = std::make_unique<MainWindow>(Path("QuPlovane.ini").toStdString());
    form_->showSplashAtStart = false;
    form_->show();
    QTRY_COMPARE(form_->PanelText(0), QString("Not connected"));
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    QDir::setCurrent(dir_.path());  // Transmission.log goes to the current directory
  }

  void cleanup() {
    if (form_) QVERIFY(test::DisconnectAndWait(*form_));
    form_.reset();
    peer_.reset();
  }

  // The File menu's commands act on the active data window, and only while there is one.
  void commandsFollowTheActiveDataWindow() {
    MakeForm(false);
    ActionTable& actions = form_->Actions();
    QCOMPARE(actions.exportCsvAction->objectName(), QString("ExportToCsv1"));
    QCOMPARE(actions.importCsvAction->objectName(), QString("ImportFromCsv1"));
    for (QAction* action : {actions.exportCsvAction, actions.importCsvAction,
                            actions.logValuesAction, actions.plotAction})
      QVERIFY2(!action->isEnabled(), qPrintable(action->objectName()));
    DataWindow* window = test::NewHoldingWindow(*form_, 0, 10);
    QTRY_COMPARE(form_->Values().ActiveDataWindow(), window);
    for (QAction* action : {actions.exportCsvAction, actions.importCsvAction,
                            actions.logValuesAction, actions.plotAction})
      QVERIFY2(action->isEnabled(), qPrintable(action->objectName()));
    window->StartValueLog(Path("w.csv"));
    QVERIFY(actions.logValuesAction->isChecked());
    QVERIFY(actions.logValuesAction->text().contains("w.csv"));
    QVERIFY(actions.logAllAction->isChecked());
    window->StopValueLog();
    QVERIFY(!actions.logValuesAction->isChecked());
  }

  // The CSV and log dialogs start in the folder of the last file chosen in any of the program's
  // dialogs, the window files' too, and each choice moves it for them all.
  void dialogsStartInTheFolderUsedLast() {
    MakeForm(false);
    for (const char* name : {"windows", "csv", "logs"}) QVERIFY(QDir(dir_.path()).mkdir(name));
    const auto folder = [this](const char* name) {
      return QFileInfo(Path(name)).absoluteFilePath();
    };
    QStringList started;    // the folder each dialog came up in
    QStringList suggested;  // the file it came up with
    QStringList answers;
    const auto answer = [&](QFileDialog& dialog) {
      started.append(dialog.directory().absolutePath());
      suggested.append(dialog.selectedFiles().value(0));
      return answers.isEmpty() ? QString() : answers.takeFirst();
    };
    form_->Commands().chooseFile = answer;
    form_->Values().chooseFile = answer;
    ActionTable& actions = form_->Actions();
    DataWindow* window = test::NewHoldingWindow(*form_, 0, 10);
    QTRY_COMPARE(form_->Values().ActiveDataWindow(), window);

    answers = {Path("windows/pump.qpf")};
    form_->Commands().SaveWindowAs();
    QVERIFY(QFile::exists(Path("windows/pump.qpf")));
    for (QAction* command : {actions.exportCsvAction, actions.importCsvAction,
                             actions.logValuesAction, actions.logAllAction})
      command->trigger();  // each cancelled
    QCOMPARE(started.mid(1), QStringList(4, folder("windows")));
    QCOMPARE(suggested[1], folder("windows") + "/pump.csv");
    QCOMPARE(suggested[3], folder("windows") + "/pump-values.csv");
    QVERIFY(window->ValueLogPath().isEmpty());

    // A CSV file moves it for the window dialogs too; a folder of logs is itself the next start.
    answers = {Path("csv/pump.csv")};
    actions.exportCsvAction->trigger();
    QVERIFY(QFile::exists(Path("csv/pump.csv")));
    form_->Commands().OpenWindow();  // cancelled
    actions.importCsvAction->trigger();
    QCOMPARE(started.mid(started.size() - 2), QStringList(2, folder("csv")));
    answers = {Path("logs")};
    actions.logAllAction->trigger();
    QCOMPARE(window->ValueLogPath(), folder("logs") + "/pump.csv");
    form_->Values().StopAllLogs();
    form_->Commands().LoadWindowSet();  // cancelled
    QCOMPARE(started.last(), folder("logs"));
  }

  // A register map lands in the alias cells as typed aliases do, with its format.
  void importTakesAWholeMap() {
    MakeForm(false);
    DataWindow* window = test::NewHoldingWindow(*form_, 100, 20);
    window->SetChanged(false);
    WriteBytes(Path("map.csv"),
               "\xEF\xBB\xBF"
               "Address,Alias,Format\r\n"
               "100,Pump speed,float\r\n"
               "101,\"Flow, l/s\",\r\n"
               "$77,Last\r\n");
    test::ModalCatcher catcher;
    QVERIFY(form_->Values().ImportCsv(window, Path("map.csv")));
    QVERIFY(catcher.Texts().isEmpty());
    QCOMPARE(Cell(window, 1, 1), QString("Pump speed"));
    QCOMPARE(Cell(window, 1, 2), QString("Flow, l/s"));
    QCOMPARE(Cell(window, 3, 10), QString("Last"));
    QCOMPARE(Cell(window, 1, 3), QString());
    QVERIFY((window->Format() == WindowFormat{DisplayFormat::Float, std::nullopt}));
    QVERIFY(window->Changed());

    // A number type in a byte order the radio buttons have no name for is taken as "More:".
    WriteBytes(Path("map.csv"), "Address,Alias,Format\n104,Energy,int32 DCBA\n");
    QVERIFY(form_->Values().ImportCsv(window, Path("map.csv")));
    QVERIFY(catcher.Texts().isEmpty());
    QVERIFY((window->Format() == WindowFormat{DisplayFormat::Decimal,
                                              NumberFormat{NumberType::Int32, WordOrder::DCBA}}));
    QCOMPARE(Cell(window, 1, 5), QString("Energy"));

    // The user guide's example, into the window it names.
    DataWindow* fromZero = test::NewHoldingWindow(*form_, 0, 6);
    WriteBytes(Path("guide.csv"),
               "address,alias,format\n0,Flow,float32 CDAB\n2,Pressure\n4,Level\n");
    QVERIFY(form_->Values().ImportCsv(fromZero, Path("guide.csv")));
    QVERIFY(catcher.Texts().isEmpty());
    QVERIFY((fromZero->Format() == WindowFormat{DisplayFormat::Float, std::nullopt}));
    QCOMPARE(Cell(fromZero, 1, 1), QString("Flow"));
    QCOMPARE(Cell(fromZero, 1, 3), QString("Pressure"));
    QCOMPARE(Cell(fromZero, 1, 5), QString("Level"));
  }

  // Faulty rows are listed with their lines in one box, and the window stays as it was.
  void faultyImportsChangeNothing() {
    MakeForm(false);
    DataWindow* window = test::NewHoldingWindow(*form_, 100, 20);
    SetAlias(window, 0, "Kept");
    window->SetChanged(false);

    struct Case {
      const char* name;
      QByteArray bytes;
      QStringList expected;  // in the box's text
    };
    QByteArray binary;
    for (int i = 0; i < 4096; ++i) binary.append(static_cast<char>((i * 37 + 11) & 0xFF));
    QByteArray manyRows;
    for (int i = 0; i < 1'000'000; ++i) manyRows.append("70000,x\n");
    const QList<Case> cases = {
        {"malformed rows",
         "address,alias\n100,Good\nabc,Bad\n101,Typo,flaot\n",
         {"line 3: 'abc' is not an address", "line 4: unknown format 'flaot'"}},
        {"rows this window cannot take",
         "address,alias\n100,Good\n500,Outside\n102,A,int32\n103,B,float\n104,C,hex\n",
         {"line 3: address 500 is not in this window (100 to 119)",
          "line 5: format float differs from int32 ABCD on line 4",
          "line 6: format hex differs from int32 ABCD on line 4"}},
        {"a huge field", "100," + QByteArray(2'000'000, 'A') + "\n", {"line 1: alias longer than"}},
        {"binary", binary, {"line 1:"}},
        {"a million rows", manyRows, {"line 1: '70000' is not an address", "and 999980 more"}},
        {"too large", QByteArray(17 * 1024 * 1024, '1'), {"too large"}},
    };
    for (const Case& c : cases) {
      WriteBytes(Path("bad.csv"), c.bytes);
      test::ModalCatcher catcher;
      QVERIFY2(!form_->Values().ImportCsv(window, Path("bad.csv")), c.name);
      QCOMPARE(catcher.Texts().size(), 1);
      const QString text = catcher.Texts()[0];
      for (const QString& part : c.expected) QVERIFY2(text.contains(part), qPrintable(text));
      QVERIFY2(text.size() < 4000, c.name);  // at most a screenful, however bad the file
      QCOMPARE(Cell(window, 1, 1), QString("Kept"));
      QCOMPARE(Cell(window, 1, 2), QString());
      QVERIFY(window->Format() == WindowFormat{});
      QVERIFY(!window->Changed());
    }
    test::ModalCatcher catcher;
    QVERIFY(!form_->Values().ImportCsv(window, Path("missing.csv")));
    QVERIFY(catcher.Texts().value(0).startsWith("Unable to read"));
  }

  // Export writes the window as shown (register numbers here), and importing it into a new
  // window gives the same aliases.
  void exportThenImportRoundTrips() {
    MakeForm(true);
    form_->addressingConvention = true;
    DataWindow* window =
        test::NewHoldingWindow(*form_, 101, 12);  // register number 101: address 100
    window->hexadecimalButton->setChecked(true);
    SetAlias(window, 0, "Pump");
    SetAlias(window, 11, "Say \"hi\", then");
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().PolledCount == 12, 5000);
    QVERIFY(test::DisconnectAndWait(*form_));

    QVERIFY(form_->Values().ExportCsv(window, Path("out.csv")));
    const QStringList lines = FileLines(Path("out.csv"));
    QCOMPARE(lines.size(), 13);
    QCOMPARE(lines[0], QString("Address,Alias,Value,Raw"));
    const auto hex = [](int address) {
      return QString("%1").arg(quelby_peer_holding_register(address), 4, 16, QChar('0')).toUpper();
    };
    QCOMPARE(lines[1], QString("40101,Pump,%1,0x%1").arg(hex(100)));
    QCOMPARE(lines[2], QString("40102,,%1,0x%1").arg(hex(101)));
    QCOMPARE(lines[12], QString("40112,\"Say \"\"hi\"\", then\",%1,0x%1").arg(hex(111)));

    DataWindow* copy = test::NewHoldingWindow(*form_, 101, 12);
    test::ModalCatcher catcher;
    const bool imported = form_->Values().ImportCsv(copy, Path("out.csv"));
    QVERIFY2(imported, qPrintable(catcher.Texts().join('\n')));
    for (int i = 0; i < 12; ++i) QCOMPARE(copy->AliasText(i), window->AliasText(i));

    // Unwritable: the error box, and nothing claimed.
    QVERIFY(!form_->Values().ExportCsv(window, Path("no/such/folder/out.csv")));
    QCOMPARE(catcher.Texts().size(), 1);
    QVERIFY(catcher.Texts()[0].startsWith("Unable to write"));
  }

  // One row per good poll, each in the file at once; all windows into one folder.
  void logsEveryGoodPoll() {
    MakeForm(true);
    DataWindow* first = test::NewHoldingWindow(*form_, 100, 3);
    SetAlias(first, 1, "Flow");
    DataWindow* second = test::NewHoldingWindow(*form_, 200, 2);
    form_->Values().LogAllWindows(dir_.path());
    const QString firstLog = first->ValueLogPath();
    const QString secondLog = second->ValueLogPath();
    QVERIFY(!firstLog.isEmpty() && !secondLog.isEmpty() && firstLog != secondLog);
    QCOMPARE(QFileInfo(firstLog).dir().absolutePath(), QDir(dir_.path()).absolutePath());
    QVERIFY(form_->Actions().logAllAction->isChecked());

    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(first->Document().OkCount >= 5 && second->Document().OkCount >= 5,
                             5000);
    // Read while logging goes on: whole rows only.
    for (const QString& line : FileLines(firstLog).mid(2)) QCOMPARE(line.count(','), 4);
    QVERIFY(test::DisconnectAndWait(*form_));

    const QStringList rows = FileLines(firstLog);
    QCOMPARE(rows[0],
             QString("# Window,NONAME1,Unit,1,Table,Holding registers,Connection,Connection 1,"
                     "Format,decimal"));
    QCOMPARE(rows[1], QString("Time,100,Flow,102,Error"));
    QCOMPARE(rows.size() - 2, first->Document().OkCount);
    QCOMPARE(FileLines(secondLog).size() - 2, second->Document().OkCount);
    const QRegularExpression row(
        QString(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d,%1,%2,%3,$)")
            .arg(quelby_peer_holding_register(100))
            .arg(quelby_peer_holding_register(101))
            .arg(quelby_peer_holding_register(102)));
    for (const QString& line : rows.mid(2)) QVERIFY2(row.match(line).hasMatch(), qPrintable(line));

    form_->Values().StopAllLogs();
    QVERIFY(first->ValueLogPath().isEmpty());
    QVERIFY(!form_->Actions().logAllAction->isChecked());
  }

  // A value of two registers is one column, headed by its first register, and a pair the
  // window cannot show is none; a failed poll's row has empty values and the error line's text.
  void aLogHasAColumnPerValueShownAndARowPerFailedPoll() {
    MakeForm(true);
    DataWindow* floats = test::NewHoldingWindow(*form_, 100, 5);
    floats->floatButton->setChecked(true);
    DataWindow* failing = test::NewHoldingWindow(*form_, QUELBY_PEER_EXCEPTION_ADDRESS(2), 2);
    floats->StartValueLog(Path("floats.csv"));
    failing->StartValueLog(Path("failing.csv"));
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(floats->Document().OkCount >= 3 && failing->Document().ErrorCount >= 3,
                             5000);
    QVERIFY(test::DisconnectAndWait(*form_));

    const QStringList rows = FileLines(Path("floats.csv"));
    QVERIFY(rows.value(0).endsWith(",Format,float"));
    QCOMPARE(rows.value(1), QString("Time,100,102,Error"));
    QCOMPARE(rows.size() - 2, floats->Document().OkCount);
    // "float" reads the first register as the low half.
    const auto expected = [](int address) {
      const uint32_t bits = static_cast<uint32_t>(quelby_peer_holding_register(address + 1)) << 16 |
                            quelby_peer_holding_register(address);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    };
    for (const QString& line : rows.mid(2)) {
      const QStringList fields = line.split(',');
      QCOMPARE(fields.size(), 4);
      for (int k = 0; k < 2; ++k) {
        bool number = false;
        const float logged = fields[1 + k].toFloat(&number);
        QVERIFY2(number, qPrintable(line));
        QVERIFY2(std::fabs(logged - expected(100 + 2 * k)) <= 1e-5f * std::fabs(expected(100)),
                 qPrintable(line));
      }
      QCOMPARE(fields[3], QString());
    }

    const QStringList failed = FileLines(Path("failing.csv"));
    QCOMPARE(failed.value(1), QString("Time,%1,%2,Error")
                                  .arg(QUELBY_PEER_EXCEPTION_ADDRESS(2))
                                  .arg(QUELBY_PEER_EXCEPTION_ADDRESS(2) + 1));
    QCOMPARE(failed.size() - 2, failing->Document().ErrorCount);
    const QString error = failing->errorLabel->text();
    QVERIFY(!error.isEmpty());
    for (const QString& line : failed.mid(2)) {
      QVERIFY2(line.endsWith(",,," + error) || line.endsWith(",,,\"" + error + "\""),
               qPrintable(line));
    }
  }

  // With an interval, at most one row per interval, the window polling faster.
  void aLogWithAnIntervalThinsTheRows() {
    MakeForm(true);
    DataWindow* window = test::NewHoldingWindow(*form_, 100, 2);
    window->StartValueLog(Path("slow.csv"), 0, std::chrono::milliseconds(200));
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(FileLines(Path("slow.csv")).size() >= 2 + 3, 5000);
    QVERIFY(test::DisconnectAndWait(*form_));
    window->StopValueLog();
    const QStringList rows = FileLines(Path("slow.csv")).mid(2);
    QVERIFY(rows.size() < window->Document().OkCount);
    qint64 last = -1;
    for (const QString& line : rows) {
      const QDateTime time = QDateTime::fromString(line.section(',', 0, 0), Qt::ISODateWithMs);
      QVERIFY2(time.isValid(), qPrintable(line));
      const qint64 interval = time.toMSecsSinceEpoch() / 200;
      QVERIFY2(interval > last, qPrintable(line));
      last = interval;
    }
  }

  // Log all windows names each window's file after it; windows named alike have what their
  // first lines name added, and a number when that is alike too.
  void logAllWindowsTellsWindowsNamedAlikeApart() {
    MakeForm(false);
    QList<DataWindow*> windows;
    for (const char* unit : {"1", "2", "1", "1"}) {
      DataWindow* window = test::NewHoldingWindow(*form_, 100, 2);
      window->deviceIdEdit->setText(unit);
      windows.append(window);
    }
    for (int k = 0; k < 3; ++k)
      windows[k]->Document().FileName = Path(QString("%1/pump.qpf").arg(k)).toStdString();
    form_->Values().LogAllWindows(dir_.path());
    QStringList names;
    for (DataWindow* window : windows) names.append(QFileInfo(window->ValueLogPath()).fileName());
    QCOMPARE(names, (QStringList{"pump-unit1-Holding registers-Connection 1.csv",
                                 "pump-unit2-Holding registers-Connection 1.csv",
                                 "pump-unit1-Holding registers-Connection 1-2.csv",
                                 windows[3]->windowTitle() + ".csv"}));
    form_->Values().StopAllLogs();

    // Window > Log interval…: kept in the settings file for the next start.
    QCOMPARE(form_->Actions().logIntervalAction->objectName(), QString("ValueLogInterval1"));
    QCOMPARE(form_->Values().LogInterval(), 0);
    QCOMPARE(form_->Values().SetLogInterval(250), QString());
    form_.reset();
    QVERIFY(FileLines(Path("QuPlovane.ini")).contains("ValueLogInterval=250"));
    form_ = std::make_unique<MainWindow>(Path("QuPlovane.ini").toStdString());
    QCOMPARE(form_->Values().LogInterval(), 250);
  }

  // A change of columns puts the file aside as .1, the earlier one moving to .2; with a number
  // of files to keep (the settings file keeps it), the oldest goes. Each file names its window,
  // unit, table and connection on its first line, a new unit starting a file of its own.
  void logFilesKeepTheirPast() {
    MakeForm(true);
    DataWindow* window = test::NewHoldingWindow(*form_, 100, 2);
    const QString log = Path("pump.csv");
    window->StartValueLog(log, form_->Values().LogGenerations());
    form_->Connection().Connect();
    const auto pollTwice = [window] {
      const int32_t ok = window->Document().OkCount;
      QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= ok + 2, 5000);
    };
    const auto header = [](const QString& path) { return FileLines(path).value(1); };
    pollTwice();
    SetAlias(window, 0, "A");
    pollTwice();
    SetAlias(window, 0, "B");
    pollTwice();
    QCOMPARE(header(log + ".2"), QString("Time,100,101,Error"));
    QCOMPARE(header(log + ".1"), QString("Time,A,101,Error"));
    QCOMPARE(header(log), QString("Time,B,101,Error"));

    QCOMPARE(form_->Values().SetLogGenerations(2), QString());
    SetAlias(window, 0, "C");
    pollTwice();
    QCOMPARE(header(log + ".2"), QString("Time,A,101,Error"));
    QCOMPARE(header(log + ".1"), QString("Time,B,101,Error"));
    QCOMPARE(header(log), QString("Time,C,101,Error"));
    QVERIFY(!QFile::exists(log + ".3"));

    window->deviceIdEdit->setText("7");
    QTRY_COMPARE_WITH_TIMEOUT(FileLines(log).value(0),
                              QString("# Window,NONAME1,Unit,7,Table,Holding registers,"
                                      "Connection,Connection 1,Format,decimal"),
                              5000);
    QCOMPARE(FileLines(log + ".1").value(0),
             QString("# Window,NONAME1,Unit,1,Table,Holding registers,Connection,Connection 1,"
                     "Format,decimal"));

    // Window > Earlier log files to keep… asks for the number.
    QCOMPARE(form_->Actions().logKeepAction->objectName(), QString("ValueLogGenerations1"));
    QTimer answer;
    int asked = -1;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (auto* ask = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
        asked = ask->intValue();
        ask->setIntValue(3);
        ask->accept();
      }
    });
    answer.start(20);
    form_->Actions().logKeepAction->trigger();
    answer.stop();
    QCOMPARE(asked, 2);
    QCOMPARE(form_->Values().LogGenerations(), 3);
    QCOMPARE(form_->Values().SetLogGenerations(2), QString());

    // The next start of the program keeps the number.
    QVERIFY(test::DisconnectAndWait(*form_));
    form_.reset();
    QVERIFY(FileLines(Path("QuPlovane.ini")).contains("ValueLogGenerations=2"));
    form_ = std::make_unique<MainWindow>(Path("QuPlovane.ini").toStdString());
    QCOMPARE(form_->Values().LogGenerations(), 2);
  }

  // A full disk is told once in the window's error line; logging stops, polling goes on.
  void aFailingLogStopsOnceAndPollingGoesOn() {
    MakeForm(true);
    DataWindow* window = test::NewHoldingWindow(*form_, 100, 2);
    // The full disk through a link of the test's own, so the device itself is never at stake.
    const QString full = Path("full.csv");
    QVERIFY(QFile::link("/dev/full", full));
    window->StartValueLog(full);
    QSignalSpy changed(window, &DataWindow::ValueLogChanged);
    form_->Connection().Connect();
    QTRY_COMPARE_WITH_TIMEOUT(
        window->errorLabel->text(),
        QString("Value log stopped: Unable to write to %1: No space left on device").arg(full),
        5000);
    QVERIFY(window->ValueLogPath().isEmpty());
    QCOMPARE(changed.count(), 1);
    const int32_t ok = window->Document().OkCount;
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount > ok + 3, 5000);
    QVERIFY(window->errorLabel->text().startsWith("Value log stopped"));
    QCOMPARE(changed.count(), 1);
  }
};

QTEST_MAIN(ValueFilesTest)
#include "value_files_test.moc"
