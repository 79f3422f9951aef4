// A live chart: an MDI child plotting values of data windows against time as their polls
// arrive. Each series keeps its points in a ChartSeriesBuffer (the span back from the newest,
// bounded); the lines are redrawn on a timer from the buffers, reduced to the plot's width, so
// a chart costs the polling a buffer append per value and nothing more. A line breaks where a
// failed poll came or the connection closed, so that no line bridges a time nothing was read;
// the axes tick on round numbers, and the mouse over the plot reads out every series' value.
#pragma once

#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "workspace/chart_series_buffer.h"

class QAction;
class QComboBox;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QTimer;
class QToolBar;

class QChart;
class QChartView;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;

namespace quelby {

class DataWindow;

class ChartWindow : public QWidget {
  Q_OBJECT

 public:
  // The spans to choose from, in seconds: 10 s to 24 h.
  static const std::vector<int>& Spans();

  // Creates a chart in `area`, shown at once with `caption`.
  static ChartWindow* Create(QMdiArea* area, const QString& caption);
  ~ChartWindow() override;

  QMdiSubWindow* Frame() const;

  // Adds a series for the value at `position` of `window`, named by its alias or address and fed
  // by the window's good polls from now on. A value already plotted here is not added again.
  void AddSeries(DataWindow* window, int position);
  int SeriesCount() const { return static_cast<int>(series_.size()); }
  QString SeriesName(int series) const;
  const ChartSeriesBuffer& Buffer(int series) const;
  DataWindow* SeriesWindow(int series) const;
  int SeriesPosition(int series) const;
  // Points on the line as last drawn, and the pieces the breaks cut it into.
  int DrawnPoints(int series) const;
  int DrawnPieces(int series) const;

  // The connection with `connectionId` has closed: the lines of the values it polled break.
  void BreakLines(uint16_t connectionId);

  // The read-out for `time` (ms since the epoch): the time, and each series' name and the value
  // polled last by then, "-" where the line is broken or has not begun.
  QString ReadOut(int64_t time) const;
  // Shows the read-out beside `position` of the view when it lies on the plot, else hides it.
  void ShowReadOut(QPointF position);

  // How far back the chart shows, in milliseconds; each series keeps that much.
  void SetSpan(int64_t span);
  int64_t Span() const { return span_; }
  // Paused, the picture stands still while the series go on collecting: it is drawn once more
  // and what it shows is kept aside, for the CSV export.
  void SetPaused(bool paused);
  bool Paused() const { return paused_; }
  // Back to following the newest points after a zoom or a pan.
  void Follow();
  bool Following() const { return following_; }

  // What the chart shows: the points of the time axis' span (zoomed or panned, the visible part;
  // paused, those drawn when it paused) as CSV, time and one column per series, and the chart
  // as a picture. The error text, or "" when written.
  QString ExportCsv(const QString& path) const;
  QString ExportPng(const QString& path);

  // Draws what has come since the last time; the timer calls it.
  void Redraw();

  QToolBar* toolBar = nullptr;
  QAction* pauseAction = nullptr;
  QAction* followAction = nullptr;
  QAction* exportPngAction = nullptr;
  QAction* exportCsvAction = nullptr;
  QComboBox* spanCombo = nullptr;
  QChartView* view = nullptr;
  QLabel* readOut = nullptr;

 private:
  explicit ChartWindow(QWidget* parent = nullptr);
  void OnValuesPolled(const DataWindow& window, std::span<const uint16_t> words, int64_t time);
  void OnPollFailed(const DataWindow& window, int64_t time);
  void ChooseExportFile(bool png);
  // The points drawn, or collected while the picture stands.
  const ChartSeriesBuffer& Shown(int series) const;

  struct Series {
    QPointer<DataWindow> window;
    int position = 0;
    QString name;
    ChartSeriesBuffer buffer;
    // While paused: the points as the picture was drawn.
    ChartSeriesBuffer drawn;
    // The line's pieces between breaks; the first one has the legend's entry, the others its
    // colour. Pieces beyond those needed stay empty for the next break.
    std::vector<QLineSeries*> lines;
  };
  struct Source {
    QPointer<DataWindow> window;
    int subscription = 0;
    int failures = 0;
  };
  QLineSeries* Piece(Series& series, std::size_t piece);

  QChart* chart_ = nullptr;
  QDateTimeAxis* timeAxis_ = nullptr;
  QValueAxis* valueAxis_ = nullptr;
  QTimer* redrawTimer_ = nullptr;
  std::vector<std::unique_ptr<Series>> series_;
  std::vector<Source> sources_;
  int64_t span_ = ChartSeriesBuffer::DefaultSpan;
  bool paused_ = false;
  bool following_ = true;
  bool dirty_ = false;
};

}  // namespace quelby
