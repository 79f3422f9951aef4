#include "ui/monitor/traffic_monitor_model.h"

#include <netdb.h>
#include <sys/socket.h>

#include <QBrush>
#include <QDateTime>
#include <QPalette>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "traffic/frame_summary.h"
#include "traffic/pcapng_file.h"
#include "ui/common/tls_kind.h"

namespace quelby {

namespace {

// The most records asked for in one read; Refresh repeats the read until it has caught up.
constexpr std::size_t FetchChunk = 4096;
constexpr std::size_t ShownBytes = 40;

const char* const Headers[] = {"Time",     "Since previous", "Connection", "Direction", "Unit",
                               "Function", "Summary",        "Bytes",      "Response"};

// The bytes in hex; at most `limit` of them, then "…" and the frame's length.
QString HexText(const std::vector<uint8_t>& bytes, std::size_t originalLength,
                std::size_t limit = SIZE_MAX) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  const std::size_t shown = std::min(bytes.size(), limit);
  QString text;
  // Three characters per byte, two digits and a space, plus room for the length note.
  text.reserve(static_cast<qsizetype>(shown * 3 + 16));
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += QLatin1Char(' ');
    text += QLatin1Char(Digits[bytes[i] >> 4]);
    text += QLatin1Char(Digits[bytes[i] & 0x0F]);
  }
  // A record may hold fewer bytes than the frame had. With 60 bytes held of a 260-byte frame and a
  // limit of 40, the text has 40 bytes and then "(260 bytes)"; without a limit it has all 60 and
  // still the note, as 260 is more than 60.
  const std::size_t length = std::max<std::size_t>(originalLength, bytes.size());
  if (length > shown) text += QString(" … (%1 bytes)").arg(length);
  return text;
}

// Local time to the microsecond; copies carry the date too, as they outlive the day.
QString TimeText(FrameRecord::WallTime wall, bool withDate = false) {
  const int64_t micros = wall.time_since_epoch().count();
  return QDateTime::fromMSecsSinceEpoch(micros / 1000)
             .toString(withDate ? "yyyy-MM-dd HH:mm:ss.zzz" : "HH:mm:ss.zzz") +
         QString("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
}

std::string LinkEventText(LinkEventKind kind, std::span<const uint8_t> bytes) {
  const std::string text(bytes.begin(), bytes.end());
  const auto with = [&](const char* what) {
    return text.empty() ? std::string(what) : std::string(what) + ": " + text;
  };
  switch (kind) {
    case LinkEventKind::Connected:
      return text.empty() ? "connected" : "connected to " + text;
    case LinkEventKind::ClosedByUs:
      return with("closed");
    case LinkEventKind::ClosedByPeer:
      return with("closed by the peer");
    case LinkEventKind::Reconnecting:
      return with("reconnecting");
  }
  return text;
}

// Two decimals: 12340 microseconds become "12.34 ms".
QString MillisecondsText(int64_t micros) {
  return QString("%1 ms").arg(static_cast<double>(micros) / 1000.0, 0, 'f', 2);
}

}  // namespace

std::string TrafficMonitorModel::NumericHost(const std::string& host) {
  if (host.empty() || PcapEndpoint::Parse(host, 0)) return host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return host;
  char text[NI_MAXHOST] = {};
  const bool named = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                                 NI_NUMERICHOST) == 0;
  freeaddrinfo(found);
  return named ? std::string(text) : host;
}

TrafficMonitorModel::TrafficMonitorModel(FrameRingSink& sink, QObject* parent)
    : QAbstractTableModel(parent), sink_(sink), ring_(sink.Ring()) {
  // Frames from before the monitor was created are shown too, as far as the ring holds them.
}

// A valid parent means a cell, and cells of a table have no children, so the answer is 0.
int TrafficMonitorModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int TrafficMonitorModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrafficMonitorModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= ColumnCount) {
    return {};
  }
  return QString(Headers[section]);
}

QVariant TrafficMonitorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(shown_.size())) return {};
  const Row& row = Shown(index.row());
  switch (role) {
    case Qt::DisplayRole:
      // A long frame would be shaped whole at every repaint only to be elided: the view gets
      // its first bytes, the tooltip, copies and saved text all of them.
      return index.column() == BytesColumn ? HexText(row.Bytes, row.OriginalLength, ShownBytes)
                                           : CellText(row, index.column());
    case Qt::ToolTipRole:
      return index.column() == BytesColumn ? CellText(row, index.column()) : QVariant();
    case Qt::ForegroundRole:
      return row.Error ? QVariant(QBrush(Qt::red)) : QVariant();
    case Qt::TextAlignmentRole:
      return index.column() == UnitColumn || index.column() == FunctionColumn ||
                     index.column() == ResponseColumn || index.column() == SincePreviousColumn
                 ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                 : QVariant();
    default:
      return {};
  }
}

QString TrafficMonitorModel::CellText(const Row& row, int column) const {
  switch (column) {
    case TimeColumn:
      return TimeText(row.Wall);
    case SincePreviousColumn:
      return row.SincePreviousMicros >= 0 ? MillisecondsText(row.SincePreviousMicros) : QString();
    case ConnectionColumn: {
      const auto it = names_.find(row.ConnectionId);
      return it != names_.end() ? it->second : QString();
    }
    case DirectionColumn:
      if (row.Event == FrameEvent::Timeout) return QStringLiteral("timeout");
      if (row.Event == FrameEvent::Link) return QStringLiteral("link");
      return row.Direction == FrameDirection::Sent ? QStringLiteral("sent")
                                                   : QStringLiteral("received");
    case UnitColumn:
      return row.Unit >= 0 ? QString::number(row.Unit) : QString();
    case FunctionColumn:
      return row.Function >= 0 ? QString::number(row.Function) : QString();
    case SummaryColumn:
      return QString::fromStdString(row.Summary);
    case BytesColumn:
      return HexText(row.Bytes, row.OriginalLength);
    case ResponseColumn:
      // A timeout is recorded once the link has been renewed after it: its time from the
      // request would say more than the wait.
      return row.Event == FrameEvent::Frame && row.ResponseMicros >= 0
                 ? MillisecondsText(row.ResponseMicros)
                 : QString();
    default:
      return {};
  }
}

std::size_t TrafficMonitorModel::IndexOf(uint64_t sequence) const {
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), sequence,
                                   [](const Row& row, uint64_t s) { return row.Sequence < s; });
  return it != rows_.end() && it->Sequence == sequence
             ? static_cast<std::size_t>(it - rows_.begin())
             : rows_.size();
}

TrafficMonitorModel::Row* TrafficMonitorModel::FindRow(uint64_t sequence) {
  const std::size_t index = IndexOf(sequence);
  return index < rows_.size() ? &rows_[index] : nullptr;
}

TrafficMonitorModel::Row TrafficMonitorModel::MakeRow(const FrameRecord& record) {
  if (!names_.contains(record.ConnectionId)) {
    const MonitoredConnection connection = sink_.Connection(record.ConnectionId);
    QString name = connection.Name.empty() ? QString("#%1").arg(record.ConnectionId)
                                           : QString::fromStdString(connection.Name);
    if (IsTlsKindName(connection.Kind)) name += TlsMarker;
    names_[record.ConnectionId] = name;
    formats_[record.ConnectionId] = connection.Format;
  }
  Row row;
  row.Sequence = record.Sequence;
  row.Wall = record.Wall;
  row.ResponseMicros = record.ResponseMicros;
  row.ConnectionId = record.ConnectionId;
  row.Direction = record.Direction;
  row.Event = record.Event;
  row.OriginalLength = record.OriginalLength;
  if (const auto last = lastWall_.find(record.ConnectionId); last != lastWall_.end()) {
    row.SincePreviousMicros = std::max<int64_t>(0, (record.Wall - last->second).count());
  }
  lastWall_[record.ConnectionId] = record.Wall;
  if (record.Event == FrameEvent::Link) {
    row.Link = record.Link;
    row.Error = record.Link == LinkEventKind::ClosedByPeer;
    row.Summary = LinkEventText(record.Link, record.Data());
    return row;
  }
  Row* request = record.RequestSequence != 0 ? FindRow(record.RequestSequence) : nullptr;
  if (record.Event == FrameEvent::Timeout) {
    row.Error = true;
    row.Summary = "timeout";
    if (request != nullptr) {
      row.Unit = request->Unit;
      row.Function = request->Function;
      MarkAnsweredByError(*request);
    }
    return row;
  }
  row.Bytes.assign(record.Bytes.begin(), record.Bytes.begin() + record.Length);
  row.RequestSequence = record.RequestSequence;
  Summarize(row);
  return row;
}

void TrafficMonitorModel::Summarize(Row& row) {
  Row* request = row.RequestSequence != 0 ? FindRow(row.RequestSequence) : nullptr;
  const FrameFormat framing = formats_[row.ConnectionId];
  const FrameSummary summary =
      row.Direction == FrameDirection::Sent
          ? SummarizeRequest(row.Bytes, framing)
          : SummarizeReply(row.Bytes, framing,
                           request != nullptr ? std::span<const uint8_t>(request->Bytes)
                                              : std::span<const uint8_t>());
  row.Unit = static_cast<int16_t>(summary.UnitId);
  row.Function = static_cast<int16_t>(summary.FunctionCode < 0 ? -1 : summary.FunctionCode & 0x7F);
  row.Error = summary.Check != FrameCheck::Ok || summary.ExceptionCode >= 0;
  row.Summary = summary.Text;
  if (row.Error && request != nullptr) MarkAnsweredByError(*request);
}

void TrafficMonitorModel::Continue(const FrameRecord& more, std::size_t firstNew) {
  // The rest of a frame fetched in this refresh (its More records come in the same append); one
  // whose start was overwritten is dropped.
  if (rows_.size() <= firstNew || rows_.back().Sequence != more.RequestSequence) return;
  Row& row = rows_.back();
  row.Bytes.insert(row.Bytes.end(), more.Bytes.begin(), more.Bytes.begin() + more.Length);
  Summarize(row);
}

void TrafficMonitorModel::MarkAnsweredByError(Row& request) {
  if (request.AnsweredByError) return;
  request.AnsweredByError = true;
  answeredByError_.push_back(request.Sequence);
}

bool TrafficMonitorModel::Accepts(const Row& row) const {
  return (filter_.Connection < 0 || row.ConnectionId == filter_.Connection) &&
         (filter_.Unit < 0 || row.Unit == filter_.Unit) &&
         (filter_.Function < 0 || row.Function == filter_.Function) &&
         (!filter_.ErrorsOnly || row.Error || row.AnsweredByError) &&
         (filter_.Text.isEmpty() || Matches(row, filter_.Text));
}

bool TrafficMonitorModel::Matches(const Row& row, const QString& text) const {
  for (int column = 0; column < ColumnCount; ++column) {
    if (CellText(row, column).contains(text, Qt::CaseInsensitive)) return true;
  }
  return false;
}

std::size_t TrafficMonitorModel::Refresh() {
  if (paused_) return 0;
  const std::size_t firstNew = rows_.size();
  answeredByError_.clear();
  for (;;) {
    ring_.ReadSince(after_, FetchChunk, batch_);
    lost_ += batch_.Lost;
    if (batch_.Records.empty()) break;
    for (const FrameRecord& record : batch_.Records) {
      if (record.Event == FrameEvent::More) {
        Continue(record, firstNew);
      } else {
        rows_.push_back(MakeRow(record));
      }
    }
    after_ = batch_.Records.back().Sequence;
    if (after_ >= batch_.Last) break;
  }
  const std::size_t taken = rows_.size() - firstNew;
  if (taken == 0) return 0;
  const uint64_t firstNewPosition = base_ + firstNew;
  DropOldest();

  // Requests fetched before, now shown for an error that answered them.
  std::vector<uint64_t> earlier;
  for (const uint64_t sequence : answeredByError_) {
    const std::size_t index = IndexOf(sequence);
    const uint64_t position = base_ + index;
    if (index >= rows_.size() || position >= firstNewPosition || !Accepts(rows_[index])) continue;
    if (!std::binary_search(shown_.begin(), shown_.end(), position)) earlier.push_back(position);
  }
  std::sort(earlier.begin(), earlier.end());
  for (const uint64_t position : earlier) {
    const auto at =
        static_cast<int>(std::lower_bound(shown_.begin(), shown_.end(), position) - shown_.begin());
    beginInsertRows({}, at, at);
    shown_.insert(shown_.begin() + at, position);
    endInsertRows();
  }

  std::vector<uint64_t> added;
  for (uint64_t position = std::max(firstNewPosition, base_); position < base_ + rows_.size();
       ++position) {
    if (Accepts(rows_[static_cast<std::size_t>(position - base_)])) added.push_back(position);
  }
  if (!added.empty()) {
    const int first = static_cast<int>(shown_.size());
    beginInsertRows({}, first, first + static_cast<int>(added.size()) - 1);
    shown_.insert(shown_.end(), added.begin(), added.end());
    endInsertRows();
  }
  return taken;
}

void TrafficMonitorModel::DropOldest() {
  const std::size_t capacity = ring_.Capacity();
  if (rows_.size() <= capacity) return;
  // A tenth at a time, so that a full monitor does not remove rows at every refresh.
  const std::size_t keep = capacity - std::max<std::size_t>(1, capacity / 10);
  // With a capacity of 1000 and 1001 rows held, 900 are kept and 101 dropped.
  const std::size_t drop = rows_.size() - keep;
  const uint64_t newBase = base_ + drop;
  // shown_ is ascending, so the entries to remove stand at its front. For a new base of 300, the
  // positions 120, 290, 310 give 2.
  const auto gone = std::lower_bound(shown_.begin(), shown_.end(), newBase) - shown_.begin();
  if (gone > 0) {
    beginRemoveRows({}, 0, static_cast<int>(gone) - 1);
    shown_.erase(shown_.begin(), shown_.begin() + gone);
  }
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(drop));
  // Changes together with rows_, before endRemoveRows lets the view read again, so the remaining
  // positions lead to the same rows as before. If no shown row is dropped, the view needs no
  // notice.
  base_ = newBase;
  if (gone > 0) endRemoveRows();
}

void TrafficMonitorModel::Clear() {
  beginResetModel();
  // Moves past the cleared rows, so positions go on rising and are not used twice.
  base_ += rows_.size();
  rows_.clear();
  shown_.clear();
  lost_ = 0;
  // What the ring still holds is not shown again.
  after_ = std::max(after_, ring_.LastSequence());
  endResetModel();
}

// Rebuilds the list from the rows already held without reading the ring, so it works while paused
// too. The model reset makes the view drop its selection.
void TrafficMonitorModel::SetFilter(const Filter& filter) {
  beginResetModel();
  filter_ = filter;
  shown_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (Accepts(rows_[i])) shown_.push_back(base_ + i);
  }
  endResetModel();
}

QString TrafficMonitorModel::HeaderText() {
  QStringList fields;
  for (const char* header : Headers) fields << header;
  return fields.join('\t');
}

QString TrafficMonitorModel::RowText(int row) const {
  QStringList fields;
  const Row& shown = Shown(row);
  for (int column = 0; column < ColumnCount; ++column) {
    fields << (column == TimeColumn ? TimeText(shown.Wall, true) : CellText(shown, column));
  }
  return fields.join('\t');
}

int TrafficMonitorModel::RowOf(uint64_t sequence) const {
  const std::size_t index = IndexOf(sequence);
  if (index == rows_.size()) return -1;
  const auto it = std::lower_bound(shown_.begin(), shown_.end(), base_ + index);
  return it != shown_.end() && *it == base_ + index ? static_cast<int>(it - shown_.begin()) : -1;
}

bool TrafficMonitorModel::IsError(int row) const { return Shown(row).Error; }

void TrafficMonitorModel::WritePcap(const std::string& path) const {
  PcapngWriter writer(path);
  std::set<uint16_t> described;
  for (const Row& row : rows_) {
    if (row.Event != FrameEvent::Frame) continue;
    if (described.insert(row.ConnectionId).second) {
      MonitoredConnection connection = sink_.Connection(row.ConnectionId);
      if (!connection.Name.empty()) {
        connection.Host = NumericHost(connection.Host);
        writer.Describe(row.ConnectionId, std::move(connection));
      }
    }
    writer.Frame(row.ConnectionId, row.Wall, row.Direction, row.Bytes, row.OriginalLength);
  }
  writer.Close();
}

}  // namespace quelby
