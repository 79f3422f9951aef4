// The application end to end: the main window, its commands, Connect and Disconnect, and data
// windows polling the libmodbus test peer over TCP and over a pseudo-terminal pair.

#include "ui/shell/main_window.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <fstream>
#include <functional>
#include <thread>

#include "files/settings_file.h"
#include "modal_catcher.h"
#include "peer_form.h"
#include "peer_process.h"
#include "platform/version.h"
#include "ui/common/placement.h"
#include "ui/dialogs/threshold_dialog.h"
#include "ui/shell/splash_screen.h"
#include "ui/windows/data_window.h"
#include "wait.h"

using namespace quelby;

namespace {

// Hands every widget that shows, of the whole application, to `shown`.
class ShowSpy : public QObject {
 public:
  explicit ShowSpy(std::function<void(QObject*)> shown) : shown_(std::move(shown)) {
    qApp->installEventFilter(this);
  }
  ~ShowSpy() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) shown_(watched);
    return false;
  }

 private:
  std::function<void(QObject*)> shown_;
};

QString Cell(DataWindow* window, int column, int row) {
  return window->grid->model()->index(row, column).data().toString();
}

// The mnemonic letters of a menu item's text, lower-cased ("&&" is a literal '&').
QString Mnemonics(const QString& text) {
  QString letters;
  for (int i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') letters += text[i + 1].toLower();
    ++i;
  }
  return letters;
}

// Every item of `menu` and its submenus (opened, so that menus built on opening are full) has
// one mnemonic, none shared within one menu; window list items past the ninth have none.
void CheckMnemonics(QMenu* menu) {
  emit menu->aboutToShow();
  QString taken;
  static const QRegularExpression pastNinth("^[1-9][0-9]+ ");
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    const QString letters = Mnemonics(action->text());
    const QString where = menu->title() + " > " + action->text();
    if (pastNinth.match(action->text()).hasMatch()) {
      QVERIFY2(letters.isEmpty(), qPrintable(where));
      continue;
    }
    QVERIFY2(letters.size() == 1, qPrintable(where));
    QVERIFY2(!taken.contains(letters), qPrintable(where + " shares its mnemonic"));
    taken += letters;
    if (action->menu() != nullptr) CheckMnemonics(action->menu());
  }
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // Declared before form_, so a form still alive at the end is destroyed while its directory
  // exists.
  QTemporaryDir dir_;
  std::string settings_;
  // Null until MakeForm(). Tests reset it themselves where the destruction of a window is part of
  // what they check.
  std::unique_ptr<MainWindow> form_;

  // Replaces the whole file. Binary mode keeps the \r\n endings as written, and the temporary
  // stream closes at the end of the statement, so a form can read the file at once.
  void WriteSettings(const std::string& text) {
    std::ofstream(settings_, std::ios::binary) << text;
  }

  // The new form is built before the assignment destroys an old one, so a test that needs the old
  // one gone first must reset form_ itself.
  void MakeForm() {
    form_ = std::make_unique<MainWindow>(settings_);
    form_->showSplashAtStart = false;
    form_->show();
    // A failure here returns from this helper and not from the calling test, which goes on with
    // the failure recorded.
    QTRY_COMPARE(form_->PanelText(0), QString("Not connected"));
  }

  std::string TcpSettings(uint16_t port, int scanRate = 0) {
    return test::TcpSettings(port, scanRate);
  }

  // A holding-register window polling `address`.
  DataWindow* HoldingWindow(uint16_t address, int length = 10) {
    return test::NewHoldingWindow(*form_, address, length);
  }

  // Blocks until the engine has stopped, or fails after 10 seconds. When nothing is connected it
  // passes at once, so calling it twice does no harm.
  void Disconnect() { QVERIFY(test::DisconnectAndWait(*form_)); }

 private slots:
  // Runs before every test. Removing both files keeps one test's settings and log from deciding
  // the next one's result, as in the checks that the log exists or has grown.
  void init() {
    QVERIFY(dir_.isValid());
    QDir::setCurrent(dir_.path());  // Transmission.log goes to the current directory
    settings_ = dir_.filePath("QuPlovane.ini").toStdString();
    QFile::remove(QString::fromStdString(settings_));
    QFile::remove(dir_.filePath("Transmission.log"));
  }

  // Runs after a failed test too, so a test that stops halfway while connected still has its
  // engine halted before the form goes. A test that has reset form_ itself skips the disconnect.
  void cleanup() {
    if (form_) Disconnect();
    form_.reset();
  }

  // Eleven windows: the Window menu numbers the first nine.
  void everyMenuItemHasItsOwnMnemonic() {
    MakeForm();
    for (int i = 0; i < 11; ++i) QVERIFY(form_->Commands().NewWindow() != nullptr);
    QString taken;
    for (QAction* action : form_->menuBar()->actions()) {
      const QString letters = Mnemonics(action->text());
      QCOMPARE(letters.size(), 1);
      QVERIFY2(!taken.contains(letters), qPrintable(action->text()));
      taken += letters;
      CheckMnemonics(action->menu());
      if (QTest::currentTestFailed()) return;
    }
    QMenu* windows = form_->findChild<QMenu*>("Window1");
    QVERIFY(windows->actions().last()->text().startsWith("11 NONAME"));
  }

  // With no settings file every value is a default, and the enabled commands must match a form
  // that has neither a connection nor a data window.
  void startUpWithoutSettings() {
    MakeForm();
    QCOMPARE(form_->windowTitle(), QString("Quelby! Modbus Master Simulator"));
    QVERIFY(!form_->addressingConvention.load());
    QVERIFY(form_->Actions().connectAction->isEnabled());
    QVERIFY(!form_->Actions().disconnectAction->isEnabled());
    QVERIFY(!form_->Actions().closeAllAction->isEnabled());
    QVERIFY(!form_->Actions().cutAction->isEnabled());
    QVERIFY(form_->Actions().pasteAction->isEnabled());
    QVERIFY(!form_->Actions().trafficButton->isEnabled());
    // The rates appear some time after the form is shown, hence the wait. Panel 3 is then read
    // without one, so it must be filled no later than panel 1.
    QTRY_COMPARE(form_->PanelText(1), QString("Tx : 0 B    0.000 KB/s"));
    QCOMPARE(form_->PanelText(3), QString("Requests : 0   0.00/s"));
  }

  // Every panel is at least as wide as designed and shows its text whole.
  void statusPanelsFitTheirTexts() {
    MakeForm();
    // An empty panel would pass the width check without proving anything, so the test waits until
    // the last of the measured texts is there.
    QTRY_VERIFY(!form_->PanelText(4).isEmpty());
    // Compares with the contents rectangle and not the widget's width, since frame and margins
    // take room that the text cannot use.
    const auto fits = [](QLabel* panel) {
      return panel->contentsRect().width() >= panel->fontMetrics().horizontalAdvance(panel->text());
    };
    for (int i = 0; i <= 4; ++i) {
      QLabel* panel = form_->statusPanels[i];
      QVERIFY(panel->width() >= 150);
      QVERIFY2(fits(panel), qPrintable(panel->text()));
    }
    QVERIFY(!form_->statusPanels[5]->isVisible());  // never written: it takes no room
    // The connection panel takes the rest of the bar; a long failure text fits a wide window.
    form_->resize(1200, 700);
    form_->SetPanelText(0, "No connection to 127.0.0.1:15699: Connection refused");
    // The resize and the new text change the layout, which has to be applied before widths are
    // measured.
    QApplication::processEvents();
    QVERIFY(fits(form_->statusPanels[0]));
    // The tool tip repeats the full text, which keeps it readable where the bar is too narrow for
    // it.
    QCOMPARE(form_->statusPanels[0]->toolTip(), form_->PanelText(0));
    // A text longer than the rates usually need widens its panel.
    form_->trafficTimer->stop();
    // With the timer stopped, no tick can put the usual rates back. No events are processed before
    // the check, so SetPanelText must have widened the panel by the time it returns.
    form_->SetPanelText(1, "Tx : 1023.99 MB    123456.789 KB/s  (and then some more)");
    QVERIFY(fits(form_->statusPanels[1]));
  }

  // The selected cell belongs to its main window: a new one does not act on the last one's.
  void selectionStartsAfreshWithEachMainWindow() {
    MakeForm();
    DataWindow* first = form_->Commands().NewWindow();
    first->lengthEdit->setText("20");
    StringGrid* grid = first->grid;
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualRect(grid->model()->index(3, 4)).center());
    QCOMPARE(form_->selection.Column, uint16_t{4});
    form_.reset();

    MakeForm();
    DataWindow* second = form_->Commands().NewWindow();
    int targetColumn = -1;
    int targetRow = -1;
    QTimer::singleShot(0, form_->thresholdDialog, [&] {
      targetColumn = form_->thresholdDialog->targetColumn;
      targetRow = form_->thresholdDialog->targetRow;
      form_->thresholdDialog->reject();
    });
    second->gridMenu->findChild<QAction*>("DefineThreshold1")->trigger();
    QCOMPARE(targetColumn, 0);
    QCOMPARE(targetRow, 0);
  }

  // Each command shows its picture: the desktop theme's of that name, else the bundled one.
  void commandsCarryTheirIcons() {
    MakeForm();
    // Pairs an action's object name with its icon name. Renaming an action in the form breaks the
    // lookup by findChild, which the test reports with the name it looked for.
    const QList<QPair<QString, QString>> icons = {
        {"FileNew1", "document-new"},
        {"FileOpen1", "document-open"},
        {"FileSaveItem", "document-save"},
        {"Savewindowas1", "document-save-as"},
        {"FileExit1", "application-exit"},
        {"EditCut1", "edit-cut"},
        {"EditCopy1", "edit-copy"},
        {"EditPaste1", "edit-paste"},
        {"Connec1", "network-connect"},
        {"Disconnect1", "network-disconnect"},
        {"Settings1", "preferences-system"},
        {"WindowCascade1", "quelby-window-cascade"},
        {"WindowTileHorizontal1", "quelby-window-tile-horizontal"},
        {"WindowTileVertical1", "quelby-window-tile-vertical"},
        {"HelpAbout1", "help-about"},
        {"Showdatatraffic1", "utilities-system-monitor"},
    };
    for (const auto& [action, icon] : icons) {
      const QAction* command = form_->findChild<QAction*>(action);
      QVERIFY2(command != nullptr, qPrintable(action));
      QVERIFY2(!command->icon().isNull(), qPrintable(action));
      // Comparing names catches a command that has a picture, but the wrong one.
      QCOMPARE(command->icon().name(), icon);
    }
    QCOMPARE(form_->Actions().trafficButton->icon().name(), QString("utilities-system-monitor"));
  }

  // Takes the letter after the ampersand of each top-level menu, in lower case because Alt
  // shortcuts ignore case. "&File" yields f and "&Connection" yields c; a second menu starting its
  // mnemonic with either would fail.
  void menusHaveDistinctMnemonics() {
    MakeForm();
    QStringList titles;
    QSet<QChar> keys;
    for (QAction* menu : form_->menuBar()->actions()) {
      titles << menu->text();
      // indexOf gives -1 where there is no ampersand, which has to be ruled out before amp + 1 is
      // used as a position.
      const qsizetype amp = menu->text().indexOf('&');
      QVERIFY2(amp >= 0, qPrintable(menu->text()));
      const QChar key = menu->text().at(amp + 1).toLower();
      QVERIFY2(!keys.contains(key), qPrintable(menu->text()));
      keys.insert(key);
    }
    QCOMPARE(titles, QStringList({"&File", "&Edit", "&Connection", "&Setup", "&Tools", "&Window",
                                  "&Help"}));
  }

  // The title is never cut: where it is wider than the room beside the picture it wraps.
  void splashTitleShowsWhole() {
    SplashScreen splash(nullptr);
    splash.closeTimer->stop();
    splash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&splash));
    auto* title = splash.findChild<QLabel*>("lblTitle");
    QVERIFY(title != nullptr);
    QCOMPARE(title->text(), QString("Quelby! Modbus Master Simulator"));
    const QRect needed = title->fontMetrics().boundingRect(
        QRect(0, 0, title->contentsRect().width(), 10000), Qt::TextWordWrap, title->text());
    QVERIFY(needed.width() <= title->contentsRect().width());
    QVERIFY(needed.height() <= title->contentsRect().height());
    QVERIFY(splash.rect().contains(title->geometry()));

    // The original's lines first, in their order; what the program does beyond them after.
    QStringList lines;
    for (const QLabel* label : splash.findChildren<QLabel*>()) {
      if (label->pixmap().isNull()) lines << label->text();
    }
    QCOMPARE(
        lines.mid(0, 6),
        QStringList({"Quelby! Modbus Master Simulator", "", "", "Supported Modbus modes : RTU, TCP",
                     QString("Version %1").arg(ProgramVersion), "Build date : "}));
    auto* features = splash.findChild<QLabel*>("lblFeatures");
    QVERIFY(features != nullptr);
    for (const char* named :
         {"ASCII", "UDP", "demo device", "monitor", "charts", "CSV", "scanner", "inspector"}) {
      QVERIFY2(features->text().contains(named), named);
    }
    const QRect wanted = features->fontMetrics().boundingRect(
        QRect(0, 0, features->contentsRect().width(), 10000), Qt::TextWordWrap, features->text());
    QVERIFY(wanted.height() <= features->contentsRect().height());
    QVERIFY(splash.rect().contains(features->geometry()));
    splash.close();
  }

  void splashClosesByItselfOrOnAClick() {
    QVERIFY(QRegularExpression("^[A-Z][a-z]{2} [ 123][0-9] [0-9]{4}$")
                .match(BuildDateText())
                .hasMatch());
    // The 3 s count from the splash's creation. The clock gives only a lower bound, which a
    // busy machine cannot break (it can only make the wait longer); a splash that never closes
    // fails by the watchdog rather than hanging.
    QElapsedTimer clock;
    clock.start();
    SplashScreen splash(nullptr);
    QCOMPARE(splash.buildDateLabel->text(), BuildDateText());
    bool stuck = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [&] {
      stuck = true;
      splash.close();
    });
    watchdog.start(3000 + test::kWaitTimeoutMs);
    splash.exec();
    watchdog.stop();
    QVERIFY2(!stuck, "the splash did not close by itself");
    QVERIFY2(clock.elapsed() >= 2900, qPrintable(QString::number(clock.elapsed())));

    // As the About box: no timer, it stays until clicked. Its timer is what would close it, so
    // showing it must not start that again.
    splash.closeTimer->stop();
    splash.show();
    test::Settle();
    QVERIFY(!splash.closeTimer->isActive());
    QVERIFY(splash.isVisible());
    QTest::mouseClick(&splash, Qt::LeftButton);
    QVERIFY(!splash.isVisible());
  }

  // A file given to open that cannot be opened says so before the splash shows. The user may
  // read that box past the splash's three seconds: the splash still closes by itself.
  void splashAfterAnErrorBoxClosesByItself() {
    form_ = std::make_unique<MainWindow>(settings_);
    form_->filesAtStart = {dir_.filePath("gone.qpf")};
    SplashScreen* splash = form_->splashScreen;
    splash->closeTimer->setInterval(50);  // restarts it: the test need not wait 3 s
    QStringList seen;
    bool stuck = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [&] {
      stuck = true;
      splash->close();
    });
    ShowSpy spy([&](QObject* watched) {
      if (watched == splash) {
        seen << "splash";
        watchdog.start(test::kWaitTimeoutMs);
      } else if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        seen << "box";
        // Answered once the splash's time has run out behind it.
        QMetaObject::invokeMethod(
            box,
            [box, splash] {
              test::WaitFor([splash] { return !splash->closeTimer->isActive(); });
              box->accept();
            },
            Qt::QueuedConnection);
      }
    });
    form_->show();
    QTRY_COMPARE(form_->PanelText(0), QString("Not connected"));
    watchdog.stop();
    QVERIFY2(!stuck, "the splash did not close by itself");
    QCOMPARE(seen, QStringList({"box", "splash"}));
    QVERIFY(!splash->isVisible());
  }

  void hintsGoToPanelZero() {
    MakeForm();
    // Sends the form the status tip event that hovering over the menu item would cause, so no
    // mouse movement is needed.
    form_->Actions().connectAction->showStatusText(form_.get());
    QCOMPARE(form_->PanelText(0), QString("Connect"));
    form_->Actions().aboutAction->showStatusText(form_.get());
    QCOMPARE(form_->PanelText(0),
             QString("Displays program information, version number, and copyright"));
    QCOMPARE(form_->Actions().aboutAction->toolTip(), QString("About"));
    // When the hint ends, the connection text comes back.
    QStatusTipEvent empty{QString()};
    // An empty tip is what Qt sends when the pointer leaves an item.
    QApplication::sendEvent(form_.get(), &empty);
    QCOMPARE(form_->PanelText(0), QString("Not connected"));

    // So does a text the transport reported meanwhile, from its own thread.
    form_->Actions().connectAction->showStatusText(form_.get());
    // The join means the call has returned before the test goes on. The label belongs to the GUI
    // thread, so its text can change only once the event loop runs, hence the wait that follows.
    std::thread([this] { form_->Connection().ShowLinkStatus("TIMEOUT"); }).join();
    QTRY_COMPARE(form_->PanelText(0), QString("TIMEOUT"));
    form_->Actions().settingsAction->showStatusText(form_.get());
    QCOMPARE(form_->PanelText(0), QString("Connection settings"));
    QApplication::sendEvent(form_.get(), &empty);
    // The text restored is the latest one from the connection, not the one that stood there when
    // the form started.
    QCOMPARE(form_->PanelText(0), QString("TIMEOUT"));
  }

  void fileNewCaptionsAndSlots() {
    MakeForm();
    DataWindow* first = form_->Commands().NewWindow();
    DataWindow* second = form_->Commands().NewWindow();
    DataWindow* third = form_->Commands().NewWindow();
    QCOMPARE(first->Frame()->windowTitle(), QString("NONAME1"));
    QCOMPARE(third->Frame()->windowTitle(), QString("NONAME3"));
    QVERIFY(form_->Actions().closeAllAction->isEnabled());
    second->Frame()->close();
    QTRY_COMPARE(form_->mdiArea->subWindowList().size(), 2);
    QCOMPARE(form_->DataWindowCount(), 3);
    QVERIFY(form_->dataWindows.At(1) == nullptr);
    DataWindow* fourth = form_->Commands().NewWindow();
    QCOMPARE(fourth->Frame()->windowTitle(), QString("NONAME3"));  // captions may repeat
    QCOMPARE(fourth->Document().WindowIndex, 3);

    form_->Commands().CloseAll();
    QTRY_COMPARE(form_->mdiArea->subWindowList().size(), 0);
    QVERIFY(!form_->Actions().closeAllAction->isEnabled());
    for (int slot = 0; slot < 4; ++slot) QVERIFY(form_->dataWindows.At(slot) == nullptr);

    // Closing the windows one by one disables it with the last.
    DataWindow* fifth = form_->Commands().NewWindow();
    DataWindow* sixth = form_->Commands().NewWindow();
    QVERIFY(form_->Actions().closeAllAction->isEnabled());
    fifth->Frame()->close();
    QVERIFY(form_->Actions().closeAllAction->isEnabled());
    sixth->Frame()->close();
    QVERIFY(!form_->Actions().closeAllAction->isEnabled());
  }

  // Each new window opens a title bar's height below and right of the one before, starting over
  // at the top left where it would leave the area.
  void newWindowsCascade() {
    MakeForm();
    form_->resize(1000, 800);
    QApplication::processEvents();
    // Frame positions are relative to the viewport of the MDI area, so the limits are taken from
    // there too.
    const QRect area = form_->mdiArea->viewport()->rect();
    QList<QPoint> positions;
    for (int i = 0; i < 12; ++i) positions << form_->Commands().NewWindow()->Frame()->pos();
    QCOMPARE(positions[0], area.topLeft());
    // The step depends on the style's title bar height, so it is measured from the first two
    // windows instead of being written as a number.
    const QPoint step = positions[1] - positions[0];
    QVERIFY(step.x() > 10 && step.x() == step.y());
    int wraps = 0;
    // Each position has two permitted values: the top left corner, or exactly one step from the
    // window before.
    for (int i = 1; i < positions.size(); ++i) {
      if (positions[i] == area.topLeft()) {
        ++wraps;
      } else {
        QCOMPARE(positions[i], positions[i - 1] + step);
      }
    }
    // Without at least one restart the loop would not have tested the return to the corner, so the
    // area must be small enough for 12 windows to reach its edge.
    QVERIFY(wraps >= 1);
    for (QMdiSubWindow* frame : form_->mdiArea->subWindowList()) {
      QVERIFY(area.contains(frame->geometry()));
    }
  }

  // Tiled either way or cascaded, every window lies in what the area shows, with no scroll bar:
  // a window shrinks below the size it is made for when the area has no more room (its controls
  // are cut off, not squeezed together), and only then. Tiled, none overlaps another; cascaded,
  // each title bar shows.
  // The places worked out by hand for an area of 1000 x 600: a strip while the windows keep
  // their comfortable 400 x 200, else the grid that comes nearest to it; cascades of 20-pixel
  // steps down, a second cascade once one would leave the last window less than 300 x 200.
  void arrangementsWorkedByHand() {
    const QRect area(0, 0, 1000, 600);
    const QSize comfortable(400, 200);
    QCOMPARE(TileRects(area, 2, true, comfortable),
             (std::vector<QRect>{{0, 0, 500, 600}, {500, 0, 500, 600}}));
    QCOMPARE(TileRects(area, 3, false, comfortable),
             (std::vector<QRect>{{0, 0, 1000, 200}, {0, 200, 1000, 200}, {0, 400, 1000, 200}}));
    // Five side by side would be 200 wide: two columns of 500 x 200 (the share 1.0) beat one
    // (0.6) and three (0.83); the last row's one window takes the whole width.
    QCOMPARE(TileRects(area, 5, true, comfortable), (std::vector<QRect>{{0, 0, 500, 200},
                                                                        {500, 0, 500, 200},
                                                                        {0, 200, 500, 200},
                                                                        {500, 200, 500, 200},
                                                                        {0, 400, 1000, 200}}));

    const QSize preferred(500, 400);
    const QSize least(300, 200);
    QCOMPARE(CascadeRects(area, 3, preferred, least, 20),
             (std::vector<QRect>{{0, 0, 500, 400}, {20, 20, 500, 400}, {40, 40, 500, 400}}));
    // Forty: 39 steps down leave no 200 pixels, 19 do (580); two cascades 500 wide, whose 19
    // steps right of 10 leave each window 310 x 220.
    const std::vector<QRect> forty = CascadeRects(area, 40, preferred, least, 20);
    QCOMPARE(forty.size(), std::size_t{40});
    QCOMPARE(forty[0], QRect(0, 0, 310, 220));
    QCOMPARE(forty[19], QRect(190, 380, 310, 220));
    QCOMPARE(forty[20], QRect(500, 0, 310, 220));
    QCOMPARE(forty[39], QRect(690, 380, 310, 220));
  }

  void arrangedWindowsStayInTheArea_data() {
    QTest::addColumn<int>("count");
    for (const int count : {1, 2, 5, 20, 65}) QTest::addRow("%d windows", count) << count;
  }

  void arrangedWindowsStayInTheArea() {
    QFETCH(int, count);
    MakeForm();
    form_->resize(1120, 720);
    QList<DataWindow*> windows;
    for (int i = 0; i < count; ++i) windows << form_->Commands().NewWindow();
    QMdiArea* area = form_->mdiArea;
    const QSize made = windows[0]->Frame()->minimumSizeHint();
    const QSize room = area->contentsRect().size();
    for (QAction* arrange :
         {form_->Actions().tileVerticallyAction, form_->Actions().tileHorizontallyAction,
          form_->Actions().cascadeAction}) {
      arrange->trigger();
      QApplication::processEvents();
      const QString how = arrange->objectName();
      QVERIFY2(!area->horizontalScrollBar()->isVisible(), qPrintable(how));
      QVERIFY2(!area->verticalScrollBar()->isVisible(), qPrintable(how));
      const QRect shown = area->viewport()->rect();
      QCOMPARE(shown.size(), room);
      QList<QRect> frames;
      for (DataWindow* window : windows) frames << window->Frame()->geometry();
      for (int i = 0; i < count; ++i) {
        QVERIFY2(shown.contains(frames[i]), qPrintable(how + QString(" #%1").arg(i)));
        const QRect device = windows[i]->findChild<QGroupBox*>("GroupBox1")->geometry();
        const QRect display = windows[i]->findChild<QGroupBox*>("GroupBox2")->geometry();
        QVERIFY(!device.intersects(display));
        if (arrange != form_->Actions().cascadeAction) {
          for (int j = 0; j < i; ++j) QVERIFY(!frames[i].intersects(frames[j]));
        } else if (i > 0) {
          // Below the one before, whose title shows, or at the top of the next cascade.
          QVERIFY(frames[i].top() >= frames[i - 1].top() + 16 ||
                  (frames[i].top() == shown.top() && frames[i].left() > frames[i - 1].left()));
        }
      }
      // Two fit side by side at the size they are made for, five cascade at it.
      const bool roomy = arrange == form_->Actions().cascadeAction ? count <= 5 : count <= 2;
      if (roomy) {
        for (const QRect& frame : frames) {
          QVERIFY2(frame.width() >= made.width() && frame.height() >= made.height(),
                   qPrintable(how));
        }
      }
    }
  }

  // The main window comes back where it was left, within the screen; the settings file keeps
  // its other keys.
  void mainWindowGeometryIsRemembered() {
    // The comment and the Foreign key mean nothing to the form. They are there to show that saving
    // edits the file in place.
    WriteSettings(
        "[Protocol]\r\nProtocol=ModbusTCP\r\n; a comment\r\nForeign=kept\r\n"
        "[MainWindow]\r\nLeft=40\r\nTop=30\r\nWidth=500\r\nHeight=400\r\n");
    MakeForm();
    QCOMPARE(form_->geometry(), QRect(40, 30, 500, 400));
    // Every number differs from the one loaded, so the values read back can only come from the
    // save on closing.
    form_->setGeometry(60, 50, 620, 410);
    form_->close();
    {
      IniFile file(settings_);
      QCOMPARE(file.ReadString("MainWindow", "Left", ""), std::string("60"));
      QCOMPARE(file.ReadString("MainWindow", "Top", ""), std::string("50"));
      QCOMPARE(file.ReadString("MainWindow", "Width", ""), std::string("620"));
      QCOMPARE(file.ReadString("MainWindow", "Height", ""), std::string("410"));
      QCOMPARE(file.ReadString("MainWindow", "Maximized", ""), std::string("0"));
      QCOMPARE(file.ReadString("Protocol", "Foreign", ""), std::string("kept"));
    }
    // Read as raw bytes, because looking up keys through IniFile cannot show whether comments and
    // line endings survived.
    std::ifstream in(settings_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QVERIFY(text.find("; a comment\r\n") != std::string::npos);

    // Off the screen and larger than it: brought back onto it.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    WriteSettings(
        "[MainWindow]\r\nLeft=-5000\r\nTop=90000\r\nWidth=99999\r\nHeight=300\r\n"
        "Maximized=1\r\n");
    // The old form goes after the file has been rewritten, so the geometry must be saved on
    // closing and not in the destructor, which would overwrite the new text.
    form_.reset();
    MakeForm();
    QVERIFY(form_->isMaximized());
    // A maximized window's geometry() is that of the maximized state; normalGeometry() is the one
    // it returns to, and the one that must fit the screen.
    const QRect normal = form_->normalGeometry();
    QVERIFY2(screen.contains(normal), qPrintable(QString("%1,%2 %3x%4")
                                                     .arg(normal.x())
                                                     .arg(normal.y())
                                                     .arg(normal.width())
                                                     .arg(normal.height())));
    // This height was already within the screen and has to survive, which shows that values are
    // corrected separately.
    QCOMPARE(normal.height(), 300);
  }

  void sixtySixthWindowIsRefused() {
    MakeForm();
    for (int i = 0; i < Workspace::Capacity; ++i) {
      DataWindow* window = form_->Commands().NewWindow();
      QVERIFY(window != nullptr);
      window->Frame()->close();
    }
    test::ModalCatcher catcher;
    QVERIFY(form_->Commands().NewWindow() == nullptr);
    QTRY_COMPARE(catcher.Texts().size(), 1);
    QVERIFY(catcher.Texts()[0].contains("65"));
    QCOMPARE(form_->DataWindowCount(), Workspace::Capacity);
  }

  void pollsOverTcpInSeveralWindows() {
    auto peer = test::TestPeer::StartTcp();
    WriteSettings(TcpSettings(peer->Port()));
    MakeForm();
    DataWindow* decimal = HoldingWindow(100);
    DataWindow* closed = HoldingWindow(0);
    DataWindow* silent = HoldingWindow(QUELBY_PEER_SILENT);
    DataWindow* exception = HoldingWindow(QUELBY_PEER_EXCEPTION_ADDRESS(2));
    DataWindow* wrongUnit = HoldingWindow(QUELBY_PEER_WRONG_UNIT);
    {
      test::ModalCatcher catcher;
      catcher.Answer({QMessageBox::Discard});
      closed->Frame()->close();
      QCOMPARE(catcher.Texts().size(), 1);
    }
    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
    QCOMPARE(form_->PanelText(0), QString("127.0.0.1:%1").arg(peer->Port()));
    QVERIFY(!form_->Actions().connectAction->isEnabled());

    QTRY_COMPARE_WITH_TIMEOUT(Cell(decimal, 2, 1),
                              QString::number(quelby_peer_holding_register(100)), 5000);
    QCOMPARE(Cell(decimal, 2, 10), QString::number(quelby_peer_holding_register(109)));
    QTRY_COMPARE_WITH_TIMEOUT(silent->errorLabel->text(), QString("Modbus message timeout"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(silent->Document().ErrorCount >= 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(exception->errorLabel->text(),
                              QString("Modbus exception 2: Illegal data address"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(
        wrongUnit->errorLabel->text(),
        QString("Invalid response to Modbus message: wrong unit 2 (expected 1)"), 5000);
    QVERIFY(decimal->errorLabel->text().isEmpty());

    // Another format shows at the next poll.
    decimal->hexadecimalButton->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(
        Cell(decimal, 2, 1),
        QString("%1").arg(quelby_peer_holding_register(100), 4, 16, QChar('0')).toUpper(), 5000);

    QTRY_VERIFY_WITH_TIMEOUT(form_->Connection().traffic.RxFrames.load() > 3, 5000);
    QTRY_VERIFY(form_->PanelText(4).startsWith("Responses : "));
    Disconnect();
    QCOMPARE(form_->PanelText(0), QString("Not connected"));
    QVERIFY(form_->Actions().connectAction->isEnabled());
    QVERIFY(!form_->Actions().disconnectAction->isEnabled());
    QVERIFY(QFile(dir_.filePath("Transmission.log")).size() > 0);
  }

  void tcpConnectWhereNobodyListensStillConnects() {
    uint16_t port = 0;
    {
      // Started just to obtain a free port number; leaving the block destroys the peer and frees
      // the port again.
      auto peer = test::TestPeer::StartTcp();
      port = peer->Port();
    }  // stopped: nothing listens there now
    WriteSettings(TcpSettings(port));
    MakeForm();
    DataWindow* window = HoldingWindow(0);
    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
    // Connected (the engine keeps trying), but panel 0 says what is wrong, and so do the
    // windows: no connection is not a timeout.
    const QString refused = QString("No connection to 127.0.0.1:%1: Connection refused").arg(port);
    // Compared at once, so the refusal must be known and shown before Connect() returns.
    QCOMPARE(form_->PanelText(0), refused);
    QTRY_VERIFY_WITH_TIMEOUT(window->errorLabel->text().startsWith("No connection"), 5000);
    // A poll that finds no connection sends nothing and so must not be counted as a transmitted
    // frame.
    QCOMPARE(form_->Connection().traffic.TxFrames.load(), 0u);

    // The slave comes up: the link is made, panel 0 shows the address again, polls succeed.
    auto peer = test::TestPeer::StartTcp({.port = port});
    QTRY_COMPARE_WITH_TIMEOUT(form_->PanelText(0), QString("127.0.0.1:%1").arg(port), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(window, 2, 1), QString::number(quelby_peer_holding_register(0)),
                              5000);
  }

  // The settings are read at each Connect(), so rewriting the file between two connections of the
  // same form is enough to change them.
  void connectReadsGuardTimeAndLogSizeLimit() {
    auto peer = test::TestPeer::StartTcp();
    WriteSettings(TcpSettings(peer->Port()));
    MakeForm();
    form_->Connection().Connect();
    QCOMPARE(form_->Connection().connection.GuardTime.load(), 300);  // absent: the timeout
    QCOMPARE(form_->Connection().logWriter.SizeLimit(), uint64_t{100} * 1024 * 1024);
    Disconnect();

    // [General] is the last section of the base text, so the appended lines become keys of that
    // section.
    WriteSettings(TcpSettings(peer->Port()) + "GuardTime=2500\r\nLogSizeLimit=3\r\n");
    form_->Connection().Connect();
    QCOMPARE(form_->Connection().connection.GuardTime.load(), 2500);
    // The file gives the limit in units of 1024 * 1024 bytes, so 3 becomes 3145728.
    QCOMPARE(form_->Connection().logWriter.SizeLimit(), uint64_t{3} * 1024 * 1024);
    Disconnect();

    WriteSettings(TcpSettings(peer->Port()) + "LogSizeLimit=0\r\n");
    form_->Connection().Connect();
    // A written 0 is kept as 0 and not mistaken for an absent key, which would give the default of
    // 100.
    QCOMPARE(form_->Connection().logWriter.SizeLimit(), uint64_t{0});
  }

  void pollsOverASerialLine() {
    test::PtyPair pty;
    auto peer = test::TestPeer::StartRtu(pty.SlavePath());
    WriteSettings("[Protocol]\r\nProtocol=ModbusRTU\r\n[RTUPortSettings]\r\nPort=" +
                  pty.MasterPath() + "\r\n[General]\r\nTimeout=300\r\nScanRate=0\r\n");
    MakeForm();
    DataWindow* window = HoldingWindow(7, 20);
    window->swappedFloatButton->setChecked(true);
    DataWindow* badCrc = HoldingWindow(QUELBY_PEER_BAD_CRC);
    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
    QCOMPARE(form_->PanelText(0), QString::fromStdString(pty.MasterPath() + " 115200"));
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().OkCount >= 2, 5000);
    QTRY_VERIFY(
        !Cell(window, 2, 1).isEmpty());     // drawn by the main thread, perhaps after the count
    QVERIFY(Cell(window, 2, 2).isEmpty());  // the second register of the pair
    QCOMPARE(window->Document().RegisterValues[0], quelby_peer_holding_register(7));
    QTRY_COMPARE_WITH_TIMEOUT(badCrc->errorLabel->text(),
                              QString("Invalid response to Modbus message: CRC error"), 5000);
  }

  // A later kind of link polls through the same Connect: Modbus RTU frames over UDP here.
  void pollsOverALaterKindOfLink() {
    auto peer = test::TestPeer::Start(test::PeerWire::RtuOverUdp);
    WriteSettings(
        "[Protocol]\r\nProtocol=ModbusRTUoverUDP\r\n[TCPPortSettings]\r\n"
        "IPAddress=127.0.0.1\r\nTCPPort=" +
        std::to_string(peer->Port()) + "\r\n[General]\r\nTimeout=300\r\nScanRate=0\r\n");
    MakeForm();
    DataWindow* window = HoldingWindow(40);
    DataWindow* silent = HoldingWindow(QUELBY_PEER_SILENT);
    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
    QCOMPARE(form_->PanelText(0), QString("127.0.0.1:%1").arg(peer->Port()));
    QTRY_COMPARE_WITH_TIMEOUT(Cell(window, 2, 1), QString::number(quelby_peer_holding_register(40)),
                              5000);
    QTRY_COMPARE_WITH_TIMEOUT(silent->errorLabel->text(), QString("Modbus message timeout"), 5000);
    Disconnect();
    QFile file(dir_.filePath("Transmission.log"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString log = QString::fromLatin1(file.readAll());
    // The first request asks unit 1 for function 3, from address 0x0028, which is 40, for 0x000A
    // registers, which is the default length of 10.
    QVERIFY2(log.startsWith("<tx>0x01 0x03 0x00 0x28 0x00 0x0A "), qPrintable(log.left(80)));
  }

  void missingPortKeepsTheNotConnectedState() {
    // No protocol is named, so this also relies on the serial line being the default.
    WriteSettings("[RTUPortSettings]\r\nPort=/dev/quelby-no-such-port\r\n");
    MakeForm();
    test::ModalCatcher catcher;
    form_->Connection().Connect();
    QTRY_COMPARE(catcher.Texts(), QStringList{"Port opening error!"});
    // value(0) gives an empty string for an empty list, so a box that never came fails the check
    // instead of stopping the program.
    QVERIFY2(
        catcher.InformativeTexts().value(0).startsWith("/dev/quelby-no-such-port does not exist."),
        qPrintable(catcher.InformativeTexts().value(0)));
    QVERIFY(!form_->Connection().Connected());
    QVERIFY(form_->Actions().connectAction->isEnabled());
    QCOMPARE(form_->PanelText(0), QString("Not connected"));
    QVERIFY(QFile::exists(dir_.filePath("Transmission.log")));
  }

  // The text starts with digits, so a lenient conversion would read 12. The connection has to be
  // refused instead, with the offending text quoted.
  void badTimeoutEndsConnectWithItsMessage() {
    WriteSettings("[Protocol]\r\nProtocol=ModbusTCP\r\n[General]\r\nTimeout=12a\r\n");
    MakeForm();
    test::ModalCatcher catcher;
    form_->Connection().Connect();
    QTRY_COMPARE(catcher.Texts(), QStringList{"'12a' is not a valid integer value"});
    QVERIFY(!form_->Connection().Connected());
  }

  void disconnectWhileAPollWaitsForItsReply() {
    auto peer = test::TestPeer::StartTcp();
    WriteSettings(TcpSettings(peer->Port()));
    MakeForm();
    DataWindow* window = HoldingWindow(QUELBY_PEER_DELAY_ADDRESS(200));
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().PollCount >= 2, 5000);
    QSignalSpy done(&form_->Connection(), &ConnectionController::Disconnected);
    form_->Connection().Disconnect();
    QVERIFY(form_->Connection().Disconnecting());
    QVERIFY(done.wait(5000));
    // The poll in flight was finished and shown before the connection closed.
    QCOMPARE(window->Document().OkCount, window->Document().PollCount);
    QVERIFY(!form_->Connection().Connected());
  }

  void disconnectCutsALongSilentExchangeShort() {
    // A timeout of a minute: the Disconnect waits a moment for a reply, not the whole minute.
    auto peer = test::TestPeer::StartTcp();
    std::string settings = TcpSettings(peer->Port());
    settings.replace(settings.find("Timeout=300"), 11, "Timeout=60000");
    WriteSettings(settings);
    MakeForm();
    DataWindow* window = HoldingWindow(QUELBY_PEER_SILENT);
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(form_->Connection().traffic.TxFrames.load() >= 1, 5000);
    QSignalSpy done(&form_->Connection(), &ConnectionController::Disconnected);
    form_->Connection().Disconnect();
    QVERIFY(done.wait(20000));
    // Cut short, the exchange has no result: no error is counted or shown for it.
    QCOMPARE(window->Document().ErrorCount, 0);
    QVERIFY(window->errorLabel->text().isEmpty());

    // The next Connect polls again.
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(form_->Connection().traffic.TxFrames.load() >= 2, 5000);
    Disconnect();
  }

  void closingWhileConnectedStopsTheEngineFirst() {
    auto peer = test::TestPeer::StartTcp();
    WriteSettings(TcpSettings(peer->Port()));
    MakeForm();
    HoldingWindow(0);
    HoldingWindow(QUELBY_PEER_DELAY_ADDRESS(50));
    form_->Connection().Connect();
    // Two received frames show that the engine is really polling when the form is closed.
    QTRY_VERIFY_WITH_TIMEOUT(form_->Connection().traffic.RxFrames.load() >= 2, 5000);
    test::ModalCatcher catcher;  // the windows were changed: their changes are dropped
    catcher.Answer({QMessageBox::Discard});
    form_->close();
    // Both windows have unsaved changes, yet there is a single question for them together, so one
    // queued answer is enough.
    QCOMPARE(catcher.Texts(), QStringList{"Save the changes to 2 data windows?"});
    form_.reset();  // must not hang or touch a destroyed window
  }
};

// Creates the application object and runs the private slots in order. The moc output is included
// below it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
