// Live charts of data windows polling the libmodbus test peer: plotting selected cells, adding
// values of another window, pausing, the span, and the CSV export.

#include "ui/charts/chart_window.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>
#include <bit>
#include <fstream>

#include "modal_catcher.h"
#include "peer_form.h"
#include "peer_process.h"
#include "ui/charts/value_commands.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

using namespace quelby;

class ChartWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<test::TestPeer> peer_;
  std::unique_ptr<MainWindow> form_;

  DataWindow* HoldingWindow(int address, int length) {
    return test::NewHoldingWindow(*form_, address, length);
  }

  static void Select(DataWindow* window, std::initializer_list<int> positions) {
    QItemSelectionModel* model = window->grid->selectionModel();
    model->clearSelection();
    for (const int i : positions) {
      model->select(window->grid->model()->index(GridRow(i), ValueColumn(i)),
                    QItemSelectionModel::Select);
    }
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    QDir::setCurrent(dir_.path());
    peer_ = test::TestPeer::StartTcp();
    std::ofstream(dir_.filePath("QuPlovane.ini").toStdString(), std::ios::binary)
        << test::TcpSettings(peer_->Port());
    form_ = std::make_unique<MainWindow>(dir_.filePath("QuPlovane.ini").toStdString());
    form_->showSplashAtStart = false;
    form_->show();
  }

  void cleanup() {
    QVERIFY(test::DisconnectAndWait(*form_));
    form_.reset();
    peer_.reset();
  }

  void plotsSelectedCellsOfSeveralWindows() {
    DataWindow* pump = HoldingWindow(100, 10);
    pump->SetAliasText(0, "Pump");
    DataWindow* other = HoldingWindow(300, 4);
    other->floatButton->setChecked(true);

    Select(pump, {0, 3});
    ChartWindow* chart = form_->Values().Plot(pump);
    QVERIFY(chart != nullptr);
    QCOMPARE(chart->objectName(), QString("ChartWindow"));
    QCOMPARE(chart->SeriesCount(), 2);
    QCOMPARE(chart->SeriesName(0), QString("Pump"));
    QCOMPARE(chart->SeriesName(1), QString("103"));
    // Add to chart: a float of the other window joins the same chart; a value plotted already
    // is not added twice.
    Select(other, {0, 1});
    QCOMPARE(form_->Values().Plot(other, chart), chart);
    Select(pump, {3});
    form_->Values().Plot(pump, chart);
    QCOMPARE(chart->SeriesCount(), 3);  // position 1 of a float window shows no value
    QCOMPARE(form_->Values().Charts(), QList<ChartWindow*>{chart});

    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(chart->Buffer(0).Size() >= 3 && chart->Buffer(2).Size() >= 3, 5000);
    QCOMPARE(chart->Buffer(0).Newest().Value, double(quelby_peer_holding_register(100)));
    QCOMPARE(chart->Buffer(1).Newest().Value, double(quelby_peer_holding_register(103)));
    // float32 CDAB of registers 300 and 301: low word first.
    const uint32_t bits =
        uint32_t(quelby_peer_holding_register(301)) << 16 | quelby_peer_holding_register(300);
    QCOMPARE(chart->Buffer(2).Newest().Value, double(std::bit_cast<float>(bits)));
    QTRY_VERIFY_WITH_TIMEOUT(chart->DrawnPoints(0) >= 2, 5000);

    // Paused, the picture stands while the points go on arriving.
    chart->SetPaused(true);
    chart->Redraw();
    const int drawn = chart->DrawnPoints(0);
    const std::size_t kept = chart->Buffer(0).Size();
    QTRY_VERIFY_WITH_TIMEOUT(chart->Buffer(0).Size() > kept + 2, 5000);
    chart->Redraw();
    QCOMPARE(chart->DrawnPoints(0), drawn);
    chart->SetPaused(false);
    QVERIFY(chart->DrawnPoints(0) > drawn);

    // The span is each series' memory.
    chart->spanCombo->setCurrentIndex(0);
    QCOMPARE(chart->Span(), int64_t{10'000});
    QCOMPARE(chart->Buffer(0).Span(), int64_t{10'000});

    QVERIFY(chart->ExportCsv(dir_.filePath("chart.csv")).isEmpty());
    QFile file(dir_.filePath("chart.csv"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines[0], QString("Time,Pump,103,300"));
    QVERIFY(lines.size() > 3);
    for (const QString& line : lines.mid(1)) QCOMPARE(line.count(','), 3);
    QVERIFY(lines.mid(1).join('\n').contains(QString(",%1,%2,")
                                                 .arg(quelby_peer_holding_register(100))
                                                 .arg(quelby_peer_holding_register(103))));
    QVERIFY(chart->ExportPng(dir_.filePath("chart.png")).isEmpty());
    QVERIFY(!QImage(dir_.filePath("chart.png")).isNull());

    // A data window closed under the chart: its series stay, nothing reaches them any more.
    pump->CloseWithoutAsking();
    QTRY_VERIFY(form_->Values().DataWindows().size() == 1);
    const std::size_t left = chart->Buffer(0).Size();
    const int32_t otherPolls = other->Document().OkCount;
    QTRY_VERIFY_WITH_TIMEOUT(other->Document().OkCount > otherPolls + 3, 5000);
    QCOMPARE(chart->Buffer(0).Size(), left);
    chart->Redraw();
    // And a chart closed under its windows: the polls go on.
    chart->Frame()->close();
    QTRY_VERIFY(form_->Values().Charts().isEmpty());
    const int32_t polls = other->Document().OkCount;
    QTRY_VERIFY_WITH_TIMEOUT(other->Document().OkCount > polls + 3, 5000);
  }

  // Export CSV writes what the picture shows: paused, the points drawn when it paused, not those
  // collected since; zoomed, only the visible part of the time axis.
  void exportWritesWhatThePictureShows() {
    DataWindow* window = HoldingWindow(100, 2);
    Select(window, {0});
    ChartWindow* chart = form_->Values().Plot(window);
    QVERIFY(chart != nullptr);
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(chart->Buffer(0).Size() >= 8, 5000);
    chart->SetPaused(true);
    auto* axis = qobject_cast<QDateTimeAxis*>(chart->view->chart()->axes(Qt::Horizontal)[0]);
    QVERIFY(axis != nullptr);
    const auto exportedTimes = [&] {
      QList<qint64> times;
      if (!chart->ExportCsv(dir_.filePath("shown.csv")).isEmpty()) return times;
      QFile file(dir_.filePath("shown.csv"));
      if (!file.open(QIODevice::ReadOnly)) return times;
      const QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n", Qt::SkipEmptyParts);
      for (const QString& line : lines.mid(1)) {
        times.append(
            QDateTime::fromString(line.section(',', 0, 0), Qt::ISODateWithMs).toMSecsSinceEpoch());
      }
      return times;
    };
    // The points of the live series within the axis' span now.
    const auto pointsShown = [&] {
      QList<qint64> times;
      const ChartSeriesBuffer& buffer = chart->Buffer(0);
      for (std::size_t i = 0; i < buffer.Size(); ++i) {
        const qint64 time = buffer.At(i).Time;
        if (time >= axis->min().toMSecsSinceEpoch() && time <= axis->max().toMSecsSinceEpoch())
          times.append(time);
      }
      return times;
    };
    const QList<qint64> atPause = pointsShown();
    QCOMPARE(atPause.size(), chart->DrawnPoints(0));
    // The axis ends at the next round tick, ahead of the newest point drawn.
    QVERIFY(!atPause.isEmpty() && axis->max().toMSecsSinceEpoch() >= atPause.last());
    const qint64 pausedAt = atPause.last();
    QTRY_VERIFY_WITH_TIMEOUT(chart->Buffer(0).Newest().Time > pausedAt + 100, 5000);
    QCOMPARE(exportedTimes(), atPause);

    // Zoomed in while paused (a rubber band over the middle points): the visible part only.
    QVERIFY(atPause.size() >= 8);
    axis->setRange(QDateTime::fromMSecsSinceEpoch(atPause[2]),
                   QDateTime::fromMSecsSinceEpoch(atPause[atPause.size() - 3]));
    QCOMPARE(exportedTimes(), atPause.mid(2, atPause.size() - 4));
  }

  // A line breaks where no good poll came: at a run of failed polls and at a disconnect; the
  // read-out says so, and gives the value polled last elsewhere.
  void chartGaps() {
    DataWindow* window = HoldingWindow(100, 2);
    window->SetAliasText(0, "Pump");
    Select(window, {0});
    ChartWindow* chart = form_->Values().Plot(window);
    QVERIFY(chart != nullptr);
    const ChartSeriesBuffer& buffer = chart->Buffer(0);
    const auto breaks = [&] {
      int count = 0;
      for (std::size_t i = 0; i < buffer.Size(); ++i) count += buffer.At(i).Break ? 1 : 0;
      return count;
    };
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(buffer.Size() >= 3, 5000);
    QCOMPARE(breaks(), 0);

    // Exception replies: the line stops at the first failure and goes on at the next good poll.
    window->addressEdit->setText(QString::number(QUELBY_PEER_EXCEPTION_ADDRESS(4)));
    QTRY_VERIFY_WITH_TIMEOUT(!buffer.Empty() && buffer.Newest().Break, 5000);
    const int64_t brokenAt = buffer.Newest().Time;
    const int32_t errors = window->Document().ErrorCount;
    QTRY_VERIFY_WITH_TIMEOUT(window->Document().ErrorCount > errors + 2, 5000);
    window->addressEdit->setText("100");
    QTRY_VERIFY_WITH_TIMEOUT(!buffer.Newest().Break && buffer.Newest().Time > brokenAt + 200, 5000);
    QCOMPARE(breaks(), 1);  // one break for the whole run
    chart->Redraw();
    QCOMPARE(chart->DrawnPieces(0), 2);

    const QString value = QString::number(quelby_peer_holding_register(100));
    QCOMPARE(chart->ReadOut(buffer.Newest().Time).section('\n', 1), "Pump: " + value);
    QCOMPARE(chart->ReadOut(brokenAt).section('\n', 1), QString("Pump: -"));
    QCOMPARE(chart->ReadOut(brokenAt).section('\n', 0, 0),
             QDateTime::fromMSecsSinceEpoch(brokenAt).toString("hh:mm:ss.zzz"));

    // A disconnect breaks the line too; polling again starts a third piece.
    QVERIFY(test::DisconnectAndWait(*form_));
    QVERIFY(buffer.Newest().Break);
    const int64_t disconnectedAt = buffer.Newest().Time;
    form_->Connection().Connect();
    QTRY_VERIFY_WITH_TIMEOUT(buffer.Newest().Time > disconnectedAt && !buffer.Newest().Break, 5000);
    QCOMPARE(breaks(), 2);
    chart->Redraw();
    QCOMPARE(chart->DrawnPieces(0), 3);

    // The mouse over the plot shows the read-out beside it; off the plot it goes.
    QChart* plot = chart->view->chart();
    const QPoint middle = chart->view->mapFromScene(plot->mapToScene(plot->plotArea().center()));
    const auto moveTo = [&](QPoint at) {
      QMouseEvent move(QEvent::MouseMove, at, chart->view->viewport()->mapToGlobal(at),
                       Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(chart->view->viewport(), &move);
    };
    moveTo(middle);
    QVERIFY(chart->readOut->isVisible());
    QVERIFY(chart->readOut->text().contains("\nPump: "));
    moveTo(QPoint(1, 1));
    QVERIFY(!chart->readOut->isVisible());
    moveTo(middle);
    QVERIFY(!chart->view->grab().isNull());
  }

  void plottingNothingSaysSo() {
    DataWindow* window = HoldingWindow(0, 10);
    window->grid->setCurrentCell(1, 1);  // an alias cell
    Select(window, {});
    test::ModalCatcher catcher;
    QCOMPARE(form_->Values().Plot(window), nullptr);
    QCOMPARE(catcher.Texts(), QStringList{"Select the value cells to plot."});
  }
};

QTEST_MAIN(ChartWindowTest)
#include "chart_window_test.moc"
