// The rows of the traffic monitor: the frames and link events of the program's ring, fetched in
// batches on the main thread (never one repaint per frame), each with its decoded summary, paired
// with its request, and filtered. Holds at most the ring's capacity, dropping the oldest in
// batches.
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "traffic/frame_ring.h"
#include "traffic/frame_ring_sink.h"

namespace quelby {

class TrafficMonitorModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    TimeColumn,
    SincePreviousColumn,  // from the connection's row before
    ConnectionColumn,
    DirectionColumn,
    UnitColumn,
    FunctionColumn,
    SummaryColumn,
    BytesColumn,
    ResponseColumn,
    ColumnCount
  };

  // -1: any.
  struct Filter {
    int Connection = -1;
    int Unit = -1;
    int Function = -1;        // a reply's exception (function | 0x80) counts as its function
    bool ErrorsOnly = false;  // the request of each error too
    QString Text;             // in any column, case ignored; empty: any
  };

  explicit TrafficMonitorModel(FrameRingSink& sink, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Takes what the ring holds beyond the last frame fetched, unless paused. Returns the number
  // of frames taken.
  std::size_t Refresh();
  // While paused the ring keeps filling; the first Refresh after resuming catches up, and frames
  // overwritten meanwhile count as lost.
  void SetPaused(bool paused) { paused_ = paused; }
  bool Paused() const { return paused_; }
  // Frames the ring overwrote before the monitor could take them, since the last Clear.
  uint64_t Lost() const { return lost_; }
  // Forgets every row; frames that come later are shown.
  void Clear();

  void SetFilter(const Filter& filter);
  const Filter& CurrentFilter() const { return filter_; }
  // Rows held, shown or not.
  std::size_t HeldCount() const { return rows_.size(); }
  // The connections seen so far, by id: their names.
  const std::map<uint16_t, QString>& Connections() const { return names_; }

  // A shown row's columns, tab separated, its time with the date; the header likewise.
  QString RowText(int row) const;
  static QString HeaderText();
  // A shown row's frame: its Sequence in the ring.
  uint64_t Sequence(int row) const { return Shown(row).Sequence; }
  // The shown row of a Sequence; -1 when it is not shown.
  int RowOf(uint64_t sequence) const;
  // Whether a shown row is an error (a timeout, a bad frame, an exception reply, a link the
  // peer closed).
  bool IsError(int row) const;

  // Writes every frame held to a pcapng capture file, an interface per connection (see
  // traffic/pcapng_file.h). Throws PcapWriteError.
  void WritePcap(const std::string& path) const;
  // A slave's address for a capture file: `host` when numeric, else the first address the name
  // resolves to (`host` when none: the capture's own stand-in).
  static std::string NumericHost(const std::string& host);

 private:
  struct Row {
    uint64_t Sequence = 0;
    uint64_t RequestSequence = 0;
    FrameRecord::WallTime Wall{};
    int64_t ResponseMicros = -1;
    uint16_t ConnectionId = 0;
    FrameDirection Direction = FrameDirection::Sent;
    FrameEvent Event = FrameEvent::Frame;
    LinkEventKind Link = LinkEventKind::Connected;
    bool Error = false;
    bool AnsweredByError = false;  // a request whose reply or timeout is an error
    int64_t SincePreviousMicros = -1;
    int16_t Unit = -1;
    int16_t Function = -1;  // without the exception bit
    uint16_t OriginalLength = 0;
    std::string Summary;
    std::vector<uint8_t> Bytes;
  };

  Row MakeRow(const FrameRecord& record);
  // A frame's summary from its bytes and its request's.
  void Summarize(Row& row);
  void Continue(const FrameRecord& more, std::size_t firstNew);
  std::size_t IndexOf(uint64_t sequence) const;  // rows_.size() when not held
  Row* FindRow(uint64_t sequence);
  void MarkAnsweredByError(Row& request);
  const Row& Shown(int row) const { return rows_[static_cast<std::size_t>(shown_[row] - base_)]; }
  bool Accepts(const Row& row) const;
  // Drops the oldest rows while more than the ring's capacity are held.
  void DropOldest();
  QString CellText(const Row& row, int column) const;
  bool Matches(const Row& row, const QString& text) const;
  // Shows the held rows at `positions` (ascending, none shown yet) where they belong.
  void Show(const std::vector<uint64_t>& positions);

  FrameRingSink& sink_;
  FrameRing& ring_;
  std::deque<Row> rows_;        // by Sequence
  std::deque<uint64_t> shown_;  // positions (base_ + index into rows_) of the rows shown
  uint64_t base_ = 0;           // position of rows_.front()
  uint64_t after_ = 0;          // the last Sequence fetched
  uint64_t lost_ = 0;
  bool paused_ = false;
  Filter filter_;
  std::map<uint16_t, QString> names_;
  std::map<uint16_t, FrameFormat> formats_;
  std::map<uint16_t, FrameRecord::WallTime> lastWall_;  // each connection's last row
  FrameRing::Batch batch_;
  std::vector<uint64_t> answeredByError_;  // requests marked during a Refresh
};

}  // namespace quelby
