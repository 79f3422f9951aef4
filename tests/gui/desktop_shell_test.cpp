// The program as a desktop citizen: files named on the command line, the recent files list across
// a restart, and text that stays readable whatever the palette.

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <functional>
#include <string_view>

#include "modal_catcher.h"
#include "ui/dialogs/connection_settings_dialog.h"
#include "ui/dialogs/write_dialogs.h"
#include "ui/shell/decode_inspector.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/cell_painter.h"
#include "ui/windows/data_window.h"

using namespace quelby;

namespace {

void WriteAll(const QString& path, const std::string& text) {
  std::ofstream(path.toStdString(), std::ios::binary) << text;
}

std::string WindowFile(int address) {
  return "[DataDefinition]\r\nDeviceID=1\r\nAddress=" + std::to_string(address) +
         "\r\nLength=10\r\nFunction=3\r\n[Window]\r\nWidth=400\r\nHeight=300\r\nTop=0\r\n"
         "Left=0\r\n";
}

QStringList Captions(MainWindow& form) {
  QStringList captions;
  for (DataWindow* window : form.OpenDataWindows()) captions.append(window->windowTitle());
  return captions;
}

// The file entries of File > Recent files, as shown.
QStringList RecentEntries(MainWindow& form) {
  QStringList entries;
  for (QAction* action : form.Actions().recentMenu->actions()) {
    if (!action->isSeparator() && action != form.Actions().clearRecentAction) {
      entries.append(action->statusTip());
    }
  }
  return entries;
}

QAction* RecentEntry(MainWindow& form, const QString& path) {
  for (QAction* action : form.Actions().recentMenu->actions()) {
    if (action->statusTip() == path) return action;
  }
  return nullptr;
}

// Runs `seen` each time `dialog` has come up, then closes it: its exec() returns at once.
class ShowWatcher : public QObject {
 public:
  ShowWatcher(QDialog* dialog, std::function<void()> seen) : seen_(std::move(seen)) {
    dialog->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      // After the dialog's own showing has filled it.
      auto* dialog = static_cast<QDialog*>(watched);
      QTimer::singleShot(0, dialog, [this, dialog] {
        seen_();
        dialog->reject();
      });
    }
    return false;
  }

 private:
  std::function<void()> seen_;
};

}  // namespace

class DesktopShellTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<MainWindow> form_;

  QString Path(const QString& name) const { return dir_.filePath(name); }

  void MakeForm(const QStringList& files = {}) {
    form_ = std::make_unique<MainWindow>(Path("QuPlovane.ini").toStdString());
    form_->showSplashAtStart = false;
    form_->filesAtStart = files;
    form_->show();
    QTRY_COMPARE(form_->PanelText(0), QString("Not connected"));
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    QFile::remove(Path("QuPlovane.ini"));
  }

  void cleanup() { form_.reset(); }

  // Opening files from the file manager: each window file a window, each set its windows; a
  // file that cannot be opened says so and the others open all the same.
  void filesFromTheCommandLineOpen() {
    WriteAll(Path("pump.qpf"), WindowFile(100));
    WriteAll(Path("tank.qpf"), WindowFile(200));
    WriteAll(Path("valve.qpf"), WindowFile(300));
    WriteAll(Path("plant.qps"),
             "[Scene]\r\nNumOfFiles=1\r\nFile0=" + Path("valve.qpf").toStdString() + "\r\n");
    WriteAll(Path("notes.txt"), "not a window\n");
    test::ModalCatcher catcher;
    MakeForm({Path("pump.qpf"), Path("notes.txt"), Path("gone.qpf"), Path("tank.qpf"),
              Path("plant.qps")});
    QTRY_COMPARE(Captions(*form_),
                 QStringList({Path("pump.qpf"), Path("tank.qpf"), Path("valve.qpf")}));
    QCOMPARE(int(form_->OpenDataWindows()[1]->Document().Address), 200);
    QCOMPARE(catcher.Texts(),
             QStringList({Path("notes.txt") +
                              " is neither a window file (.qpf) nor a window set file (.qps)",
                          "Cannot open " + Path("gone.qpf") + ": No such file or directory"}));
    QVERIFY(form_->Actions().closeAllAction->isEnabled());
    // The files opened are the recent ones, the last first; the set, not its windows.
    QTRY_COMPARE(RecentEntries(*form_),
                 QStringList({Path("plant.qps"), Path("tank.qpf"), Path("pump.qpf")}));
  }

  // The list lives in the settings file: the next run offers the same files, and choosing one
  // that is gone takes it off the list.
  void recentFilesSurviveARestart() {
    WriteAll(Path("a.qpf"), WindowFile(1));
    WriteAll(Path("b.qpf"), WindowFile(2));
    MakeForm();
    QVERIFY(!form_->Actions().recentMenu->menuAction()->isEnabled());
    QVERIFY(form_->Commands().OpenFile(Path("a.qpf")));
    // Saving a window under a new name puts that name in front.
    form_->Commands().chooseFile = [this](QFileDialog&) { return Path("saved.qpf"); };
    QVERIFY(form_->Commands().SaveDataWindow(form_->Commands().NewWindow(), true));
    QVERIFY(form_->Commands().OpenFile(Path("b.qpf")));
    const QStringList recent = {Path("b.qpf"), Path("saved.qpf"), Path("a.qpf")};
    QTRY_COMPARE(RecentEntries(*form_), recent);
    QVERIFY(form_->Actions().recentMenu->menuAction()->isEnabled());

    form_.reset();
    MakeForm();
    QCOMPARE(RecentEntries(*form_), recent);
    QCOMPARE(RecentEntry(*form_, Path("a.qpf"))->text(), "&3 " + Path("a.qpf"));

    // Chosen again, a file opens and moves to the front.
    RecentEntry(*form_, Path("a.qpf"))->trigger();
    QCOMPARE(Captions(*form_), QStringList{Path("a.qpf")});
    QTRY_COMPARE(RecentEntries(*form_),
                 QStringList({Path("a.qpf"), Path("b.qpf"), Path("saved.qpf")}));

    QVERIFY(QFile::remove(Path("b.qpf")));
    {
      test::ModalCatcher catcher;
      RecentEntry(*form_, Path("b.qpf"))->trigger();
      QCOMPARE(catcher.Texts(),
               QStringList{"Cannot open " + Path("b.qpf") + ": No such file or directory"});
      QCOMPARE(catcher.InformativeTexts(), QStringList{"It has been taken off the recent files."});
    }
    QCOMPARE(Captions(*form_), QStringList{Path("a.qpf")});
    QTRY_COMPARE(RecentEntries(*form_), QStringList({Path("a.qpf"), Path("saved.qpf")}));

    form_->Actions().clearRecentAction->trigger();
    QTRY_COMPARE(RecentEntries(*form_), QStringList());
    QVERIFY(!form_->Actions().recentMenu->menuAction()->isEnabled());
    form_.reset();
    MakeForm();
    QCOMPARE(RecentEntries(*form_), QStringList());
  }

  // Ctrl+Tab and Ctrl+Shift+Tab step through the windows in the Window menu's order, one a press,
  // and Ctrl+F4 closes the active one, wherever the focus is in a data window: the grid (also
  // while a cell is being typed in) and the definition edits keep none of these keys.
  void windowKeysWorkWhereverTheFocusIs() {
    MakeForm();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QList<DataWindow*> windows;
    for (int i = 0; i < 3; ++i) windows << form_->Commands().NewWindow();
    QWindow* screen = form_->windowHandle();
    const auto active = [this, &windows] {
      QMdiSubWindow* frame = form_->mdiArea->activeSubWindow();
      for (int i = 0; i < windows.size(); ++i)
        if (windows[i]->Frame() == frame) return i;
      return -1;
    };
    const auto press = [screen](Qt::Key key, Qt::KeyboardModifiers modifiers) {
      QTest::keyClick(screen, key, modifiers);
      QApplication::processEvents();
    };
    using Focus = std::function<QWidget*(DataWindow*)>;
    const QList<std::pair<const char*, Focus>> places = {
        {"grid", [](DataWindow* w) -> QWidget* { return w->grid; }},
        {"alias being typed",
         [](DataWindow* w) -> QWidget* {
           w->grid->setFocus();
           w->grid->edit(w->grid->model()->index(2, 1));
           return QApplication::focusWidget();
         }},
        {"EDeviceID", [](DataWindow* w) -> QWidget* { return w->deviceIdEdit; }},
        {"EAddress", [](DataWindow* w) -> QWidget* { return w->addressEdit; }},
        {"ELength", [](DataWindow* w) -> QWidget* { return w->lengthEdit; }},
        {"ComboBox1", [](DataWindow* w) -> QWidget* { return w->functionCombo; }},
    };
    for (const auto& [name, focus] : places) {
      form_->mdiArea->setActiveSubWindow(windows[1]->Frame());
      windows[1]->grid->setCurrentCell(3, 2);
      QApplication::processEvents();
      QWidget* target = focus(windows[1]);
      target->setFocus();
      QApplication::processEvents();
      QVERIFY2(target->hasFocus(), name);
      press(Qt::Key_Tab, Qt::ControlModifier);
      QVERIFY2(active() == 2, name);
      press(Qt::Key_Tab, Qt::ControlModifier);
      QVERIFY2(active() == 0, name);  // round to the first
      press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
      QVERIFY2(active() == 2, name);
      press(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
      QVERIFY2(active() == 1, name);
      // Back where it was, the grid's cell is as it was left, and so is the focus but for a cell
      // being typed in (it took its text when the window lost the focus).
      if (name != std::string_view("alias being typed"))
        QVERIFY2(QApplication::focusWidget() == target, name);
      QVERIFY2(windows[1]->grid->currentRow() == 3 && windows[1]->grid->currentColumn() == 2, name);
    }

    windows[1]->grid->setFocus();
    press(Qt::Key_F4, Qt::ControlModifier);
    QTRY_COMPARE(form_->mdiArea->subWindowList().size(), 2);
    QVERIFY(form_->dataWindows.At(1) == nullptr);
    form_->mdiArea->setActiveSubWindow(windows[2]->Frame());
    windows[2]->addressEdit->setFocus();
    press(Qt::Key_F4, Qt::ControlModifier);
    QTRY_COMPARE(form_->mdiArea->subWindowList().size(), 1);
    QVERIFY(form_->dataWindows.At(2) == nullptr);
  }

  // OK in the settings dialog relabels every open window at once: the row labels, the headers,
  // the Address edit, the inspector's address of the selected cell and the write dialog's. The
  // registers polled, and the values shown, stay.
  void addressingConventionShowsAtOnceInEveryWindow() {
    MakeForm();
    DataWindow* holding = form_->Commands().NewWindow();
    holding->functionCombo->setCurrentIndex(2);
    holding->addressEdit->setText("100");
    holding->lengthEdit->setText("20");
    DataWindow* coils = form_->Commands().NewWindow();
    form_->mdiArea->setActiveSubWindow(holding->Frame());
    std::vector<uint16_t> values(20);
    for (int i = 0; i < 20; ++i) values[i] = static_cast<uint16_t>(500 + i);
    holding->ShowValues(values);
    holding->grid->setCurrentCell(4, 2);  // register 103
    for (DataWindow* window : {holding, coils}) window->SetChanged(false);
    QString dialogLabel;
    QString dialogAddress;
    WriteRegisterDialog* dialog = form_->writeRegisterDialog;
    ShowWatcher watcher(dialog, [&] {
      dialogLabel = dialog->addressLabel->text();
      dialogAddress = dialog->addressEdit->text();
    });

    const auto choose = [this](QRadioButton* ConnectionSettingsDialog::*convention) {
      (form_->connectionSettingsDialog->*convention)->setChecked(true);
      form_->connectionSettingsDialog->OnOkClicked();
    };
    const auto labels = [](DataWindow* window) {
      QStringList texts;
      for (int row = 1; row <= 10; ++row)
        texts << window->grid->model()->index(row, 0).data().toString();
      return texts;
    };
    const auto headers = [](DataWindow* window) {
      QStringList texts;
      for (int column = 2; column < window->grid->columnCount(); column += 2)
        texts << window->grid->model()->index(0, column).data().toString();
      return texts;
    };
    struct Shown {
      QString holdingEdit, coilsEdit, firstLabel, lastLabel;
      QStringList holdingHeaders, coilsHeaders;
      QString inspector, dialogLabel, dialogAddress;
    };
    const Shown numbers = {"101",
                           "1",
                           "+1",
                           "+10",
                           {"40100", "40110", "40120"},
                           {"0", "10"},
                           "NONAME1: register 40104",
                           "Number",
                           "104"};
    const Shown addresses = {
        "100",     "0",  "+0", "+9", {"100", "110", "120"}, {"0", "10"}, "NONAME1: address 103",
        "Address", "103"};
    for (const auto& [convention, shown] :
         {std::pair{&ConnectionSettingsDialog::numbersButton, numbers},
          std::pair{&ConnectionSettingsDialog::addressesButton, addresses}}) {
      choose(convention);
      QCOMPARE(holding->addressEdit->text(), shown.holdingEdit);
      QCOMPARE(coils->addressEdit->text(), shown.coilsEdit);
      for (DataWindow* window : {holding, coils}) {
        QCOMPARE(labels(window).first(), shown.firstLabel);
        QCOMPARE(labels(window).last(), shown.lastLabel);
      }
      QCOMPARE(headers(holding), shown.holdingHeaders);
      QCOMPARE(headers(coils), shown.coilsHeaders);
      QCOMPARE(form_->decodeInspector->sourceLabel->text(), shown.inspector);
      QTest::keyClick(holding->grid, Qt::Key_Return);
      QCOMPARE(dialogLabel, shown.dialogLabel);
      QCOMPARE(dialogAddress, shown.dialogAddress);

      // The same registers, polled and shown as before; the edit's text gives them back.
      QCOMPARE(int(holding->Document().Address), 100);
      QCOMPARE(int(coils->Document().Address), 0);
      QCOMPARE(holding->grid->model()->index(4, 2).data().toString(), QString("503"));
      holding->addressEdit->setModified(true);
      emit holding->addressEdit->editingFinished();
      QCOMPARE(int(holding->Document().Address), 100);
      QCOMPARE(holding->grid->model()->index(4, 2).data().toString(), QString("503"));
      QVERIFY(!holding->Changed() && !coils->Changed());
    }
  }

  // Black or white text by the cell's colour: the larger contrast ratio of WCAG 2. The mid greys
  // either side of the turn are worked out by hand: #777777 has the relative luminance 0.184
  // (4.68 with black, 4.48 with white), #757575 0.178 (4.56 against 4.60).
  void cellTextReadsOnEveryBackground_data() {
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("text");
    QTest::newRow("white, a value cell's default") << QColor(Qt::white) << QColor(Qt::black);
    QTest::newRow("black") << QColor(Qt::black) << QColor(Qt::white);
    QTest::newRow("a dark palette's base #2a2a2a") << QColor(0x2a, 0x2a, 0x2a) << QColor(Qt::white);
    QTest::newRow("red") << QColor(Qt::red) << QColor(Qt::black);
    QTest::newRow("navy") << QColor(0, 0, 0x80) << QColor(Qt::white);
    QTest::newRow("money green") << QColor(0xC0, 0xDC, 0xC0) << QColor(Qt::black);
    QTest::newRow("#777777") << QColor(0x77, 0x77, 0x77) << QColor(Qt::black);
    QTest::newRow("#757575") << QColor(0x75, 0x75, 0x75) << QColor(Qt::white);
  }

  void cellTextReadsOnEveryBackground() {
    QFETCH(QColor, background);
    QFETCH(QColor, text);
    QCOMPARE(TextColourOn(background), text);
  }

  // A desktop that turns dark while the program runs: the frame follows.
  void frameFollowsAPaletteChange() {
    MakeForm();
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Dark, QColor(0x10, 0x10, 0x10));
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    QApplication::setPalette(dark);
    QTRY_COMPARE(form_->mdiArea->background().color(), QColor(0x10, 0x10, 0x10));
    QApplication::setPalette(light);
    QTRY_COMPARE(form_->mdiArea->background().color(), light.color(QPalette::Dark));
  }
};

QTEST_MAIN(DesktopShellTest)
#include "desktop_shell_test.moc"
