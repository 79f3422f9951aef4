// A real mouse double-click on a value cell opens the write dialog; on an alias cell it does not.

#include <QMdiArea>
#include <QTableWidget>
#include <QtTest>

#include "ui/dialogs/write_dialogs.h"
#include "ui/windows/data_window.h"

using namespace quelby;

class DoubleClickTest : public QObject {
  Q_OBJECT

 private:
  // Double-clicks cell (column, row) with the mouse; returns whether a dialog came up.
  static bool DoubleClickOpensDialog(QTableWidget* grid, int column, int row) {
    const QPoint centre = grid->visualRect(grid->model()->index(row, column)).center();
    bool opened = false;
    QTimer::singleShot(300, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        opened = true;
        modal->close();
      }
    });
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, centre);
    QTest::qWait(500);
    return opened;
  }

 private slots:
  void valueCellOpensTheCoilDialog() {
    QMdiArea area;
    area.resize(800, 600);
    area.show();
    DataWindowTable table;
    std::atomic<bool> registerNumbers{false};
    CellSelection selection;
    QWidget mainWindow;
    WriteCoilDialog coil(&mainWindow, table, registerNumbers);
    DataWindow::Shared shared{table, registerNumbers, selection};
    shared.writeCoilDialog = &coil;
    DataWindow* window = DataWindow::CreateDataWindow(&area, "NONAME1", shared);
    table.Commit(table.Store(window));
    QVERIFY(QTest::qWaitForWindowExposed(&area));

    QVERIFY(DoubleClickOpensDialog(window->grid, 2, 1));
    QCOMPARE(coil.windowIndex, window->WindowIndex);
    QVERIFY(!DoubleClickOpensDialog(window->grid, 1, 1));  // an alias cell
  }
};

QTEST_MAIN(DoubleClickTest)
#include "double_click_test.moc"
