// Connection > Connections...: the list of connections, with each one's link, state, counters
// and statistics, refreshed while shown; add, edit (the settings dialog), rename, remove, and
// connect or disconnect one.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QPushButton;
class QTableWidget;
class QTimer;

namespace quelby {

class MainWindow;

class ConnectionsDialog : public QDialog {
  Q_OBJECT

 public:
  enum Column {
    NameColumn,
    LinkColumn,
    StateColumn,
    SentColumn,
    ReceivedColumn,
    ErrorsColumn,
    StatisticsColumn,
    ColumnCount
  };

  explicit ConnectionsDialog(MainWindow& window);

  // The table from the connections as they are now.
  void Refresh();
  // The row selected, or -1.
  int SelectedIndex() const;

  // The commands; each acts on the selected connection, Add on a new one. Add and Rename ask
  // for the name; `askName` answers in their place when set (tests).
  void OnAdd();
  void OnEdit();
  void OnRename();
  void OnRemove();
  void OnConnect();
  void OnDisconnect();
  std::function<QString(const QString& current, bool& ok)> askName;

  QTableWidget* table = nullptr;
  QPushButton* addButton = nullptr;
  QPushButton* editButton = nullptr;
  QPushButton* renameButton = nullptr;
  QPushButton* removeButton = nullptr;
  QPushButton* connectButton = nullptr;
  QPushButton* disconnectButton = nullptr;
  QPushButton* closeButton = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QString AskName(const QString& current, bool& ok);
  void UpdateButtons();

  MainWindow& window_;
  QTimer* refreshTimer_ = nullptr;
};

}  // namespace quelby
