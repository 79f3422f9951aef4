// The data window on its own: the definition edits and the grid layout they drive, cell
// selection and the grid popup, the result calls of a poll, the status-bar counters and closing.

#include "windows/data_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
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
#include <QTableWidget>
#include <QtTest>
#include <atomic>
#include <memory>

#include "modal_catcher.h"
#include "modbus/results.h"

using namespace quelby;

namespace {

QString Cell(const Ti* window, int column, int row) {
  const QTableWidgetItem* item = window->StringGrid1->item(row, column);
  return item ? item->text() : QString();
}

QStringList HeaderRow(const Ti* window) {
  QStringList texts;
  for (int column = 0; column < window->StringGrid1->columnCount(); ++column) {
    texts << Cell(window, column, 0);
  }
  return texts;
}

QStringList RowLabels(const Ti* window) {
  QStringList texts;
  for (int row = 1; row <= 10; ++row) texts << Cell(window, 0, row);
  return texts;
}

QList<QRadioButton*> DisplayFormats(const Ti* window) {
  return {window->RBDecimal, window->RBInteger, window->RBHexadecimal, window->RBBinary,
          window->RBFloat,   window->RBSwFloat, window->RBDouble,      window->RBSwDouble};
}

QPoint CellCenter(const Ti* window, int column, int row) {
  return window->StringGrid1->visualRect(window->StringGrid1->model()->index(row, column)).center();
}

// A left click as the user makes it, on cell (column, row).
void ClickCell(Ti* window, int column, int row) {
  QTest::mouseClick(window->StringGrid1->viewport(), Qt::LeftButton, {},
                    CellCenter(window, column, row));
}

void RightClick(Ti* window, const QPoint& pos) {
  QWidget* viewport = window->StringGrid1->viewport();
  QTest::mousePress(viewport, Qt::RightButton, {}, pos);
  QTest::mouseRelease(viewport, Qt::RightButton, {}, pos);
  QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
  QApplication::sendEvent(viewport, &event);
}

}  // namespace

class DataWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QMdiArea> area_;
  std::unique_ptr<DataWindowTable> table_;
  std::atomic<bool> registerNumbers_{false};
  PollBufferRecord buffer_;

  // A window as File New makes one: created, stored, committed.
  Ti* NewWindow(const QString& caption = "NONAME1") {
    Ti* window = Ti::CreateDataWindow(area_.get(), caption, {*table_, registerNumbers_});
    table_->Commit(table_->Store(window));
    return window;
  }

  // A holding-register window of `length` registers at address 0.
  Ti* HoldingWindow(int length = 10) {
    Ti* window = NewWindow();
    window->ComboBox1->setCurrentIndex(2);
    window->ELength->setText(QString::number(length));
    return window;
  }

 private slots:
  void init() {
    QLocale::setDefault(QLocale::c());
    area_ = std::make_unique<QMdiArea>();
    area_->resize(1000, 800);
    area_->show();
    table_ = std::make_unique<DataWindowTable>();
    registerNumbers_ = false;
    buffer_ = PollBufferRecord{};
  }

  void cleanup() {
    area_.reset();  // the windows go with it, before the table they point into
    table_.reset();
  }

  void createdWindowState() {
    Ti* window = NewWindow("NONAME7");
    QCOMPARE(window->Frame()->windowTitle(), QString("NONAME7"));
    QVERIFY(window->Frame()->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(window->Frame()->isVisible());
    QCOMPARE(window->size(), QSize(524, 452));

    QCOMPARE(window->Function, 1);
    QCOMPARE(window->DeviceID, 1);
    QCOMPARE(window->Address, 0);
    QCOMPARE(window->Length, 10);
    QCOMPARE(window->EDeviceID->text(), QString("1"));
    QCOMPARE(window->EAddress->text(), QString("0"));
    QCOMPARE(window->ELength->text(), QString("10"));
    QStringList items;
    for (int i = 0; i < window->ComboBox1->count(); ++i) items << window->ComboBox1->itemText(i);
    QCOMPARE(items,
             QStringList({"Coil status", "Input status", "Holding registers", "Input registers"}));
    QCOMPARE(window->ComboBox1->currentIndex(), 0);

    QTableWidget* grid = window->StringGrid1;
    QCOMPARE(grid->geometry().topLeft(), QPoint(0, 96));
    QVERIFY(grid->geometry().bottom() < window->StatusBar->geometry().top());
    QCOMPARE(grid->rowCount(), 11);
    QCOMPARE(grid->columnCount(), 5);
    QCOMPARE(HeaderRow(window), QStringList({"", "Alias", "0", "Alias", "10"}));
    QCOMPARE(RowLabels(window),
             QStringList({"+0", "+1", "+2", "+3", "+4", "+5", "+6", "+7", "+8", "+9"}));
    const int widths[] = {72, 72, 100, 72, 100};
    for (int column = 0; column < 5; ++column) QCOMPARE(grid->columnWidth(column), widths[column]);
    QCOMPARE(grid->rowHeight(5), 16);
    // Labels and headers are fixed cells; every other cell takes typing.
    QVERIFY(!(grid->item(0, 2)->flags() & (Qt::ItemIsEditable | Qt::ItemIsSelectable)));
    QVERIFY(!(grid->item(4, 0)->flags() & (Qt::ItemIsEditable | Qt::ItemIsSelectable)));
    QVERIFY(grid->item(4, 1)->flags() & Qt::ItemIsEditable);
    QVERIFY(grid->item(4, 2)->flags() & Qt::ItemIsEditable);
    for (int column = 1; column < 5; ++column) {
      for (int row = 1; row < 11; ++row) QVERIFY(Cell(window, column, row).isEmpty());
    }

    QVERIFY(window->RBDecimal->isChecked());
    for (QRadioButton* radio : DisplayFormats(window)) QVERIFY(!radio->isEnabled());
    QCOMPARE(window->RBSwDouble->text(), QString("64bit sw. float"));
    QVERIFY(!window->cbEnableASCII->isChecked());
    QVERIFY(window->rb1Char->isChecked());
    for (QRadioButton* radio : {window->rb1Char, window->rb2Char, window->rb2CharSwapped}) {
      QVERIFY(!radio->isEnabled());
    }
    QCOMPARE(window->Format(), DisplayFormat::Decimal);
    QCOMPARE(window->Ascii(), AsciiMode::Off);

    QVERIFY(window->LError->text().isEmpty());
    QVERIFY(window->LError->font().bold());
    QCOMPARE(window->LError->palette().color(QPalette::WindowText), QColor(Qt::red));
    const QStringList panels = {"Polls : 0", "OK : 0", "Errors : 0", ""};
    const int panelWidths[] = {100, 100, 100, 50};
    for (int panel = 0; panel < 4; ++panel) {
      QCOMPARE(window->PanelText(panel), panels[panel]);
      auto* label = window->StatusBar->findChild<QLabel*>(QString("StatusPanel%1").arg(panel));
      QVERIFY(label != nullptr);
      QCOMPARE(label->width(), panelWidths[panel]);
    }

    const QList<QAction*> popup = window->GridPopup->actions();
    QCOMPARE(popup.size(), 3);
    QCOMPARE(popup[0]->text(), QString("Log this value"));
    QVERIFY(!popup[0]->isEnabled());
    QCOMPARE(popup[1]->text(), QString("Define fixed background"));
    QCOMPARE(popup[2]->text(), QString("Define threshold background"));
    QVERIFY(!window->GridPopupAutoPopup());
    QCOMPARE(window->StatusBarPopup->actions().value(0)->text(), QString("Reset frame counters"));

    for (const auto& column : window->BgColor) {
      for (ColorCode color : column) QCOMPARE(color, White);
    }
  }

  void lengthLaysOutGrid_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("lastHeader");
    QTest::newRow("0") << "0" << 0 << 3 << "0";
    QTest::newRow("5") << "5" << 5 << 3 << "0";
    QTest::newRow("15") << "15" << 15 << 5 << "10";
    QTest::newRow("100") << "100" << 100 << 23 << "100";
    QTest::newRow("101 keeps the grid") << "101" << 101 << 5 << "10";
    QTest::newRow("-1 wraps, keeps the grid") << "-1" << 65535 << 5 << "10";
    QTest::newRow("65546 wraps to 10") << "65546" << 10 << 5 << "10";
  }

  void lengthLaysOutGrid() {
    QFETCH(QString, text);
    QFETCH(int, length);
    QFETCH(int, columns);
    QFETCH(QString, lastHeader);
    Ti* window = NewWindow();
    window->ELength->setText(text);
    QCOMPARE(window->Length, length);
    QCOMPARE(window->StringGrid1->columnCount(), columns);
    QCOMPARE(window->StringGrid1->rowCount(), 11);
    QCOMPARE(Cell(window, columns - 1, 0), lastHeader);
    QCOMPARE(Cell(window, columns - 2, 0), QString("Alias"));
  }

  void rebuildRefillsCellsAndWidths() {
    Ti* window = NewWindow();
    window->Aliases[0] = "Pump";
    window->Aliases[14] = "Valve ü";
    window->Aliases[20] = "beyond the length";
    QTableWidget* grid = window->StringGrid1;
    grid->item(1, 1)->setText("typed alias");
    grid->item(1, 2)->setText("123");
    grid->setColumnWidth(0, 50);
    grid->setColumnWidth(1, 30);
    grid->setColumnWidth(2, 140);

    window->ELength->setText("20");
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
    Ti* window = NewWindow();
    window->ComboBox1->setCurrentIndex(2);
    QCOMPARE(window->Function, 3);
    for (QRadioButton* radio : DisplayFormats(window)) QVERIFY(radio->isEnabled());
    QCOMPARE(Cell(window, 2, 0), QString("40000"));
    window->RBFloat->setChecked(true);

    window->ComboBox1->setCurrentIndex(3);
    QCOMPARE(window->Function, 4);
    QVERIFY(window->RBFloat->isChecked());
    QVERIFY(window->RBFloat->isEnabled());
    QCOMPARE(Cell(window, 2, 0), QString("30000"));

    window->ComboBox1->setCurrentIndex(1);
    QCOMPARE(window->Function, 2);
    QVERIFY(window->RBDecimal->isChecked());
    for (QRadioButton* radio : DisplayFormats(window)) QVERIFY(!radio->isEnabled());
    QCOMPARE(Cell(window, 2, 0), QString("10000"));

    window->ComboBox1->setCurrentIndex(-1);  // no item: the function stays, the base is 0
    QCOMPARE(window->Function, 2);
    QCOMPARE(Cell(window, 2, 0), QString("0"));

    window->ComboBox1->setCurrentIndex(0);
    QCOMPARE(window->Function, 1);
    QCOMPARE(window->Format(), DisplayFormat::Decimal);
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
    QTest::newRow("numbers, 0") << true << 2 << "0"
                                << "10" << 0 << QStringList{"40000", "40010"} << "+1"
                                << "+10";
    QTest::newRow("numbers, -5") << true << 0 << "-5"
                                 << "10" << 0 << QStringList{"0", "10"} << "+1"
                                 << "+10";
    QTest::newRow("numbers, input registers, 100")
        << true << 3 << "100"
        << "10" << 99 << QStringList{"30099", "30109"} << "+1"
        << "+10";
    QTest::newRow("addresses, coils, 65535, length 20")
        << false << 0 << "65535"
        << "20" << 65535 << QStringList{"65535", "65545", "65555"} << "+0"
        << "+9";
    QTest::newRow("addresses, holding, -1 wraps")
        << false << 2 << "-1"
        << "10" << 65535 << QStringList{"65535", "65545"} << "+0"
        << "+9";
    QTest::newRow("addresses, hexadecimal") << false << 2 << "$10"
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
    Ti* window = NewWindow();
    window->ComboBox1->setCurrentIndex(item);
    window->ELength->setText(length);
    window->EAddress->setText(text);
    QCOMPARE(window->Address, address);
    QStringList headers;
    for (int column = 2; column < window->StringGrid1->columnCount(); column += 2) {
      headers << Cell(window, column, 0);
    }
    QCOMPARE(headers, valueHeaders);
    QCOMPARE(Cell(window, 0, 1), firstLabel);
    QCOMPARE(Cell(window, 0, 10), lastLabel);
  }

  void deviceIdTruncates_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("deviceId");
    QTest::newRow("300") << "300" << 44;
    QTest::newRow("-1") << "-1" << 255;
    QTest::newRow("0x11") << "0x11" << 17;
    QTest::newRow("empty keeps the value") << "" << 7;
  }

  void deviceIdTruncates() {
    QFETCH(QString, text);
    QFETCH(int, deviceId);
    Ti* window = NewWindow();
    window->EDeviceID->setText("7");
    window->EDeviceID->setText(text);
    QCOMPARE(window->DeviceID, deviceId);
  }

  void badTextKeepsTheField_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("text");
    QTest::newRow("address") << "EAddress"
                             << "12a";
    QTest::newRow("length") << "ELength"
                            << "1x";
    QTest::newRow("length, a sign alone") << "ELength"
                                          << "-";
    QTest::newRow("device") << "EDeviceID"
                            << "abc";
    QTest::newRow("address, decimal point") << "EAddress"
                                            << "1.5";
  }

  void badTextKeepsTheField() {
    QFETCH(QString, edit);
    QFETCH(QString, text);
    Ti* window = NewWindow();
    window->EDeviceID->setText("9");
    window->EAddress->setText("5");
    window->ELength->setText("20");
    buffer_.Values[0] = 321;
    window->ShowValues(buffer_);
    QCOMPARE(Cell(window, 2, 1), QString("321"));

    test::ModalCatcher catcher;
    window->findChild<QLineEdit*>(edit)->setText(text);
    QCOMPARE(catcher.Texts(), QStringList{QString("'%1' is not a valid integer value").arg(text)});
    QCOMPARE(window->DeviceID, 9);
    QCOMPARE(window->Address, 5);
    QCOMPARE(window->Length, 20);
    // Not rebuilt: the values stay.
    QCOMPARE(window->StringGrid1->columnCount(), 7);
    QCOMPARE(Cell(window, 2, 1), QString("321"));
  }

  void emptyTextRebuildsWithTheLastValue() {
    Ti* window = NewWindow();
    window->EAddress->setText("100");
    buffer_.Values[0] = 321;
    window->ShowValues(buffer_);

    registerNumbers_ = true;  // shows at the next rebuild
    window->EAddress->setText("");
    QCOMPARE(window->Address, 100);
    QVERIFY(Cell(window, 2, 1).isEmpty());
    QCOMPARE(Cell(window, 0, 1), QString("+1"));
    QCOMPARE(Cell(window, 2, 0), QString("100"));

    window->ELength->setText("30");
    window->ELength->setText("");
    QCOMPARE(window->Length, 30);
    QCOMPARE(window->StringGrid1->columnCount(), 9);
  }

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
    Ti* window = NewWindow();
    window->ELength->setText("20");
    window->EAddress->setText(address);
    Ti::SelectedAddress = 1;
    ClickCell(window, column, row);
    QCOMPARE(Ti::SelectedAddress, selectedAddress);
    QCOMPARE(Ti::SelectedColumn, column);
    QCOMPARE(Ti::SelectedRow, row);
    QVERIFY(window->GridPopupAutoPopup());
  }

  void fixedCellsAreNotSelected() {
    Ti* window = NewWindow();
    ClickCell(window, 2, 4);
    ClickCell(window, 0, 6);  // a row label
    ClickCell(window, 4, 0);  // a header
    QTest::keyClick(window->StringGrid1, Qt::Key_Up);
    QTest::keyClick(window->StringGrid1, Qt::Key_Up);
    QTest::keyClick(window->StringGrid1, Qt::Key_Up);
    QTest::keyClick(window->StringGrid1, Qt::Key_Up);  // stops at row 1
    QTest::keyClick(window->StringGrid1, Qt::Key_Left);
    QTest::keyClick(window->StringGrid1, Qt::Key_Left);  // stops at column 1
    QCOMPARE(Ti::SelectedColumn, 1);
    QCOMPARE(Ti::SelectedRow, 1);
  }

  // The menu opens once per selection: it turns its automatic popup off as it opens.
  void gridPopupOpensOncePerSelection() {
    Ti* window = NewWindow();
    QSignalSpy opened(window->GridPopup, &QMenu::aboutToShow);
    const QPoint valueCell = CellCenter(window, 2, 3);

    RightClick(window, valueCell);
    QCOMPARE(opened.count(), 0);  // nothing selected yet

    ClickCell(window, 2, 3);
    QVERIFY(window->GridPopupAutoPopup());
    RightClick(window, CellCenter(window, 4, 7));
    QCOMPARE(opened.count(), 1);
    QVERIFY(!window->GridPopupAutoPopup());
    window->GridPopup->hide();
    // The right-click selected nothing: the commands act on the last selected cell.
    QCOMPARE(Ti::SelectedColumn, 2);
    QCOMPARE(Ti::SelectedRow, 3);
    QCOMPARE(window->StringGrid1->currentColumn(), 2);

    RightClick(window, valueCell);
    QCOMPARE(opened.count(), 1);

    ClickCell(window, 2, 3);  // the same cell again is a new selection
    RightClick(window, valueCell);
    QCOMPARE(opened.count(), 2);
    window->GridPopup->hide();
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
                                   << "65  ''";
    QTest::newRow("32bit float") << "RBFloat"
                                 << "" << c << 0x0FDB << 0x4049 << "3.1416"
                                 << "";
    QTest::newRow("32bit float, German")
        << "RBFloat"
        << "" << QLocale(QLocale::German) << 0x0FDB << 0x4049 << "3,1416"
        << "";
    QTest::newRow("32bit sw. float") << "RBSwFloat"
                                     << "" << c << 0x4049 << 0x0FDB << "3.1416"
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
    Ti* window = HoldingWindow();
    window->findChild<QRadioButton*>(format)->setChecked(true);
    if (!ascii.isEmpty()) {
      window->cbEnableASCII->setChecked(true);
      QVERIFY(window->rb2CharSwapped->isEnabled());
      window->findChild<QRadioButton*>(ascii)->setChecked(true);
    }
    buffer_.Values[0] = static_cast<uint16_t>(word0);
    buffer_.Values[1] = static_cast<uint16_t>(word1);
    window->ShowValues(buffer_);
    QCOMPARE(Cell(window, 2, 1), cell1);
    QCOMPARE(Cell(window, 2, 2), cell2);
  }

  void asciiCheckBoxEnablesItsOptions() {
    Ti* window = NewWindow();
    window->cbEnableASCII->click();
    for (QRadioButton* radio : {window->rb1Char, window->rb2Char, window->rb2CharSwapped}) {
      QVERIFY(radio->isEnabled());
    }
    QCOMPARE(window->Ascii(), AsciiMode::OneChar);
    window->cbEnableASCII->click();
    QVERIFY(!window->rb2Char->isEnabled());
    QCOMPARE(window->Ascii(), AsciiMode::Off);
  }

  void showValuesFillsEveryBlock() {
    Ti* window = HoldingWindow(10);
    window->LError->setText("Modbus message timeout");
    for (int i = 0; i < 10; ++i) buffer_.Values[i] = static_cast<uint16_t>(100 + i);
    for (int i = 10; i < 20; ++i) buffer_.Values[i] = 7;  // left by an earlier, longer poll
    buffer_.Values[20] = 99;                              // beyond the last block
    window->ShowValues(buffer_);
    for (int r = 0; r < 10; ++r) {
      QCOMPARE(Cell(window, 2, r + 1), QString::number(100 + r));
      QCOMPARE(Cell(window, 4, r + 1), QString("7"));
      QCOMPARE(window->CellValues[2][r + 1], 100 + r);
      QCOMPARE(window->CellValues[4][r + 1], 7);
      QCOMPARE(window->RegisterValues[r], 100 + r);
      QCOMPARE(window->RegisterValues[10 + r], 7);
    }
    QCOMPARE(window->RegisterValues[20], 0);
    QVERIFY(Cell(window, 1, 1).isEmpty());  // alias cells are not written
    QCOMPARE(window->CellValues[1][1], 0);
    QVERIFY(window->LError->text().isEmpty());
    QCOMPARE(window->OkCount, 1);
    QCOMPARE(window->PanelText(1), QString("OK : 0"));
  }

  // A group of four starts at every fourth position and may cross into the next block.
  void doublesStandInTheirFirstCell() {
    Ti* window = HoldingWindow(20);
    window->RBDouble->setChecked(true);
    for (int i = 0; i < 30; ++i) buffer_.Values[i] = static_cast<uint16_t>(0x3FF0 + i);
    window->ShowValues(buffer_);
    const QSet<QPair<int, int>> filled = {{2, 1}, {2, 5}, {2, 9}, {4, 3},
                                          {4, 7}, {6, 1}, {6, 5}, {6, 9}};
    for (int column : {2, 4, 6}) {
      for (int row = 1; row <= 10; ++row) {
        QCOMPARE(!Cell(window, column, row).isEmpty(), filled.contains({column, row}));
      }
    }
  }

  void lengthOfAHundredReachesTheTrailingBlock() {
    Ti* window = HoldingWindow(100);
    QCOMPARE(window->StringGrid1->columnCount(), 23);
    for (int i = 0; i < 110; ++i) buffer_.Values[i] = static_cast<uint16_t>(1000 + i);
    window->ShowValues(buffer_);
    QCOMPARE(Cell(window, 20, 10), QString("1099"));
    QCOMPARE(window->CellValues[20][10], 1099);
    QCOMPARE(Cell(window, 22, 1), QString("1100"));
    QCOMPARE(Cell(window, 22, 10), QString("1109"));
    QCOMPARE(window->RegisterValues[109], 1109);

    // Over 100 the grid keeps its layout; the raw values still follow the length.
    window->ELength->setText("1500");
    QCOMPARE(window->StringGrid1->columnCount(), 23);
    buffer_.Values[1099] = 4242;
    buffer_.Values[150] = 12;
    window->ShowValues(buffer_);
    QCOMPARE(window->RegisterValues[1099], 4242);
    QCOMPARE(window->RegisterValues[150], 12);
    QCOMPARE(window->RegisterValues[1100], 0);  // past the poll buffer
    QCOMPARE(Cell(window, 22, 1), QString("1100"));
  }

  void countersShowTheCountBeforeThePoll() {
    Ti* window = NewWindow();
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : 0"));
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : 1"));
    QCOMPARE(window->PollCount, 2);
    window->ShowValues(buffer_);
    window->ShowValues(buffer_);
    QCOMPARE(window->PanelText(1), QString("OK : 1"));
    window->CountError();
    QCOMPARE(window->PanelText(2), QString("Errors : 0"));
    QCOMPARE(window->ErrorCount, 1);

    window->StatusBarPopup->actions().value(0)->trigger();
    QCOMPARE(window->PollCount, 0);
    QCOMPARE(window->OkCount, 0);
    QCOMPARE(window->ErrorCount, 0);
    QCOMPARE(window->PanelText(0), QString("Polls : 1"));  // until the next poll
    QCOMPARE(window->PanelText(1), QString("OK : 1"));
    QCOMPARE(window->PanelText(2), QString("Errors : 0"));
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : 0"));

    window->PollCount = 2147483647;
    window->CountPoll();
    QCOMPARE(window->PanelText(0), QString("Polls : 2147483647"));
    QCOMPARE(window->PollCount, -2147483647 - 1);
  }

  void failedPollKeepsTheValues() {
    Ti* window = HoldingWindow();
    buffer_.Values[0] = 55;
    window->ShowValues(buffer_);

    buffer_.Values[0] = 66;  // a failed poll's buffer is not shown
    window->CountError();
    window->ShowTimeout();
    QCOMPARE(window->LError->text(), QString("Modbus message timeout"));
    QCOMPARE(Cell(window, 2, 1), QString("55"));
    QCOMPARE(window->RegisterValues[0], 55);
    window->ShowInvalidResponse();
    QCOMPARE(window->LError->text(), QString("Invalid response to Modbus message"));
    window->ShowError(ExceptionResult(2));
    QCOMPARE(window->LError->text(), QString("Modbus exception 2: Illegal data address"));
    QCOMPARE(window->OkCount, 1);
    QCOMPARE(window->ErrorCount, 1);

    window->ShowValues(buffer_);
    QVERIFY(window->LError->text().isEmpty());
    QCOMPARE(Cell(window, 2, 1), QString("66"));
  }

  // A poll rewrites only the cells whose text changes, and every cell the user typed over.
  void pollRewritesChangedAndTypedCells() {
    Ti* window = HoldingWindow();
    for (int i = 0; i < 20; ++i) buffer_.Values[i] = static_cast<uint16_t>(i);
    window->ShowValues(buffer_);
    QSignalSpy changed(window->StringGrid1->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy itemChanged(window->StringGrid1, &QTableWidget::itemChanged);

    window->ShowValues(buffer_);
    QCOMPARE(changed.count(), 0);

    buffer_.Values[13] = 500;
    window->ShowValues(buffer_);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Cell(window, 4, 4), QString("500"));

    window->RBHexadecimal->setChecked(true);
    window->ShowValues(buffer_);
    QCOMPARE(changed.count(), 1 + 20);
    QCOMPARE(itemChanged.count(), 0);  // the poll's writes are not the user's edits

    // The user types over a value cell; the next poll puts the value back.
    QTableWidget* grid = window->StringGrid1;
    ClickCell(window, 2, 3);
    QTest::keyClick(grid, Qt::Key_7);
    auto* editor = grid->viewport()->findChild<QLineEdit*>();
    QVERIFY(editor != nullptr);
    QTest::keyClick(editor, Qt::Key_7);
    QCOMPARE(editor->text(), QString("77"));
    buffer_.Values[2] = 0x0B;
    window->ShowValues(buffer_);  // while the editor is open the typing stays
    QCOMPARE(editor->text(), QString("77"));
    QTest::keyClick(editor, Qt::Key_Return);  // commits from the event loop
    QTRY_COMPARE(Cell(window, 2, 3), QString("77"));
    window->ShowValues(buffer_);
    QCOMPARE(Cell(window, 2, 3), QString("000B"));

    // An unchanged value typed over comes back as well.
    grid->item(4, 2)->setText("typed");
    window->ShowValues(buffer_);
    QCOMPARE(Cell(window, 2, 4), QString("0003"));
  }

  void closingEmptiesItsSlotOnly() {
    Ti* first = NewWindow("NONAME1");
    QPointer<Ti> second = NewWindow("NONAME2");
    QPointer<Ti> third = NewWindow("NONAME3");
    QCOMPARE(second->WindowIndex, 1);

    second->Frame()->close();
    QVERIFY(table_->At(1) == nullptr);
    QVERIFY(table_->At(0) == first);
    QVERIFY(table_->At(2) == third.data());
    QCOMPARE(table_->DataWindowCount(), 3);
    QTRY_VERIFY(second.isNull());
    QCOMPARE(area_->subWindowList().size(), 2);

    // Closed on its own, the window takes its frame with it.
    third->close();
    QVERIFY(table_->At(2) == nullptr);
    QTRY_VERIFY(third.isNull());
    QCOMPARE(area_->subWindowList().size(), 1);
    QVERIFY(table_->At(0) == first);
  }

  void userSizesColumnsInTheFixedRow() {
    Ti* window = NewWindow();
    QTableWidget* grid = window->StringGrid1;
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
    Ti* window = HoldingWindow(100);
    QTableWidget* grid = window->StringGrid1;
    QScrollBar* scroll = grid->horizontalScrollBar();
    QVERIFY(scroll->maximum() > 200);
    const QRect labels(grid->viewport()->mapTo(grid, QPoint(0, 0)), QSize(70, 16 * 11));
    const QImage before = grid->grab(labels).toImage();
    scroll->setValue(scroll->maximum());
    QVERIFY(grid->columnViewportPosition(0) < -200);
    const QImage after = grid->grab(labels).toImage();
    QCOMPARE(after, before);

    // A click there hits the labels, not the cell scrolled underneath them.
    Ti::SelectedColumn = 0;
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(30, 16 * 3 + 8));
    QCOMPARE(Ti::SelectedColumn, 0);
  }
};

QTEST_MAIN(DataWindowTest)
#include "data_window_test.moc"
