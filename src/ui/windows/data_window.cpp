#include "ui/windows/data_window.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>

#include "modbus/results.h"
#include "modbus/write_values.h"
#include "platform/textconv.h"
#include "windows/cell_colour_model.h"
#include "ui/widgets/colour_box.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/standard_error.h"
#include "ui/dialogs/threshold_dialog.h"
#include "ui/dialogs/write_dialogs.h"

namespace quelby {

uint16_t Ti::SelectedColumn = 0;
uint16_t Ti::SelectedRow = 0;
uint16_t Ti::SelectedAddress = 0;

namespace {

constexpr int kClientWidth = 524;
constexpr int kClientHeight = 452;
constexpr int kGridLeft = 0;
constexpr int kGridTop = 96;
constexpr int kGridRows = 11;
constexpr int kDefaultColumnWidth = 72;
constexpr int kValueColumnWidth = 100;
constexpr int kRowHeight = 16;
constexpr int kSizingGrip = 3;      // pixels either side of a column edge that start a sizing drag
constexpr int kMinColumnWidth = 8;  // a dragged column stays wide enough to grab again
constexpr int kSeparateRepaints = 8;  // a poll changing more cells repaints the grid at once

bool IsFixedCell(int column, int row) { return column == 0 || row == 0; }

// Steps a counter, wrapping at 2^31 as the 32-bit original does, and gives its previous value.
int32_t Step(int32_t& counter) {
  const int32_t previous = counter;
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
  return previous;
}

// The string grid: a table whose row 0 and column 0 are fixed cells (labels, not selectable).
// Column 0 stays in view while the grid scrolls sideways, and the user sizes columns by dragging
// their edges in the fixed row; the table's own headers stay hidden so that cell (column, row)
// is item (row, column) for everyone who reads the grid.
class StringGrid : public QTableWidget {
 public:
  explicit StringGrid(QWidget* parent) : QTableWidget(parent) {
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setMinimumSectionSize(kMinColumnWidth);
    horizontalHeader()->setDefaultSectionSize(kDefaultColumnWidth);
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::SelectedClicked);
    setWordWrap(false);
    viewport()->setMouseTracking(true);

    fixedColumn_ = new QTableView(this);
    fixedColumn_->setModel(model());
    fixedColumn_->setFocusPolicy(Qt::NoFocus);
    fixedColumn_->setSelectionMode(QAbstractItemView::NoSelection);
    fixedColumn_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fixedColumn_->setAttribute(Qt::WA_TransparentForMouseEvents);
    fixedColumn_->setFrameShape(QFrame::NoFrame);
    fixedColumn_->horizontalHeader()->hide();
    fixedColumn_->verticalHeader()->hide();
    fixedColumn_->verticalHeader()->setMinimumSectionSize(1);
    fixedColumn_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    fixedColumn_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fixedColumn_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fixedColumn_->setWordWrap(false);
    viewport()->stackUnder(fixedColumn_);

    connect(model(), &QAbstractItemModel::columnsInserted, this,
            [this](const QModelIndex&, int first, int last) {
              for (int column = std::max(first, 1); column <= last; ++column) {
                fixedColumn_->setColumnHidden(column, true);
              }
              SyncFixedColumn();
            });
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
      if (column == 0) SyncFixedColumn();
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, fixedColumn_->verticalScrollBar(),
            &QScrollBar::setValue);
    connect(fixedColumn_->verticalScrollBar(), &QScrollBar::valueChanged, verticalScrollBar(),
            &QScrollBar::setValue);
  }

  std::function<void(const QPoint& globalPos)> ContextMenuRequested;
  // A right-click on a cell that can be selected, after it has made the cell current.
  std::function<void(int column, int row)> CellRightPressed;
  // The user has dragged a column's edge.
  std::function<void()> ColumnResized;

  // The cell open in the in-place editor, or an invalid index.
  QModelIndex EditedIndex() const {
    return state() == QAbstractItemView::EditingState ? currentIndex() : QModelIndex();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTableWidget::resizeEvent(event);
    SyncFixedColumn();
  }

  void updateGeometries() override {
    QTableWidget::updateGeometries();
    SyncFixedColumn();
  }

  void mousePressEvent(QMouseEvent* event) override {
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
    // user pointed at. Fixed cells cannot become current.
    if (event->button() == Qt::RightButton && !InFixedArea(pos)) {
      const QModelIndex index = indexAt(pos);
      if (index.isValid()) {
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        if (CellRightPressed) CellRightPressed(index.column(), index.row());
      }
    }
    swallowedPress_ = event->button() != Qt::LeftButton || InFixedArea(pos);
    if (swallowedPress_) {
      event->accept();
      return;
    }
    QTableWidget::mousePressEvent(event);
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    const QPoint pos = event->position().toPoint();
    if (sizingColumn_ >= 0) {
      setColumnWidth(sizingColumn_,
                     std::max(kMinColumnWidth, sizingStartWidth_ + pos.x() - sizingStartX_));
      if (ColumnResized) ColumnResized();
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
    QTableWidget::mouseMoveEvent(event);
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (sizingColumn_ >= 0 || swallowedPress_) {
      sizingColumn_ = -1;
      swallowedPress_ = false;
      event->accept();
      return;
    }
    QTableWidget::mouseReleaseEvent(event);
  }

  void mouseDoubleClickEvent(QMouseEvent* event) override {
    const QPoint pos = event->position().toPoint();
    if (event->button() != Qt::LeftButton || InFixedArea(pos) || SizingColumnAt(pos) >= 0) {
      event->accept();
      return;
    }
    QTableWidget::mouseDoubleClickEvent(event);
  }

  void contextMenuEvent(QContextMenuEvent* event) override {
    if (ContextMenuRequested) ContextMenuRequested(event->globalPos());
    event->accept();
  }

  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override {
    const QModelIndex next = QTableWidget::moveCursor(action, modifiers);
    if (!next.isValid() || !IsFixedCell(next.column(), next.row())) return next;
    const QModelIndex current = currentIndex();
    if (current.isValid() && !IsFixedCell(current.column(), current.row())) return current;
    return model()->index(std::max(next.row(), 1), std::max(next.column(), 1));
  }

  void scrollTo(const QModelIndex& index, ScrollHint hint) override {
    if (!index.isValid() || index.column() == 0) return;
    QTableWidget::scrollTo(index, hint);
    // Keep the cell clear of the fixed column lying over the left of the viewport.
    const int hidden = FixedWidth() - visualRect(index).left();
    if (hidden > 0) horizontalScrollBar()->setValue(horizontalScrollBar()->value() - hidden);
  }

 private:
  int FixedWidth() const { return columnCount() > 0 ? columnWidth(0) : 0; }

  bool InFixedArea(const QPoint& pos) const {
    if (pos.x() < FixedWidth()) return true;
    const int row = rowAt(pos.y());
    return row == 0;
  }

  // The column whose right edge in the fixed row lies under `pos`, or -1.
  int SizingColumnAt(const QPoint& pos) const {
    if (rowCount() == 0 || columnCount() == 0 || rowAt(pos.y()) != 0) return -1;
    const int fixedWidth = FixedWidth();
    if (std::abs(pos.x() - fixedWidth) <= kSizingGrip) return 0;
    for (int column = 1; column < columnCount(); ++column) {
      const int right = columnViewportPosition(column) + columnWidth(column);
      if (right <= fixedWidth) continue;  // scrolled under the fixed column
      if (std::abs(pos.x() - right) <= kSizingGrip) return column;
    }
    return -1;
  }

  void SyncFixedColumn() {
    if (fixedColumn_ == nullptr) return;  // the table lays itself out while being built
    const int width = FixedWidth();
    if (width > 0) fixedColumn_->setColumnWidth(0, width);
    const QRect area = viewport()->geometry();
    fixedColumn_->setGeometry(area.x(), area.y(), std::min(width, area.width()), area.height());
    fixedColumn_->setVisible(width > 0 && rowCount() > 0);
  }

  QTableView* fixedColumn_ = nullptr;
  int sizingColumn_ = -1;
  int sizingStartX_ = 0;
  int sizingStartWidth_ = 0;
  bool swallowedPress_ = false;  // its release must not finish a click the view never saw
};

// The error label: one line in whatever width the form leaves it. A longer text ends in an
// ellipsis on screen and shows whole in the tooltip; text() is always the whole text.
class ErrorLabel : public QLabel {
 public:
  using QLabel::QLabel;

  QSize sizeHint() const override { return {0, fontMetrics().height()}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
  }

  bool event(QEvent* event) override {
    if (event->type() != QEvent::ToolTip) return QLabel::event(event);
    if (fontMetrics().horizontalAdvance(text()) > contentsRect().width()) {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
    } else {
      QToolTip::hideText();
    }
    return true;
  }
};

QString LastGoodPollText(const QDateTime& time) {
  const bool today = time.date() == QDate::currentDate();
  return QStringLiteral("Last good poll ") +
         time.toString(today ? QStringLiteral("HH:mm:ss.zzz")
                             : QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Black text faded toward the background: still readable on every fixed or threshold colour,
// but plainly not a live value.
QColor StaleTextColour(const QColor& background) {
  constexpr double kept = 0.45;  // of the background; the rest is black
  return QColor::fromRgbF(static_cast<float>(background.redF() * kept),
                          static_cast<float>(background.greenF() * kept),
                          static_cast<float>(background.blueF() * kept));
}

// Paints the non-fixed cells: the cell's fixed or threshold colour over the whole cell, the text
// in black, faded while the window's polls fail. A value cell without a polled value has nothing
// to compare with a threshold and shows its fixed background. Runs for every visible cell on
// every repaint, so it only looks up tables.
class CellPainter : public QStyledItemDelegate {
 public:
  CellPainter(const Ti& window, QObject* parent) : QStyledItemDelegate(parent), window_(window) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const int column = index.column();
    const int row = index.row();
    if (IsFixedCell(column, row)) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    const bool valueCell = PositionOfCell(column, row) >= 0;
    const bool polled = HasValue(column, row);
    QColor colour = Qt::white;  // the trailing block of Length 100 lies beyond the tables
    if (column < CellColumns && row < CellRows) {
      const ColorCode background = window_.BgColor[column][row];
      const std::optional<ColorCode> code =
          valueCell && !polled ? background
                               : CellColour(window_.Thresholds[column][row], background,
                                            window_.CellValues[column][row]);
      if (code) {
        colour = ResolveColour(*code, option.palette);
      } else {
        colour = option.state & QStyle::State_Selected ? option.palette.color(QPalette::Highlight)
                                                       : option.palette.color(QPalette::Base);
      }
    }
    painter->fillRect(option.rect, colour);
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty()) return;
    painter->save();
    painter->setPen(polled && window_.Stale ? StaleTextColour(colour) : QColor(Qt::black));
    painter->setFont(option.font);
    painter->drawText(option.rect.adjusted(2, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop, text);
    painter->restore();
  }

  // A value cell tells when its value was polled.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() != QEvent::ToolTip || !index.isValid() ||
        !HasValue(index.column(), index.row()) || !window_.LastGoodPoll().isValid()) {
      return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    QToolTip::showText(event->globalPos(), LastGoodPollText(window_.LastGoodPoll()),
                       view->viewport(), view->visualRect(index));
    return true;
  }

 private:
  bool HasValue(int column, int row) const {
    const int position = PositionOfCell(column, row);
    return position >= 0 && position < window_.PolledCount;
  }

  const Ti& window_;
};

QTableWidgetItem* NewCell(bool fixed, const QBrush& fixedBackground) {
  auto* item = new QTableWidgetItem();
  if (fixed) {
    item->setFlags(Qt::ItemIsEnabled);
    item->setBackground(fixedBackground);
  } else {
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
  }
  return item;
}

// The widest text a value cell shows in a format, for the width of the value columns.
QString WidestCellText(DisplayFormat format, AsciiMode ascii) {
  const QString suffix = ascii == AsciiMode::Off ? QString() : QStringLiteral("  'WW'");
  switch (format) {
    case DisplayFormat::Decimal:
      return QStringLiteral("88888") + suffix;
    case DisplayFormat::Integer:
      return QStringLiteral("-88888") + suffix;
    case DisplayFormat::Hexadecimal:
      return QStringLiteral("DDDD") + suffix;
    case DisplayFormat::Binary:
      return QString(16, QLatin1Char('0'));
    case DisplayFormat::Float:
    case DisplayFormat::SwFloat:
      return QStringLiteral("-8.88888E+38");
    case DisplayFormat::Double:
    case DisplayFormat::SwDouble:
      return QStringLiteral("-8.8888888E+308");
  }
  return {};
}

QRadioButton* NewRadio(const char* name, const QString& caption, QWidget* parent) {
  auto* radio = new QRadioButton(caption, parent);
  radio->setObjectName(name);
  return radio;
}

QLineEdit* NewEdit(const char* name, const QString& text, QWidget* parent) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(name);
  return edit;
}

}  // namespace

Ti::Ti(Shared shared, QWidget* parent) : QWidget(parent), shared_(shared) {
  CreateControls();
  ConnectHandlers();
}

Ti* Ti::CreateDataWindow(QMdiArea* area, const QString& caption, Shared shared) {
  auto* window = new Ti(shared, nullptr);
  window->FormCreate();
  QMdiSubWindow* frame = area->addSubWindow(window);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  frame->installEventFilter(window);
  window->setWindowTitle(caption);
  frame->setWindowTitle(caption);
  frame->show();
  // What the creation set up is no change of the user's.
  window->SetChanged(false);
  return window;
}

// The client area as designed; the MDI frame sizes itself around it.
QSize Ti::sizeHint() const { return {kClientWidth, kClientHeight}; }

QMdiSubWindow* Ti::Frame() const { return qobject_cast<QMdiSubWindow*>(parentWidget()); }

// The form as designed; positions of the three parts are FormResize's.
void Ti::CreateControls() {
  resize(kClientWidth, kClientHeight);
  // The form was designed in 8-point type: its controls and 16-pixel rows fit that.
  QFont formFont = font();
  formFont.setPointSize(8);
  setFont(formFont);

  settingsArea_ = new QWidget(this);
  auto* settingsLayout = new QHBoxLayout(settingsArea_);
  settingsLayout->setContentsMargins(2, 0, 2, 1);
  settingsLayout->setSpacing(3);

  auto* device = new QGroupBox("Device Settings", settingsArea_);
  device->setObjectName("GroupBox1");
  auto* deviceLayout = new QGridLayout(device);
  deviceLayout->setContentsMargins(4, 0, 4, 0);
  deviceLayout->setHorizontalSpacing(3);
  deviceLayout->setVerticalSpacing(1);
  auto* deviceLabel = new QLabel("Device ID ", device);
  deviceLabel->setObjectName("Label1");
  EDeviceID = NewEdit("EDeviceID", "1", device);
  ComboBox1 = new QComboBox(device);
  ComboBox1->setObjectName("ComboBox1");
  ComboBox1->addItems({"Coil status", "Input status", "Holding registers", "Input registers"});
  ComboBox1->setCurrentIndex(0);
  auto* addressLabel = new QLabel("Address", device);
  addressLabel->setObjectName("Label2");
  EAddress = NewEdit("EAddress", "0", device);
  auto* lengthLabel = new QLabel("Length", device);
  lengthLabel->setObjectName("Label3");
  ELength = NewEdit("ELength", "10", device);
  EDeviceID->setFixedWidth(44);
  EAddress->setFixedWidth(48);
  ELength->setFixedWidth(44);
  // The error line runs the width of the window, under the groups: failure texts are long.
  LError = new ErrorLabel(this);
  LError->setObjectName("LError");
  LError->setFont(QFont("Tahoma", 8, QFont::Bold));
  QPalette errorPalette = LError->palette();
  errorPalette.setColor(QPalette::WindowText, Qt::red);
  LError->setPalette(errorPalette);
  deviceLabel->setBuddy(EDeviceID);
  addressLabel->setBuddy(EAddress);
  lengthLabel->setBuddy(ELength);
  // Labels over their edits, so that the three edits share one row.
  deviceLayout->addWidget(deviceLabel, 0, 0);
  deviceLayout->addWidget(addressLabel, 0, 1);
  deviceLayout->addWidget(lengthLabel, 0, 2);
  deviceLayout->addWidget(EDeviceID, 1, 0);
  deviceLayout->addWidget(EAddress, 1, 1);
  deviceLayout->addWidget(ELength, 1, 2);
  deviceLayout->addWidget(ComboBox1, 2, 0, 1, 4);
  deviceLayout->setColumnStretch(3, 1);
  deviceLayout->setRowStretch(3, 1);
  // The groups keep their natural widths: a maximised window does not stretch them across the
  // screen.
  device->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  settingsLayout->addWidget(device);

  auto* display = new QGroupBox("Display options", settingsArea_);
  display->setObjectName("GroupBox2");
  auto* displayLayout = new QGridLayout(display);
  displayLayout->setContentsMargins(4, 0, 4, 0);
  displayLayout->setHorizontalSpacing(4);
  displayLayout->setVerticalSpacing(0);
  RBDecimal = NewRadio("RBDecimal", "Decimal", display);
  RBInteger = NewRadio("RBInteger", "Integer", display);
  RBHexadecimal = NewRadio("RBHexadecimal", "Hexadecimal", display);
  RBBinary = NewRadio("RBBinary", "Binary", display);
  RBFloat = NewRadio("RBFloat", "32bit float", display);
  RBSwFloat = NewRadio("RBSwFloat", "32bit sw. float", display);
  RBDouble = NewRadio("RBDouble", "64bit float", display);
  RBSwDouble = NewRadio("RBSwDouble", "64bit sw. float", display);
  RBDecimal->setChecked(true);
  QRadioButton* const formats[] = {RBDecimal, RBInteger, RBHexadecimal, RBBinary,
                                   RBFloat,   RBSwFloat, RBDouble,      RBSwDouble};
  for (int i = 0; i < 8; ++i) displayLayout->addWidget(formats[i], i % 4, i / 4);
  display->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  settingsLayout->addWidget(display);

  auto* ascii = new QGroupBox("ASCII display", settingsArea_);
  ascii->setObjectName("GroupBox3");
  auto* asciiLayout = new QVBoxLayout(ascii);
  asciiLayout->setContentsMargins(4, 0, 4, 0);
  asciiLayout->setSpacing(0);
  cbEnableASCII = new QCheckBox("Enable", ascii);
  cbEnableASCII->setObjectName("cbEnableASCII");
  rb1Char = NewRadio("rb1Char", "1 char/reg", ascii);
  rb2Char = NewRadio("rb2Char", "2 char/reg", ascii);
  rb2CharSwapped = NewRadio("rb2CharSwapped", "2 char/reg sw", ascii);
  rb1Char->setChecked(true);
  asciiLayout->addWidget(cbEnableASCII);
  for (QRadioButton* radio : {rb1Char, rb2Char, rb2CharSwapped}) {
    radio->setEnabled(false);
    asciiLayout->addWidget(radio);
  }
  ascii->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  settingsLayout->addWidget(ascii);
  settingsLayout->addStretch(1);

  auto* grid = new StringGrid(this);
  grid->setObjectName("StringGrid1");
  grid->setRowCount(kGridRows);
  StringGrid1 = grid;
  grid->setItemDelegate(new CellPainter(*this, grid));
  grid->CellRightPressed = [this](int column, int row) { StringGrid1SelectCell(column, row); };
  grid->ColumnResized = [this] { MarkChanged(); };

  GridPopup = new QMenu(this);
  GridPopup->setObjectName("GridPopup");
  QAction* logValue = GridPopup->addAction("Log this value");
  logValue->setObjectName("Logthisvalue1");
  logValue->setEnabled(false);
  GridPopup->addAction("Define fixed background")->setObjectName("SetBackgroundcolor1");
  GridPopup->addAction("Define threshold background")->setObjectName("DefineThreshold1");

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName("StatusBar");
  const int widths[] = {100, 100, 100, 50};
  const char* texts[] = {"Polls : 0", "OK : 0", "Errors : 0", ""};
  for (int i = 0; i < 4; ++i) {
    panels_[i] = new QLabel(texts[i], StatusBar);
    panels_[i]->setObjectName(QString("StatusPanel%1").arg(i));
    panels_[i]->setFixedWidth(widths[i]);
    StatusBar->addWidget(panels_[i]);
  }
  StatusBar->setContextMenuPolicy(Qt::CustomContextMenu);
  StatusBarPopup = new QMenu(this);
  StatusBarPopup->setObjectName("StatusBarPopup");
  StatusBarPopup->addAction("Reset frame counters")->setObjectName("Resetframecounter1");

  // Squeezed below this (tiling many windows), the definition controls would overlap; the grid
  // scrolls instead.
  const int scrollBar = grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, grid);
  setMinimumSize(settingsArea_->minimumSizeHint().width(),
                 kGridTop + 5 * kRowHeight + scrollBar + 4 + StatusBar->sizeHint().height());
}

void Ti::ConnectHandlers() {
  connect(EDeviceID, &QLineEdit::textChanged, this, &Ti::EDeviceIDChange);
  connect(EAddress, &QLineEdit::textChanged, this, &Ti::EAddressChange);
  connect(ELength, &QLineEdit::textChanged, this, &Ti::ELengthChange);
  connect(ComboBox1, &QComboBox::currentIndexChanged, this, &Ti::ComboBox1Change);
  connect(cbEnableASCII, &QCheckBox::toggled, this, &Ti::cbEnableASCIIClick);
  // The display options are the user's work too, and decide how wide the values are.
  for (QAbstractButton* option : std::initializer_list<QAbstractButton*>{
           RBDecimal, RBInteger, RBHexadecimal, RBBinary, RBFloat, RBSwFloat, RBDouble, RBSwDouble,
           cbEnableASCII, rb1Char, rb2Char, rb2CharSwapped}) {
    connect(option, &QAbstractButton::toggled, this, [this] {
      MarkChanged();
      FitValueColumns();
      // The values shown, and the write dialog's start, follow the new format at once.
      if (PolledCount > 0) ShowPolledValues(false);
    });
  }

  connect(StringGrid1, &QTableWidget::currentCellChanged, this, [this](int row, int column) {
    if (row >= 0 && column >= 0 && !IsFixedCell(column, row)) StringGrid1SelectCell(column, row);
  });
  // A click on the cell that is already current selects it again, as a new selection does.
  connect(StringGrid1, &QTableWidget::cellPressed, this, [this](int row, int column) {
    if (!IsFixedCell(column, row)) StringGrid1SelectCell(column, row);
  });
  connect(StringGrid1, &QTableWidget::cellDoubleClicked, this, [this] { StringGrid1DblClick(); });
  // Result calls and rebuilds write with the grid's signals blocked: what arrives here is the
  // user's typing. An alias is kept in the window file; a value typed over is not.
  connect(StringGrid1, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    const int column = item->column();
    const int row = item->row();
    if (row < 1) return;
    if (column % 2 == 1) MarkChanged();
    const int position = PositionOfCell(column, row);
    if (position >= 0 && position < ShownPositions) shownValid_[position] = false;
  });
  static_cast<StringGrid*>(StringGrid1)->ContextMenuRequested = [this](const QPoint& globalPos) {
    if (gridPopupAutoPopup_) GridPopup->popup(globalPos);
  };
  connect(GridPopup, &QMenu::aboutToShow, this, &Ti::GridPopupPopup);
  connect(GridPopup->findChild<QAction*>("SetBackgroundcolor1"), &QAction::triggered, this,
          &Ti::SetBackgroundcolor1Click);
  connect(GridPopup->findChild<QAction*>("DefineThreshold1"), &QAction::triggered, this,
          &Ti::DefineThreshold1Click);

  connect(StatusBar, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { StatusBarPopup->popup(StatusBar->mapToGlobal(pos)); });
  connect(StatusBarPopup->findChild<QAction*>("Resetframecounter1"), &QAction::triggered, this,
          &Ti::Resetframecounter1Click);
}

void Ti::FormCreate() {
  FormResize();
  ELength->setText("10");
  RebuildGrid();
  for (auto& column : BgColor) column.fill(White);
  DisableDisplayFormats();
}

// The original subtracts its frame from the outer size; measured on the client area the grid
// fills the width and reaches down to the status bar on any frame style.
void Ti::FormResize() {
  const int statusHeight = StatusBar->sizeHint().height();
  const int errorHeight = LError->sizeHint().height();
  settingsArea_->setGeometry(0, 0, width(), kGridTop - errorHeight);
  LError->setGeometry(6, kGridTop - errorHeight, std::max(0, width() - 12), errorHeight);
  StringGrid1->setGeometry(kGridLeft, kGridTop, std::max(0, width() - kGridLeft),
                           std::max(0, height() - kGridTop - statusHeight));
  StatusBar->setGeometry(0, height() - statusHeight, width(), statusHeight);
}

void Ti::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FormResize();
}

void Ti::FormClose() {
  if (closed_) return;
  closed_ = true;
  if (WindowIndex >= 0) shared_.DataWindows.Empty(WindowIndex);
  emit Closed();
}

void Ti::CloseWithoutAsking() {
  closeAsked_ = true;
  if (QMdiSubWindow* frame = Frame()) {
    frame->close();
  } else {
    close();
  }
}

void Ti::closeEvent(QCloseEvent* event) {
  // Changes are not dropped without a word: the user may save them, or keep the window.
  if (!closed_ && !closeAsked_ && changed_ && shared_.ConfirmClose && !shared_.ConfirmClose(this)) {
    frameClosing_ = false;
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
  // Closed on its own rather than through its frame: the frame (deleted on close) goes too.
  if (QMdiSubWindow* frame = Frame(); frame != nullptr && !frameClosing_) {
    frameClosing_ = true;
    QTimer::singleShot(0, frame, &QWidget::close);
  }
}

bool Ti::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Frame() && event->type() == QEvent::Close) frameClosing_ = true;
  return QWidget::eventFilter(watched, event);
}

bool Ti::ConvertEdit(const QLineEdit* edit, int32_t& value) {
  try {
    value = StrToInt(edit->text().toStdString());
    return true;
  } catch (const ConversionError& error) {
    ShowStandardError(this, QString::fromStdString(error.what()));
    return false;
  }
}

void Ti::EDeviceIDChange() {
  if (EDeviceID->text().isEmpty()) return;
  int32_t value = 0;
  if (!ConvertEdit(EDeviceID, value)) return;
  MarkChanged();
  std::lock_guard lock(shared_.DataWindows.Lock());
  DeviceID = static_cast<uint8_t>(value);
}

void Ti::EAddressChange() {
  if (!EAddress->text().isEmpty()) {
    int32_t value = 0;
    if (!ConvertEdit(EAddress, value)) return;
    const uint16_t address = AddressFromEdit(value, shared_.AddressingConvention.load());
    MarkChanged();
    std::lock_guard lock(shared_.DataWindows.Lock());
    Address = address;
  }
  RebuildGrid();
}

void Ti::ELengthChange() {
  if (!ELength->text().isEmpty()) {
    int32_t value = 0;
    if (!ConvertEdit(ELength, value)) return;
    MarkChanged();
    std::lock_guard lock(shared_.DataWindows.Lock());
    Length = static_cast<uint16_t>(value);
  }
  RebuildGrid();
}

void Ti::ComboBox1Change() {
  const int item = ComboBox1->currentIndex();
  if (item >= 0 && item <= 3) {
    MarkChanged();
    {
      std::lock_guard lock(shared_.DataWindows.Lock());
      Function = static_cast<uint8_t>(item + 1);
    }
    // Only registers have a word to show as anything but a decimal bit.
    if (item >= 2) {
      EnableDisplayFormats();
    } else {
      DisableDisplayFormats();
    }
  }
  RebuildGrid();
}

void Ti::StringGrid1SelectCell(int column, int row) {
  SelectedAddress = SelectedAddressOf(Address, column, row);
  SelectedColumn = static_cast<uint16_t>(column);
  SelectedRow = static_cast<uint16_t>(row);
  gridPopupAutoPopup_ = true;
}

void Ti::GridPopupPopup() { gridPopupAutoPopup_ = false; }

void Ti::cbEnableASCIIClick() {
  const bool enabled = cbEnableASCII->isChecked();
  for (QRadioButton* radio : {rb1Char, rb2Char, rb2CharSwapped}) radio->setEnabled(enabled);
}

void Ti::Resetframecounter1Click() {
  PollCount = 0;
  OkCount = 0;
  ErrorCount = 0;
}

void Ti::StringGrid1DblClick() {
  // Row labels and alias columns hold nothing to write.
  if (SelectedColumn == 0 || SelectedColumn % 2 != 0) return;
  // The cell's last polled value; positions without one (beyond Length, before the first good
  // poll) have none.
  const auto position = static_cast<uint16_t>(SelectedAddress - Address);
  const uint16_t value = position < PolledCount ? RegisterValues[position] : 0;
  const auto prepare = [&](auto* dialog) {
    dialog->DeviceID = DeviceID;
    dialog->Address = SelectedAddress;
    dialog->Value = value;
    dialog->WindowIndex = WindowIndex;
  };
  // A master writes coils and holding registers only.
  switch (ComboBox1->currentIndex()) {
    case 0:
      if (TWriteCoilForm* dialog = shared_.WriteCoilForm) {
        prepare(dialog);
        dialog->exec();
      }
      break;
    case 2:
      if (TWriteRegisterForm* dialog = shared_.WriteRegisterForm) {
        prepare(dialog);
        // The value as the window shows it, so that Update without typing writes it unchanged.
        const std::span<const uint16_t> polled(RegisterValues.data(),
                                               static_cast<std::size_t>(PolledCount));
        dialog->ValueText =
            QString::fromStdString(WriteEditText(polled, position, Format(), DecimalSeparator()));
        dialog->exec();
      }
      break;
    default:
      break;
  }
}

void Ti::SetBackgroundcolor1Click() {
  if (ColorDialog == nullptr) {
    ColorDialog = new QColorDialog(this);
    ColorDialog->setObjectName("ColorDialog");
    ColorDialog->setOption(QColorDialog::DontUseNativeDialog);
  }
  ColorDialog->setCurrentColor(ResolveColour(lastBackground_, palette()));
  if (ColorDialog->exec() != QDialog::Accepted) return;
  lastBackground_ = CodeOfColour(ColorDialog->selectedColor());
  const int column = SelectedColumn;
  const int row = SelectedRow;
  if (column >= CellColumns || row >= CellRows) return;
  if (BgColor[column][row] != lastBackground_) MarkChanged();
  BgColor[column][row] = lastBackground_;
  StringGrid1->update(StringGrid1->model()->index(row, column));
}

void Ti::DefineThreshold1Click() {
  TThresholdWindow* dialog = shared_.ThresholdWindow;
  if (dialog == nullptr) return;
  dialog->TargetWindowIndex = WindowIndex;
  dialog->TargetColumn = SelectedColumn;
  dialog->TargetRow = SelectedRow;
  const bool inTable = SelectedColumn < CellColumns && SelectedRow < CellRows;
  const CellThreshold before = inTable ? Thresholds[SelectedColumn][SelectedRow] : CellThreshold{};
  dialog->exec();
  if (inTable) {
    const CellThreshold& after = Thresholds[SelectedColumn][SelectedRow];
    if (!(before == after)) MarkChanged();
  }
  StringGrid1->update(StringGrid1->model()->index(SelectedRow, SelectedColumn));
}

void Ti::RebuildGrid() {
  // What was polled belongs to the definition before this change.
  ForgetValues();
  const std::optional<GridLayout> layout =
      LayoutGrid(Length, Address, ComboBox1->currentIndex(), shared_.AddressingConvention.load());
  const QSignalBlocker blocker(StringGrid1);
  if (!layout) {
    // The layout stays, but its values are no longer the slave's.
    for (int i = 0; i < ShownPositions; ++i) {
      if (QTableWidgetItem* item = StringGrid1->item(GridRow(i), ValueColumn(i))) item->setText({});
    }
    return;
  }

  const int fixedWidth =
      StringGrid1->columnCount() > 0 ? StringGrid1->columnWidth(0) : kDefaultColumnWidth;
  StringGrid1->setColumnCount(0);
  StringGrid1->setRowCount(kGridRows);
  StringGrid1->setColumnCount(layout->Columns);
  StringGrid1->setColumnWidth(0, fixedWidth);

  const QBrush fixedBackground = palette().button();
  for (int column = 0; column < layout->Columns; ++column) {
    for (int row = 0; row < kGridRows; ++row) {
      StringGrid1->setItem(row, column, NewCell(IsFixedCell(column, row), fixedBackground));
    }
  }
  for (int row = 1; row < kGridRows; ++row) {
    StringGrid1->item(row, 0)->setText(QString::fromStdString(layout->RowLabels[row - 1]));
  }
  for (int column = 1; column < layout->Columns; ++column) {
    StringGrid1->item(0, column)->setText(QString::fromStdString(layout->Headers[column]));
    if (column % 2 == 0) StringGrid1->setColumnWidth(column, kValueColumnWidth);
  }
  for (int i = 0; i < std::min<int>(Length, MaxGridLength); ++i) {
    StringGrid1->item(GridRow(i), AliasColumn(i))->setText(QString::fromStdString(Aliases[i]));
  }
  FitValueColumns();

  // A current cell, as the original grid always has one; set quietly, as no one selected it.
  StringGrid1->selectionModel()->setCurrentIndex(StringGrid1->model()->index(1, 1),
                                                 QItemSelectionModel::NoUpdate);
}

void Ti::ForgetValues() {
  RegisterValues.fill(0);
  for (auto& column : CellValues) column.fill(0);
  PolledCount = 0;
  Stale = false;
  lastGoodPoll_ = QDateTime();
  shownValid_.fill(false);
}

void Ti::FitValueColumns() {
  const int needed =
      StringGrid1->fontMetrics().horizontalAdvance(WidestCellText(Format(), Ascii())) + 8;
  for (int column = 2; column < StringGrid1->columnCount(); column += 2) {
    if (StringGrid1->columnWidth(column) < needed) StringGrid1->setColumnWidth(column, needed);
  }
}

void Ti::EnableDisplayFormats() {
  for (QRadioButton* radio :
       {RBDecimal, RBInteger, RBHexadecimal, RBBinary, RBFloat, RBSwFloat, RBDouble, RBSwDouble}) {
    radio->setEnabled(true);
  }
}

void Ti::DisableDisplayFormats() {
  RBDecimal->setChecked(true);
  for (QRadioButton* radio :
       {RBDecimal, RBInteger, RBHexadecimal, RBBinary, RBFloat, RBSwFloat, RBDouble, RBSwDouble}) {
    radio->setEnabled(false);
  }
}

DisplayFormat Ti::Format() const {
  if (RBInteger->isChecked()) return DisplayFormat::Integer;
  if (RBHexadecimal->isChecked()) return DisplayFormat::Hexadecimal;
  if (RBBinary->isChecked()) return DisplayFormat::Binary;
  if (RBFloat->isChecked()) return DisplayFormat::Float;
  if (RBSwFloat->isChecked()) return DisplayFormat::SwFloat;
  if (RBDouble->isChecked()) return DisplayFormat::Double;
  if (RBSwDouble->isChecked()) return DisplayFormat::SwDouble;
  return DisplayFormat::Decimal;
}

AsciiMode Ti::Ascii() const {
  if (!cbEnableASCII->isChecked()) return AsciiMode::Off;
  if (rb2Char->isChecked()) return AsciiMode::TwoChar;
  if (rb2CharSwapped->isChecked()) return AsciiMode::TwoCharSwapped;
  return AsciiMode::OneChar;
}

QString Ti::PanelText(int panel) const {
  return panel >= 0 && panel < static_cast<int>(panels_.size()) ? panels_[panel]->text()
                                                                : QString();
}

void Ti::SetPanel(int panel, const QString& text) {
  if (panels_[panel]->text() != text) panels_[panel]->setText(text);
}

// Each counter shows the count from before this poll.
void Ti::CountPoll() { SetPanel(0, QString("Polls : %1").arg(Step(PollCount))); }

void Ti::StepErrors() { SetPanel(2, QString("Errors : %1").arg(Step(ErrorCount))); }

void Ti::CountError() {
  StepErrors();
  // The values shown are now the last good ones: one repaint dims them all.
  if (!Stale) {
    Stale = true;
    if (PolledCount > 0) StringGrid1->viewport()->update();
  }
}

bool Ti::PolledAsDefined(const PollBufferRecord& pollBuffer) const {
  return pollBuffer.Function == Function && pollBuffer.DeviceID == DeviceID &&
         pollBuffer.Address == Address && pollBuffer.Count == Length;
}

void Ti::ShowValues(const PollBufferRecord& pollBuffer) {
  // Only the positions below Length were read; the buffer beyond them holds what earlier polls,
  // of any window, left there, and no value of this window's.
  const int polled = std::min<int>(Length, static_cast<int>(pollBuffer.Values.size()));
  // Blocks 0..Length/10.
  const int positions = std::min<int>((Length / 10 + 1) * 10, RegisterValueCount);
  for (int i = 0; i < positions; ++i) {
    const uint16_t word = i < polled ? pollBuffer.Values[i] : 0;
    if (ValueColumn(i) < CellColumns) CellValues[ValueColumn(i)][GridRow(i)] = word;
    RegisterValues[i] = word;
  }
  // Fresh values after stale ones, or values where there were none: every cell looks different.
  const bool repaintAll = Stale || PolledCount != polled;
  Stale = false;
  PolledCount = polled;
  lastGoodPoll_ = QDateTime::currentDateTime();
  ShowPolledValues(repaintAll);

  SetPanel(1, QString("OK : %1").arg(Step(OkCount)));
  // A failed write stays in view: the values do not tell whether it arrived.
  if (!writeFailureShown_ && !LError->text().isEmpty()) LError->clear();
}

void Ti::ShowPolledValues(bool repaintAll) {
  const std::span<const uint16_t> words(RegisterValues.data(),
                                        static_cast<std::size_t>(PolledCount));
  const DisplayFormat format = Format();
  const AsciiMode ascii = Ascii();
  const char separator = DecimalSeparator();
  const int columns = StringGrid1->columnCount();
  const int positions = std::min<int>((Length / 10 + 1) * 10, ShownPositions);
  // The cell open in the user's editor keeps the typing; it is rewritten after the edit ends.
  const QModelIndex edited = static_cast<const StringGrid*>(StringGrid1)->EditedIndex();

  std::array<uint8_t, ShownPositions> changed;
  int changedCount = 0;
  for (int i = 0; i < positions; ++i) {
    const int column = ValueColumn(i);
    const int row = GridRow(i);
    if (column >= columns) break;
    if (edited.isValid() && edited.row() == row && edited.column() == column) continue;
    std::string text = i < PolledCount
                           ? CellText(words, static_cast<std::size_t>(i), format, ascii, separator)
                           : std::string();
    if (shownValid_[i] && shownText_[i] == text) continue;
    shownText_[i] = std::move(text);
    shownValid_[i] = true;
    changed[changedCount++] = static_cast<uint8_t>(i);
  }
  if (changedCount == 0 && !repaintAll) return;
  // Each cell written asks for its own repaint, and a region of many small rectangles costs more
  // to build than one repaint of the whole grid: many changes repaint the grid once.
  const bool once = repaintAll || changedCount > kSeparateRepaints;
  if (once) StringGrid1->setUpdatesEnabled(false);
  const QSignalBlocker blocker(StringGrid1);
  for (int k = 0; k < changedCount; ++k) {
    const int i = changed[k];
    QTableWidgetItem* item = StringGrid1->item(GridRow(i), ValueColumn(i));
    if (item == nullptr) {
      item = NewCell(false, QBrush());
      StringGrid1->setItem(GridRow(i), ValueColumn(i), item);
    }
    item->setText(QString::fromStdString(shownText_[i]));
  }
  if (once) StringGrid1->setUpdatesEnabled(true);
}

void Ti::ShowErrorText(const QString& text, bool writeFailure) {
  writeFailureShown_ = writeFailure;
  if (LError->text() != text) LError->setText(text);
}

void Ti::ShowTimeout() { ShowErrorText(QStringLiteral("Modbus message timeout"), false); }

void Ti::ShowInvalidResponse() {
  ShowErrorText(QStringLiteral("Invalid response to Modbus message"), false);
}

namespace {

QString ErrorTextOf(const PollBufferRecord& pollBuffer, int32_t result) {
  return QString::fromStdString(pollBuffer.ErrorText.empty() ? ResultText(result)
                                                             : pollBuffer.ErrorText);
}

}  // namespace

void Ti::ShowError(const PollBufferRecord& pollBuffer) {
  ShowErrorText(ErrorTextOf(pollBuffer, pollBuffer.Result), false);
}

void Ti::ShowWriteResult(const PollBufferRecord& pollBuffer) {
  if (pollBuffer.WriteResult == ReplyOk) {
    if (writeFailureShown_) ShowErrorText(QString(), false);
    return;
  }
  StepErrors();
  ShowErrorText(QStringLiteral("Write failed: ") + ErrorTextOf(pollBuffer, pollBuffer.WriteResult),
                true);
}

}  // namespace quelby
