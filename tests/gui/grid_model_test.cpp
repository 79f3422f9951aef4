// The grid's model over a window document, without a window: the texts and colours of its roles,
// which cells a poll tells the views of, and alias cells edited through it.

#include <QBrush>
#include <QDateTime>
#include <QPalette>
#include <QSignalSpy>
#include <QtTest>
#include <chrono>

#include "ui/widgets/window_grid_model.h"
#include "workspace/window_document.h"

using namespace quelby;

namespace {

constexpr ColorCode kRed = 0x0000FF;
constexpr ColorCode kLime = 0x00FF00;
constexpr ColorCode kNavy = 0x800000;

std::chrono::system_clock::time_point TimeOf(const QDateTime& time) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// (column, row) of a dataChanged's corner.
QPoint Corner(const QVariant& index) {
  const QModelIndex cell = index.toModelIndex();
  return {cell.column(), cell.row()};
}

}  // namespace

class GridModelTest : public QObject {
  Q_OBJECT

 private:
  // Twenty holding registers from address 100, aliases loaded for the first two.
  void Build(int length = 20) {
    document_ = std::make_unique<WindowDocument>();
    document_->Function = 3;
    document_->Address = 100;
    document_->Length = static_cast<uint16_t>(length);
    document_->Aliases[0] = "Pump";
    document_->Aliases[11] = "Valve \u00fc";
    document_->RefillAliasCells();
    model_ = std::make_unique<WindowGridModel>(*document_, nullptr);
    palette_ = QPalette(Qt::lightGray);
    model_->SetPalette(palette_);
    model_->Relayout(*LayoutGrid(document_->Length, document_->Address, 2, false));
  }

  void Poll(std::initializer_list<uint16_t> values) {
    std::vector<uint16_t> words(values);
    words.resize(document_->Length);
    document_->ShowValues(words, TimeOf(QDateTime::currentDateTime()));
    model_->ShowValues(AsciiMode::Off, '.', false);
  }

  QVariant Data(int column, int row, int role = Qt::DisplayRole) const {
    return model_->index(row, column).data(role);
  }

  std::unique_ptr<WindowDocument> document_;
  std::unique_ptr<WindowGridModel> model_;
  QPalette palette_;

 private slots:
  void textsOfEachKindOfCell() {
    Build();
    QCOMPARE(model_->rowCount(), 11);
    QCOMPARE(model_->columnCount(), 7);
    QStringList headers;
    for (int column = 0; column < 7; ++column) headers << Data(column, 0).toString();
    QCOMPARE(headers, QStringList({"", "Alias", "100", "Alias", "110", "Alias", "120"}));
    QCOMPARE(Data(0, 1).toString(), QString("+0"));
    QCOMPARE(Data(0, 10).toString(), QString("+9"));
    QCOMPARE(Data(1, 1).toString(), QString("Pump"));
    QCOMPARE(Data(3, 2).toString(), QString("Valve \u00fc"));
    QCOMPARE(Data(1, 2).toString(), QString());
    QCOMPARE(Data(2, 1).toString(), QString());  // nothing polled yet

    Poll({7, 65535, 0x2A});
    QCOMPARE(Data(2, 1).toString(), QString("7"));
    QCOMPARE(Data(2, 2).toString(), QString("65535"));
    QCOMPARE(Data(2, 3).toString(), QString("42"));
    QCOMPARE(Data(2, 4).toString(), QString("0"));
    QCOMPARE(Data(6, 1).toString(), QString());  // the trailing block lies beyond the length
    document_->ValueFormat = {DisplayFormat::Integer, std::nullopt};
    model_->ShowValues(AsciiMode::Off, '.', true);
    QCOMPARE(Data(2, 2).toString(), QString("-1"));
    document_->ValueFormat = {DisplayFormat::Hexadecimal, std::nullopt};
    model_->ShowValues(AsciiMode::OneChar, '.', true);
    QCOMPARE(Data(2, 3).toString(), QString("002A  '*'"));

    const Qt::ItemFlags selectable = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    QCOMPARE(model_->index(0, 2).flags(), Qt::ItemIsEnabled);
    QCOMPARE(model_->index(3, 0).flags(), Qt::ItemIsEnabled);
    QCOMPARE(model_->index(3, 2).flags(), selectable);
    QCOMPARE(model_->index(3, 1).flags(), selectable | Qt::ItemIsEditable);
  }

  // Fixed cells on the palette's button colour; the others on their fixed background, or their
  // threshold's colour for the value they show, with the text in black or white to read on it.
  void coloursAndTooltips() {
    Build(5);
    document_->BgColor[2][1] = kNavy;
    document_->Thresholds[2][2] = {1, 1, 100, 0, kRed, kLime};
    document_->Thresholds[2][3] = {1, 1, 100, 0, kRed, kLime};
    document_->Thresholds[2][4] = {1, 0, 0, 0, kRed, kLime};    // of no known type
    document_->Thresholds[2][6] = {1, 1, 100, 0, kRed, kLime};  // beyond the length
    const QDateTime polled(QDate(2020, 1, 2), QTime(3, 4, 5, 6));
    std::vector<uint16_t> words = {1, 99, 100, 0, 0};
    document_->ShowValues(words, TimeOf(polled));
    model_->ShowValues(AsciiMode::Off, '.', false);

    const auto background = [&](int column, int row) {
      return Data(column, row, Qt::BackgroundRole).value<QBrush>().color();
    };
    const auto ink = [&](int column, int row) {
      return Data(column, row, Qt::ForegroundRole).value<QColor>();
    };
    QCOMPARE(background(2, 0), palette_.color(QPalette::Button));
    QCOMPARE(background(0, 5), palette_.color(QPalette::Button));
    QCOMPARE(background(2, 1), QColor(0, 0, 128));
    QCOMPARE(ink(2, 1), QColor(Qt::white));
    QCOMPARE(background(2, 2), QColor(255, 0, 0));
    QCOMPARE(background(2, 3), QColor(0, 255, 0));
    QCOMPARE(ink(2, 3), QColor(Qt::black));
    QVERIFY(!Data(2, 4, Qt::BackgroundRole).isValid());  // the view's own
    QVERIFY(!Data(2, 4, Qt::ForegroundRole).isValid());
    QCOMPARE(background(2, 6), QColor(Qt::white));
    QCOMPARE(background(1, 1), QColor(Qt::white));

    QCOMPARE(Data(2, 3, Qt::ToolTipRole).toString(),
             QString("Last good poll 2020-01-02 03:04:05.006"));
    QVERIFY(!Data(2, 6, Qt::ToolTipRole).isValid());  // no value of its own
    QVERIFY(!Data(1, 1, Qt::ToolTipRole).isValid());
  }

  // The polled cells' text fades while the polls fail; the cells without a value stay as they are.
  void staleValuesFade() {
    Build(2);
    Poll({5, 6});
    QCOMPARE(Data(2, 1, WindowGridModel::StaleRole).toBool(), false);
    QCOMPARE(Data(2, 1, Qt::ForegroundRole).value<QColor>(), QColor(Qt::black));
    document_->CountError();
    QVERIFY(document_->Stale);
    QSignalSpy changed(model_.get(), &QAbstractItemModel::dataChanged);
    model_->ShowValues(AsciiMode::Off, '.', false);
    QCOMPARE(changed.count(), 1);  // no text changed, every polled cell looks different
    QCOMPARE(Data(2, 1, WindowGridModel::StaleRole).toBool(), true);
    // 45 % of the white background into the black text.
    QCOMPARE(Data(2, 1, Qt::ForegroundRole).value<QColor>().rgb(), qRgb(115, 115, 115));
    QCOMPARE(Data(2, 3, Qt::ForegroundRole).value<QColor>(),
             QColor(Qt::black));                    // beyond the length
    QCOMPARE(Data(2, 1).toString(), QString("5"));  // the last good values stay
  }

  // A poll tells the views of each cell whose text changed, of the value area when many did or
  // when the values came where there were none, and of nothing when none did.
  void pollsTellOfTheCellsTheyChanged() {
    Build();
    QSignalSpy changed(model_.get(), &QAbstractItemModel::dataChanged);
    Poll({1, 2, 3});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Corner(changed[0][0]), QPoint(2, 1));
    QCOMPARE(Corner(changed[0][1]), QPoint(6, 10));

    changed.clear();
    Poll({1, 2, 3});
    QCOMPARE(changed.count(), 0);

    Poll({1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 44});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Corner(changed[0][0]), QPoint(4, 4));
    QCOMPARE(Corner(changed[0][1]), QPoint(4, 4));
    QCOMPARE(Data(4, 4).toString(), QString("44"));

    changed.clear();
    Poll({9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 44});
    QCOMPARE(changed.count(), 3);
    for (int k = 0; k < 3; ++k) QCOMPARE(Corner(changed[k][0]), QPoint(2, k + 1));

    changed.clear();
    Poll({8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Corner(changed[0][0]), QPoint(2, 1));
    QCOMPARE(Corner(changed[0][1]), QPoint(6, 10));
  }

  // Typing into an alias cell goes into the document and counts as a change; a value cell and
  // a label take nothing. A relayout brings back the loaded aliases.
  void aliasesAreEditedThroughTheModel() {
    Build();
    int changes = 0;
    model_->aliasChanged = [&] { ++changes; };
    QSignalSpy changed(model_.get(), &QAbstractItemModel::dataChanged);
    QVERIFY(model_->setData(model_->index(3, 3), "Flow", Qt::EditRole));
    QCOMPARE(document_->AliasCells[12], std::string("Flow"));
    QCOMPARE(Data(3, 3).toString(), QString("Flow"));
    QCOMPARE(Data(3, 3, Qt::EditRole).toString(), QString("Flow"));
    QCOMPARE(changes, 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Corner(changed[0][0]), QPoint(3, 3));
    QVERIFY(model_->setData(model_->index(3, 3), "Flow", Qt::EditRole));
    QCOMPARE(changes, 1);  // the same text is no change

    QVERIFY(!model_->setData(model_->index(3, 2), "5", Qt::EditRole));
    QVERIFY(!model_->setData(model_->index(0, 3), "x", Qt::EditRole));
    QCOMPARE(changes, 1);

    QVERIFY(model_->setData(model_->index(1, 1), "typed", Qt::EditRole));
    document_->RefillAliasCells();
    model_->Relayout(*LayoutGrid(document_->Length, document_->Address, 2, false));
    QCOMPARE(Data(1, 1).toString(), QString("Pump"));
    QCOMPARE(Data(3, 3).toString(), QString());
    QCOMPARE(document_->Aliases[12], std::string());
  }
};

QTEST_MAIN(GridModelTest)
#include "grid_model_test.moc"
