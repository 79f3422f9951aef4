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
#include "ui/common/standard_error.h"
#include "ui/common/whole_file.h"
#include "ui/windows/data_window.h"

namespace quelby {

namespace {

constexpr int kRedrawInterval = 250;  // ms: the lines follow the polls at four frames a second

// The chart's view: the rubber band zooms (the left button), the wheel zooms around the middle,
// the right or middle button drags the picture. Any of them stops the chart following the
// newest points.
class ChartView : public QChartView {
 public:
  ChartView(QChart* chart, std::function<void()> moved, QWidget* parent)
      : QChartView(chart, parent), moved_(std::move(moved)) {
    setRubberBand(QChartView::RectangleRubberBand);
    setRenderHint(QPainter::Antialiasing);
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
  void mouseMoveEvent(QMouseEvent* event) override {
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
  QPointF dragFrom_;
  bool dragging_ = false;
};

QString SpanText(int seconds) {
  if (seconds % 3600 == 0) return QString("%1 h").arg(seconds / 3600);
  if (seconds % 60 == 0) return QString("%1 min").arg(seconds / 60);
  return QString("%1 s").arg(seconds);
}

}  // namespace

const std::vector<int>& ChartWindow::Spans() {
  static const std::vector<int> spans{10, 30, 60, 300, 900, 3600, 6 * 3600, 24 * 3600};
  return spans;
}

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
      chart_, [this] { following_ = false; }, this);
  view->setObjectName("ChartView");
  layout->addWidget(view, 1);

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
    if (source.window) source.window->UnsubscribeFromValues(source.subscription);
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
  series->line = new QLineSeries(chart_);
  series->line->setName(series->name);
  chart_->addSeries(series->line);
  series->line->attachAxis(timeAxis_);
  series->line->attachAxis(valueAxis_);
  series_.push_back(std::move(series));

  const bool subscribed = std::any_of(sources_.begin(), sources_.end(),
                                      [window](const Source& s) { return s.window == window; });
  if (!subscribed) {
    const int id = window->SubscribeToValues([this](const DataWindow::PolledValues& polled) {
      OnValuesPolled(polled.window, polled.words, polled.time.toMSecsSinceEpoch());
    });
    sources_.push_back({window, id});
  }
}

QString ChartWindow::SeriesName(int series) const { return series_.at(series)->name; }

const ChartSeriesBuffer& ChartWindow::Buffer(int series) const {
  return series_.at(series)->buffer;
}

int ChartWindow::DrawnPoints(int series) const {
  return static_cast<int>(series_.at(series)->line->count());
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

void ChartWindow::SetSpan(int64_t span) {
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
    to = newest;
    from = newest - span_;
  }
  const int columns = std::max(1, static_cast<int>(chart_->plotArea().width()));
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (const auto& series : series_) {
    const std::vector<ChartPoint> points = series->buffer.Downsampled(from, to, columns);
    QList<QPointF> shown;
    shown.reserve(static_cast<qsizetype>(points.size()));
    for (const ChartPoint& point : points) {
      // A NaN or infinite float has no place on an axis.
      if (!std::isfinite(point.Value)) continue;
      shown.append(QPointF(static_cast<qreal>(point.Time), point.Value));
      low = std::min(low, point.Value);
      high = std::max(high, point.Value);
    }
    series->line->replace(shown);
  }
  if (!following_) return;
  timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));
  if (low <= high) {
    const double margin = low == high ? std::max(1.0, std::abs(low) * 0.05) : (high - low) * 0.05;
    valueAxis_->setRange(low - margin, high + margin);
  }
}

QString ChartWindow::ExportCsv(const QString& path) const {
  std::vector<std::string> names;
  std::vector<const ChartSeriesBuffer*> buffers;
  for (const auto& series : series_) {
    names.push_back(series->name.toStdString());
    buffers.push_back(paused_ ? &series->drawn : &series->buffer);
  }
  const std::string text = SeriesTableCsv(names, buffers, timeAxis_->min().toMSecsSinceEpoch(),
                                          timeAxis_->max().toMSecsSinceEpoch());
  return WriteWholeFile(path, text);
}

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
  if (path.isEmpty()) return;
  const QString error = png ? ExportPng(path) : ExportCsv(path);
  if (!error.isEmpty()) ShowStandardError(this, error);
}

}  // namespace quelby
