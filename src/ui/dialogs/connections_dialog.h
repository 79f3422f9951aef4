// Connection > Connections...: the list of connections, with each one's link, state, counters
// and statistics, refreshed while shown; add, edit (the settings dialog), rename, remove, and
// connect or disconnect one. It knows the connections by the plain values of ConnectionEntry and
// their links by the settings; what it does to them, it asks of its ConnectionsHost.
#pragma once

#include <QDialog>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/settings_store.h"
#include "transport/connection_settings.h"
#include "transport/tls_link.h"

class QPushButton;
class QTableWidget;
class QTimer;

namespace quelby {

// One connection of the list, as it is now.
struct ConnectionEntry {
  enum class State { NotConnected, Connected, Disconnecting };
  uint16_t Id = 0;
  // Its place in the list, which is its place in the settings.
  int Index = 0;
  QString Name;
  State Now = State::NotConnected;
  // The connection's status text: where it is connected, or what is wrong with the link.
  QString Status;
  uint32_t Sent = 0;
  uint32_t Received = 0;
  std::size_t Errors = 0;
  // The last exchanges' summary (ExchangeStatistics::SummaryText).
  std::string Statistics;
  // What the last TLS handshake told (Connection::Tls); nullopt for other kinds.
  std::optional<TlsState> Tls;
};

// "TLSv1.3, TLS_AES_256_GCM_SHA384; server CN=...; until 2028-01-03 17:40:00 UTC; Role:
// Operator": a handshake's version, cipher, the server certificate's subject and expiry, and the
// role our certificate gives us ("no role" without one). Empty before a handshake has succeeded.
QString TlsDetailsText(const TlsState& tls);

// What the dialog asks of the program. A command that fails says why in `error`, or has told
// the user itself where it says so.
struct ConnectionsHost {
  std::function<std::vector<ConnectionEntry>()> entries;
  // The settings dialog on connection `index` (one past the end: one being added); true when OK
  // wrote its keys.
  std::function<bool(int index)> editSettings;
  // Adds a connection with `keys`; its index, or -1 after telling the user why not.
  std::function<int(const QString& name, const ConnectionKeys& keys)> add;
  std::function<bool(int index, const QString& name, QString& error)> rename;
  std::function<bool(int index, QString& error)> remove;
  std::function<void(int index)> connect;
  std::function<void(int index)> disconnect;
};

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
    SecurityColumn,
    StatisticsColumn,
    ColumnCount
  };

  // Placed over the middle of `parent`. The owner calls Refresh when the list or a state changes;
  // a change of the settings refreshes it by itself.
  ConnectionsDialog(QWidget* parent, SettingsStore& settings, ConnectionsHost host);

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

  SettingsStore& settings_;
  ConnectionsHost host_;
  // The entries the table shows, as of the last Refresh.
  std::vector<ConnectionEntry> entries_;
  SettingsStore::Subscription settingsHeard_;
  QTimer* refreshTimer_ = nullptr;
};

}  // namespace quelby
