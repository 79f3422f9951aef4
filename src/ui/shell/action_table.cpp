#include "ui/shell/action_table.h"

#include <QAction>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

#include "ui/shell/icons.h"

namespace quelby {

// The actions must exist before the menus and the toolbar, which pass the pointers straight to
// addAction. Meant to run once per window: a second call would add a second set of menus and leave
// the table pointing at the new actions.
void ActionTable::Create(QMainWindow* window, QMdiArea* area) {
  CreateActions(window);
  CreateMenus(window, area);
  CreateToolBar(window);
}

void ActionTable::CreateActions(QMainWindow* window) {
  auto make = [window](QAction*& action, const char* name, const QString& caption,
                       const QString& hint = {}) {
    action = new QAction(caption, window);
    action->setObjectName(name);
    if (!hint.isEmpty()) {
      // A hint is "short|long": the short part is the tooltip, the long part the status text.
      const qsizetype bar = hint.indexOf('|');
      action->setToolTip(bar < 0 ? hint : hint.left(bar));
      action->setStatusTip(bar < 0 ? hint : hint.mid(bar + 1));
    }
  };
  make(newAction, "FileNew1", "&New", "New|Create a new data window");
  newAction->setShortcut(QKeySequence("Ctrl+N"));
  newAction->setIcon(CommandIcon("document-new"));
  make(openAction, "FileOpen1", "&Open", "Open|Open a data window file");
  openAction->setShortcut(QKeySequence("Ctrl+O"));
  openAction->setIcon(CommandIcon("document-open"));
  make(closeAction, "FileClose1", "&Close", "Close|Close the active data window");
  make(saveWindowAction, "FileSaveItem", "&Save window");
  saveWindowAction->setShortcut(QKeySequence("Ctrl+S"));
  saveWindowAction->setIcon(CommandIcon("document-save"));
  make(saveWindowAsAction, "Savewindowas1", "Save window &as...");
  saveWindowAsAction->setIcon(CommandIcon("document-save-as"));
  make(saveWindowSetAction, "Zapiszscene1", "Save &Windows Set");
  make(loadWindowSetAction, "Wczytajscene1", "&Load Windows Set");
  make(exportCsvAction, "ExportToCsv1", "&Export to CSV");
  make(importCsvAction, "ImportFromCsv1", "&Import from CSV");
  exportCsvAction->setEnabled(false);
  importCsvAction->setEnabled(false);
  make(clearRecentAction, "ClearRecentFiles1", "&Clear list", "Clear list|Forget the recent files");
  make(exitAction, "FileExit1", "E&xit", "Exit|Quit the program");
  exitAction->setIcon(CommandIcon("application-exit"));
  make(cutAction, "EditCut1", "Cu&t", "Cut|Cut the selection to the clipboard");
  cutAction->setShortcut(QKeySequence("Ctrl+X"));
  cutAction->setIcon(CommandIcon("edit-cut"));
  cutAction->setEnabled(false);
  make(copyAction, "EditCopy1", "&Copy", "Copy|Copy the selection to the clipboard");
  copyAction->setShortcut(QKeySequence("Ctrl+C"));
  copyAction->setIcon(CommandIcon("edit-copy"));
  copyAction->setEnabled(false);
  make(pasteAction, "EditPaste1", "&Paste", "Paste|Paste the clipboard");
  pasteAction->setShortcut(QKeySequence("Ctrl+V"));
  pasteAction->setIcon(CommandIcon("edit-paste"));
  make(connectAction, "Connec1", "&Connect", "Connect");
  // Function keys: Ctrl+K would be taken from a focused line edit (delete to the line's end).
  connectAction->setShortcut(QKeySequence(Qt::Key_F5));
  connectAction->setIcon(CommandIcon("network-connect"));
  make(disconnectAction, "Disconnect1", "&Disconnect", "Disconnect");
  disconnectAction->setShortcut(QKeySequence(Qt::Key_F6));
  disconnectAction->setIcon(CommandIcon("network-disconnect"));
  disconnectAction->setEnabled(false);
  make(settingsAction, "Settings1", "&Settings", "Settings|Connection settings");
  settingsAction->setIcon(CommandIcon("preferences-system"));
  make(connectionsAction, "Connections1", "Co&nnections...",
       "Connections|Add, edit, connect and watch several connections");
  make(dataDefinitionAction, "Datadefinition1", "&Data definition", "Data definition|Scan rate");
  make(scanDevicesAction, "ScanForDevices1", "Scan for &devices…",
       "Scan for devices|Find the slaves that answer on a link");
  make(requestComposerAction, "RequestComposer1", "Request &composer…",
       "Request composer|Send a request of your own and read its reply field by field");
  make(deviceIdAction, "DeviceIdentification1", "Device &identification…",
       "Device identification|Read what a slave says of itself: vendor, product, revision, server "
       "ID");
  make(cascadeAction, "WindowCascade1", "&Cascade", "Cascade|Cascade the data windows");
  cascadeAction->setIcon(CommandIcon("quelby-window-cascade"));
  make(tileHorizontallyAction, "WindowTileHorizontal1", "Tile &Horizontally",
       "Tile Horizontally|Tile the data windows one above the other");
  tileHorizontallyAction->setIcon(CommandIcon("quelby-window-tile-horizontal"));
  make(tileVerticallyAction, "WindowTileVertical1", "Tile &Vertically",
       "Tile Vertically|Tile the data windows side by side");
  tileVerticallyAction->setIcon(CommandIcon("quelby-window-tile-vertical"));
  make(minimizeAllAction, "WindowMinimizeAll1", "&Minimize All",
       "Minimize All|Minimize all data windows");
  make(arrangeAllAction, "WindowArrangeAll1", "&Arrange All",
       "Arrange All|Arrange the icons of minimized data windows");
  make(closeAllAction, "CloseAll1", "Cl&ose All", "Close All|Close all data windows");
  closeAllAction->setEnabled(false);
  make(nextWindowAction, "WindowNext1", "Next window");
  make(previousWindowAction, "WindowPrevious1", "Previous window");
  // A shortcut comes before the focused control's own keys (a grid moves to the next cell on
  // Tab) and before the MDI area's. Shift+Tab arrives as Backtab on most keyboards, as Tab on
  // some.
  nextWindowAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab));
  previousWindowAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
                                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab)});
  window->addAction(nextWindowAction);
  window->addAction(previousWindowAction);
  make(trafficMonitorAction, "TrafficMonitor1", "&Traffic monitor",
       "Traffic monitor|Show every frame sent and received");
  trafficMonitorAction->setIcon(CommandIcon("utilities-system-monitor"));
  make(logValuesAction, "LogValuesToCsv1", "&Log values to CSV…",
       "Log values|Log every good poll of the active data window to a CSV file");
  logValuesAction->setCheckable(true);
  make(logAllAction, "LogAllWindows1", "Log all &windows",
       "Log all windows|Log the polls of every data window, each to a CSV file in one folder");
  logAllAction->setCheckable(true);
  make(logKeepAction, "ValueLogGenerations1", "&Earlier log files to keep…",
       "Earlier log files|How many earlier files each value log keeps when it starts a new one");
  make(logIntervalAction, "ValueLogInterval1", "Log &interval…",
       "Log interval|Log every poll, or at most one row per interval");
  make(plotAction, "PlotValues1", "&Plot",
       "Plot|Plot the selected values of the active data window in a new chart");
  make(aboutAction, "HelpAbout1", "&About...",
       "About|Displays program information, version number, and copyright");
  aboutAction->setIcon(CommandIcon("help-about"));
  make(licenseAction, "License1", "&License", "License|Show the licence");
}

void ActionTable::CreateMenus(QMainWindow* mainWindow, QMdiArea* area) {
  QMenu* file = mainWindow->menuBar()->addMenu("&File");
  file->addAction(newAction);
  file->addAction(openAction);
  recentMenu = file->addMenu("&Recent files");
  recentMenu->setObjectName("RecentFiles1");
  file->addAction(closeAction);
  file->addSeparator();
  file->addAction(saveWindowAction);
  file->addAction(saveWindowAsAction);
  file->addSeparator();
  file->addAction(saveWindowSetAction);
  file->addAction(loadWindowSetAction);
  file->addSeparator();
  file->addAction(exportCsvAction);
  file->addAction(importCsvAction);
  file->addSeparator();
  file->addAction(exitAction);

  QMenu* edit = mainWindow->menuBar()->addMenu("&Edit");
  edit->addAction(cutAction);
  edit->addAction(copyAction);
  edit->addAction(pasteAction);

  QMenu* connection = mainWindow->menuBar()->addMenu("&Connection");
  connection->addAction(connectAction);
  connection->addAction(disconnectAction);
  connection->addSeparator();
  connection->addAction(settingsAction);
  connection->addAction(connectionsAction);

  QMenu* setup = mainWindow->menuBar()->addMenu("&Setup");
  setup->addAction(dataDefinitionAction);

  QMenu* tools = mainWindow->menuBar()->addMenu("&Tools");
  tools->setObjectName("Tools1");
  tools->addAction(scanDevicesAction);
  tools->addAction(deviceIdAction);
  tools->addAction(requestComposerAction);

  QMenu* window = mainWindow->menuBar()->addMenu("&Window");
  window->setObjectName("Window1");
  // The list of open data windows follows the commands; rebuilt each time the menu opens.
  QObject::connect(window, &QMenu::aboutToShow, mainWindow, [this, window, area] {
    window->clear();
    window->addAction(cascadeAction);
    window->addAction(tileHorizontallyAction);
    window->addAction(tileVerticallyAction);
    window->addAction(minimizeAllAction);
    window->addAction(arrangeAllAction);
    window->addAction(closeAllAction);
    window->addSeparator();
    window->addAction(trafficMonitorAction);
    window->addSeparator();
    window->addAction(logValuesAction);
    window->addAction(logAllAction);
    window->addAction(logKeepAction);
    window->addAction(logIntervalAction);
    window->addAction(plotAction);
    if (decodeInspectorAction != nullptr) {
      window->addSeparator();
      window->addAction(decodeInspectorAction);
    }
    const auto windows = area->subWindowList();
    if (!windows.isEmpty()) window->addSeparator();
    for (int i = 0; i < windows.size(); ++i) {
      QMdiSubWindow* child = windows[i];
      // Only 1 to 9 make mnemonics of their own; a caption's '&' is shown, not taken as one.
      const QString title = QString(child->windowTitle()).replace('&', "&&");
      QAction* item = window->addAction(i < 9 ? QString("&%1 %2").arg(i + 1).arg(title)
                                              : QString("%1 %2").arg(i + 1).arg(title));
      item->setCheckable(true);
      item->setChecked(child == area->activeSubWindow());
      QObject::connect(item, &QAction::triggered, area,
                       [area, child] { area->setActiveSubWindow(child); });
    }
  });
  window->addAction(cascadeAction);  // so the menu is not empty before its first opening

  QMenu* help = mainWindow->menuBar()->addMenu("&Help");
  help->addAction(aboutAction);
  help->addAction(licenseAction);
}

// Uses the shared actions, so a button greys out together with its menu entry.
void ActionTable::CreateToolBar(QMainWindow* window) {
  QToolBar* toolBar = window->addToolBar("ToolBar2");
  // QMainWindow::saveState tells toolbars apart by this name.
  toolBar->setObjectName("ToolBar2");
  toolBar->setFixedHeight(33);
  toolBar->setMovable(false);
  toolBar->addAction(newAction);
  toolBar->addAction(openAction);
  toolBar->addSeparator();
  toolBar->addAction(cutAction);
  toolBar->addAction(copyAction);
  toolBar->addAction(pasteAction);
  toolBar->addSeparator();
  toolBar->addAction(cascadeAction);
  toolBar->addAction(tileHorizontallyAction);
  toolBar->addAction(tileVerticallyAction);
  toolBar->addSeparator();
  // The toolbar makes the button itself when the action is added, so the action goes in first and
  // its widget is looked up afterwards. The button gets a name distinct from its action's. The
  // result is null if the widget is not a QToolButton.
  auto button = [toolBar](QAction* action, const char* name) {
    toolBar->addAction(action);
    auto* widget = qobject_cast<QToolButton*>(toolBar->widgetForAction(action));
    if (widget) widget->setObjectName(name);
    return widget;
  };
  connectButton = button(connectAction, "tbConnect");
  disconnectButton = button(disconnectAction, "tbDisconnect");
  settingsButton = button(settingsAction, "ToolButton13");
  toolBar->addSeparator();
  // Made here because it has no menu entry. It is separate from trafficMonitorAction, though both
  // use the same icon.
  trafficAction = new QAction(CommandIcon("utilities-system-monitor"), "Data traffic", window);
  trafficAction->setObjectName("Showdatatraffic1");
  trafficAction->setEnabled(false);
  trafficButton = button(trafficAction, "SpeedButton1");
}

}  // namespace quelby
