// The connections of the main window, in the order of the settings file's list: the first (the
// original's keys) and those the user added. Each has its own engine on its own thread; the data
// windows choose one each. Connect and Disconnect act on all of them, or on one from the list.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "files/settings_store.h"
#include "traffic/counters.h"
#include "transport/connection_settings.h"
#include "ui/shell/connection_controller.h"

namespace quelby {

class ConnectionSet : public QObject {
  Q_OBJECT

 public:
  // Takes the list from the settings; the arguments are each connection's (see
  // ConnectionController).
  ConnectionSet(QWidget* window, Workspace& dataWindows, std::atomic<int32_t>& scanRate,
                SettingsStore& settings, FrameRingSink& monitor);
  ~ConnectionSet() override;

  int Count() const { return static_cast<int>(controllers_.size()); }
  ConnectionController& At(int index) { return *controllers_.at(index); }
  const ConnectionController& At(int index) const { return *controllers_.at(index); }
  // By Connection::Id; null for none.
  ConnectionController* Find(uint16_t id);
  // The place of the connection with that id or that name; -1 for none.
  int IndexOf(uint16_t id) const;
  int IndexOfName(const QString& name) const;
  // The name of the connected connection whose link holds the serial port (a device path), other
  // than `except`; empty for none.
  QString HolderOfPort(const std::string& port, const ConnectionController* except = nullptr) const;

  void ConnectAll();
  void DisconnectAll();
  // No result call runs and no exchange starts on any connection after this.
  void Shutdown();
  bool AnyConnected() const;
  bool AllConnected() const;
  bool AnyDisconnecting() const;

  // Adds a connection with `keys` to the end of the list and the settings file under `name`
  // (trimmed); its index, or -1 with the reason in `error` (no name, a name in use, a full list,
  // a file that cannot be written).
  int Add(const QString& name, const ConnectionKeys& keys, QString& error);
  // Gives connection `index` a new name, in the settings file too. False with the reason.
  bool Rename(int index, const QString& name, QString& error);
  // Removes a disconnected connection other than the first from the list and the file; its
  // windows go to the first. False with the reason.
  bool Remove(int index, QString& error);
  // The keys of connection `index` have changed (its settings dialog).
  void SettingsChanged(int index);

  // The traffic of every connection together, for the status bar; removed connections' included,
  // so that the totals only grow (modulo 2^32).
  void SumTraffic(TrafficCounters& total) const;
  // Panel 0's text: the only connection's status, or each connection's after its name.
  QString StatusText() const;

  TransmissionLog& Log() { return log_; }

 signals:
  // A connection was added, renamed or removed.
  void ListChanged();
  // A connection's state or status text has changed.
  void StateChanged();
  void StatusChanged();
  // The connection with `id` has ended its Disconnect.
  void Disconnected(uint16_t id);

 private:
  ConnectionController& Create(int index, const QString& name);
  bool CheckName(const QString& name, int except, QString& error) const;
  // Moves every window of connection `from` to connection `to` (under the table's lock).
  void MoveWindows(uint16_t from, uint16_t to);

  QWidget* window_;
  Workspace& dataWindows_;
  std::atomic<int32_t>& scanRate_;
  SettingsStore& settings_;
  FrameRingSink& monitor_;
  // Before the controllers: they write to it until they are gone.
  TransmissionLog log_;
  std::vector<std::unique_ptr<ConnectionController>> controllers_;
  uint16_t nextId_ = 0;
  // What the removed connections had sent and received.
  TrafficCounters removedTraffic_;
};

}  // namespace quelby
