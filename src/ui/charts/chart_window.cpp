#include "ui/charts/chart_window.h"

#include <QAction>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "files/value_log_writer.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/standard_error.h"
#include "ui/common/whole_file.h"
#include "ui/windows/data_window.h"
#include "workspace/chart_scale.h"

namespace quelby {

namespace {

constexpr int kRedrawInterval = 250;  // ms: the lines follow the polls at four frames a second
// Room for the labels of a 640-pixel chart.
constexpr int kTimeIntervals = 8;
constexpr int kValueTicks = 7;

// The chart's view: the rubber band zooms (the left button), the wheel zooms around the middle,
// the right or middle button drags the picture. Any of them stops the chart following the
// newest points.
class ChartView : public QChartView {
 public:
  ChartView(QChart* chart, std::function<void()> moved, std::function<void(QPointF)> hovered,
            QWidget* parent)
      : QChartView(chart, parent), moved_(std::move(moved)), hovered_(std::move(hovered)) {
    setRubberBand(QChartView::RectangleRubberBand);
    setRenderHint(QPainter::Antialiasing);
    // The read-out follows the pointer without a button held.
    viewport()->setMouseTracking(true);
  }

 protected:
  void wheelEvent(QWheelEvent* event) override {
    if (event->angleDelta().y() == 0) return;
    moved_();
    chart()->zoom(event->angleDelta().y() > 0 ? 1.25 : 0.8);
    event->accept();
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::RightButton || event->button() == Qt::MiddleButton) {
      dragFrom_ = event->position();
      dragging_ = true;
      event->accept();
      return;
    }
    QChartView::mousePressEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovered_(QPointF(-1, -1));
    QChartView::leaveEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    hovered_(event->position());
    if (dragging_) {
      const QPointF delta = event->position() - dragFrom_;
      dragFrom_ = event->position();
      moved_();
      chart()->scroll(-delta.x(), delta.y());
      event->accept();
      return;
    }
    QChartView::mouseMoveEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (dragging_ && event->button() != Qt::LeftButton) {
      dragging_ = false;
      event->accept();
      return;
    }
    // The rubber band has zoomed; a right click without a band zooms out, as QChartView does.
    if (event->button() == Qt::LeftButton) moved_();
    QChartView::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> moved_;
  std::function<void(QPointF)> hovered_;
  QPointF dragFrom_;
  bool dragging_ = false;
};

// Uses the largest unit that divides evenly: 86400 gives "24 h", 300 "5 min" and 30 "30 s", while
// 5400 would give "90 min".
QString SpanText(int seconds) {
  if (seconds % 3600 == 0) return QString("%1 h").arg(seconds / 3600);
  if (seconds % 60 == 0) return QString("%1 min").arg(seconds / 60);
  return QString("%1 s").arg(seconds);
}

}  // namespace

// The constructor preselects index 2, the 60 here; an entry put in before it would shift that
// default.
const std::vector<int>& ChartWindow::Spans() {
  static const std::vector<int> spans{10, 30, 60, 300, 900, 3600, 6 * 3600, 24 * 3600};
  return spans;
}

// The constructor is private, so charts are made here. The MDI frame becomes the parent and is
// deleted on close, taking the chart with it. The caption is set on the chart too, since the
// export file names and the "Add to chart" list read its windowTitle().
ChartWindow* ChartWindow::Create(QMdiArea* area, const QString& caption) {
  auto* window = new ChartWindow();
  QMdiSubWindow* frame = area->addSubWindow(window);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(caption);
  frame->setWindowTitle(caption);
  frame->resize(640, 400);
  frame->show();
  return window;
}

ChartWindow::ChartWindow(QWidget* parent) : QWidget(parent) {
  setObjectName("ChartWindow");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  toolBar = new QToolBar(this);
  toolBar->setObjectName("ChartToolBar");
  pauseAction = toolBar->addAction("Pause");
  pauseAction->setObjectName("ChartPause");
  pauseAction->setCheckable(true);
  followAction = toolBar->addAction("Follow");
  followAction->setObjectName("ChartFollow");
  followAction->setToolTip("Show the newest values again after a zoom or a pan");
  toolBar->addSeparator();
  toolBar->addWidget(new QLabel("Span ", toolBar));
  spanCombo = new QComboBox(toolBar);
  spanCombo->setObjectName("ChartSpan");
  for (const int seconds : Spans()) spanCombo->addItem(SpanText(seconds), seconds);
  spanCombo->setCurrentIndex(2);  // one minute
  toolBar->addWidget(spanCombo);
  toolBar->addSeparator();
  exportPngAction = toolBar->addAction("Export PNG…");
  exportPngAction->setObjectName("ChartExportPng");
  exportCsvAction = toolBar->addAction("Export CSV…");
  exportCsvAction->setObjectName("ChartExportCsv");
  layout->addWidget(toolBar);

  chart_ = new QChart();
  chart_->legend()->setAlignment(Qt::AlignBottom);
  timeAxis_ = new QDateTimeAxis(chart_);
  timeAxis_->setFormat("hh:mm:ss");
  timeAxis_->setTickCount(6);
  valueAxis_ = new QValueAxis(chart_);
  chart_->addAxis(timeAxis_, Qt::AlignBottom);
  chart_->addAxis(valueAxis_, Qt::AlignLeft);
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(now - span_),
                      QDateTime::fromMSecsSinceEpoch(now));
  view = new ChartView(
      chart_, [this] { following_ = false; }, [this](QPointF at) { ShowReadOut(at); }, this);
  view->setObjectName("ChartView");
  layout->addWidget(view, 1);
  readOut = new QLabel(view);
  readOut->setObjectName("ChartReadOut");
  readOut->setAttribute(Qt::WA_TransparentForMouseEvents);
  readOut->setFrameShape(QFrame::StyledPanel);
  readOut->setAutoFillBackground(true);
  readOut->setMargin(4);
  readOut->hide();

  connect(pauseAction, &QAction::toggled, this, &ChartWindow::SetPaused);
  connect(followAction, &QAction::triggered, this, &ChartWindow::Follow);
  connect(spanCombo, &QComboBox::currentIndexChanged, this, [this](int index) {
    SetSpan(static_cast<int64_t>(spanCombo->itemData(index).toInt()) * 1000);
  });
  connect(exportPngAction, &QAction::triggered, this, [this] { ChooseExportFile(true); });
  connect(exportCsvAction, &QAction::triggered, this, [this] { ChooseExportFile(false); });

  redrawTimer_ = new QTimer(this);
  redrawTimer_->setInterval(kRedrawInterval);
  connect(redrawTimer_, &QTimer::timeout, this, &ChartWindow::Redraw);
  redrawTimer_->start();
}

ChartWindow::~ChartWindow() {
  for (const Source& source : sources_) {
    if (!source.window) continue;
    source.window->UnsubscribeFromValues(source.subscription);
    source.window->UnsubscribeFromFailures(source.failures);
  }
}

QMdiSubWindow* ChartWindow::Frame() const { return qobject_cast<QMdiSubWindow*>(parentWidget()); }

void ChartWindow::AddSeries(DataWindow* window, int position) {
  for (const auto& series : series_) {
    if (series->window == window && series->position == position) return;
  }
  auto series = std::make_unique<Series>();
  series->window = window;
  series->position = position;
  series->name = window->ValueName(position);
  series->buffer.SetSpan(span_);
  Piece(*series, 0)->setName(series->name);
  series_.push_back(std::move(series));

  const bool subscribed = std::any_of(sources_.begin(), sources_.end(),
                                      [window](const Source& s) { return s.window == window; });
  if (!subscribed) {
    const int id = window->SubscribeToValues([this](const DataWindow::PolledValues& polled) {
      OnValuesPolled(polled.window, polled.words, polled.time.toMSecsSinceEpoch());
    });
    const int failures =
        window->SubscribeToFailures([this](const DataWindow& w, const QDateTime& time, QString) {
          OnPollFailed(w, time.toMSecsSinceEpoch());
        });
    sources_.push_back({window, id, failures});
  }
}

QString ChartWindow::SeriesName(int series) const { return series_.at(series)->name; }

const ChartSeriesBuffer& ChartWindow::Buffer(int series) const {
  return series_.at(series)->buffer;
}

QLineSeries* ChartWindow::Piece(Series& series, std::size_t piece) {
  while (series.lines.size() <= piece) {
    auto* line = new QLineSeries(chart_);
    chart_->addSeries(line);
    line->attachAxis(timeAxis_);
    line->attachAxis(valueAxis_);
    if (!series.lines.empty()) {
      line->setPen(series.lines.front()->pen());
      for (QLegendMarker* marker : chart_->legend()->markers(line)) marker->setVisible(false);
    }
    series.lines.push_back(line);
  }
  return series.lines[piece];
}

DataWindow* ChartWindow::SeriesWindow(int series) const { return series_.at(series)->window; }

int ChartWindow::SeriesPosition(int series) const { return series_.at(series)->position; }

int ChartWindow::DrawnPoints(int series) const {
  int points = 0;
  for (const QLineSeries* line : series_.at(series)->lines) points += line->count();
  return points;
}

int ChartWindow::DrawnPieces(int series) const {
  const auto& lines = series_.at(series)->lines;
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [](const QLineSeries* l) { return l->count() > 0; }));
}

const ChartSeriesBuffer& ChartWindow::Shown(int series) const {
  return paused_ ? series_.at(series)->drawn : series_.at(series)->buffer;
}

void ChartWindow::OnValuesPolled(const DataWindow& window, std::span<const uint16_t> words,
                                 int64_t time) {
  for (const auto& series : series_) {
    if (series->window != &window) continue;
    if (const std::optional<double> value = window.NumericValue(series->position, words)) {
      series->buffer.Append(time, *value);
      dirty_ = true;
    }
  }
}

void ChartWindow::OnPollFailed(const DataWindow& window, int64_t time) {
  for (const auto& series : series_) {
    if (series->window != &window) continue;
    series->buffer.AppendBreak(time);
    dirty_ = true;
  }
}

void ChartWindow::BreakLines(uint16_t connectionId) {
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  for (const auto& series : series_) {
    if (!series->window || series->window->Document().ConnectionId != connectionId) continue;
    series->buffer.AppendBreak(now);
    dirty_ = true;
  }
}

QString ChartWindow::ReadOut(int64_t time) const {
  QStringList lines{QDateTime::fromMSecsSinceEpoch(time).toString("hh:mm:ss.zzz")};
  for (int s = 0; s < SeriesCount(); ++s) {
    const std::optional<double> value = Shown(s).ValueAt(time);
    lines.append(series_[s]->name + ": " +
                 (value ? QString::fromStdString(SeriesValueText(*value, DecimalSeparator()))
                        : QString("-")));
  }
  return lines.join('\n');
}

void ChartWindow::ShowReadOut(QPointF position) {
  const QPointF scene = view->mapToScene(position.toPoint());
  const QPointF onChart = chart_->mapFromScene(scene);
  if (series_.empty() || !chart_->plotArea().contains(onChart)) {
    readOut->hide();
    return;
  }
  const QPointF value = chart_->mapToValue(onChart, series_.front()->lines.front());
  readOut->setText(ReadOut(static_cast<int64_t>(std::llround(value.x()))));
  readOut->adjustSize();
  // Beside the pointer, turned to the other side near the right or bottom edge.
  QPoint at = position.toPoint() + QPoint(14, 14);
  if (at.x() + readOut->width() > view->width()) at.rx() -= readOut->width() + 28;
  if (at.y() + readOut->height() > view->height()) at.ry() -= readOut->height() + 28;
  readOut->move(at);
  readOut->show();
  readOut->raise();
}

void ChartWindow::SetSpan(int64_t span) {
  const int choice = spanCombo->findData(static_cast<int>(span / 1000));
  if (choice >= 0 && choice != spanCombo->currentIndex()) spanCombo->setCurrentIndex(choice);
  span_ = span;
  for (const auto& series : series_) series->buffer.SetSpan(span);
  following_ = true;
  dirty_ = true;
  Redraw();
}

void ChartWindow::SetPaused(bool paused) {
  if (paused && !paused_) {
    // The picture stands as drawn now, and the export writes what it shows.
    dirty_ = true;
    Redraw();
    for (const auto& series : series_) series->drawn = series->buffer;
  } else if (!paused) {
    for (const auto& series : series_) series->drawn.Clear();
  }
  paused_ = paused;
  if (pauseAction->isChecked() != paused) pauseAction->setChecked(paused);
  if (!paused) Redraw();
}

void ChartWindow::Follow() {
  following_ = true;
  dirty_ = true;
  Redraw();
}

void ChartWindow::Redraw() {
  if (paused_) return;
  // A zoom or a pan shows another part: it is drawn from the buffers even without new points.
  const bool moved = !following_;
  if (!dirty_ && !moved) return;
  dirty_ = false;

  int64_t from = timeAxis_->min().toMSecsSinceEpoch();
  int64_t to = timeAxis_->max().toMSecsSinceEpoch();
  if (following_) {
    int64_t newest = std::numeric_limits<int64_t>::min();
    for (const auto& series : series_) {
      if (!series->buffer.Empty()) newest = std::max(newest, series->buffer.Newest().Time);
    }
    if (newest == std::numeric_limits<int64_t>::min()) newest = QDateTime::currentMSecsSinceEpoch();
    const int64_t step = NiceTimeStep(span_, kTimeIntervals);
    const int64_t utcOffset =
        int64_t{QDateTime::fromMSecsSinceEpoch(newest).offsetFromUtc()} * 1000;
    const TimeRange range = FollowingTimeRange(newest, span_, step, utcOffset);
    from = range.From;
    to = range.To;
    timeAxis_->setTickCount(range.Ticks);
    timeAxis_->setFormat(step < 60'000 ? "hh:mm:ss" : "hh:mm");
  }
  const int columns = std::max(1, static_cast<int>(chart_->plotArea().width()));
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (const auto& series : series_) {
    const std::vector<ChartPoint> points = series->buffer.Downsampled(from, to, columns);
    std::size_t piece = 0;
    QList<QPointF> shown;
    shown.reserve(static_cast<qsizetype>(points.size()));
    const auto endPiece = [&] {
      if (shown.isEmpty()) return;
      Piece(*series, piece++)->replace(shown);
      shown.clear();
    };
    for (const ChartPoint& point : points) {
      if (point.Break) {
        endPiece();
        continue;
      }
      // A NaN or infinite float has no place on an axis.
      if (!std::isfinite(point.Value)) continue;
      shown.append(QPointF(static_cast<qreal>(point.Time), point.Value));
      low = std::min(low, point.Value);
      high = std::max(high, point.Value);
    }
    endPiece();
    for (std::size_t rest = piece; rest < series->lines.size(); ++rest) {
      if (series->lines[rest]->count() > 0) series->lines[rest]->clear();
    }
  }
  if (!following_) return;
  timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));
  if (low <= high) {
    const ValueTicks ticks = NiceValueTicks(low, high, kValueTicks);
    valueAxis_->setRange(ticks.Min, ticks.Max);
    valueAxis_->setTickCount(ticks.Count);
    valueAxis_->setLabelFormat(ticks.Decimals < 0 ? QString("%.3g")
                                                  : QString("%.%1f").arg(ticks.Decimals));
  }
}

QString ChartWindow::ExportCsv(const QString& path) const {
  std::vector<std::string> names;
  std::vector<const ChartSeriesBuffer*> buffers;
  for (int s = 0; s < SeriesCount(); ++s) {
    names.push_back(series_[s]->name.toStdString());
    buffers.push_back(&Shown(s));
  }
  const std::string text = SeriesTableCsv(names, buffers, timeAxis_->min().toMSecsSinceEpoch(),
                                          timeAxis_->max().toMSecsSinceEpoch());
  return WriteWholeFile(path, text);
}

// Saves the view as it looks now, so a zoomed or paused picture is exported as such.
QString ChartWindow::ExportPng(const QString& path) {
  if (!view->grab().save(path, "PNG")) return QString("Unable to write %1").arg(path);
  return {};
}

void ChartWindow::ChooseExportFile(bool png) {
  const QString path =
      png ? QFileDialog::getSaveFileName(this, "Export chart as PNG", windowTitle() + ".png",
                                         "PNG image (*.png)")
          : QFileDialog::getSaveFileName(this, "Export chart as CSV", windowTitle() + ".csv",
                                         "CSV file (*.csv)");
  // An empty path means the dialog was cancelled.
  if (path.isEmpty()) return;
  const QString error = png ? ExportPng(path) : ExportCsv(path);
  if (!error.isEmpty()) ShowStandardError(this, error);
}

}  // namespace quelby
