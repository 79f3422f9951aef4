#include "ui/shell/connection_set.h"

#include <algorithm>

namespace quelby {

ConnectionSet::ConnectionSet(QWidget* window, Workspace& dataWindows,
                             std::atomic<int32_t>& scanRate, SettingsStore& settings,
                             FrameRingSink& monitor)
    : window_(window),
      dataWindows_(dataWindows),
      scanRate_(scanRate),
      settings_(settings),
      monitor_(monitor) {
  for (int i = 0; i < settings_.ConnectionCount(); ++i) {
    Create(i, QString::fromStdString(settings_.ConnectionName(i)));
  }
}

ConnectionSet::~ConnectionSet() {
  // Every controller is shut down before the first is destroyed, so no result call runs while the
  // list is being taken apart.
  Shutdown();
  // Each engine joins its thread as its controller goes; the log goes after them.
  controllers_.clear();
}

ConnectionController& ConnectionSet::Create(int index, const QString& name) {
  auto controller = std::make_unique<ConnectionController>(
      window_, dataWindows_, scanRate_, settings_, monitor_, log_, nextId_++, index);
  controller->SetName(name);
  ConnectionController& c = *controller;
  c.portHolder = [this, &c](const std::string& port) { return HolderOfPort(port, &c); };
  connect(&c, &ConnectionController::StateChanged, this, &ConnectionSet::StateChanged);
  connect(&c, &ConnectionController::StatusText, this, &ConnectionSet::StatusChanged);
  connect(&c, &ConnectionController::Disconnected, this,
          [this, &c] { emit Disconnected(c.connection.Id()); });
  controllers_.push_back(std::move(controller));
  return c;
}

ConnectionController* ConnectionSet::Find(uint16_t id) {
  const int index = IndexOf(id);
  return index >= 0 ? controllers_[index].get() : nullptr;
}

int ConnectionSet::IndexOf(uint16_t id) const {
  for (int i = 0; i < Count(); ++i) {
    if (controllers_[i]->connection.Id() == id) return i;
  }
  return -1;
}

int ConnectionSet::IndexOfName(const QString& name) const {
  for (int i = 0; i < Count(); ++i) {
    // Case is ignored, so "Pump" and "pump" count as the same name.
    if (controllers_[i]->Name().compare(name, Qt::CaseInsensitive) == 0) return i;
  }
  return -1;
}

QString ConnectionSet::HolderOfPort(const std::string& port,
                                    const ConnectionController* except) const {
  for (const auto& c : controllers_) {
    const ByteLink* link = c->connection.Link();
    if (c.get() != except && c->Connected() && link != nullptr && !link->SerialPort().empty() &&
        link->SerialPort() == port) {
      return c->Name();
    }
  }
  return {};
}

void ConnectionSet::ConnectAll() {
  for (auto& c : controllers_) c->Connect();
}

void ConnectionSet::DisconnectAll() {
  for (auto& c : controllers_) c->Disconnect();
}

void ConnectionSet::Shutdown() {
  for (auto& c : controllers_) c->Shutdown();
}

bool ConnectionSet::AnyConnected() const {
  return std::any_of(controllers_.begin(), controllers_.end(),
                     [](const auto& c) { return c->Connected(); });
}

bool ConnectionSet::AllConnected() const {
  return std::all_of(controllers_.begin(), controllers_.end(),
                     [](const auto& c) { return c->Connected(); });
}

bool ConnectionSet::AnyDisconnecting() const {
  return std::any_of(controllers_.begin(), controllers_.end(),
                     [](const auto& c) { return c->Disconnecting(); });
}

// Expects a trimmed name. `except` is the index that may already hold it: Rename passes its own,
// so a change of case alone is accepted, and Add passes -1, which matches no index.
bool ConnectionSet::CheckName(const QString& name, int except, QString& error) const {
  if (name.isEmpty()) {
    error = "A connection needs a name.";
    return false;
  }
  const int existing = IndexOfName(name);
  if (existing >= 0 && existing != except) {
    error = QString("There is a connection named \"%1\" already.").arg(name);
    return false;
  }
  return true;
}

int ConnectionSet::Add(const QString& name, const ConnectionKeys& keys, QString& error) {
  const QString trimmed = name.trimmed();
  if (!CheckName(trimmed, -1, error)) return -1;
  if (Count() >= MaxConnections) {
    error = QString("There can be at most %1 connections.").arg(MaxConnections);
    return -1;
  }
  const int index = Count();
  try {
    ConnectionKeys named = keys;
    named.Name = trimmed.toStdString();
    settings_.SaveConnection(index, named);
  } catch (const IniWriteError& e) {
    error = QString::fromLocal8Bit(e.what());
    return -1;
  }
  Create(index, trimmed);
  emit ListChanged();
  return index;
}

bool ConnectionSet::Rename(int index, const QString& name, QString& error) {
  const QString trimmed = name.trimmed();
  if (index < 0 || index >= Count() || !CheckName(trimmed, index, error)) return false;
  try {
    settings_.RenameConnection(index, trimmed.toStdString());
  } catch (const IniWriteError& e) {
    error = QString::fromLocal8Bit(e.what());
    return false;
  }
  At(index).SetName(trimmed);
  emit ListChanged();
  return true;
}

bool ConnectionSet::Remove(int index, QString& error) {
  if (index <= 0 || index >= Count()) {
    error = "The first connection stays: its settings are the Settings dialog's.";
    return false;
  }
  ConnectionController& c = At(index);
  if (c.Connected() || c.Disconnecting()) {
    error = QString("Disconnect \"%1\" first.").arg(c.Name());
    return false;
  }
  try {
    settings_.RemoveConnection(index);
  } catch (const IniWriteError& e) {
    error = QString::fromLocal8Bit(e.what());
    return false;
  }
  MoveWindows(c.connection.Id(), At(0).connection.Id());
  // The program's totals never go back: a shrinking total would read as a wrap of the counters,
  // and the status bar's rates would jump to billions for as long as it is in their span.
  removedTraffic_.Add(c.traffic);
  controllers_.erase(controllers_.begin() + index);
  for (int i = index; i < Count(); ++i) At(i).SetIndex(i);
  emit ListChanged();
  return true;
}

void ConnectionSet::SettingsChanged(int index) {
  if (index < 0 || index >= Count()) return;
  At(index).SetName(QString::fromStdString(settings_.ConnectionName(index)));
  emit ListChanged();
}

void ConnectionSet::MoveWindows(uint16_t from, uint16_t to) { dataWindows_.MoveWindows(from, to); }

void ConnectionSet::SumTraffic(TrafficCounters& total) const {
  // Each wraps modulo 2^32, and so does the sum.
  total.TxBytes = 0;
  total.TxFrames = 0;
  total.RxBytes = 0;
  total.RxFrames = 0;
  total.Add(removedTraffic_);
  for (const auto& c : controllers_) total.Add(c->traffic);
}

QString ConnectionSet::StatusText() const {
  if (Count() == 1) return At(0).Status();
  QStringList parts;
  // Two connections give, for example, "Connection 1: TIMEOUT  |  Connection 2: Not connected".
  for (const auto& c : controllers_) parts.append(c->Name() + ": " + c->Status());
  return parts.join("  |  ");
}

}  // namespace quelby
