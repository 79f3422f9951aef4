// A real mouse double-click on a value cell opens the write dialog, and so do Enter and F2 on it;
// on an alias cell they do not.

#include <QComboBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "ui/dialogs/write_dialogs.h"
#include "ui/windows/data_window.h"
#include "wait.h"

using namespace quelby;

class DoubleClickTest : public QObject {
  Q_OBJECT

 private:
  // Data windows in an MDI area on the offscreen screen; the dialogs are each test's.
  struct Windows {
    Windows() {
      area.resize(800, 600);
      area.show();
    }
    // A window showing the function combo's `item`, stored and committed.
    DataWindow* Add(int item) {
      DataWindow* window = DataWindow::CreateDataWindow(&area, "NONAME", shared);
      table.Commit(table.Store(&window->Document()));
      window->functionCombo->setCurrentIndex(item);
      return window;
    }
    QMdiArea area;
    Workspace table;
    std::atomic<bool> registerNumbers{false};
    CellSelection selection;
    QWidget mainWindow;
    DataWindow::Shared shared{table, registerNumbers, selection};
  };

  // Double-clicks cell (column, row) with the mouse; returns whether a dialog came up.
  static bool DoubleClickOpensDialog(StringGrid* grid, int column, int row) {
    return Opens(grid, column, row, [grid](const QPoint& centre) {
      QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, centre);
    });
  }

  // Clicks cell (column, row), then presses `key` in the grid; returns whether a dialog came up.
  static bool KeyOpensDialog(StringGrid* grid, int column, int row, Qt::Key key) {
    return Opens(grid, column, row, [grid, key](const QPoint&) { QTest::keyClick(grid, key); });
  }

  // Counts the showings of `dialog`, closing it at once: a modal dialog's exec() returns only
  // once it has closed, so the count is whole when the key or the click has been sent.
  struct ShowCounter : QObject {
    explicit ShowCounter(QDialog* dialog) { dialog->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Show) {
        ++shown;
        QTimer::singleShot(0, static_cast<QDialog*>(watched), &QDialog::reject);
      }
      return false;
    }
    int shown = 0;
  };

  // The write dialogs open by exec(): one that opens does so inside `act`, and the watch closes
  // it from the dialog's own loop. Settle runs what `act` left queued, so a dialog opened later
  // is caught as well; no wait is needed either way.
  static bool Opens(StringGrid* grid, int column, int row,
                    const std::function<void(const QPoint& centre)>& act) {
    const QPoint centre = grid->visualRect(grid->model()->index(row, column)).center();
    bool opened = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        opened = true;
        modal->close();
      }
    });
    watch.start(0);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre);
    act(centre);
    test::Settle();
    return opened;
  }

 private slots:
  void valueCellOpensTheCoilDialog() {
    Windows windows;
    WriteCoilDialog coil(&windows.mainWindow, windows.table, windows.registerNumbers);
    windows.shared.writeCoilDialog = &coil;
    DataWindow* window = windows.Add(0);
    QVERIFY(QTest::qWaitForWindowExposed(&windows.area));

    QVERIFY(DoubleClickOpensDialog(window->grid, 2, 1));
    QCOMPARE(coil.windowIndex, window->Document().WindowIndex);
    QVERIFY(!DoubleClickOpensDialog(window->grid, 1, 1));  // an alias cell
  }

  void enterOrF2OnAValueCellOpensTheDialog() {
    Windows windows;
    WriteRegisterDialog registers(&windows.mainWindow, windows.table, windows.registerNumbers);
    windows.shared.writeRegisterDialog = &registers;
    DataWindow* holding = windows.Add(2);
    holding->lengthEdit->setText("20");  // cell (4, 3) is register 12
    DataWindow* inputs = windows.Add(3);
    QVERIFY(QTest::qWaitForWindowExposed(&windows.area));

    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_F2}) {
      QVERIFY(KeyOpensDialog(holding->grid, 4, 3, key));
      QCOMPARE(registers.address, uint16_t{12});
      QCOMPARE(registers.windowIndex, holding->Document().WindowIndex);
    }
    // The cell is the window's own current one, whatever another window selected since.
    QVERIFY(!KeyOpensDialog(inputs->grid, 2, 1, Qt::Key_Return));  // a master writes no input
    holding->grid->setFocus();
    QVERIFY(Opens(holding->grid, 4, 3, [&](const QPoint&) {
      inputs->grid->setCurrentCell(5, 2);
      QTest::keyClick(holding->grid, Qt::Key_Return);
    }));
    QCOMPARE(registers.address, uint16_t{12});
    QVERIFY(!KeyOpensDialog(holding->grid, 1, 3, Qt::Key_Return));  // an alias cell
  }

  // The value cells past Length show no register: neither a double-click nor Enter or F2 opens a
  // dialog there, whether in the rest of the last block or in the trailing one.
  void nothingToWritePastTheLength_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("opens");
    QTest::newRow("holding, last register") << 2 << 15 << 4 << 5 << true;
    QTest::newRow("holding, rest of its block") << 2 << 15 << 4 << 6 << false;
    QTest::newRow("holding, Length 10, trailing block") << 2 << 10 << 4 << 1 << false;
    QTest::newRow("holding, Length 100, last register") << 2 << 100 << 20 << 10 << true;
    QTest::newRow("holding, Length 100, trailing block") << 2 << 100 << 22 << 1 << false;
    QTest::newRow("coils, last coil") << 0 << 5 << 2 << 5 << true;
    QTest::newRow("coils, past the last") << 0 << 5 << 2 << 6 << false;
  }

  void nothingToWritePastTheLength() {
    QFETCH(int, item);
    QFETCH(int, length);
    QFETCH(int, column);
    QFETCH(int, row);
    QFETCH(bool, opens);
    Windows windows;
    WriteCoilDialog coil(&windows.mainWindow, windows.table, windows.registerNumbers);
    WriteRegisterDialog registers(&windows.mainWindow, windows.table, windows.registerNumbers);
    windows.shared.writeCoilDialog = &coil;
    windows.shared.writeRegisterDialog = &registers;
    DataWindow* window = windows.Add(item);
    window->lengthEdit->setText(QString::number(length));
    QVERIFY(QTest::qWaitForWindowExposed(&windows.area));
    ShowCounter counter(item == 0 ? static_cast<QDialog*>(&coil) : &registers);
    StringGrid* grid = window->grid;
    grid->scrollTo(grid->model()->index(row, column));
    const QPoint centre = grid->visualRect(grid->model()->index(row, column)).center();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, centre);
    grid->setCurrentCell(row, column);
    QTest::keyClick(grid, Qt::Key_Return);
    QTest::keyClick(grid, Qt::Key_F2);
    QCOMPARE(counter.shown, opens ? 3 : 0);
  }
};

QTEST_MAIN(DoubleClickTest)
#include "double_click_test.moc"
