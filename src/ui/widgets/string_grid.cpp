#include "ui/widgets/string_grid.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>
#include <cstdlib>

namespace quelby {

namespace {

constexpr int kSizingGrip = 3;      // pixels either side of a column edge that start a sizing drag
constexpr int kMinColumnWidth = 8;  // a dragged column stays wide enough to grab again

}  // namespace

StringGrid::StringGrid(QWidget* parent) : QTableView(parent) {
  horizontalHeader()->hide();
  verticalHeader()->hide();
  horizontalHeader()->setMinimumSectionSize(kMinColumnWidth);
  horizontalHeader()->setDefaultSectionSize(DefaultColumnWidth);
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setDefaultSectionSize(RowHeight);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::SelectedClicked);
  setWordWrap(false);
  viewport()->setMouseTracking(true);

  fixedColumn_ = new QTableView(this);
  fixedColumn_->setFocusPolicy(Qt::NoFocus);
  fixedColumn_->setSelectionMode(QAbstractItemView::NoSelection);
  fixedColumn_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fixedColumn_->setAttribute(Qt::WA_TransparentForMouseEvents);
  fixedColumn_->setFrameShape(QFrame::NoFrame);
  fixedColumn_->horizontalHeader()->hide();
  fixedColumn_->verticalHeader()->hide();
  fixedColumn_->verticalHeader()->setMinimumSectionSize(1);
  fixedColumn_->verticalHeader()->setDefaultSectionSize(RowHeight);
  fixedColumn_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  fixedColumn_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  fixedColumn_->setWordWrap(false);
  viewport()->stackUnder(fixedColumn_);

  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
    if (column == 0) SyncFixedColumn();
  });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, fixedColumn_->verticalScrollBar(),
          &QScrollBar::setValue);
  connect(fixedColumn_->verticalScrollBar(), &QScrollBar::valueChanged, verticalScrollBar(),
          &QScrollBar::setValue);
}

void StringGrid::setModel(QAbstractItemModel* model) {
  if (QAbstractItemModel* old = this->model()) disconnect(old, nullptr, this, nullptr);
  QTableView::setModel(model);
  fixedColumn_->setModel(model);
  if (model == nullptr) return;
  // A reset forgets which columns the fixed view hides: after its own header's, this runs.
  connect(model, &QAbstractItemModel::columnsInserted, this,
          [this](const QModelIndex&, int first, int last) { HideMovingColumns(first, last); });
  connect(model, &QAbstractItemModel::modelReset, this,
          [this] { HideMovingColumns(0, columnCount() - 1); });
  HideMovingColumns(0, columnCount() - 1);
}

int StringGrid::rowCount() const { return model() != nullptr ? model()->rowCount() : 0; }

int StringGrid::columnCount() const { return model() != nullptr ? model()->columnCount() : 0; }

void StringGrid::setCurrentCell(int row, int column) {
  if (model() == nullptr) return;
  selectionModel()->setCurrentIndex(model()->index(row, column),
                                    QItemSelectionModel::ClearAndSelect);
}

void StringGrid::HideMovingColumns(int first, int last) {
  for (int column = std::max(first, 1); column <= last; ++column) {
    fixedColumn_->setColumnHidden(column, true);
  }
  SyncFixedColumn();
}

void StringGrid::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  SyncFixedColumn();
}

void StringGrid::updateGeometries() {
  QTableView::updateGeometries();
  SyncFixedColumn();
}

void StringGrid::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() == Qt::LeftButton) {
    sizingColumn_ = SizingColumnAt(pos);
    if (sizingColumn_ >= 0) {
      sizingStartX_ = pos.x();
      sizingStartWidth_ = columnWidth(sizingColumn_);
      event->accept();
      return;
    }
  }
  // A right-click selects the cell under the pointer, so the grid popup acts on the cell the
  // user pointed at; on a cell of the selection it keeps the selection for the popup's charts.
  // Fixed cells cannot become current.
  if (event->button() == Qt::RightButton && !InFixedArea(pos)) {
    const QModelIndex index = indexAt(pos);
    if (index.isValid()) {
      selectionModel()->setCurrentIndex(index, selectionModel()->isSelected(index)
                                                   ? QItemSelectionModel::NoUpdate
                                                   : QItemSelectionModel::ClearAndSelect);
      if (cellRightPressed) cellRightPressed(index.column(), index.row());
    }
  }
  swallowedPress_ = event->button() != Qt::LeftButton || InFixedArea(pos);
  if (swallowedPress_) {
    event->accept();
    return;
  }
  QTableView::mousePressEvent(event);
}

void StringGrid::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (sizingColumn_ >= 0) {
    setColumnWidth(sizingColumn_,
                   std::max(kMinColumnWidth, sizingStartWidth_ + pos.x() - sizingStartX_));
    if (columnResized) columnResized();
    event->accept();
    return;
  }
  if (event->buttons() == Qt::NoButton) {
    if (SizingColumnAt(pos) >= 0) {
      viewport()->setCursor(Qt::SplitHCursor);
    } else {
      viewport()->unsetCursor();
    }
  }
  QTableView::mouseMoveEvent(event);
}

void StringGrid::mouseReleaseEvent(QMouseEvent* event) {
  if (sizingColumn_ >= 0 || swallowedPress_) {
    sizingColumn_ = -1;
    swallowedPress_ = false;
    event->accept();
    return;
  }
  QTableView::mouseReleaseEvent(event);
}

void StringGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() != Qt::LeftButton || InFixedArea(pos) || SizingColumnAt(pos) >= 0) {
    event->accept();
    return;
  }
  QTableView::mouseDoubleClickEvent(event);
}

void StringGrid::contextMenuEvent(QContextMenuEvent* event) {
  if (contextMenuRequested) contextMenuRequested(event->globalPos());
  event->accept();
}

void StringGrid::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool action = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_F2;
  const QModelIndex current = currentIndex();
  if (action && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
      state() != EditingState && current.isValid() &&
      !IsFixedCell(current.column(), current.row()) && IsValueCell(current)) {
    if (valueCellKeyPressed) valueCellKeyPressed(current.column(), current.row());
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

QModelIndex StringGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  const QModelIndex next = QTableView::moveCursor(action, modifiers);
  if (!next.isValid() || !IsFixedCell(next.column(), next.row())) return next;
  const QModelIndex current = currentIndex();
  if (current.isValid() && !IsFixedCell(current.column(), current.row())) return current;
  return model()->index(std::max(next.row(), 1), std::max(next.column(), 1));
}

QItemSelectionModel::SelectionFlags StringGrid::selectionCommand(const QModelIndex& index,
                                                                 const QEvent* event) const {
  // Ctrl+click gathers value cells for a chart or a log; on another cell it is a plain click.
  if (event != nullptr && event->type() == QEvent::MouseButtonPress &&
      (static_cast<const QMouseEvent*>(event)->modifiers() & Qt::ControlModifier) &&
      !IsValueCell(index)) {
    return QItemSelectionModel::ClearAndSelect;
  }
  return QTableView::selectionCommand(index, event);
}

void StringGrid::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || index.column() == 0) return;
  QTableView::scrollTo(index, hint);
  // Keep the cell clear of the fixed column lying over the left of the viewport.
  const int hidden = FixedWidth() - visualRect(index).left();
  if (hidden > 0) horizontalScrollBar()->setValue(horizontalScrollBar()->value() - hidden);
}

int StringGrid::FixedWidth() const { return columnCount() > 0 ? columnWidth(0) : 0; }

bool StringGrid::InFixedArea(const QPoint& pos) const {
  if (pos.x() < FixedWidth()) return true;
  // rowAt gives -1 below the last row, so the empty space there is not fixed.
  const int row = rowAt(pos.y());
  return row == 0;
}

bool StringGrid::IsValueCell(const QModelIndex& index) const {
  return index.isValid() && !IsFixedCell(index.column(), index.row()) &&
         !(model()->flags(index) & Qt::ItemIsEditable);
}

int StringGrid::SizingColumnAt(const QPoint& pos) const {
  if (rowCount() == 0 || columnCount() == 0 || rowAt(pos.y()) != 0) return -1;
  const int fixedWidth = FixedWidth();
  // Column 0's edge is where the overlay ends, however far the grid has scrolled sideways.
  if (std::abs(pos.x() - fixedWidth) <= kSizingGrip) return 0;
  for (int column = 1; column < columnCount(); ++column) {
    const int right = columnViewportPosition(column) + columnWidth(column);
    if (right <= fixedWidth) continue;  // scrolled under the fixed column
    if (std::abs(pos.x() - right) <= kSizingGrip) return column;
  }
  return -1;
}

void StringGrid::SyncFixedColumn() {
  if (fixedColumn_ == nullptr) return;  // the table lays itself out while being built
  const int width = FixedWidth();
  if (width > 0) fixedColumn_->setColumnWidth(0, width);
  const QRect area = viewport()->geometry();
  fixedColumn_->setGeometry(area.x(), area.y(), std::min(width, area.width()), area.height());
  fixedColumn_->setVisible(width > 0 && rowCount() > 0);
}

}  // namespace quelby
