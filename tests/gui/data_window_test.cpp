// The data window on its own: the definition edits and the grid layout they drive, cell
// selection and the grid popup, the result calls of a poll, the status-bar counters and closing.

#include "ui/windows/data_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPointer>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QToolTip>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>

#include "data_window_fixture.h"
#include "modal_catcher.h"
#include "protocol/results.h"
#include "wait.h"

using namespace quelby;

namespace {

QString Cell(const DataWindow* window, int column, int row) {
  return window->grid->model()->index(row, column).data().toString();
}

// Text put into cell (column, row) as the in-place editor puts what the user typed.
bool Type(DataWindow* window, int column, int row, const QString& text) {
  QAbstractItemModel* model = window->grid->model();
  return model->setData(model->index(row, column), text, Qt::EditRole);
}

Qt::ItemFlags Flags(const DataWindow* window, int column, int row) {
  return window->grid->model()->index(row, column).flags();
}

// The column headers are ordinary items in grid row 0, not a QHeaderView, so they are read like
// any other cell.
QStringList HeaderRow(const DataWindow* window) {
  QStringList texts;
  for (int column = 0; column < window->grid->columnCount(); ++column) {
    texts << Cell(window, column, 0);
  }
  return texts;
}

// The labels fill rows 1 to 10 of column 0. The range is fixed because the grid has 11 rows
// whatever the length; a longer definition adds columns, not rows.
QStringList RowLabels(const DataWindow* window) {
  QStringList texts;
  for (int row = 1; row <= 10; ++row) texts << Cell(window, 0, row);
  return texts;
}

// The radios that are enabled and disabled together with the function. The ASCII options are left
// out because they follow asciiCheck instead.
QList<QRadioButton*> DisplayFormats(const DataWindow* window) {
  return {window->decimalButton, window->integerButton,      window->hexadecimalButton,
          window->binaryButton,  window->floatButton,        window->swappedFloatButton,
          window->doubleButton,  window->swappedDoubleButton};
}

// visualRect() gives viewport coordinates and follows the scroll position, so the point suits
// events sent to the grid's viewport and is valid only until the grid scrolls or its columns
// change width.
QPoint CellCenter(const DataWindow* window, int column, int row) {
  return window->grid->visualRect(window->grid->model()->index(row, column)).center();
}

// A left click as the user makes it, on cell (column, row).
void ClickCell(DataWindow* window, int column, int row) {
  // Item views take their mouse input on the viewport, so the click goes there and not to the grid
  // widget.
  QTest::mouseClick(window->grid->viewport(), Qt::LeftButton, {}, CellCenter(window, column, row));
}

// Plays a whole right-click: press, release, then the context menu event, which is sent by hand
// with both the local and the global position. sendEvent() is synchronous, so a caller can check
// right afterwards whether the popup opened.
void RightClick(DataWindow* window, const QPoint& pos) {
  QWidget* viewport = window->grid->viewport();
  QTest::mousePress(viewport, Qt::RightButton, {}, pos);
  QTest::mouseRelease(viewport, Qt::RightButton, {}, pos);
  QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
  QApplication::sendEvent(viewport, &event);
}

}  // namespace

class DataWindowTest : public QObject, private DataWindowFixture {
  Q_OBJECT

 private:
  // Hides the fixture's function of the same name and fills in the default shared state. The
  // qualified call is needed: unqualified, the name would find only this one-argument version.
  DataWindow* HoldingWindow(int length = 10) {
    return DataWindowFixture::HoldingWindow(length, Shared());
  }

 private slots:
  // QtTest calls init() before each test function and also before each data row, so a row can
  // change the default locale, the number convention or the buffer without affecting the next one.
  void init() { SetUpWindows(); }
  // Runs as well when a failed QCOMPARE has returned early from a test, so tests need no clean-up
  // of their own for windows they leave open.
  void cleanup() { TearDownWindows(); }

  void createdWindowState() {
    DataWindow* window = NewWindow("NONAME7");
    QCOMPARE(window->Frame()->windowTitle(), QString("NONAME7"));
    QVERIFY(window->Frame()->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(window->Frame()->isVisible());
    // The designed client area, as wide as the display options' lists need.
    QCOMPARE(window->size(), QSize(std::max(524, window->minimumSizeHint().width()), 452));

    QCOMPARE(window->Document().Function, 1);
    QCOMPARE(window->Document().DeviceID, 1);
    QCOMPARE(window->Document().Address, 0);
    QCOMPARE(window->Document().Length, 10);
    QCOMPARE(window->deviceIdEdit->text(), QString("1"));
    QCOMPARE(window->addressEdit->text(), QString("0"));
    QCOMPARE(window->lengthEdit->text(), QString("10"));
    QStringList items;
    for (int i = 0; i < window->functionCombo->count(); ++i)
      items << window->functionCombo->itemText(i);
    QCOMPARE(items,
             QStringList({"Coil status", "Input status", "Holding registers", "Input registers"}));
    QCOMPARE(window->functionCombo->currentIndex(), 0);

    StringGrid* grid = window->grid;
    QCOMPARE(grid->geometry().topLeft(), QPoint(0, 96));
    QVERIFY(grid->geometry().bottom() < window->statusBar->geometry().top());
    QCOMPARE(grid->rowCount(), 11);
    QCOMPARE(grid->columnCount(), 5);
    QCOMPARE(HeaderRow(window), QStringList({"", "Alias", "0", "Alias", "10"}));
    QCOMPARE(RowLabels(window),
             QStringList({"+0", "+1", "+2", "+3", "+4", "+5", "+6", "+7", "+8", "+9"}));
    const int widths[] = {72, 72, 100, 72, 100};
    for (int column = 0; column < 5; ++column) QCOMPARE(grid->columnWidth(column), widths[column]);
    QCOMPARE(grid->rowHeight(5), 16);
    // Labels and headers are fixed cells; alias cells take typing, value cells are only selected.
    QVERIFY(!(Flags(window, 2, 0) & (Qt::ItemIsEditable | Qt::ItemIsSelectable)));
    QVERIFY(!(Flags(window, 0, 4) & (Qt::ItemIsEditable | Qt::ItemIsSelectable)));
    QVERIFY(Flags(window, 1, 4) & Qt::ItemIsEditable);
    QVERIFY(Flags(window, 2, 4) & Qt::ItemIsSelectable);
    QVERIFY(!(Flags(window, 2, 4) & Qt::ItemIsEditable));
    QVERIFY(!(Flags(window, 4, 10) & Qt::ItemIsEditable));  // the trailing block too
    for (int column = 1; column < 5; ++column) {
      for (int row = 1; row < 11; ++row) QVERIFY(Cell(window, column, row).isEmpty());
    }

    QVERIFY(window->decimalButton->isChecked());
    for (QRadioButton* radio : DisplayFormats(window)) QVERIFY(!radio->isEnabled());
    QCOMPARE(window->swappedDoubleButton->text(), QString("64bit sw. float"));
    QVERIFY(!window->asciiCheck->isChecked());
    QVERIFY(window->oneCharButton->isChecked());
    for (QRadioButton* radio :
         {window->oneCharButton, window->twoCharButton, window->twoCharSwappedButton}) {
      QVERIFY(!radio->isEnabled());
    }
    QCOMPARE(window->Format(), WindowFormat{});
    QCOMPARE(window->Ascii(), AsciiMode::Off);

    QVERIFY(window->errorLabel->text().isEmpty());
    QVERIFY(window->errorLabel->font().bold());
    QCOMPARE(window->errorLabel->palette().color(QPalette::WindowText), QColor(Qt::red));
    const QStringList panels = {"Polls : 0", "OK : 0", "Errors : 0", ""};
    const int panelWidths[] = {100, 100, 100, 50};
    for (int panel = 0; panel < 4; ++panel) {
      QCOMPARE(window->PanelText(panel), panels[panel]);
      auto* label = window->statusBar->findChild<QLabel*>(QString("StatusPanel%1").arg(panel));
      QVERIFY(label != nullptr);
      QCOMPARE(label->width(), panelWidths[panel]);
    }

    const QList<QAction*> popup = window->gridMenu->actions();
    // The designed three, then the value commands and the writes, each after a separator.
    QCOMPARE(popup.size(), 10);
    QCOMPARE(popup[0]->text(), QString("Log this value"));
    QVERIFY(!popup[0]->isEnabled());
    QCOMPARE(popup[1]->text(), QString("Define fixed background"));
    QCOMPARE(popup[2]->text(), QString("Define threshold background"));
    QVERIFY(popup[3]->isSeparator());
    QCOMPARE(popup[4]->text(), QString("Log values to CSV…"));
    QVERIFY(popup[4]->isCheckable() && !popup[4]->isChecked());
    QCOMPARE(popup[5]->text(), QString("Plot"));
    QCOMPARE(popup[6]->text(), QString("Add to chart"));
    QVERIFY(popup[7]->isSeparator());
    QCOMPARE(popup[8]->text(), QString("Write selection…"));
    QCOMPARE(popup[9]->text(), QString("Write single registers with function 16"));
    QVERIFY(popup[9]->isCheckable() && !popup[9]->isChecked());
    QVERIFY(!window->RightClickOpensGridMenu());
    QCOMPARE(window->statusBarMenu->actions().value(0)->text(), QString("Reset frame counters"));

    for (const auto& column : window->Document().BgColor) {
      for (ColorCode color : column) QCOMPARE(color, White);
    }
  }

  void lengthLaysOutGrid_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("lastHeader");
    QTest::newRow("1") << "1" << 1 << 3 << "0";
    QTest::newRow("5") << "5" << 5 << 3 << "0";
    QTest::newRow("15") << "15" << 15 << 5 << "10";
    QTest::newRow("100") << "100" << 100 << 23 << "100";
    // Refused: 0 polls nothing, and over 100 would poll registers the grid has no cells for.
    QTest::newRow("0 refused") << "0" << 10 << 5 << "10";
    QTest::newRow("101 refused") << "101" << 10 << 5 << "10";
    QTest::newRow("65546 refused, not wrapped to 10") << "65546" << 10 << 5 << "10";
  }

  void lengthLaysOutGrid() {
    QFETCH(QString, text);
    QFETCH(int, length);
    QFETCH(int, columns);
    QFETCH(QString, lastHeader);
    DataWindow* window = NewWindow();
    window->lengthEdit->setText(text);
    QCOMPARE(window->Document().Length, length);
    QCOMPARE(window->lengthEdit->text(), QString::number(length));
    QCOMPARE(window->errorLabel->text().isEmpty(), text == QString::number(length));
    QCOMPARE(window->grid->columnCount(), columns);
    QCOMPARE(window->grid->rowCount(), 11);
    QCOMPARE(Cell(window, columns - 1, 0), lastHeader);
    QCOMPARE(Cell(window, columns - 2, 0), QString("Alias"));
  }

  void rebuildRefillsCellsAndWidths() {
    DataWindow* window = NewWindow();
    window->Document().Aliases[0] = "Pump";
    window->Document().Aliases[14] = "Valve ü";
    window->Document().Aliases[20] = "beyond the length";
    StringGrid* grid = window->grid;
    QVERIFY(Type(window, 1, 1, "typed alias"));
    QVERIFY(!Type(window, 2, 1, "123"));
    grid->setColumnWidth(0, 50);
    grid->setColumnWidth(1, 30);
    grid->setColumnWidth(2, 140);

    window->lengthEdit->setText("20");
    QCOMPARE(grid->columnCount(), 7);
    QCOMPARE(grid->columnWidth(0), 50);  // the label column keeps what the user gave it
    const int widths[] = {50, 72, 100, 72, 100, 72, 100};
    for (int column = 0; column < 7; ++column) QCOMPARE(grid->columnWidth(column), widths[column]);
    QCOMPARE(Cell(window, 1, 1), QString("Pump"));
    QCOMPARE(Cell(window, 3, 5), QString("Valve ü"));
    QVERIFY(Cell(window, 5, 1).isEmpty());
    QVERIFY(Cell(window, 2, 1).isEmpty());
  }

  void functionComboSetsFormats() {
    registerNumbers_ = true;
    DataWindow* window = NewWindow();
    window->functionCombo->setCurrentIndex(2);
    QCOMPARE(window->Document().Function, 3);
    for (QRadioButton* radio : DisplayFormats(window)) QVERIFY(radio->isEnabled());
    QCOMPARE(Cell(window, 2, 0), QString("40000"));
    window->floatButton->setChecked(true);

    window->functionCombo->setCurrentIndex(3);
    QCOMPARE(window->Document().Function, 4);
    QVERIFY(window->floatButton->isChecked());
    QVERIFY(window->floatButton->isEnabled());
    QCOMPARE(Cell(window, 2, 0), QString("30000"));

    window->functionCombo->setCurrentIndex(1);
    QCOMPARE(window->Document().Function, 2);
    QVERIFY(window->decimalButton->isChecked());
    for (QRadioButton* radio : DisplayFormats(window)) QVERIFY(!radio->isEnabled());
    QCOMPARE(Cell(window, 2, 0), QString("10000"));

    window->functionCombo->setCurrentIndex(-1);  // no item: the function stays, the base is 0
    QCOMPARE(window->Document().Function, 2);
    QCOMPARE(Cell(window, 2, 0), QString("0"));

    window->functionCombo->setCurrentIndex(0);
    QCOMPARE(window->Document().Function, 1);
    QCOMPARE(window->Format(), WindowFormat{});
  }

  void addressAndConvention_data() {
    QTest::addColumn<bool>("registerNumbers");
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("length");
    QTest::addColumn<int>("address");
    QTest::addColumn<QStringList>("valueHeaders");
    QTest::addColumn<QString>("firstLabel");
    QTest::addColumn<QString>("lastLabel");
    QTest::newRow("numbers, holding, 1") << true << 2 << "1"
                                         << "10" << 0 << QStringList{"40000", "40010"} << "+1"
                                         << "+10";
    QTest::newRow("numbers, 65536") << true << 2 << "65536"
                                    << "10" << 65535 << QStringList{"105535", "105545"} << "+1"
                                    << "+10";
    QTest::newRow("numbers, input registers, 100")
        << true << 3 << "100"
        << "10" << 99 << QStringList{"30099", "30109"} << "+1"
        << "+10";
    QTest::newRow("addresses, coils, 65535, length 20")
        << false << 0 << "65535"
        << "20" << 65535 << QStringList{"65535", "65545", "65555"} << "+0"
        << "+9";
    QTest::newRow("addresses, leading zeros") << false << 2 << "0016"
                                              << "10" << 16 << QStringList{"16", "26"} << "+0"
                                              << "+9";
  }

  void addressAndConvention() {
    QFETCH(bool, registerNumbers);
    QFETCH(int, item);
    QFETCH(QString, text);
    QFETCH(QString, length);
    QFETCH(int, address);
    QFETCH(QStringList, valueHeaders);
    QFETCH(QString, firstLabel);
    QFETCH(QString, lastLabel);
    registerNumbers_ = registerNumbers;
    DataWindow* window = NewWindow();
    window->functionCombo->setCurrentIndex(item);
    window->lengthEdit->setText(length);
    window->addressEdit->setText(text);
    QCOMPARE(window->Document().Address, address);
    QStringList headers;
    for (int column = 2; column < window->grid->columnCount(); column += 2) {
      headers << Cell(window, column, 0);
    }
    QCOMPARE(headers, valueHeaders);
    QCOMPARE(Cell(window, 0, 1), firstLabel);
    QCOMPARE(Cell(window, 0, 10), lastLabel);
  }

  // A text out of a field's range is refused in the error line, without a modal box: the field
  // shows the value in use again, the definition and the grid stay, and so do the values.
  void refusedTextKeepsTheDefinition_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<bool>("registerNumbers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("device 300, not unit 44")
        << "EDeviceID" << false << "300"
        << "Device ID '300' is out of range: it takes 0 to 255";
    QTest::newRow("device, hexadecimal") << "EDeviceID" << false << "0x11"
                                         << "Device ID '0x11' is not a number: it takes 0 to 255";
    QTest::newRow("device, empty") << "EDeviceID" << false << ""
                                   << "Device ID is empty: it takes 0 to 255";
    QTest::newRow("address 70000, not 4464")
        << "EAddress" << false << "70000"
        << "Address '70000' is out of range: it takes 0 to 65535";
    QTest::newRow("address, sign") << "EAddress" << false << "-1"
                                   << "Address '-1' is not a number: it takes 0 to 65535";
    QTest::newRow("address, empty") << "EAddress" << false << ""
                                    << "Address is empty: it takes 0 to 65535";
    QTest::newRow("register number 0") << "EAddress" << true << "0"
                                       << "Number '0' is out of range: it takes 1 to 65536";
    QTest::newRow("length 0") << "ELength" << false << "0"
                              << "Length '0' is out of range: it takes 1 to 100";
    QTest::newRow("length 200, beyond the grid")
        << "ELength" << false << "200"
        << "Length '200' is out of range: it takes 1 to 100";
    QTest::newRow("length, decimal point") << "ELength" << false << "1.5"
                                           << "Length '1.5' is not a number: it takes 1 to 100";
  }

  void refusedTextKeepsTheDefinition() {
    QFETCH(QString, edit);
    QFETCH(bool, registerNumbers);
    QFETCH(QString, text);
    QFETCH(QString, refusal);
    registerNumbers_ = registerNumbers;
    DataWindow* window = NewWindow();
    window->deviceIdEdit->setText("9");
    window->addressEdit->setText("6");
    window->lengthEdit->setText("20");
    const int address = registerNumbers ? 5 : 6;
    QCOMPARE(window->Document().Address, address);
    buffer_.Values[0] = 321;
    window->ShowValues(buffer_.Values);
    QCOMPARE(Cell(window, 2, 1), QString("321"));
    window->SetChanged(false);

    test::ModalCatcher catcher;
    auto* field = window->findChild<QLineEdit*>(edit);
    const QString inUse = field->text();
    field->setText(text);
    QVERIFY(catcher.Texts().isEmpty());
    QCOMPARE(window->errorLabel->text(), refusal);
    QCOMPARE(field->text(), inUse);
    QCOMPARE(window->Document().DeviceID, 9);
    QCOMPARE(window->Document().Address, address);
    QCOMPARE(window->Document().Length, 20);
    QVERIFY(!window->Changed());
    QCOMPARE(window->grid->columnCount(), 7);
    QCOMPARE(Cell(window, 2, 1), QString("321"));

    // Polls, good or failing, leave the refusal in view; the next edit taken clears it.
    window->ShowValues(buffer_.Values);
    QCOMPARE(window->errorLabel->text(), refusal);
    window->CountError();
    window->ShowTimeout();
    QCOMPARE(window->errorLabel->text(), refusal);
    QCOMPARE(window->PanelText(2), QString("Errors : 1"));
    QVERIFY(window->Document().Stale);
    window->ShowValues(buffer_.Values);
    field->selectAll();
    QTest::keyClicks(field, inUse);
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(window->errorLabel->text().isEmpty());
    QCOMPARE(Cell(window, 2, 1), QString("321"));  // the same value is no new definition
  }

  // The user's typing takes effect on Enter or when he leaves the field, not at every key: typing
  // 300 does not poll unit 3 and then unit 30 on the way. Only digits go in.
  void typingTakesEffectOnEnterOrLeaving() {
    DataWindow* window = NewWindow();
    area_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(area_.get()));
    QLineEdit* device = window->deviceIdEdit;
    device->setFocus();
    device->selectAll();
    QTest::keyClicks(device, "-2x7");
    QCOMPARE(device->text(), QString("27"));
    QCOMPARE(window->Document().DeviceID, 1);
    QTest::keyClick(device, Qt::Key_Return);
    QCOMPARE(window->Document().DeviceID, 27);
    QVERIFY(window->Changed());

    test::ModalCatcher catcher;
    device->selectAll();
    QTest::keyClicks(device, "300");
    QCOMPARE(window->Document().DeviceID, 27);
    QVERIFY(window->errorLabel->text().isEmpty());
    QTest::keyClick(device, Qt::Key_Return);
    QCOMPARE(window->Document().DeviceID, 27);
    QCOMPARE(device->text(), QString("27"));
    QCOMPARE(window->errorLabel->text(),
             QString("Device ID '300' is out of range: it takes 0 to 255"));
    QVERIFY(catcher.Texts().isEmpty());

    // Leaving the field takes what was typed in it.
    QLineEdit* length = window->lengthEdit;
    length->setFocus();
    length->selectAll();
    QTest::keyClicks(length, "35");
    QCOMPARE(window->Document().Length, 10);
    QCOMPARE(window->grid->columnCount(), 5);
    window->addressEdit->setFocus();
    QCOMPARE(window->Document().Length, 35);
    QCOMPARE(window->grid->columnCount(), 9);
    QVERIFY(window->errorLabel->text().isEmpty());
  }

  // The expected addresses follow address + (column - 2) * 5 + (row - 1), cut to 16 bits. Cell (4,
  // 3) at 100 gives 100 + 10 + 2 = 112. An alias column is odd and gets half a block less than its
  // value column: (1, 1) at 0 gives -5, which wraps to 65531.
  void selectingACell_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("selectedAddress");
    QTest::newRow("value cell (4, 3) at 100") << "100" << 4 << 3 << 112;
    QTest::newRow("alias cell (1, 1) at 0 wraps") << "0" << 1 << 1 << 65531;
    QTest::newRow("first value cell at 65535") << "65535" << 2 << 1 << 65535;
  }

  void selectingACell() {
    QFETCH(QString, address);
    QFETCH(int, column);
    QFETCH(int, row);
    QFETCH(int, selectedAddress);
    DataWindow* window = NewWindow();
    window->lengthEdit->setText("20");
    window->addressEdit->setText(address);
    // A starting value that none of the rows expects, so the result has to come from the click.
    selection_.Address = 1;
    ClickCell(window, column, row);
    QCOMPARE(selection_.Address, selectedAddress);
    QCOMPARE(selection_.Column, column);
    QCOMPARE(selection_.Row, row);
    QVERIFY(window->RightClickOpensGridMenu());
  }

  // The selection starts at (2, 4) and must be the same after the two clicks on fixed cells. Had
  // the header's column 4 been taken, two steps left would end at column 2 instead of 1.
  void fixedCellsAreNotSelected() {
    DataWindow* window = NewWindow();
    ClickCell(window, 2, 4);
    ClickCell(window, 0, 6);  // a row label
    ClickCell(window, 4, 0);  // a header
    // From row 4 the first three presses reach row 1, and the fourth would enter the header row.
    QTest::keyClick(window->grid, Qt::Key_Up);
    QTest::keyClick(window->grid, Qt::Key_Up);
    QTest::keyClick(window->grid, Qt::Key_Up);
    QTest::keyClick(window->grid, Qt::Key_Up);  // stops at row 1
    QTest::keyClick(window->grid, Qt::Key_Left);
    QTest::keyClick(window->grid, Qt::Key_Left);  // stops at column 1
    QCOMPARE(selection_.Column, 1);
    QCOMPARE(selection_.Row, 1);
  }

  // A right-click selects the cell under the pointer, so the popup's commands act on it.
  void rightClickSelectsTheCellItOpensThePopupFor() {
    DataWindow* window = NewWindow();
    QSignalSpy opened(window->gridMenu, &QMenu::aboutToShow);

    ClickCell(window, 2, 3);
    RightClick(window, CellCenter(window, 4, 7));
    QCOMPARE(opened.count(), 1);
    window->gridMenu->hide();
    QCOMPARE(selection_.Column, 4);
    QCOMPARE(selection_.Row, 7);
    QCOMPARE(window->grid->currentColumn(), 4);
    QCOMPARE(window->grid->currentRow(), 7);
    const QModelIndexList selected = window->grid->selectionModel()->selectedIndexes();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected[0], window->grid->model()->index(7, 4));

    // Again on the same cell, and on an alias cell: each is selected and gets the menu.
    RightClick(window, CellCenter(window, 4, 7));
    QCOMPARE(opened.count(), 2);
    window->gridMenu->hide();
    RightClick(window, CellCenter(window, 1, 2));
    QCOMPARE(opened.count(), 3);
    window->gridMenu->hide();
    QCOMPARE(selection_.Column, 1);
    QCOMPARE(selection_.Row, 2);

    // The row labels select nothing, and the menu, having opened, waits for a selection.
    QVERIFY(!window->RightClickOpensGridMenu());
    RightClick(window, CellCenter(window, 0, 5));
    QCOMPARE(opened.count(), 3);
    QCOMPARE(selection_.Column, 1);
  }

  // Ctrl+click gathers value cells for a chart or a log, and the selection shows on their
  // colours; a right-click on one of them keeps them for the popup's commands.
  void ctrlClickGathersValueCells() {
    DataWindow* window = HoldingWindow(20);
    window->Document().BgColor[2][4] = 0x0000FF;  // red
    window->ShowValues(buffer_.Values);
    const auto ctrlClick = [&](int column, int row) {
      QTest::mouseClick(window->grid->viewport(), Qt::LeftButton, Qt::ControlModifier,
                        CellCenter(window, column, row));
    };
    ClickCell(window, 2, 1);
    ctrlClick(2, 4);
    ctrlClick(4, 2);
    QCOMPARE(window->SelectedPositions(), std::vector<int>({0, 3, 11}));
    QCOMPARE(selection_.Column, 4);
    QCOMPARE(selection_.Row, 2);

    StringGrid* grid = window->grid;
    const QImage screen = grid->viewport()->grab().toImage();
    const auto fill = [&](int column, int row) {
      const QRect rect = grid->visualRect(grid->model()->index(row, column));
      return QColor(screen.pixel(rect.right() - 4, rect.center().y()));
    };
    QCOMPARE(fill(2, 2), QColor(Qt::white));
    QVERIFY(fill(2, 1) != QColor(Qt::white));
    QVERIFY(fill(2, 4) != QColor(Qt::red));
    QCOMPARE(fill(2, 1), fill(4, 2));

    RightClick(window, CellCenter(window, 2, 4));
    window->gridMenu->hide();
    QCOMPARE(window->SelectedPositions(), std::vector<int>({0, 3, 11}));
    QCOMPARE(selection_.Row, 4);

    // On an alias cell, Ctrl+click is a plain click.
    ctrlClick(1, 3);
    QCOMPARE(grid->selectionModel()->selectedIndexes(),
             QModelIndexList({grid->model()->index(3, 1)}));
    QVERIFY(window->SelectedPositions().empty());
  }

  void showValuesByFormat_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("ascii");  // the ASCII radio, or empty for off
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<int>("word0");
    QTest::addColumn<int>("word1");
    QTest::addColumn<QString>("cell1");
    QTest::addColumn<QString>("cell2");
    const QLocale c = QLocale::c();
    QTest::newRow("decimal") << "RBDecimal"
                             << "" << c << 0xFFFF << 7 << "65535"
                             << "7";
    QTest::newRow("integer") << "RBInteger"
                             << "" << c << 0xFFFF << 7 << "-1"
                             << "7";
    QTest::newRow("hexadecimal") << "RBHexadecimal"
                                 << "" << c << 0xFFFF << 0x2A << "FFFF"
                                 << "002A";
    QTest::newRow("binary") << "RBBinary"
                            << "" << c << 0xFFFF << 5 << "1111111111111111"
                            << "0000000000000101";
    QTest::newRow("1 char/reg") << "RBDecimal"
                                << "rb1Char" << c << 0x4142 << 0x41 << "16706  'B'"
                                << "65  'A'";
    QTest::newRow("2 char/reg") << "RBDecimal"
                                << "rb2Char" << c << 0x4142 << 0x41 << "16706  'BA'"
                                << "65  'A'";
    QTest::newRow("2 char/reg sw") << "RBDecimal"
                                   << "rb2CharSwapped" << c << 0x4142 << 0x41 << "16706  'AB'"
                                   << "65  'A'";
    QTest::newRow("32bit float") << "RBFloat"
                                 << "" << c << 0x0FDB << 0x4049 << "3.1415927"
                                 << "";
    QTest::newRow("32bit float, German")
        << "RBFloat"
        << "" << QLocale(QLocale::German) << 0x0FDB << 0x4049 << "3,1415927"
        << "";
    QTest::newRow("32bit sw. float") << "RBSwFloat"
                                     << "" << c << 0x4049 << 0x0FDB << "3.1415927"
                                     << "";
  }

  void showValuesByFormat() {
    QFETCH(QString, format);
    QFETCH(QString, ascii);
    QFETCH(QLocale, locale);
    QFETCH(int, word0);
    QFETCH(int, word1);
    QFETCH(QString, cell1);
    QFETCH(QString, cell2);
    QLocale::setDefault(locale);
    DataWindow* window = HoldingWindow();
    window->findChild<QRadioButton*>(format)->setChecked(true);
    if (!ascii.isEmpty()) {
      window->asciiCheck->setChecked(true);
      QVERIFY(window->twoCharSwappedButton->isEnabled());
      window->findChild<QRadioButton*>(ascii)->setChecked(true);
    }
    buffer_.Values[0] = static_cast<uint16_t>(word0);
    buffer_.Values[1] = static_cast<uint16_t>(word1);
    window->ShowValues(buffer_.Values);
    QCOMPARE(Cell(window, 2, 1), cell1);
    QCOMPARE(Cell(window, 2, 2), cell2);
  }

  // A new display format shows the last polled values at once, as the write dialog will take
  // them; without a polled value there is nothing to show.
  void aFormatChangeShowsAtOnce() {
    DataWindow* window = HoldingWindow(4);
    window->hexadecimalButton->setChecked(true);
    QCOMPARE(Cell(window, 2, 1), QString());
    buffer_.Values[0] = 0x4049;
    buffer_.Values[1] = 0x0FDB;
    window->ShowValues(buffer_.Values);
    QCOMPARE(Cell(window, 2, 1), QString("4049"));
    window->swappedFloatButton->setChecked(true);
    QCOMPARE(Cell(window, 2, 1), QString("3.1415927"));
    QCOMPARE(Cell(window, 2, 2), QString());
    window->decimalButton->setChecked(true);
    window->asciiCheck->setChecked(true);
    QCOMPARE(Cell(window, 2, 1), QString("16457  'I'"));
    QCOMPARE(window->Document().OkCount, 1);
  }

  // The options depend on the check box alone: the window here reads coils, yet they become
  // enabled. Switching off disables them and makes Ascii() report Off.
  void asciiCheckBoxEnablesItsOptions() {
    DataWindow* window = NewWindow();
    window->asciiCheck->click();
    for (QRadioButton* radio :
         {window->oneCharButton, window->twoCharButton, window->twoCharSwappedButton}) {
      QVERIFY(radio->isEnabled());
    }
    QCOMPARE(window->Ascii(), AsciiMode::OneChar);
    window->asciiCheck->click();
    QVERIFY(!window->twoCharButton->isEnabled());
    QCOMPARE(window->Ascii(), AsciiMode::Off);
  }

  // Only positions below Length hold the slave's values: the poll buffer beyond them keeps what
  // earlier polls of other windows left there.
  void positionsBeyondLengthShowNothing() {
    DataWindow* window = HoldingWindow(10);
    window->ShowTimeout();
    for (int i = 0; i < 10; ++i) buffer_.Values[i] = static_cast<uint16_t>(100 + i);
    for (int i = 10; i < 20; ++i) buffer_.Values[i] = 7;  // left by an earlier, longer poll
    buffer_.Values[20] = 99;                              // beyond the last block
    window->ShowValues(buffer_.Values);
    for (int r = 0; r < 10; ++r) {
      QCOMPARE(Cell(window, 2, r + 1), QString::number(100 + r));
      QCOMPARE(Cell(window, 4, r + 1), QString());
      QCOMPARE(window->Document().CellValues[2][r + 1], 100 + r);
      QCOMPARE(window->Document().CellValues[4][r + 1], 0);
      QCOMPARE(window->Document().RegisterValues[r], 100 + r);
      QCOMPARE(window->Document().RegisterValues[10 + r], 0);
    }
    QCOMPARE(window->Document().PolledCount, 10);
    QCOMPARE(window->Document().RegisterValues[20], 0);
    QVERIFY(Cell(window, 1, 1).isEmpty());  // alias cells are not written
    QCOMPARE(window->Document().CellValues[1][1], 0);
    QVERIFY(window->errorLabel->text().isEmpty());
    QCOMPARE(window->Document().OkCount, 1);
    QCOMPARE(window->PanelText(1), QString("OK : 1"));

    // A shorter length empties the positions it gives up at the next poll.
    window->lengthEdit->setText("4");
    window->ShowValues(buffer_.Values);
    QCOMPARE(Cell(window, 2, 4), QString("103"));
    QCOMPARE(Cell(window, 2, 5), QString());
    QCOMPARE(window->Document().RegisterValues[4], 0);
  }

  // A value made of several registers shows only when all of them were polled.
  void wideValuesReachingPastLengthShowNothing_data() {
    // A value shows when its first position plus its width is at most the length. With length 5,
    // floats start at 0 and 2, rows 1 and 3; the one at 4 would need a sixth register. With length
    // 7, a double fits at 0, but the one at 4 would need eight.
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<int>>("filledRows");  // of column 2
    QTest::newRow("32bit float, length 5") << "RBFloat" << 5 << QList<int>{1, 3};
    QTest::newRow("32bit sw. float, length 6") << "RBSwFloat" << 6 << QList<int>{1, 3, 5};
    QTest::newRow("64bit float, length 7") << "RBDouble" << 7 << QList<int>{1};
    QTest::newRow("64bit sw. float, length 8") << "RBSwDouble" << 8 << QList<int>{1, 5};
    QTest::newRow("64bit float, length 3") << "RBDouble" << 3 << QList<int>{};
  }

  void wideValuesReachingPastLengthShowNothing() {
    QFETCH(QString, format);
    QFETCH(int, length);
    QFETCH(QList<int>, filledRows);
    DataWindow* window = HoldingWindow(length);
    window->findChild<QRadioButton*>(format)->setChecked(true);
    for (int i = 0; i < 20; ++i) buffer_.Values[i] = 0x3F80;
    window->ShowValues(buffer_.Values);
    for (int row = 1; row <= 10; ++row) {
      QCOMPARE(!Cell(window, 2, row).isEmpty(), filledRows.contains(row));
    }
  }

  // Values polled for one definition are not shown, nor offered for writing, under another.
  void aChangedDefinitionForgetsTheValues() {
    DataWindow* window = HoldingWindow(10);
    PollDefinition polled{3, 1, 0, 10};
    buffer_.Values[0] = 77;
    QVERIFY(window->PolledAsDefined(polled));
    window->ShowValues(buffer_.Values);
    QCOMPARE(window->Document().RegisterValues[0], 77);
    QVERIFY(window->LastGoodPoll().isValid());

    window->addressEdit->setText("50");
    QVERIFY(!window->PolledAsDefined(polled));  // a poll still under way for address 0
    QCOMPARE(window->Document().PolledCount, 0);
    QCOMPARE(window->Document().RegisterValues[0], 0);
    QCOMPARE(window->Document().CellValues[2][1], 0);
    QVERIFY(!window->LastGoodPoll().isValid());

    polled.Address = 50;
    QVERIFY(window->PolledAsDefined(polled));
    window->deviceIdEdit->setText("2");
    QVERIFY(!window->PolledAsDefined(polled));

    // Over 100 (as a window file may hold) the layout stays, but the cells no longer show values
    // of the old definition.
    window->ShowValues(buffer_.Values);
    QCOMPARE(Cell(window, 2, 1), QString("77"));
    window->Document().Length = 120;
    window->RebuildGrid();
    QCOMPARE(window->grid->columnCount(), 5);
    QCOMPARE(Cell(window, 2, 1), QString());
  }

  // A group of four starts at every fourth position and may cross into the next block; the
  // trailing block lies beyond the length and stays empty.
  void doublesStandInTheirFirstCell() {
    DataWindow* window = HoldingWindow(20);
    window->doubleButton->setChecked(true);
    for (int i = 0; i < 30; ++i) buffer_.Values[i] = static_cast<uint16_t>(0x3FF0 + i);
    window->ShowValues(buffer_.Values);
    const QSet<QPair<int, int>> filled = {{2, 1}, {2, 5}, {2, 9}, {4, 3}, {4, 7}};
    for (int column : {2, 4, 6}) {
      for (int row = 1; row <= 10; ++row) {
        QCOMPARE(!Cell(window, column, row).isEmpty(), filled.contains({column, row}));
      }
    }
  }

  void lengthOfAHundredReachesTheTrailingBlock() {
    DataWindow* window = HoldingWindow(100);
    QCOMPARE(window->grid->columnCount(), 23);
    for (int i = 0; i < 110; ++i) buffer_.Values[i] = static_cast<uint16_t>(1000 + i);
    window->ShowValues(buffer_.Values);
    QCOMPARE(Cell(window, 20, 10), QString("1099"));
    QCOMPARE(window->Document().CellValues[20][10], 1099);
    QCOMPARE(Cell(window, 22, 1), QString());  // the trailing block lies beyond the length
    QCOMPARE(Cell(window, 22, 10), QString());
    QCOMPARE(window->Document().RegisterValues[109], 0);

    // Over 100 (as a window file may hold) the grid keeps its layout; the raw values still
    // follow the length.
    window->Document().Length = 1500;
    window->RebuildGrid();
    QCOMPARE(window->grid->columnCount(), 23);
    buffer_.Values[1099] = 4242;
    buffer_.Values[150] = 12;
    window->ShowValues(buffer_.Values);
    QCOMPARE(window->Document().RegisterValues[1099], 4242);
    QCOMPARE(window->Document().RegisterValues[150], 12);
    QCOMPARE(window->Document().RegisterValues[1100], 0);
    QCOMPARE(Cell(window, 22, 1), QString("1100"));
  }

  // Each panel shows the count with the latest poll, so "Errors : 0" never stands beside the
  // timeout that made it 1.
  void countersShowTheCountAfterThePoll() {
    DataWindow* window = NewWindow();
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : 1"));
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : 2"));
    QCOMPARE(window->Document().PollCount, 2);
    window->ShowValues(buffer_.Values);
    window->ShowValues(buffer_.Values);
    QCOMPARE(window->PanelText(1), QString("OK : 2"));
    window->CountError();
    window->ShowTimeout();
    QCOMPARE(window->errorLabel->text(), QString("Modbus message timeout"));
    QCOMPARE(window->PanelText(2), QString("Errors : 1"));
    QCOMPARE(window->Document().ErrorCount, 1);

    window->statusBarMenu->actions().value(0)->trigger();
    QCOMPARE(window->Document().PollCount, 0);
    QCOMPARE(window->Document().OkCount, 0);
    QCOMPARE(window->Document().ErrorCount, 0);
    QCOMPARE(window->PanelText(0), QString("Polls : 2"));  // until the next poll
    QCOMPARE(window->PanelText(1), QString("OK : 2"));
    QCOMPARE(window->PanelText(2), QString("Errors : 1"));
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : 1"));

    window->Document().PollCount = 2147483646;
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : 2147483647"));
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : -2147483648"));
    QCOMPARE(window->Document().PollCount, -2147483647 - 1);
  }

  void failedPollKeepsTheValues() {
    DataWindow* window = HoldingWindow();
    buffer_.Values[0] = 55;
    window->ShowValues(buffer_.Values);

    buffer_.Values[0] = 66;  // a failed poll's buffer is not shown
    window->CountError();
    window->ShowTimeout();
    QCOMPARE(window->errorLabel->text(), QString("Modbus message timeout"));
    QCOMPARE(Cell(window, 2, 1), QString("55"));
    QCOMPARE(window->Document().RegisterValues[0], 55);
    window->ShowInvalidResponse();
    QCOMPARE(window->errorLabel->text(), QString("Invalid response to Modbus message"));
    // Any other failure shows the text the engine gives, such as the link's own.
    window->ShowError(ExceptionResult(2), "Modbus exception 2: Illegal data address");
    QCOMPARE(window->errorLabel->text(), QString("Modbus exception 2: Illegal data address"));
    window->ShowError(LinkDown, "No connection to 127.0.0.1:15699: Connection refused");
    QCOMPARE(window->errorLabel->text(),
             QString("No connection to 127.0.0.1:15699: Connection refused"));
    QCOMPARE(window->Document().OkCount, 1);
    QCOMPARE(window->Document().ErrorCount, 1);

    window->ShowValues(buffer_.Values);
    QVERIFY(window->errorLabel->text().isEmpty());
    QCOMPARE(Cell(window, 2, 1), QString("66"));
  }

  // A poll rewrites only the cells whose text changes.
  void pollRewritesChangedCells() {
    DataWindow* window = HoldingWindow(20);
    for (int i = 0; i < 20; ++i) buffer_.Values[i] = static_cast<uint16_t>(i);
    window->ShowValues(buffer_.Values);
    window->SetChanged(false);
    QSignalSpy changed(window->grid->model(), &QAbstractItemModel::dataChanged);

    window->ShowValues(buffer_.Values);
    QCOMPARE(changed.count(), 0);

    buffer_.Values[13] = 500;
    window->ShowValues(buffer_.Values);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Cell(window, 4, 4), QString("500"));
    QVERIFY(!window->Changed());  // the poll's writes are not the user's edits

    // Every text changes: the views hear of the value area at once.
    window->hexadecimalButton->setChecked(true);
    window->ShowValues(buffer_.Values);
    QCOMPARE(changed.count(), 1 + 1);
    const QModelIndex from = changed.last().at(0).toModelIndex();
    const QModelIndex to = changed.last().at(1).toModelIndex();
    QCOMPARE(QPoint(from.column(), from.row()), QPoint(2, 1));
    QCOMPARE(QPoint(to.column(), to.row()), QPoint(6, 10));  // the trailing block's too
    QCOMPARE(Cell(window, 4, 4), QString("01F4"));
  }

  // A value cell opens no editor, by a second click, a key or F2: it keeps following the slave.
  // An alias cell takes typing.
  void valueCellsTakeNoTyping() {
    DataWindow* window = HoldingWindow(20);
    window->Frame()->activateWindow();
    buffer_.Values[2] = 5;
    window->ShowValues(buffer_.Values);
    StringGrid* grid = window->grid;
    grid->setFocus();
    // The in-place editor, when one is open.
    const auto editor = [grid]() -> QLineEdit* {
      for (QLineEdit* edit : grid->findChildren<QLineEdit*>()) {
        if (edit->isVisible()) return edit;
      }
      return nullptr;
    };
    // A second click, not a double one (QTest never makes two clicks one); a view that edits on
    // it does so once the double-click interval has passed, so the watch lasts that long.
    ClickCell(window, 2, 3);
    ClickCell(window, 2, 3);
    QVERIFY(!test::HappensWithin([&] { return editor() != nullptr; },
                                 QApplication::doubleClickInterval() + 100));
    for (const Qt::Key key : {Qt::Key_7, Qt::Key_F2, Qt::Key_Space}) {
      QTest::keyClick(grid, key);
      QVERIFY2(editor() == nullptr, qPrintable(QKeySequence(key).toString()));
    }
    buffer_.Values[2] = 6;
    window->ShowValues(buffer_.Values);
    QCOMPARE(Cell(window, 2, 3), QString("6"));

    ClickCell(window, 1, 3);
    QTest::keyClick(grid, Qt::Key_F2);
    QVERIFY(editor() != nullptr);
  }

  void closingEmptiesItsSlotOnly() {
    DataWindow* first = NewWindow("NONAME1");
    QPointer<DataWindow> second = NewWindow("NONAME2");
    QPointer<DataWindow> third = NewWindow("NONAME3");
    QCOMPARE(second->Document().WindowIndex, 1);

    second->Frame()->close();
    QVERIFY(table_->At(1) == nullptr);
    QVERIFY(table_->At(0) == &first->Document());
    QVERIFY(table_->At(2) == &third->Document());
    QCOMPARE(table_->DataWindowCount(), 3);
    QTRY_VERIFY(second.isNull());
    QCOMPARE(area_->subWindowList().size(), 2);

    // Closed on its own, the window takes its frame with it.
    third->close();
    QVERIFY(table_->At(2) == nullptr);
    QTRY_VERIFY(third.isNull());
    QCOMPARE(area_->subWindowList().size(), 1);
    QVERIFY(table_->At(0) == &first->Document());
  }

  void userSizesColumnsInTheFixedRow() {
    DataWindow* window = NewWindow();
    StringGrid* grid = window->grid;
    QWidget* viewport = grid->viewport();
    const int edge = grid->columnViewportPosition(2) + grid->columnWidth(2);
    const int headerY = grid->rowViewportPosition(0) + 8;

    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(edge - 1, headerY));
    QTest::mouseMove(viewport, QPoint(edge + 29, headerY));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(edge + 29, headerY));
    QCOMPARE(grid->columnWidth(2), 130);

    // Dragged in a normal row, the same edge selects cells instead.
    const int cellY = grid->rowViewportPosition(3) + 8;
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(edge + 30 - 4, cellY));
    QTest::mouseMove(viewport, QPoint(edge + 80, cellY));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(edge + 80, cellY));
    QCOMPARE(grid->columnWidth(2), 130);
    QCOMPARE(grid->columnWidth(3), 72);

    // The label column sizes at its edge too.
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(72, headerY));
    QTest::mouseMove(viewport, QPoint(52, headerY));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(52, headerY));
    QCOMPARE(grid->columnWidth(0), 52);
  }

  // Like the original's fixed column, the row labels stay in view while the grid scrolls.
  void labelsStayInViewWhenScrolled() {
    DataWindow* window = HoldingWindow(100);
    StringGrid* grid = window->grid;
    QScrollBar* scroll = grid->horizontalScrollBar();
    QVERIFY(scroll->maximum() > 200);
    const QRect labels(grid->viewport()->mapTo(grid, QPoint(0, 0)), QSize(70, 16 * 11));
    const QImage before = grid->grab(labels).toImage();
    scroll->setValue(scroll->maximum());
    QVERIFY(grid->columnViewportPosition(0) < -200);
    const QImage after = grid->grab(labels).toImage();
    QCOMPARE(after, before);

    // A click there hits the labels, not the cell scrolled underneath them.
    selection_.Column = 0;
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(30, 16 * 3 + 8));
    QCOMPARE(selection_.Column, 0);
  }

  // While polls fail the last good values stay, dimmed; the next good poll brings them back.
  void failingPollsDimTheLastGoodValues() {
    DataWindow* window = HoldingWindow(10);
    window->Document().BgColor[2][2] =
        0x00FFFF;  // yellow: a dimmed value must stay readable there too
    buffer_.Values[0] = 8888;
    buffer_.Values[1] = 8888;
    window->ShowValues(buffer_.Values);
    QVERIFY(!window->Document().Stale);
    const QDateTime polled = window->LastGoodPoll();
    QVERIFY(polled.isValid());

    // The darkest pixel of a cell: its text.
    const auto darkest = [&](int row) {
      StringGrid* grid = window->grid;
      const QRect cell = grid->visualRect(grid->model()->index(row, 2));
      const QImage image = grid->viewport()->grab(cell).toImage();
      int value = 255;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) value = std::min(value, qGray(image.pixel(x, y)));
      }
      return value;
    };
    QVERIFY(darkest(1) < 30);
    QVERIFY(darkest(2) < 30);

    window->CountError();
    window->ShowTimeout();
    QVERIFY(window->Document().Stale);
    QCOMPARE(Cell(window, 2, 1), QString("8888"));
    const int dimmedOnWhite = darkest(1);
    const int dimmedOnYellow = darkest(2);
    QVERIFY2(dimmedOnWhite > 60 && dimmedOnWhite < 160, qPrintable(QString::number(dimmedOnWhite)));
    QVERIFY2(dimmedOnYellow > 40 && dimmedOnYellow < 150,
             qPrintable(QString::number(dimmedOnYellow)));
    QCOMPARE(window->LastGoodPoll(), polled);

    // The tooltip of a value cell tells when it was polled; an empty cell has none.
    StringGrid* grid = window->grid;
    const auto tooltipAt = [&](int column, int row) {
      QToolTip::hideText();  // fades out: gone only after a moment
      if (!test::WaitFor([] { return !QToolTip::isVisible(); })) return QString("(still shown)");
      const QPoint pos = CellCenter(window, column, row);
      QHelpEvent help(QEvent::ToolTip, pos, grid->viewport()->mapToGlobal(pos));
      QApplication::sendEvent(grid->viewport(), &help);
      return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    QCOMPARE(tooltipAt(2, 1), "Last good poll " + polled.toString("HH:mm:ss.zzz"));
    QCOMPARE(tooltipAt(4, 1), QString());
    QToolTip::hideText();

    window->ShowValues(buffer_.Values);
    QVERIFY(!window->Document().Stale);
    QVERIFY(darkest(1) < 30);
    QVERIFY(window->LastGoodPoll() >= polled);
  }

  // A window that never polled successfully has no value to dim or colour by a threshold.
  void valueCellsWithoutAValueKeepTheirFixedBackground() {
    DataWindow* window = HoldingWindow(5);
    window->Document().Thresholds[2][8] = {1, 1, 100, 0, 0x0000FF, 0x00FF00};  // red below 100
    window->Document().BgColor[2][8] = 0xFF0000;                               // blue
    buffer_.Values[7] = 5;  // position 7 lies beyond the length
    window->ShowValues(buffer_.Values);
    StringGrid* grid = window->grid;
    const QRect cell = grid->visualRect(grid->model()->index(8, 2));
    const QImage image = grid->viewport()->grab(cell).toImage();
    QCOMPARE(QColor(image.pixel(cell.width() / 2, cell.height() - 3)), QColor(0, 0, 255));
  }

  // A number type's threshold rule compares the value the cell shows, not its first register; the
  // value's other cells show no value and keep their fixed background.
  void thresholdsOfANumberTypeCompareTheValue() {
    DataWindow* window = HoldingWindow(4);
    window->SetFormat({DisplayFormat::Decimal, NumberFormat{NumberType::Int32, WordOrder::ABCD}});
    constexpr ColorCode red = 0x0000FF, green = 0x00FF00, blue = 0xFF0000;
    window->Document().Thresholds[2][1] = {1,   1,    0, 0,
                                           red, green};  // -2: below 0 (its register 65535 is not)
    window->Document().Thresholds[2][2] = {1, 1, 0, 0, red, green};  // the pair's second cell
    window->Document().BgColor[2][2] = blue;
    window->Document().Thresholds[2][3] = {1, 1,   65535,
                                           0, red, green};  // 65536: above (its register 1 is not)
    const uint16_t words[] = {0xFFFF, 0xFFFE, 0x0001, 0x0000};
    std::copy(std::begin(words), std::end(words), buffer_.Values.begin());
    window->ShowValues(buffer_.Values);
    QCOMPARE(Cell(window, 2, 1), QString("-2"));
    QCOMPARE(Cell(window, 2, 3), QString("65536"));
    StringGrid* grid = window->grid;
    const auto colour = [&](int row) {
      const QRect cell = grid->visualRect(grid->model()->index(row, 2));
      const QImage image = grid->viewport()->grab(cell).toImage();
      return QColor(image.pixel(cell.width() / 2, cell.height() - 3));
    };
    QCOMPARE(colour(1), QColor(255, 0, 0));
    QCOMPARE(colour(2), QColor(0, 0, 255));
    QCOMPARE(colour(3), QColor(0, 255, 0));
    // Back in Decimal the rules compare the registers again, at once.
    window->decimalButton->setChecked(true);
    QCOMPARE(colour(1), QColor(0, 255, 0));
    QCOMPARE(colour(2), QColor(0, 255, 0));
    QCOMPARE(colour(3), QColor(255, 0, 0));
  }

  // A write's outcome: a failure shows in the error line and counts as an error until a good
  // write or a failed poll replaces it; a good poll leaves it in view.
  void writeOutcomeShowsInTheErrorLine() {
    DataWindow* window = HoldingWindow(10);
    WriteRequest write;
    int32_t result = ReplyOk;
    std::string text;
    result = ExceptionResult(2);
    text = "Modbus exception 2: Illegal data address";
    window->ShowWriteResult(write, result, text);
    QCOMPARE(window->errorLabel->text(),
             QString("Write failed: Modbus exception 2: Illegal data address"));
    QCOMPARE(window->Document().ErrorCount, 1);
    QCOMPARE(window->PanelText(2), QString("Errors : 1"));
    QVERIFY(!window->Document().Stale);  // the values are as good as before

    window->ShowValues(buffer_.Values);
    QCOMPARE(window->errorLabel->text(),
             QString("Write failed: Modbus exception 2: Illegal data address"));

    result = ReplyOk;
    window->ShowWriteResult(write, result, text);
    QVERIFY(window->errorLabel->text().isEmpty());
    QCOMPARE(window->Document().ErrorCount, 1);

    // A good write leaves a poll's error alone; a failed poll replaces a write's.
    window->ShowTimeout();
    window->ShowWriteResult(write, result, text);
    QCOMPARE(window->errorLabel->text(), QString("Modbus message timeout"));
    result = ReplyTimeout;
    text = "Modbus message timeout";
    window->ShowWriteResult(write, result, text);
    QCOMPARE(window->errorLabel->text(), QString("Write failed: Modbus message timeout"));
    window->ShowInvalidResponse();
    QCOMPARE(window->errorLabel->text(), QString("Invalid response to Modbus message"));
    window->ShowValues(buffer_.Values);
    QVERIFY(window->errorLabel->text().isEmpty());

    // A failed write's line stays while the grid shows what it wrote and goes when a change of
    // the definition takes that away.
    write = WriteRequest{16, 1, 8, 2, {}};  // registers 8 and 9
    window->ShowWriteResult(write, result, text);
    const QString failed = window->errorLabel->text();
    QCOMPARE(failed, QString("Write failed: Modbus message timeout"));
    window->lengthEdit->setText("9");  // still shows register 8
    QCOMPARE(window->errorLabel->text(), failed);
    window->addressEdit->setText("9");  // still shows register 9
    QCOMPARE(window->errorLabel->text(), failed);
    window->deviceIdEdit->setText("2");  // another unit's registers
    QVERIFY(window->errorLabel->text().isEmpty());

    window->ShowWriteResult(write, result, text);
    window->deviceIdEdit->setText("1");
    QCOMPARE(window->errorLabel->text(), failed);
    window->addressEdit->setText("10");
    QVERIFY(window->errorLabel->text().isEmpty());
    window->ShowWriteResult(write, result, text);
    window->functionCombo->setCurrentIndex(3);  // input registers: no write shows there
    QVERIFY(window->errorLabel->text().isEmpty());
  }

  // What the user changes makes the window ask before it closes; what creating or loading it
  // sets up does not.
  void changesAreTracked() {
    const QList<QPair<QString, std::function<void(DataWindow*)>>> changes = {
        {"device", [](DataWindow* w) { w->deviceIdEdit->setText("3"); }},
        {"address", [](DataWindow* w) { w->addressEdit->setText("3"); }},
        {"length", [](DataWindow* w) { w->lengthEdit->setText("30"); }},
        {"function", [](DataWindow* w) { w->functionCombo->setCurrentIndex(3); }},
        {"format", [](DataWindow* w) { w->hexadecimalButton->setChecked(true); }},
        {"ascii", [](DataWindow* w) { w->asciiCheck->setChecked(true); }},
        {"ascii mode", [](DataWindow* w) { w->twoCharButton->setChecked(true); }},
        {"alias", [](DataWindow* w) { Type(w, 1, 2, "Pump"); }},
        {"column width",
         [](DataWindow* w) {
           StringGrid* grid = w->grid;
           const int edge = grid->columnViewportPosition(2) + grid->columnWidth(2);
           const int y = grid->rowViewportPosition(0) + 8;
           QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, QPoint(edge - 1, y));
           QTest::mouseMove(grid->viewport(), QPoint(edge + 20, y));
           QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, QPoint(edge + 20, y));
         }},
    };
    for (const auto& [name, change] : changes) {
      DataWindow* window = NewWindow();
      QVERIFY2(!window->Changed(), qPrintable(name));
      change(window);
      QVERIFY2(window->Changed(), qPrintable(name));
    }
    // Polls, typing over a value and selecting cells change nothing worth saving.
    DataWindow* window = HoldingWindow();
    window->SetChanged(false);
    window->ShowValues(buffer_.Values);
    Type(window, 2, 3, "typed");
    ClickCell(window, 4, 4);
    QVERIFY(!window->Changed());
  }

  // Each window is asked before it closes with unsaved changes, and stays open when told to.
  void closingAChangedWindowAsks() {
    int asked = 0;
    bool answer = false;
    DataWindow::Shared shared = Shared();
    shared.confirmClose = [&](DataWindow*) {
      ++asked;
      return answer;
    };
    DataWindow* window = AddWindow("NONAME1", shared);
    QPointer<QMdiSubWindow> frame = window->Frame();

    frame->close();  // unchanged: no question
    QCOMPARE(asked, 0);
    QTRY_VERIFY(frame.isNull());

    window = AddWindow("NONAME2", shared);
    frame = window->Frame();
    window->lengthEdit->setText("20");
    frame->close();
    QCOMPARE(asked, 1);
    test::Settle();  // a close goes on by a posted call and a deferred delete
    QVERIFY(!frame.isNull());
    QVERIFY(table_->At(window->Document().WindowIndex) == &window->Document());  // keeps its slot
    window->close();  // closed on its own, it asks too
    QCOMPARE(asked, 2);
    QVERIFY(!frame.isNull());

    answer = true;
    frame->close();
    QCOMPARE(asked, 3);
    QVERIFY(table_->At(1) == nullptr);
    QTRY_VERIFY(frame.isNull());
  }

  // Wide formats widen the value columns rather than cutting their values.
  void valueColumnsFitTheFormat() {
    DataWindow* window = HoldingWindow(20);
    StringGrid* grid = window->grid;
    const QFontMetrics metrics = grid->fontMetrics();
    window->binaryButton->setChecked(true);
    buffer_.Values[0] = 0xFFFF;
    window->ShowValues(buffer_.Values);
    for (int column : {2, 4}) {
      QVERIFY(grid->columnWidth(column) >= metrics.horizontalAdvance(Cell(window, 2, 1)) + 4);
    }
    window->swappedDoubleButton->setChecked(true);
    QVERIFY(grid->columnWidth(2) >= metrics.horizontalAdvance("-1.7976931E+308") + 4);
    QCOMPARE(grid->columnWidth(1), 72);  // alias columns keep theirs
    // A layout keeps the width the format needs.
    window->lengthEdit->setText("30");
    QVERIFY(grid->columnWidth(6) >= metrics.horizontalAdvance("-1.7976931E+308") + 4);
  }

  // However small a window is made, its definition controls do not overlap: below the size they
  // are made for, the window cuts them off at its edges. At that size the grid shows a few rows
  // and scrolls.
  void smallWindowsCutTheirControlsOffRatherThanSqueezeThem() {
    DataWindow* window = HoldingWindow(100);
    QMdiSubWindow* frame = window->Frame();
    const QList<QGroupBox*> groups = window->findChildren<QGroupBox*>();
    QCOMPARE(groups.size(), 3);
    const QSize made = window->minimumSizeHint();
    QVERIFY(made.width() >= 300);
    // The frame around the window, sized for a window of `size`.
    const auto resize = [&](const QSize& size) {
      frame->resize(frame->size() - window->size() + size);
      QCOMPARE(window->size(), size);  // nothing holds it larger
    };
    for (const QSize& size : {made, QSize(60, 60)}) {
      resize(size);
      for (QGroupBox* group : groups) {
        QVERIFY(group->width() >= group->minimumSizeHint().width());
        for (QGroupBox* other : groups) {
          if (other != group) QVERIFY(!group->geometry().intersects(other->geometry()));
        }
      }
    }
    resize(made);
    for (QGroupBox* group : groups)
      QVERIFY(window->rect().contains(group->mapTo(window, group->rect().bottomRight())));
    QVERIFY(window->grid->height() > 16 * 3);
    QVERIFY(window->grid->horizontalScrollBar()->maximum() > 0);
    // The error line runs the width of the window, between the groups and the grid.
    const QRect error = window->errorLabel->geometry();
    QVERIFY(error.width() >= window->width() - 12);
    for (QGroupBox* group : groups) {
      QVERIFY(!QRect(group->mapTo(window, QPoint()), group->size()).intersects(error));
    }
    QVERIFY(error.bottom() < window->grid->geometry().top());

    // Maximised, the device settings do not stretch across the screen.
    frame->resize(2400, 700);
    QVERIFY(window->findChild<QGroupBox*>("GroupBox1")->width() < 600);
  }
};

// Provides main() with a QApplication and runs the private slots. The class is declared in this
// .cpp, so the moc output is included after it, where the class is complete.
QTEST_MAIN(DataWindowTest)
#include "data_window_test.moc"
