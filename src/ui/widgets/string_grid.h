// The string grid: a table view whose row 0 and column 0 are fixed cells (labels, not
// selectable). Column 0 stays in view while the grid scrolls sideways, and the user sizes columns
// by dragging their edges in the fixed row; the view's own headers stay hidden so that cell
// (column, row) is index (row, column) for everyone who reads the grid. Cells that take no typing
// are value cells: Ctrl+click adds one to the selection, Enter or F2 acts on one.
#pragma once

#include <QTableView>
#include <functional>

namespace quelby {

class StringGrid : public QTableView {
 public:
  static constexpr int DefaultColumnWidth = 72;
  static constexpr int RowHeight = 16;

  explicit StringGrid(QWidget* parent);

  static bool IsFixedCell(int column, int row) { return column == 0 || row == 0; }

  void setModel(QAbstractItemModel* model) override;
  int rowCount() const;
  int columnCount() const;
  int currentRow() const { return currentIndex().row(); }
  int currentColumn() const { return currentIndex().column(); }
  // Makes cell (column, row) current and the selection, as a click on it does.
  void setCurrentCell(int row, int column);
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

  std::function<void(const QPoint& globalPos)> contextMenuRequested;
  // A right-click on a cell that can be selected, after it has made the cell current.
  std::function<void(int column, int row)> cellRightPressed;
  // The user has dragged a column's edge.
  std::function<void()> columnResized;
  // Enter or F2 on the current cell, a value cell: what a double-click on it does.
  std::function<void(int column, int row)> valueCellKeyPressed;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void updateGeometries() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override;

 private:
  int FixedWidth() const;
  bool InFixedArea(const QPoint& pos) const;
  bool IsValueCell(const QModelIndex& index) const;
  void HideMovingColumns(int first, int last);
  // The column whose right edge in the fixed row lies under `pos`, or -1.
  int SizingColumnAt(const QPoint& pos) const;
  void SyncFixedColumn();

  QTableView* fixedColumn_ = nullptr;
  int sizingColumn_ = -1;
  int sizingStartX_ = 0;
  int sizingStartWidth_ = 0;
  bool swallowedPress_ = false;  // its release must not finish a click the view never saw
};

}  // namespace quelby
