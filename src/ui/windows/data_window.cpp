#include "ui/windows/data_window.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>
#include <span>

#include "platform/textconv.h"
#include "protocol/value_format.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/digits_only.h"
#include "ui/common/standard_error.h"
#include "ui/dialogs/threshold_dialog.h"
#include "ui/dialogs/write_dialogs.h"
#include "ui/widgets/cell_painter.h"
#include "ui/widgets/colour_box.h"
#include "ui/widgets/error_label.h"

namespace quelby {

namespace {

constexpr int kClientWidth = 524;
constexpr int kClientHeight = 452;
constexpr int kGridLeft = 0;
constexpr int kGridTop = 96;
constexpr int kValueColumnWidth = 100;

// The widest text a value cell shows in a format, for the width of the value columns.
QString WidestCellText(const WindowFormat& format, AsciiMode ascii) {
  const NumberFormat& shown = ShownFormat(format);
  if (shown.Type == NumberType::Float32) return QStringLiteral("-8.88888E+38");
  if (shown.Type == NumberType::Float64) return QStringLiteral("-8.8888888E+308");
  const int bits = 16 * RegisterCount(shown.Type);
  if (shown.Base == Radix::Binary) return QString(bits, QLatin1Char('0'));
  // The integer of the most digits (the least of a signed type, the greatest of an unsigned),
  // each digit a wide one.
  const bool isSigned = NumberValue{shown.Type, 0}.IsSigned();
  const uint64_t extreme = isSigned ? uint64_t{1} << (bits - 1) : ~uint64_t{0} >> (64 - bits);
  QString text = QString::fromStdString(ValueText({shown.Type, extreme}, shown, '.'));
  for (QChar& c : text) {
    if (c.isDigit() || (c >= QLatin1Char('A') && c <= QLatin1Char('F')))
      c = shown.Base == Radix::Hexadecimal ? QLatin1Char('D') : QLatin1Char('8');
  }
  const QString suffix = ascii == AsciiMode::Off ? QString() : QStringLiteral("  'WW'");
  return bits == 16 ? text + suffix : text;
}

// What each byte order means, for the list's tooltips.
const char* OrderHint(WordOrder order) {
  switch (order) {
    case WordOrder::ABCD:
      return "Registers in address order, each high byte first (big-endian)";
    case WordOrder::CDAB:
      return "Registers in reverse order, each high byte first";
    case WordOrder::BADC:
      return "Registers in address order, each low byte first";
    case WordOrder::DCBA:
      return "Registers in reverse order, each low byte first (little-endian)";
  }
  return "";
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

DataWindow::DataWindow(Shared shared, QWidget* parent) : QWidget(parent), shared_(shared) {
  CreateControls();
  ConnectHandlers();
  if (shared_.pollResults != nullptr) shared_.pollResults->Subscribe(*this, &document_);
}

DataWindow::~DataWindow() {
  // Covers a window deleted without having been closed. After OnClose this is the second call for
  // the same window, so Unsubscribe has to accept one it no longer holds.
  if (shared_.pollResults != nullptr) shared_.pollResults->Unsubscribe(*this);
}

// The order matters: OnCreate lays out and fills the window before a frame is put around it, and
// the frame's event filter is in place before the frame is shown and can be closed. The frame
// deletes itself on close and, as the parent, the window with it.
DataWindow* DataWindow::CreateDataWindow(QMdiArea* area, const QString& caption, Shared shared) {
  auto* window = new DataWindow(shared, nullptr);
  window->OnCreate();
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

// The client area as designed, widened where the display options need more room (the number
// types' lists); the MDI frame sizes itself around it.
QSize DataWindow::sizeHint() const {
  return {std::max(kClientWidth, minimumSizeHint().width()), kClientHeight};
}

QSize DataWindow::minimumSizeHint() const {
  if (settingsArea_ == nullptr) return QWidget::minimumSizeHint();  // still being built
  const int scrollBar = grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, grid);
  return {settingsArea_->minimumSizeHint().width(),
          kGridTop + 5 * StringGrid::RowHeight + scrollBar + 4 + statusBar->sizeHint().height()};
}

// Null until addSubWindow has given the window its frame, and for a window used without one, so
// callers check.
QMdiSubWindow* DataWindow::Frame() const { return qobject_cast<QMdiSubWindow*>(parentWidget()); }

// The form as designed; positions of the three parts are OnResize's.
void DataWindow::CreateControls() {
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
  deviceIdEdit = NewEdit("EDeviceID", "1", device);
  functionCombo = new QComboBox(device);
  functionCombo->setObjectName("ComboBox1");
  functionCombo->addItems({"Coil status", "Input status", "Holding registers", "Input registers"});
  functionCombo->setCurrentIndex(0);
  auto* addressLabel = new QLabel("Address", device);
  addressLabel->setObjectName("Label2");
  addressEdit = NewEdit("EAddress", "0", device);
  auto* lengthLabel = new QLabel("Length", device);
  lengthLabel->setObjectName("Label3");
  lengthEdit = NewEdit("ELength", "10", device);
  for (QLineEdit* edit : {deviceIdEdit, addressEdit, lengthEdit}) TakeDigitsOnly(edit);
  deviceIdEdit->setFixedWidth(44);
  addressEdit->setFixedWidth(48);
  lengthEdit->setFixedWidth(44);
  // The error line runs the width of the window, under the groups: failure texts are long.
  errorLabel = new ErrorLabel(this);
  errorLabel->setObjectName("LError");
  errorLabel->setFont(QFont("Tahoma", 8, QFont::Bold));
  QPalette errorPalette = errorLabel->palette();
  errorPalette.setColor(QPalette::WindowText, Qt::red);
  errorLabel->setPalette(errorPalette);
  deviceLabel->setBuddy(deviceIdEdit);
  addressLabel->setBuddy(addressEdit);
  lengthLabel->setBuddy(lengthEdit);
  // Labels over their edits, so that the three edits share one row.
  deviceLayout->addWidget(deviceLabel, 0, 0);
  deviceLayout->addWidget(addressLabel, 0, 1);
  deviceLayout->addWidget(lengthLabel, 0, 2);
  deviceLayout->addWidget(deviceIdEdit, 1, 0);
  deviceLayout->addWidget(addressEdit, 1, 1);
  deviceLayout->addWidget(lengthEdit, 1, 2);
  deviceLayout->addWidget(functionCombo, 2, 0, 1, 4);
  auto* connectionLabel = new QLabel("Connection", device);
  connectionLabel->setObjectName("LabelConnection");
  connectionCombo = new QComboBox(device);
  connectionCombo->setObjectName("ConnectionCombo");
  connectionCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  connectionCombo->setMinimumContentsLength(10);
  connectionLabel->setBuddy(connectionCombo);
  deviceLayout->addWidget(connectionLabel, 0, 3);
  deviceLayout->addWidget(connectionCombo, 1, 3);
  deviceLayout->setColumnStretch(3, 1);
  deviceLayout->setRowStretch(3, 1);
  // The groups keep their natural widths: a maximised window does not stretch them across the
  // screen.
  device->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  settingsLayout->addWidget(device);

  auto* display = new QGroupBox("Display options", settingsArea_);
  display->setObjectName("GroupBox2");
  CreateFormatControls(display);
  display->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  settingsLayout->addWidget(display);

  auto* ascii = new QGroupBox("ASCII display", settingsArea_);
  ascii->setObjectName("GroupBox3");
  auto* asciiLayout = new QVBoxLayout(ascii);
  asciiLayout->setContentsMargins(4, 0, 4, 0);
  asciiLayout->setSpacing(0);
  asciiCheck = new QCheckBox("Enable", ascii);
  asciiCheck->setObjectName("cbEnableASCII");
  oneCharButton = NewRadio("rb1Char", "1 char/reg", ascii);
  twoCharButton = NewRadio("rb2Char", "2 char/reg", ascii);
  twoCharSwappedButton = NewRadio("rb2CharSwapped", "2 char/reg sw", ascii);
  oneCharButton->setChecked(true);
  asciiLayout->addWidget(asciiCheck);
  for (QRadioButton* radio : {oneCharButton, twoCharButton, twoCharSwappedButton}) {
    radio->setEnabled(false);
    asciiLayout->addWidget(radio);
  }
  ascii->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  settingsLayout->addWidget(ascii);
  settingsLayout->addStretch(1);

  grid = new StringGrid(this);
  grid->setObjectName("StringGrid1");
  gridModel_ = new WindowGridModel(document_, grid);
  gridModel_->SetPalette(grid->palette());
  gridModel_->aliasChanged = [this] { MarkChanged(); };
  grid->setModel(gridModel_);
  grid->setItemDelegate(new CellPainter(grid));
  grid->cellRightPressed = [this](int column, int row) { OnCellSelected(column, row); };
  grid->columnResized = [this] { MarkChanged(); };

  gridMenu = new QMenu(this);
  gridMenu->setObjectName("GridPopup");
  QAction* logValue = gridMenu->addAction("Log this value");
  logValue->setObjectName("Logthisvalue1");
  logValue->setEnabled(false);
  gridMenu->addAction("Define fixed background")->setObjectName("SetBackgroundcolor1");
  gridMenu->addAction("Define threshold background")->setObjectName("DefineThreshold1");
  CreateValueActions();
  gridMenu->addSeparator();
  writeSelectionAction_ = gridMenu->addAction("Write selection…");
  writeSelectionAction_->setObjectName("WriteSelection1");
  singleRegister16Action_ = gridMenu->addAction("Write single registers with function 16");
  singleRegister16Action_->setObjectName("SingleRegister16");
  singleRegister16Action_->setCheckable(true);

  statusBar = new QStatusBar(this);
  statusBar->setObjectName("StatusBar");
  const int widths[] = {100, 100, 100, 50};
  const char* texts[] = {"Polls : 0", "OK : 0", "Errors : 0", ""};
  for (int i = 0; i < 4; ++i) {
    panels_[i] = new QLabel(texts[i], statusBar);
    panels_[i]->setObjectName(QString("StatusPanel%1").arg(i));
    // A fixed size in both directions: a counter's new text then asks no layout above it to
    // fit again (which would re-elide the frame's title at every poll), and an opaque panel
    // repaints itself alone.
    panels_[i]->setFixedSize(widths[i], panels_[i]->fontMetrics().height() + 2);
    panels_[i]->setAutoFillBackground(true);
    statusBar->addWidget(panels_[i]);
  }
  statusBar->setContextMenuPolicy(Qt::CustomContextMenu);
  statusBar->installEventFilter(this);
  statusBarMenu = new QMenu(this);
  statusBarMenu->setObjectName("StatusBarPopup");
  statusBarMenu->addAction("Reset frame counters")->setObjectName("Resetframecounter1");
}

void DataWindow::CreateFormatControls(QWidget* display) {
  auto* displayLayout = new QGridLayout(display);
  displayLayout->setContentsMargins(4, 0, 4, 0);
  displayLayout->setHorizontalSpacing(4);
  displayLayout->setVerticalSpacing(0);
  decimalButton = NewRadio("RBDecimal", "Decimal", display);
  integerButton = NewRadio("RBInteger", "Integer", display);
  hexadecimalButton = NewRadio("RBHexadecimal", "Hexadecimal", display);
  binaryButton = NewRadio("RBBinary", "Binary", display);
  floatButton = NewRadio("RBFloat", "32bit float", display);
  swappedFloatButton = NewRadio("RBSwFloat", "32bit sw. float", display);
  doubleButton = NewRadio("RBDouble", "64bit float", display);
  swappedDoubleButton = NewRadio("RBSwDouble", "64bit sw. float", display);
  decimalButton->setChecked(true);
  // The buttons fill downwards, four to a column: index 5, the swapped 32-bit float, lands in row
  // 1 of the second column.
  const std::array<QRadioButton*, 8> formats = DisplayFormatButtons();
  for (int i = 0; i < 8; ++i) displayLayout->addWidget(formats[i], i % 4, i / 4);

  // The other number types and byte orders in a third column: a choice in a list selects "More:"
  // at once.
  moreButton = NewRadio("RBMore", "More:", display);
  moreButton->setToolTip("Any integer or float type, in any byte order");
  numberTypeCombo = new QComboBox(display);
  numberTypeCombo->setObjectName("CBNumberType");
  // Counts through the enumerators as integers, so they must follow each other without gaps from
  // Int16 to Float64. The value goes in as item data, which OnFormatChanged reads back.
  for (int type = int(NumberType::Int16); type <= int(NumberType::Float64); ++type) {
    numberTypeCombo->addItem(NumberTypeName(static_cast<NumberType>(type)), type);
  }
  // Chosen before ConnectHandlers runs, so that presetting the list does not select "More:".
  numberTypeCombo->setCurrentIndex(numberTypeCombo->findData(int(NumberType::Int32)));
  wordOrderCombo = new QComboBox(display);
  wordOrderCombo->setObjectName("CBWordOrder");
  for (int order = int(WordOrder::ABCD); order <= int(WordOrder::DCBA); ++order) {
    const auto value = static_cast<WordOrder>(order);
    wordOrderCombo->addItem(WordOrderName(value), order);
    wordOrderCombo->setItemData(wordOrderCombo->count() - 1, OrderHint(value), Qt::ToolTipRole);
  }
  displayLayout->addWidget(moreButton, 0, 2);
  displayLayout->addWidget(numberTypeCombo, 1, 2);
  displayLayout->addWidget(wordOrderCombo, 2, 2);
}

void DataWindow::ConnectHandlers() {
  ConnectDefinitionEdit(deviceIdEdit, &DataWindow::OnDeviceIdChanged);
  connect(connectionCombo, &QComboBox::currentIndexChanged, this, &DataWindow::OnConnectionChosen);
  ConnectDefinitionEdit(addressEdit, &DataWindow::OnAddressChanged);
  ConnectDefinitionEdit(lengthEdit, &DataWindow::OnLengthChanged);
  connect(functionCombo, &QComboBox::currentIndexChanged, this, &DataWindow::OnFunctionChanged);
  connect(asciiCheck, &QCheckBox::toggled, this, &DataWindow::OnAsciiToggled);
  // The display options are the user's work too, and decide how wide the values are.
  for (QRadioButton* format : DisplayFormatButtons()) {
    connect(format, &QAbstractButton::toggled, this, &DataWindow::OnFormatChanged);
  }
  connect(moreButton, &QAbstractButton::toggled, this, &DataWindow::OnFormatChanged);
  for (QComboBox* list : {numberTypeCombo, wordOrderCombo}) {
    connect(list, &QComboBox::currentIndexChanged, this, [this] {
      if (moreButton->isChecked()) {
        OnFormatChanged();
      } else {
        moreButton->setChecked(true);
      }
    });
  }
  for (QAbstractButton* option : std::initializer_list<QAbstractButton*>{
           asciiCheck, oneCharButton, twoCharButton, twoCharSwappedButton}) {
    connect(option, &QAbstractButton::toggled, this, [this] {
      MarkChanged();
      FitValueColumns();
      // The values shown, and the write dialog's start, follow the new option at once.
      if (document_.PolledCount > 0) ShowPolledValues(false);
    });
  }

  const auto select = [this](const QModelIndex& index) {
    if (index.isValid() && !StringGrid::IsFixedCell(index.column(), index.row()))
      OnCellSelected(index.column(), index.row());
  };
  connect(grid->selectionModel(), &QItemSelectionModel::currentChanged, this, select);
  // A click on the cell that is already current selects it again, as a new selection does.
  connect(grid, &QAbstractItemView::pressed, this, select);
  connect(grid, &QAbstractItemView::doubleClicked, this, [this] { OnCellDoubleClicked(); });
  // Enter or F2 on a value cell writes it, as a double-click does; the cell is the current one
  // even when another window's cell was selected since.
  grid->valueCellKeyPressed = [this](int column, int row) {
    OnCellSelected(column, row);
    OnCellDoubleClicked();
  };
  grid->contextMenuRequested = [this](const QPoint& globalPos) {
    if (rightClickOpensMenu_) gridMenu->popup(globalPos);
  };
  connect(gridMenu, &QMenu::aboutToShow, this, &DataWindow::OnGridMenuShown);
  connect(gridMenu->findChild<QAction*>("SetBackgroundcolor1"), &QAction::triggered, this,
          &DataWindow::OnDefineFixedBackground);
  connect(writeSelectionAction_, &QAction::triggered, this, &DataWindow::OnWriteSelection);
  connect(singleRegister16Action_, &QAction::toggled, this, [this](bool checked) {
    const uint8_t function = checked ? 16 : 6;
    if (document_.SingleRegisterFunction != function) MarkChanged();
    document_.SingleRegisterFunction = function;
  });
  connect(gridMenu->findChild<QAction*>("DefineThreshold1"), &QAction::triggered, this,
          &DataWindow::OnDefineThreshold);

  connect(statusBar, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { statusBarMenu->popup(statusBar->mapToGlobal(pos)); });
  connect(statusBarMenu->findChild<QAction*>("Resetframecounter1"), &QAction::triggered, this,
          &DataWindow::OnResetCounters);
}

void DataWindow::OnCreate() {
  OnResize();
  lengthEdit->setText("10");
  RebuildGrid();
  for (auto& column : document_.BgColor) column.fill(White);
  DisableDisplayFormats();
}

// The original subtracts its frame from the outer size; measured on the client area the grid
// fills the width and reaches down to the status bar on any frame style.
void DataWindow::OnResize() {
  const int statusHeight = statusBar->sizeHint().height();
  const int errorHeight = errorLabel->sizeHint().height();
  // Narrower than its groups, the window cuts them off at its edge rather than squeeze them
  // over each other; lower than the groups and the status bar, it cuts off the status bar.
  settingsArea_->setGeometry(0, 0, std::max(width(), settingsArea_->minimumSizeHint().width()),
                             kGridTop - errorHeight);
  errorLabel->setGeometry(6, kGridTop - errorHeight, std::max(0, width() - 12), errorHeight);
  grid->setGeometry(kGridLeft, kGridTop, std::max(0, width() - kGridLeft),
                    std::max(0, height() - kGridTop - statusHeight));
  statusBar->setGeometry(0, std::max(kGridTop, height() - statusHeight), width(), statusHeight);
}

void DataWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  OnResize();
}

void DataWindow::OnClose() {
  if (closed_) return;
  closed_ = true;
  if (document_.WindowIndex >= 0) shared_.dataWindows.Empty(document_.WindowIndex);
  if (shared_.pollResults != nullptr) shared_.pollResults->Unsubscribe(*this);
  emit Closed();
}

// For callers that have settled the question of unsaved changes themselves. Closing the frame
// sends a close on to this window, where closeAsked_ skips the question.
void DataWindow::CloseWithoutAsking() {
  closeAsked_ = true;
  if (QMdiSubWindow* frame = Frame()) {
    frame->close();
  } else {
    close();
  }
}

void DataWindow::closeEvent(QCloseEvent* event) {
  // Changes are not dropped without a word: the user may save them, or keep the window.
  if (!closed_ && !closeAsked_ && changed_ && shared_.confirmClose && !shared_.confirmClose(this)) {
    // The frame's Close event set this before the question was asked. Left set, a later close of
    // the window on its own would not take the frame along.
    frameClosing_ = false;
    event->ignore();
    return;
  }
  OnClose();
  event->accept();
  // Closed on its own rather than through its frame: the frame (deleted on close) goes too.
  if (QMdiSubWindow* frame = Frame(); frame != nullptr && !frameClosing_) {
    frameClosing_ = true;
    // Delayed until this event has been handled, because the frame's close sends another one to
    // this window; closed_ lets that one pass without a question. With the frame as context, the
    // call lapses if the frame is deleted first.
    QTimer::singleShot(0, frame, &QWidget::close);
  }
}

void DataWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // System colours and the fixed cells' grey follow the desktop's palette.
  if (event->type() == QEvent::PaletteChange && gridModel_ != nullptr)
    gridModel_->SetPalette(grid->palette());
}

bool DataWindow::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees the frame's close before the frame does, so the flag is set by the time
  // closeEvent runs here.
  if (watched == Frame() && event->type() == QEvent::Close) frameClosing_ = true;
  // Built when asked for, not at every poll.
  if (watched == statusBar && event->type() == QEvent::ToolTip) {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), StatisticsText(), statusBar);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// What the user types takes effect when he presses Enter or leaves the field, not at every key: a
// half-typed 300 would poll unit 30 on the way. A text set by the program (a file, a scan's
// finding) takes effect at once.
void DataWindow::ConnectDefinitionEdit(QLineEdit* edit, void (DataWindow::*apply)()) {
  connect(edit, &QLineEdit::textChanged, this, [this, edit, apply] {
    if (!edit->isModified()) (this->*apply)();
  });
  connect(edit, &QLineEdit::editingFinished, this, [this, edit, apply] {
    if (!edit->isModified()) return;
    edit->setModified(false);
    (this->*apply)();
  });
}

bool DataWindow::AcceptEdit(QLineEdit* edit, const FieldCheck& check, const QString& inUse) {
  if (check.Value) {
    if (document_.ErrorLineKind == ErrorKind::Refusal) ShowErrorText(QString(), ErrorKind::Poll);
    return true;
  }
  // The field goes back to what is polled, and the error line says what was refused.
  {
    const QSignalBlocker blocker(edit);
    edit->setText(inUse);
  }
  ShowErrorText(QString::fromStdString(check.Refusal), ErrorKind::Refusal);
  return false;
}

void DataWindow::OnDeviceIdChanged() {
  const FieldCheck check = CheckDeviceIdText(deviceIdEdit->text().toStdString());
  if (!AcceptEdit(deviceIdEdit, check, QString::number(document_.DeviceID)) ||
      *check.Value == document_.DeviceID) {
    return;
  }
  MarkChanged();
  shared_.dataWindows.Define(document_, {document_.Function, static_cast<uint8_t>(*check.Value),
                                         document_.Address, document_.Length});
  ForgetWriteFailureNoLongerShown();
}

void DataWindow::OnConnectionChosen() {
  if (connectionCombo->currentIndex() < 0) return;
  const auto id = static_cast<uint16_t>(connectionCombo->currentData().toUInt());
  if (id == document_.ConnectionId) return;
  MarkChanged();
  // The old connection's engine takes the window no more once this is set; a poll of it that is
  // running now is not shown here.
  shared_.dataWindows.SetConnection(document_, id);
}

void DataWindow::SetConnections(const std::vector<std::pair<uint16_t, QString>>& connections) {
  const uint16_t kept = document_.ConnectionId;
  {
    const QSignalBlocker blocker(connectionCombo);
    connectionCombo->clear();
    for (const auto& [id, name] : connections) connectionCombo->addItem(name, uint(id));
  }
  const int index = connectionCombo->findData(uint(kept));
  if (index >= 0) {
    const QSignalBlocker blocker(connectionCombo);
    connectionCombo->setCurrentIndex(index);
  } else if (connectionCombo->count() > 0) {
    // Its connection is gone: the first polls it, without counting as a change of the user's.
    const bool changed = changed_;
    connectionCombo->setCurrentIndex(0);
    OnConnectionChosen();
    changed_ = changed;
  }
}

void DataWindow::SetConnection(uint16_t id) {
  const int index = connectionCombo->findData(uint(id));
  if (index >= 0) connectionCombo->setCurrentIndex(index);
}

QString DataWindow::ConnectionName() const { return connectionCombo->currentText(); }

bool DataWindow::ChooseConnectionByName(const QString& name) {
  for (int i = 0; i < connectionCombo->count(); ++i) {
    if (connectionCombo->itemText(i).compare(name, Qt::CaseInsensitive) == 0) {
      connectionCombo->setCurrentIndex(i);
      return true;
    }
  }
  if (connectionCombo->count() == 0) return false;
  connectionCombo->setCurrentIndex(0);
  // Kept like a failed write's text: a good poll does not wipe it at once.
  ShowErrorText(
      QString("No connection \"%1\": polled on \"%2\"").arg(name, connectionCombo->itemText(0)),
      ErrorKind::Note);
  return false;
}

void DataWindow::OnAddressChanged() {
  const bool registerNumbers = shared_.addressingConvention.load();
  const FieldCheck check = CheckAddressText(addressEdit->text().toStdString(), registerNumbers);
  const QString inUse = QString::fromStdString(AddressText(document_.Address, registerNumbers));
  if (!AcceptEdit(addressEdit, check, inUse) || *check.Value == document_.Address) return;
  MarkChanged();
  shared_.dataWindows.Define(
      document_, {document_.Function, document_.DeviceID, *check.Value, document_.Length});
  RebuildGrid();
}

void DataWindow::OnLengthChanged() {
  const FieldCheck check = CheckLengthText(lengthEdit->text().toStdString(), document_.Function);
  if (!AcceptEdit(lengthEdit, check, QString::number(document_.Length)) ||
      *check.Value == document_.Length)
    return;
  MarkChanged();
  shared_.dataWindows.Define(
      document_, {document_.Function, document_.DeviceID, document_.Address, *check.Value});
  RebuildGrid();
}

void DataWindow::OnFunctionChanged() {
  const int item = functionCombo->currentIndex();
  if (item >= 0 && item <= 3) {
    MarkChanged();
    shared_.dataWindows.Define(document_, {static_cast<uint8_t>(item + 1), document_.DeviceID,
                                           document_.Address, document_.Length});
    // Only registers have a word to show as anything but a decimal bit.
    if (item >= 2) {
      EnableDisplayFormats();
    } else {
      DisableDisplayFormats();
    }
  }
  RebuildGrid();
}

void DataWindow::OnCellSelected(int column, int row) {
  CellSelection& selection = shared_.selection;
  selection.Address = SelectedAddressOf(document_.Address, column, row);
  selection.Column = static_cast<uint16_t>(column);
  selection.Row = static_cast<uint16_t>(row);
  rightClickOpensMenu_ = true;
  selectedPosition_ = PositionOfCell(column, row);
  emit CellSelected();
}

void DataWindow::OnGridMenuShown() {
  rightClickOpensMenu_ = false;
  // A master writes coils and holding registers only.
  const int table = functionCombo->currentIndex();
  writeSelectionAction_->setEnabled(table == 0 || table == 2);
  singleRegister16Action_->setEnabled(table == 2);
  singleRegister16Action_->setChecked(document_.SingleRegisterFunction == 16);
}

void DataWindow::OnAsciiToggled() {
  const bool enabled = asciiCheck->isChecked();
  for (QRadioButton* radio : {oneCharButton, twoCharButton, twoCharSwappedButton})
    radio->setEnabled(enabled);
}

void DataWindow::OnResetCounters() {
  document_.PollCount = 0;
  document_.OkCount = 0;
  document_.ErrorCount = 0;
  document_.Statistics.Reset();
}

void DataWindow::OnCellDoubleClicked() {
  const CellSelection& selected = shared_.selection;
  // Row labels and alias columns hold nothing to write, nor do the value cells past Length (the
  // rest of the last block and the trailing one): they show no register of the window.
  if (selected.Column == 0 || selected.Column % 2 != 0) return;
  const auto position = static_cast<uint16_t>(selected.Address - document_.Address);
  if (position >= ValueCount()) return;
  // The cell's last polled value; before the first good poll there is none.
  const uint16_t value = position < document_.PolledCount ? document_.RegisterValues[position] : 0;
  const auto prepare = [&](auto* dialog) {
    dialog->deviceId = document_.DeviceID;
    dialog->address = selected.Address;
    dialog->value = value;
    dialog->windowIndex = document_.WindowIndex;
  };
  // A master writes coils and holding registers only.
  switch (functionCombo->currentIndex()) {
    case 0:
      if (WriteCoilDialog* dialog = shared_.writeCoilDialog) {
        prepare(dialog);
        dialog->exec();
      }
      break;
    case 2:
      if (WriteRegisterDialog* dialog = shared_.writeRegisterDialog) {
        prepare(dialog);
        // The value as the window shows it, so that Update without typing writes it unchanged.
        const std::span<const uint16_t> polled(document_.RegisterValues.data(),
                                               static_cast<std::size_t>(document_.PolledCount));
        dialog->valueText =
            QString::fromStdString(WindowEditText(polled, position, Format(), DecimalSeparator()));
        dialog->exec();
      }
      break;
    default:
      break;
  }
}

void DataWindow::OnWriteSelection() {
  WriteSelectionDialog* dialog = shared_.writeSelectionDialog;
  const int table = functionCombo->currentIndex();
  if (dialog == nullptr || (table != 0 && table != 2)) return;
  const std::vector<int> positions = SelectedPositions();
  if (positions.empty()) return;
  // One request covers one range: from the first value selected to the last.
  const int step = table == 2 ? RegistersPerValue(Format()) : 1;
  const std::span<const uint16_t> polled(document_.RegisterValues.data(),
                                         static_cast<std::size_t>(document_.PolledCount));
  dialog->valueTexts.clear();
  for (int p = positions.front(); p <= positions.back(); p += step) {
    const auto position = static_cast<std::size_t>(p);
    // As the cell shows it: nothing before the first good poll.
    std::string text;
    if (table == 2) {
      text = WindowEditText(polled, position, Format(), DecimalSeparator());
    } else if (position < polled.size()) {
      text = std::to_string(polled[position]);
    }
    dialog->valueTexts.push_back(QString::fromStdString(text));
  }
  dialog->deviceId = document_.DeviceID;
  dialog->function = document_.Function;
  dialog->format = Format();
  dialog->windowIndex = document_.WindowIndex;
  dialog->address = static_cast<uint16_t>(document_.Address + positions.front());
  dialog->exec();
}

void DataWindow::OnDefineFixedBackground() {
  if (colourDialog == nullptr) {
    colourDialog = new QColorDialog(this);
    colourDialog->setObjectName("ColorDialog");
    colourDialog->setOption(QColorDialog::DontUseNativeDialog);
  }
  colourDialog->setCurrentColor(ResolveColour(lastBackground_, palette()));
  if (colourDialog->exec() != QDialog::Accepted) return;
  lastBackground_ = CodeOfColour(colourDialog->selectedColor());
  const int column = shared_.selection.Column;
  const int row = shared_.selection.Row;
  if (column >= CellColumns || row >= CellRows) return;
  if (document_.BgColor[column][row] != lastBackground_) MarkChanged();
  document_.BgColor[column][row] = lastBackground_;
  gridModel_->ShowColours(column, row);
}

void DataWindow::OnDefineThreshold() {
  ThresholdDialog* dialog = shared_.thresholdDialog;
  if (dialog == nullptr) return;
  const CellSelection& selected = shared_.selection;
  dialog->targetWindowIndex = document_.WindowIndex;
  dialog->targetColumn = selected.Column;
  dialog->targetRow = selected.Row;
  const bool inTable = selected.Column < CellColumns && selected.Row < CellRows;
  const CellThreshold before =
      inTable ? document_.Thresholds[selected.Column][selected.Row] : CellThreshold{};
  dialog->exec();
  if (inTable) {
    const CellThreshold& after = document_.Thresholds[selected.Column][selected.Row];
    if (!(before == after)) MarkChanged();
  }
  gridModel_->ShowColours(selected.Column, selected.Row);
}

void DataWindow::RebuildGrid() {
  // What was polled belongs to the definition before this change.
  ForgetValues();
  ForgetWriteFailureNoLongerShown();
  const std::optional<GridLayout> layout =
      LayoutGrid(document_.Length, document_.Address, functionCombo->currentIndex(),
                 shared_.addressingConvention.load());
  // Beyond 100 the layout stays; its values, no longer the slave's, went with ForgetValues.
  if (!layout) return;

  const int fixedWidth =
      grid->columnCount() > 0 ? grid->columnWidth(0) : StringGrid::DefaultColumnWidth;
  document_.RefillAliasCells();
  gridModel_->Relayout(*layout);
  // As if the columns were made anew: only the label column keeps the width the user gave it.
  grid->setColumnWidth(0, fixedWidth);
  for (int column = 1; column < layout->Columns; ++column) {
    grid->setColumnWidth(column,
                         column % 2 == 0 ? kValueColumnWidth : StringGrid::DefaultColumnWidth);
  }
  FitValueColumns();

  // A current cell, as the original grid always has one; set quietly, as no one selected it.
  const QSignalBlocker blocker(grid->selectionModel());
  grid->selectionModel()->setCurrentIndex(grid->model()->index(1, 1),
                                          QItemSelectionModel::NoUpdate);
}

void DataWindow::ShowAddressingConvention() {
  const bool registerNumbers = shared_.addressingConvention.load();
  {
    // Quietly: the edit's text names the Address in use, which does not change.
    const QSignalBlocker blocker(addressEdit);
    addressEdit->setText(QString::fromStdString(AddressText(document_.Address, registerNumbers)));
  }
  // The blocks the grid has now, which a Length over 100 has left as they were.
  const int columns = grid->columnCount();
  const std::optional<GridLayout> layout =
      LayoutGrid(static_cast<uint16_t>(std::max(columns - 3, 0) / 2 * 10), document_.Address,
                 functionCombo->currentIndex(), registerNumbers);
  if (layout) gridModel_->Relabel(*layout);
}

// Only widens: a column the user has dragged wider stays so, and going back to a shorter format
// does not narrow it. The 8 pixels are room around the text.
void DataWindow::FitValueColumns() {
  const int needed = grid->fontMetrics().horizontalAdvance(WidestCellText(Format(), Ascii())) + 8;
  for (int column = 2; column < grid->columnCount(); column += 2) {
    if (grid->columnWidth(column) < needed) grid->setColumnWidth(column, needed);
  }
}

// The order is a contract: a button's index is the value of its DisplayFormat, which
// OnFormatChanged and SetFormat cast to and from, and it also decides the button's place on the
// form.
std::array<QRadioButton*, 8> DataWindow::DisplayFormatButtons() const {
  return {decimalButton, integerButton,      hexadecimalButton, binaryButton,
          floatButton,   swappedFloatButton, doubleButton,      swappedDoubleButton};
}

void DataWindow::EnableFormatControls(bool enabled) {
  for (QRadioButton* radio : DisplayFormatButtons()) radio->setEnabled(enabled);
  for (QWidget* control :
       std::initializer_list<QWidget*>{moreButton, numberTypeCombo, wordOrderCombo}) {
    control->setEnabled(enabled);
  }
}

void DataWindow::EnableDisplayFormats() { EnableFormatControls(true); }

void DataWindow::DisableDisplayFormats() {
  // Checking Decimal unchecks whichever format was active, "More:" included, and the signal brings
  // OnFormatChanged, so ValueFormat falls back to decimal as well.
  decimalButton->setChecked(true);
  EnableFormatControls(false);
}

void DataWindow::OnFormatChanged() {
  WindowFormat format;
  if (moreButton->isChecked()) {
    format.Number = NumberFormat{static_cast<NumberType>(numberTypeCombo->currentData().toInt()),
                                 static_cast<WordOrder>(wordOrderCombo->currentData().toInt())};
  } else {
    const std::array<QRadioButton*, 8> buttons = DisplayFormatButtons();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (buttons[i]->isChecked()) format.Display = static_cast<DisplayFormat>(i);
    }
  }
  // A change of radio button toggles two of them: the second finds nothing new.
  if (format == document_.ValueFormat) return;
  document_.ValueFormat = format;
  MarkChanged();
  FitValueColumns();
  // The texts, the threshold colours (they compare the value read) and the write dialog's start
  // follow the new format at once.
  if (document_.PolledCount > 0) ShowPolledValues(true);
  emit ValuesChanged();
}

void DataWindow::SetFormat(const WindowFormat& format) {
  if (format.Number) {
    {
      // Unblocked, the first list's change could apply the new type with the old byte order before
      // the second list is set.
      const QSignalBlocker typeBlocker(numberTypeCombo);
      const QSignalBlocker orderBlocker(wordOrderCombo);
      numberTypeCombo->setCurrentIndex(numberTypeCombo->findData(int(format.Number->Type)));
      wordOrderCombo->setCurrentIndex(wordOrderCombo->findData(int(format.Number->Order)));
    }
    moreButton->setChecked(true);
  } else {
    DisplayFormatButtons()[static_cast<int>(format.Display)]->setChecked(true);
  }
  // Also when the button was checked already, the lists having changed.
  OnFormatChanged();
}

AsciiMode DataWindow::Ascii() const {
  // The box wins over the radio buttons, which keep their choice for when it is ticked again.
  if (!asciiCheck->isChecked()) return AsciiMode::Off;
  if (twoCharButton->isChecked()) return AsciiMode::TwoChar;
  if (twoCharSwappedButton->isChecked()) return AsciiMode::TwoCharSwapped;
  return AsciiMode::OneChar;
}

}  // namespace quelby
