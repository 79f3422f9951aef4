// The main window's commands as the user finds them: every action with its designer name as
// objectName(), its caption, hint, shortcut and icon; the menus and the toolbar. What each
// command does is the main window's to connect.
#pragma once

class QAction;
class QMainWindow;
class QMdiArea;
class QMenu;
class QToolButton;

namespace quelby {

struct ActionTable {
  // Creates the actions, the menus and the toolbar of `window`; the Window menu lists the data
  // windows of `area`.
  void Create(QMainWindow* window, QMdiArea* area);

  QAction* newAction = nullptr;
  QAction* openAction = nullptr;
  QAction* closeAction = nullptr;
  QAction* saveWindowAction = nullptr;
  QAction* saveWindowAsAction = nullptr;
  QAction* saveWindowSetAction = nullptr;
  QAction* loadWindowSetAction = nullptr;
  QAction* exportCsvAction = nullptr;
  QAction* importCsvAction = nullptr;
  QAction* exitAction = nullptr;
  // File > Recent files: the main window fills it with the files, then "Clear list".
  QMenu* recentMenu = nullptr;
  QAction* clearRecentAction = nullptr;
  QAction* cutAction = nullptr;
  QAction* copyAction = nullptr;
  QAction* pasteAction = nullptr;
  QAction* connectAction = nullptr;
  QAction* disconnectAction = nullptr;
  QAction* settingsAction = nullptr;
  // Connection > Connections...: the list of connections.
  QAction* connectionsAction = nullptr;
  QAction* dataDefinitionAction = nullptr;
  // Tools > Scan for devices.
  QAction* scanDevicesAction = nullptr;
  // Tools > Device identification.
  QAction* deviceIdAction = nullptr;
  // Tools > Request composer.
  QAction* requestComposerAction = nullptr;
  QAction* cascadeAction = nullptr;
  QAction* tileHorizontallyAction = nullptr;
  QAction* tileVerticallyAction = nullptr;
  QAction* minimizeAllAction = nullptr;
  QAction* arrangeAllAction = nullptr;
  QAction* closeAllAction = nullptr;
  // Ctrl+Tab and Ctrl+Shift+Tab: the next and the previous child window, in the Window menu's
  // order. In no menu: the main window holds them, so they work wherever the focus is in it.
  QAction* nextWindowAction = nullptr;
  QAction* previousWindowAction = nullptr;
  QAction* trafficMonitorAction = nullptr;
  // The active data window's value log, the logs of all windows, a chart of selected values.
  QAction* logValuesAction = nullptr;
  QAction* logAllAction = nullptr;
  // How many rotated files each value log keeps; how often it writes a row at the most.
  QAction* logKeepAction = nullptr;
  QAction* logIntervalAction = nullptr;
  QAction* plotAction = nullptr;
  QAction* aboutAction = nullptr;
  QAction* licenseAction = nullptr;
  // The traffic window's command: disabled in the form, and nothing enables it.
  QAction* trafficAction = nullptr;

  // The decode inspector's entry of the Window menu (checkable, the dock's own action), set by
  // the main window once it has made the dock.
  QAction* decodeInspectorAction = nullptr;

  // The toolbar's buttons that have designer names of their own.
  QToolButton* connectButton = nullptr;
  QToolButton* disconnectButton = nullptr;
  QToolButton* settingsButton = nullptr;
  QToolButton* trafficButton = nullptr;

 private:
  void CreateActions(QMainWindow* window);
  void CreateMenus(QMainWindow* window, QMdiArea* area);
  void CreateToolBar(QMainWindow* window);
};

}  // namespace quelby
