// Cell colouring in the grid, the fixed-background and threshold commands of the grid popup,
// and the threshold dialog.

#include "ui/dialogs/threshold_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <atomic>
#include <functional>
#include <memory>

#include "data_window_fixture.h"
#include "modal_catcher.h"
#include "ui/widgets/colour_box.h"
#include "ui/windows/data_window.h"
#include "workspace/cell_colour_model.h"

using namespace quelby;

namespace {

// Colour codes carry red in the lowest byte and blue in the third, the reverse of the usual RRGGBB
// notation, so 0x0000FF is red and 0x800000 is a dark blue.
constexpr ColorCode kRed = 0x0000FF;
constexpr ColorCode kLime = 0x00FF00;
constexpr ColorCode kNavy = 0x800000;

// Turns a colour code into the QColor expected in a painted pixel; kNavy, for example, becomes (0,
// 0, 128).
QColor Colour(ColorCode code) {
  const Rgb rgb = ToRgb(code);
  return QColor(rgb.Red, rgb.Green, rgb.Blue);
}

// Type 1 compares with `low` alone, and type 2 tests the range from `low` to `high`. A value below
// the limit or outside the range is painted red, otherwise lime, so the colour of a cell tells
// which way the comparison went.
CellThreshold Rule(int32_t type, int32_t low, int32_t high, uint8_t enable = 1) {
  return {enable, type, low, high, kRed, kLime};
}

// Cell (column, row) as the grid's delegate paints it, on a canvas of the cell's size.
QImage PaintCell(DataWindow* window, int column, int row, QSize size = {100, 16}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::magenta);  // shows any pixel the delegate leaves unpainted
  StringGrid* grid = window->grid;
  QStyleOptionViewItem option;
  option.initFrom(grid->viewport());
  option.rect = QRect(QPoint(0, 0), size);
  option.font = grid->font();
  QPainter painter(&image);
  grid->itemDelegate()->paint(&painter, option, grid->model()->index(row, column));
  return image;
}

// The fill colour of a painted cell: a pixel right of any short text.
QColor Fill(const QImage& cell) { return cell.pixelColor(cell.width() - 3, cell.height() / 2); }

// Text in black or in white (`ink`) on the left of a painted cell.
bool HasText(const QImage& cell, const QColor& ink) {
  // The limits leave room for smoothed glyph edges but keep out the fills: red and lime have a
  // lightness of about 127 and navy 64, so none of them passes as black (below 60) or as white
  // (above 195).
  const bool light = ink.lightness() > 128;
  for (int y = 0; y < cell.height(); ++y) {
    for (int x = 0; x < cell.width() / 2; ++x) {
      const int lightness = cell.pixelColor(x, y).lightness();
      if (light ? lightness > 195 : lightness < 60) return true;
    }
  }
  return false;
}

}  // namespace

class ThresholdDialogTest : public QObject, private DataWindowFixture {
  Q_OBJECT

 private:
  // One dialog serves all windows of a test, so what it keeps between uses can be seen from one
  // window to the next.
  std::unique_ptr<ThresholdDialog> dialog_;

  // Hides the fixture's function of the same name in order to pass the dialog along; without it
  // the threshold command would have no dialog to open.
  DataWindow* HoldingWindow(int length = 10) {
    DataWindow::Shared shared = Shared();
    shared.thresholdDialog = dialog_.get();
    return DataWindowFixture::HoldingWindow(length, shared);
  }

  // Finds the menu action by its object name, which has to match exactly because the result is
  // used at once.
  void Trigger(DataWindow* window, const char* action) {
    window->gridMenu->findChild<QAction*>(action)->trigger();
  }

  // Opens the threshold dialog on cell (column, row) and runs `use` while it is shown; `use`
  // must close it.
  void UseDialog(DataWindow* window, int column, int row, const std::function<void()>& use) {
    // The menu commands take their cell from the shared selection and not from the grid's current
    // cell, so it has to be set before the command runs.
    selection_.Column = static_cast<uint16_t>(column);
    selection_.Row = static_cast<uint16_t>(row);
    bool ran = false;
    // Queued before the command is triggered, because the command returns only when the dialog has
    // closed. The timer fires inside the dialog's own event loop, while it is open.
    QTimer::singleShot(0, dialog_.get(), [&] {
      ran = true;
      QVERIFY(dialog_->isVisible());
      use();
      if (dialog_->isVisible()) dialog_->reject();  // a failed check must not hang the test
    });
    Trigger(window, "DefineThreshold1");
    // Without this check a dialog that never opened would let the test pass with none of the
    // checks in `use` carried out.
    QVERIFY(ran);
    QVERIFY(!dialog_->isVisible());
  }

  // Runs "Define fixed background" on cell (column, row), answering the colour dialog with
  // `chosen` (or cancelling it when invalid); gives the colour it opened with.
  QColor ChooseBackground(DataWindow* window, int column, int row, const QColor& chosen) {
    selection_.Column = static_cast<uint16_t>(column);
    selection_.Row = static_cast<uint16_t>(row);
    QColor initial;
    // Works as in UseDialog: the timer has to be waiting before the command blocks in the colour
    // dialog.
    QTimer::singleShot(0, window, [&] {
      QColorDialog* picker = window->colourDialog;
      // If the colour dialog is not up, the returned colour stays invalid and the caller's
      // comparison fails.
      if (picker == nullptr || !picker->isVisible()) return;
      initial = picker->currentColor();
      if (chosen.isValid()) {
        picker->setCurrentColor(chosen);
        picker->accept();
      } else {
        picker->reject();
      }
    });
    Trigger(window, "SetBackgroundcolor1");
    return initial;
  }

 private slots:
  // The windows come first, because the dialog is built on the table that the fixture sets up.
  void init() {
    SetUpWindows();
    dialog_ = std::make_unique<ThresholdDialog>(nullptr, *table_);
  }

  // Runs against the order of creation: the windows were given a pointer to the dialog, so the
  // area is released before it, and the fixture comes last because the dialog was built on its
  // table.
  void cleanup() {
    area_.reset();
    dialog_.reset();
    TearDownWindows();
  }

  // Each value cell of column 2 carries its own rule; ColorL red, ColorH lime. The text is black,
  // or white where black would not read (navy).
  void paintsValuesAgainstThresholds_data() {
    QTest::addColumn<CellThreshold>("rule");
    QTest::addColumn<int>("value");
    QTest::addColumn<QColor>("expected");
    QTest::addColumn<QColor>("ink");
    // The limit itself counts as above: 99 gives the low colour, while 100 and 101 give the high
    // one.
    const CellThreshold simple = Rule(1, 100, 0);
    // Both ends belong to the range: 10 and 20 are inside, 9 and 21 outside.
    const CellThreshold range = Rule(2, 10, 20);
    QTest::newRow("simple 99") << simple << 99 << Colour(kRed) << QColor(Qt::black);
    QTest::newRow("simple 100") << simple << 100 << Colour(kLime) << QColor(Qt::black);
    QTest::newRow("simple 101") << simple << 101 << Colour(kLime) << QColor(Qt::black);
    QTest::newRow("range 9") << range << 9 << Colour(kRed) << QColor(Qt::black);
    QTest::newRow("range 10") << range << 10 << Colour(kLime) << QColor(Qt::black);
    QTest::newRow("range 15") << range << 15 << Colour(kLime) << QColor(Qt::black);
    QTest::newRow("range 20") << range << 20 << Colour(kLime) << QColor(Qt::black);
    QTest::newRow("range 21") << range << 21 << Colour(kRed) << QColor(Qt::black);
    // No value can be at least 20 and at most 10, so even 15, which lies between the two numbers,
    // counts as outside.
    QTest::newRow("low above high") << Rule(2, 20, 10) << 15 << Colour(kRed) << QColor(Qt::black);
    // 65535 is the 16-bit pattern of -1. It meets the limit of -1 and takes the high colour.
    QTest::newRow("simple -1, shown -1")
        << Rule(1, -1, 0) << 65535 << Colour(kLime) << QColor(Qt::black);
    // An active rule would paint 5 red, as it is below 100. With the rule off, the fixed navy
    // background shows, and the text has to turn white to be readable.
    QTest::newRow("disabled") << Rule(1, 100, 0, 0) << 5 << Colour(kNavy) << QColor(Qt::white);
    // A colour may also be a system colour, looked up in the palette when painting. The value 1 is
    // above the limit 0, so the high colour applies.
    QTest::newRow("system colour")
        << CellThreshold{1, 1, 0, 0, 0, SystemColourCode(13)} << 1
        << QApplication::palette().color(QPalette::Highlight) << QColor(Qt::black);
  }

  void paintsValuesAgainstThresholds() {
    QFETCH(CellThreshold, rule);
    QFETCH(int, value);
    QFETCH(QColor, expected);
    QFETCH(QColor, ink);
    DataWindow* window = HoldingWindow();
    window->Document().BgColor[2][4] = kNavy;
    window->Document().Thresholds[2][4] = rule;
    buffer_.Values[3] = static_cast<uint16_t>(value);
    window->ShowValues(buffer_.Values);
    QCOMPARE(window->Document().CellValues[2][4], value);

    const QImage cell = PaintCell(window, 2, 4);
    QCOMPARE(Fill(cell), expected);
    QCOMPARE(cell.pixelColor(0, 0), expected);  // the whole cell, corner included
    QVERIFY(HasText(cell, ink));
  }

  // The grid itself paints through the colouring: sampled from a grab of the viewport.
  void gridShowsColoursOnScreen() {
    DataWindow* window = HoldingWindow();
    window->Document().Thresholds[2][1] = Rule(1, 100, 0);
    window->Document().Thresholds[2][2] = Rule(1, 100, 0);
    window->Document().BgColor[2][3] = kNavy;
    window->Document().Thresholds[1][1] = Rule(1, 1, 0);  // alias cell: compares 0, so below
    buffer_.Values[0] = 50;
    buffer_.Values[1] = 500;
    window->ShowValues(buffer_.Values);
    StringGrid* grid = window->grid;
    grid->clearSelection();
    const QImage screen = grid->viewport()->grab().toImage();
    const auto sample = [&](int column, int row) {
      const QRect rect = grid->visualRect(grid->model()->index(row, column));
      return screen.pixelColor(rect.right() - 4, rect.center().y());
    };
    QCOMPARE(sample(2, 1), Colour(kRed));
    QCOMPARE(sample(2, 2), Colour(kLime));
    QCOMPARE(sample(2, 3), Colour(kNavy));
    QCOMPARE(sample(1, 1), Colour(kRed));
    QCOMPARE(sample(2, 4), QColor(Qt::white));  // a new window's fixed background
  }

  void typeZeroAndCellsBeyondTheTables() {
    DataWindow* window = HoldingWindow(100);
    QCOMPARE(window->grid->columnCount(), 23);
    window->Document().Thresholds[2][1] = Rule(0, 0, 0);
    window->Document().BgColor[2][1] = kNavy;
    buffer_.Values.fill(7);
    window->ShowValues(buffer_.Values);
    // Type 0 enabled: the grid's own background, not the fixed one.
    QCOMPARE(Fill(PaintCell(window, 2, 1)), QApplication::palette().color(QPalette::Base));
    for (int column : {21, 22}) {
      const QImage cell = PaintCell(window, column, 5);
      QCOMPARE(Fill(cell), QColor(Qt::white));
    }
  }

  void dialogDesignAndLabelsByType() {
    QCOMPARE(dialog_->windowTitle(), QString("Threshold Display"));
    QCOMPARE(dialog_->size(), QSize(431, 269));
    QCOMPARE(dialog_->enableCheck->text(), QString("Enable threshold display"));
    QVERIFY(!dialog_->enableCheck->isChecked());
    QVERIFY(dialog_->simpleButton->isChecked());
    QCOMPARE(dialog_->lowValueEdit->text(), QString("0"));
    QCOMPARE(dialog_->updateButton->text(), QString("Update"));
    QCOMPARE(dialog_->cancelButton->text(), QString("Cancel"));
    QCOMPARE(dialog_->lowColourBox->count(), 50);
    QCOMPARE(dialog_->lowColourBox->itemText(17), QString("Sky Blue"));
    QVERIFY(!dialog_->lowColourBox->itemIcon(17).isNull());

    DataWindow* window = HoldingWindow();
    UseDialog(window, 2, 1, [&] {
      QCOMPARE(dialog_->windowTitle(),
               QString("Threshold for window%1").arg(window->Document().WindowIndex));
      QVERIFY(!dialog_->lowValueEdit->isEnabled());
      QTest::mouseClick(dialog_->enableCheck, Qt::LeftButton, {},
                        {8, dialog_->enableCheck->height() / 2});
      for (QWidget* control : std::initializer_list<QWidget*>{
               dialog_->lowValueEdit, dialog_->highValueEdit, dialog_->lowColourBox,
               dialog_->highColourBox, dialog_->simpleButton, dialog_->rangeButton}) {
        QVERIFY(control->isEnabled());
      }
      dialog_->rangeButton->click();
      QCOMPARE(dialog_->lowValueLabel->text(), QString("Low threshold"));
      QCOMPARE(dialog_->highValueLabel->text(), QString("High threshold"));
      QCOMPARE(dialog_->lowColourLabel->text(), QString("Outside range color"));
      QCOMPARE(dialog_->highColourLabel->text(), QString("Inside range color"));
      QVERIFY(dialog_->highValueLabel->isVisible() && dialog_->highValueEdit->isVisible());
      dialog_->simpleButton->click();
      QCOMPARE(dialog_->lowValueLabel->text(), QString("Threshold value"));
      QCOMPARE(dialog_->lowColourLabel->text(), QString("Below color"));
      QCOMPARE(dialog_->highColourLabel->text(), QString("Above color"));
      QVERIFY(!dialog_->highValueLabel->isVisible() && !dialog_->highValueEdit->isVisible());
      QTest::mouseClick(dialog_->enableCheck, Qt::LeftButton, {},
                        {8, dialog_->enableCheck->height() / 2});
      QVERIFY(!dialog_->rangeButton->isEnabled());
      QTest::mouseClick(dialog_->cancelButton, Qt::LeftButton);
    });
  }

  // Update stores a range rule; a new window's cell then keeps the range type in the dialog.
  void updateStoresAndStateIsKeptBetweenUses() {
    DataWindow* window = HoldingWindow();
    window->SetChanged(false);
    UseDialog(window, 2, 3, [&] {
      dialog_->enableCheck->click();
      dialog_->rangeButton->click();
      dialog_->lowValueEdit->setText("10");
      dialog_->highValueEdit->setText("20");
      dialog_->lowColourBox->setCurrentIndex(9);    // Red
      dialog_->highColourBox->setCurrentIndex(10);  // Lime
      dialog_->updateButton->click();
    });
    const CellThreshold& stored = window->Document().Thresholds[2][3];
    QCOMPARE(int(stored.ThresholdEnable), 1);
    QCOMPARE(stored.ThresholdType, 2);
    QCOMPARE(stored.ThresholdL, 10);
    QCOMPARE(stored.ThresholdH, 20);
    QCOMPARE(stored.ColorL, kRed);
    QCOMPARE(stored.ColorH, kLime);
    QVERIFY(window->Changed());  // a rule is the user's work, to be saved

    // Reopening the same cell shows what was stored.
    UseDialog(window, 2, 3, [&] {
      QVERIFY(dialog_->enableCheck->isChecked());
      QVERIFY(dialog_->rangeButton->isChecked());
      QCOMPARE(dialog_->highValueEdit->text(), QString("20"));
      QCOMPARE(dialog_->highColourBox->currentText(), QString("Lime"));
      dialog_->cancelButton->click();
    });

    DataWindow* fresh = HoldingWindow();
    UseDialog(fresh, 4, 7, [&] {
      QVERIFY(dialog_->rangeButton->isChecked());
      QCOMPARE(dialog_->lowValueLabel->text(), QString("Low threshold"));
      QVERIFY(dialog_->highValueEdit->isVisible());
      QVERIFY(!dialog_->enableCheck->isChecked());
      QVERIFY(!dialog_->lowValueEdit->isEnabled());
      QCOMPARE(dialog_->lowValueEdit->text(), QString("0"));
      QCOMPARE(dialog_->highValueEdit->text(), QString("0"));
      QCOMPARE(dialog_->lowColourBox->currentText(), QString("Black"));
      QCOMPARE(dialog_->highColourBox->Colour(), 0);
      dialog_->cancelButton->click();
    });
    // The fresh window's cells are untouched by the first window's rule.
    QCOMPARE(fresh->Document().Thresholds[2][3].ThresholdType, 0);
  }

  void cancelStoresNothing() {
    DataWindow* window = HoldingWindow();
    window->Document().Thresholds[2][2] = Rule(1, 100, 0);
    window->SetChanged(false);
    UseDialog(window, 2, 2, [&] {
      dialog_->enableCheck->click();
      dialog_->rangeButton->click();
      dialog_->lowValueEdit->setText("5");
      dialog_->highValueEdit->setText("6");
      dialog_->lowColourBox->setCurrentIndex(3);
      dialog_->highColourBox->setCurrentIndex(4);
      dialog_->cancelButton->click();
    });
    const CellThreshold& cell = window->Document().Thresholds[2][2];
    QCOMPARE(int(cell.ThresholdEnable), 1);
    QCOMPARE(cell.ThresholdType, 1);
    QCOMPARE(cell.ThresholdL, 100);
    QCOMPARE(cell.ThresholdH, 0);
    QCOMPARE(cell.ColorL, kRed);
    QCOMPARE(cell.ColorH, kLime);
    QVERIFY(!window->Changed());
  }

  // Also the hidden second edit must hold a number.
  void nonNumberStoresNothingAndStaysOpen_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("message");
    QTest::newRow("first") << "x1"
                           << "0"
                           << "'x1' is not a valid integer value";
    // The second edit is hidden for the simple type, yet Update converts it as well, so an empty
    // text there is refused.
    QTest::newRow("hidden second") << "7"
                                   << ""
                                   << "'' is not a valid integer value";
  }

  void nonNumberStoresNothingAndStaysOpen() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, message);
    test::ModalCatcher catcher;
    DataWindow* window = HoldingWindow();
    UseDialog(window, 2, 1, [&] {
      dialog_->simpleButton->click();
      dialog_->enableCheck->setChecked(true);
      dialog_->lowValueEdit->setText(first);
      dialog_->highValueEdit->setText(second);
      dialog_->updateButton->click();
      QCOMPARE(catcher.Texts(), QStringList{message});
      QVERIFY(dialog_->isVisible());
      dialog_->cancelButton->click();
    });
    QCOMPARE(int(window->Document().Thresholds[2][1].ThresholdEnable), 0);
    QCOMPARE(window->Document().Thresholds[2][1].ThresholdType, 0);
    QCOMPARE(window->Document().Thresholds[2][1].ThresholdL, 0);
  }

  void disablingBringsBackTheFixedBackground() {
    DataWindow* window = HoldingWindow();
    window->Document().BgColor[2][5] = kNavy;
    window->Document().Thresholds[2][5] = Rule(2, 10, 20);
    buffer_.Values[4] = 15;
    window->ShowValues(buffer_.Values);
    QCOMPARE(Fill(PaintCell(window, 2, 5)), Colour(kLime));

    UseDialog(window, 2, 5, [&] {
      dialog_->enableCheck->click();
      dialog_->updateButton->click();
    });
    QCOMPARE(Fill(PaintCell(window, 2, 5)), Colour(kNavy));
    const CellThreshold& kept = window->Document().Thresholds[2][5];
    QCOMPARE(int(kept.ThresholdEnable), 0);
    QCOMPARE(kept.ThresholdType, 2);
    QCOMPARE(kept.ThresholdL, 10);
    QCOMPARE(kept.ThresholdH, 20);
    QCOMPARE(kept.ColorL, kRed);
    QCOMPARE(kept.ColorH, kLime);
  }

  // A colour from a window file that no entry has is shown as "Custom" and kept by Update; a
  // listed colour afterwards removes the entry.
  void customColourKeptByUpdate() {
    DataWindow* window = HoldingWindow();
    const ColorCode custom = 0x123456;
    const ColorCode unknownSystem = static_cast<ColorCode>(0xFF000040);
    window->Document().Thresholds[2][6] = {1, 1, 3, 0, custom, unknownSystem};
    UseDialog(window, 2, 6, [&] {
      QCOMPARE(dialog_->lowColourBox->currentText(), QString("Custom 0x00123456"));
      QCOMPARE(dialog_->highColourBox->currentText(), QString("Custom 0xFF000040"));
      dialog_->updateButton->click();
    });
    QCOMPARE(window->Document().Thresholds[2][6].ColorL, custom);
    QCOMPARE(window->Document().Thresholds[2][6].ColorH, unknownSystem);

    window->Document().Thresholds[2][6].ColorL = SystemColourCode(15);
    UseDialog(window, 2, 6, [&] {
      QCOMPARE(dialog_->lowColourBox->currentText(), QString("Button Face"));
      QCOMPARE(dialog_->lowColourBox->CustomIndex(), -1);
      QCOMPARE(dialog_->lowColourBox->count(), 50);
      dialog_->cancelButton->click();
    });
  }

  void fixedBackgroundCommand() {
    DataWindow* window = HoldingWindow(100);
    window->SetChanged(false);
    // First use starts from black; accepted colour goes to the selected cell.
    QCOMPARE(ChooseBackground(window, 3, 4, QColor(0x12, 0x34, 0x56)), QColor(Qt::black));
    QCOMPARE(window->Document().BgColor[3][4], 0x563412);
    QCOMPARE(Fill(PaintCell(window, 3, 4)), QColor(0x12, 0x34, 0x56));
    // Next use starts from the last chosen; cancelling changes nothing.
    QVERIFY(window->Changed());
    window->SetChanged(false);
    QCOMPARE(ChooseBackground(window, 2, 1, QColor()), QColor(0x12, 0x34, 0x56));
    QCOMPARE(window->Document().BgColor[2][1], White);
    QVERIFY(!window->Changed());
    // A cell beyond the tables stores nothing, and nothing else changes.
    const auto before = window->Document().BgColor;
    ChooseBackground(window, 21, 3, QColor(Qt::red));
    QVERIFY(window->Document().BgColor == before);
    QCOMPARE(ChooseBackground(window, 2, 2, QColor()), QColor(Qt::red));
  }
};

// Provides the application object that painting and the dialogs need, then runs the slots of the
// class.
QTEST_MAIN(ThresholdDialogTest)
#include "threshold_dialog_test.moc"
