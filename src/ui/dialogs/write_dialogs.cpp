#include "ui/dialogs/write_dialogs.h"

#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/textconv.h"
#include "protocol/value_codec.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/digits_only.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"
#include "workspace/window_document.h"
#include "workspace/window_format.h"
#include "workspace/window_writes.h"
#include "workspace/workspace.h"

namespace quelby {

namespace {

// Has to run before the dialog is first shown, because setWindowFlags hides a widget that is
// already visible. The fixed size also means that the layouts must fit within width and height.
void SetUpDialog(QDialog* dialog, const char* name, const QString& caption, int width, int height) {
  dialog->setObjectName(QString::fromLatin1(name));
  dialog->setWindowTitle(caption);
  dialog->setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dialog->setFont(QFont(QStringLiteral("Tahoma"), 8));
  dialog->setFixedSize(width, height);
}

// The new widget is not deleted here: the parent passed as the last argument owns it, so leaving
// the parent out would leak it.
template <typename T, typename... Args>
T* Named(const char* name, Args&&... args) {
  auto* widget = new T(std::forward<Args>(args)...);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// Neither button may act as the dialog's default: Enter in the value field runs Update once,
// through OnValueKeyPress, and Enter elsewhere does nothing.
QPushButton* PlainButton(const char* name, const QString& caption, QWidget* parent) {
  auto* button = Named<QPushButton>(name, caption, parent);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

// The unit and zero-based address typed in the two edits, by the data window's own checks; on a
// refusal the standard error box says why and nothing is given.
std::optional<std::pair<uint8_t, uint16_t>> TypedTarget(QWidget* dialog, const QLineEdit* unit,
                                                        const QLineEdit* address,
                                                        bool registerNumbers) {
  const FieldCheck unitCheck = CheckDeviceIdText(unit->text().toStdString());
  const FieldCheck addressCheck = CheckAddressText(address->text().toStdString(), registerNumbers);
  for (const FieldCheck* check : {&unitCheck, &addressCheck}) {
    if (!check->Value) {
      ShowStandardError(dialog, QString::fromStdString(check->Refusal));
      return std::nullopt;
    }
  }
  return std::pair{static_cast<uint8_t>(*unitCheck.Value), *addressCheck.Value};
}

// Update on the left, Cancel on the right.
QHBoxLayout* ButtonRow(QPushButton* update, QPushButton* cancel) {
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(update);
  buttons->addStretch();
  buttons->addWidget(cancel);
  return buttons;
}

QString ShownAddress(uint16_t address, bool registerNumbers) {
  return QString::fromStdString(AddressText(address, registerNumbers));
}

QString Hex4(uint16_t value) {
  return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

constexpr int RegisterDialogWidth = 191;
constexpr int RegisterDialogHeight = 179;

}  // namespace

// ---- WriteCoilDialog ----

WriteCoilDialog::WriteCoilDialog(QWidget* mainWindow, Workspace& dataWindows,
                                 std::atomic<bool>& addressingConvention)
    : QDialog(mainWindow),
      mainWindow_(mainWindow),
      dataWindows_(dataWindows),
      addressingConvention_(addressingConvention) {
  CreateControls();
  connect(updateButton, &QPushButton::clicked, this, &WriteCoilDialog::OnUpdateClicked);
  connect(cancelButton, &QPushButton::clicked, this, &WriteCoilDialog::OnCancelClicked);
}

void WriteCoilDialog::CreateControls() {
  SetUpDialog(this, "WriteCoilForm", QStringLiteral("Write coil"), 214, 208);

  deviceIdLabel = Named<QLabel>("Label1", QStringLiteral("Device ID :"), this);
  deviceIdEdit = Named<QLineEdit>("Edit1", QStringLiteral("Edit1"), this);
  addressLabel = Named<QLabel>("Label2", QStringLiteral("Address :"), this);
  addressEdit = Named<QLineEdit>("Edit2", QStringLiteral("Edit2"), this);
  valueBox = Named<QGroupBox>("GroupBox1", QStringLiteral("Value"), this);
  offButton = Named<QRadioButton>("RBOff", QStringLiteral("Off"), valueBox);
  onButton = Named<QRadioButton>("RBOn", QStringLiteral("On"), valueBox);
  offButton->setChecked(true);
  TakeDigitsOnly(deviceIdEdit);
  TakeDigitsOnly(addressEdit);
  updateButton = PlainButton("Button1", QStringLiteral("Update"), this);
  cancelButton = PlainButton("Button2", QStringLiteral("Cancel"), this);

  auto* fields = new QGridLayout;
  fields->addWidget(deviceIdLabel, 0, 0);
  fields->addWidget(deviceIdEdit, 0, 1);
  fields->addWidget(addressLabel, 1, 0);
  fields->addWidget(addressEdit, 1, 1);
  auto* values = new QHBoxLayout(valueBox);
  values->addWidget(offButton);
  values->addWidget(onButton);
  QHBoxLayout* buttons = ButtonRow(updateButton, cancelButton);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(fields);
  form->addWidget(valueBox);
  form->addStretch();
  form->addLayout(buttons);
}

// Reloads the controls from the public members at each new showing, so one dialog object can serve
// any number of cells.
void WriteCoilDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window restored by the window system is no new showing.
  if (!event->spontaneous()) OnShow();
}

void WriteCoilDialog::OnShow() {
  const bool registerNumbers = addressingConvention_.load();
  deviceIdEdit->setText(QString::number(deviceId));
  addressLabel->setText(registerNumbers ? QStringLiteral("Coil number :")
                                        : QStringLiteral("Coil address :"));
  addressEdit->setText(ShownAddress(address, registerNumbers));
  // One of two exclusive radio buttons: checking one unchecks the other.
  (value != 0 ? onButton : offButton)->setChecked(true);
  CenterOver(this, mainWindow_);
}

void WriteCoilDialog::OnUpdateClicked() {
  // The request goes where the dialog says, as typed over the cell's own unit and address.
  const auto target = TypedTarget(this, deviceIdEdit, addressEdit, addressingConvention_.load());
  if (!target) return;
  if (WindowDocument* window = dataWindows_.At(windowIndex)) {
    const uint16_t coil = onButton->isChecked() ? 1 : 0;
    dataWindows_.QueueWrite(*window, {5, target->first, target->second, 1, {coil, 0, 0, 0}});
  }
  accept();
}

void WriteCoilDialog::OnCancelClicked() { reject(); }

// ---- WriteRegisterDialog ----

WriteRegisterDialog::WriteRegisterDialog(QWidget* mainWindow, Workspace& dataWindows,
                                         std::atomic<bool>& addressingConvention)
    : QDialog(mainWindow),
      mainWindow_(mainWindow),
      dataWindows_(dataWindows),
      addressingConvention_(addressingConvention) {
  CreateControls();
  connect(updateButton, &QPushButton::clicked, this, &WriteRegisterDialog::OnUpdateClicked);
  connect(cancelButton, &QPushButton::clicked, this, &WriteRegisterDialog::OnCancelClicked);
  valueEdit->installEventFilter(this);
}

void WriteRegisterDialog::CreateControls() {
  SetUpDialog(this, "WriteRegisterForm", QStringLiteral("WriteRegisterForm"), RegisterDialogWidth,
              RegisterDialogHeight);

  deviceIdLabel = Named<QLabel>("Label1", QStringLiteral("Node :"), this);
  deviceIdEdit = Named<QLineEdit>("Edit1", QStringLiteral("0"), this);
  registerBox = Named<QGroupBox>("GroupBox1", QString(), this);
  addressLabel = Named<QLabel>("Label2", QStringLiteral("Address:"), registerBox);
  addressEdit = Named<QLineEdit>("Edit2", QStringLiteral("0"), registerBox);
  valueLabel = Named<QLabel>("Label3", QStringLiteral("Value :"), registerBox);
  valueEdit = Named<QLineEdit>("Edit3", QStringLiteral("0"), registerBox);
  TakeDigitsOnly(deviceIdEdit);
  TakeDigitsOnly(addressEdit);
  updateButton = PlainButton("Button1", QStringLiteral("Update"), this);
  cancelButton = PlainButton("Button2", QStringLiteral("Cancel"), this);
  // The value comes first in the tab order of its group.
  setTabOrder(deviceIdEdit, valueEdit);
  setTabOrder(valueEdit, addressEdit);
  setTabOrder(addressEdit, updateButton);

  auto* node = new QHBoxLayout;
  node->addWidget(deviceIdLabel);
  node->addWidget(deviceIdEdit);
  auto* group = new QGridLayout(registerBox);
  group->addWidget(addressLabel, 0, 0);
  group->addWidget(addressEdit, 0, 1);
  group->addWidget(valueLabel, 1, 0);
  group->addWidget(valueEdit, 1, 1);
  QHBoxLayout* buttons = ButtonRow(updateButton, cancelButton);
  CreateMaskControls();
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(node);
  form->addWidget(registerBox);
  form->addWidget(maskCheck);
  form->addWidget(maskPanel);
  form->addStretch();
  form->addLayout(buttons);
}

void WriteRegisterDialog::CreateMaskControls() {
  maskCheck = Named<QCheckBox>("MaskWriteCheck", QStringLiteral("Mask write"), this);
  maskPanel = Named<QWidget>("MaskPanel", this);
  auto* bits = new QGridLayout(maskPanel);
  bits->setContentsMargins(0, 0, 0, 0);
  bits->setHorizontalSpacing(2);
  bits->setVerticalSpacing(0);
  // Bit 15 on the left, as the register's digits are written.
  for (int bit = 0; bit < 16; ++bit) {
    const int column = 15 - bit;
    auto* label = new QLabel(QString::number(bit), maskPanel);
    label->setAlignment(Qt::AlignCenter);
    bits->addWidget(label, 0, column);
    auto* check = new QCheckBox(maskPanel);
    check->setObjectName(QStringLiteral("Bit%1").arg(bit));
    check->setTristate(true);
    check->setCheckState(Qt::PartiallyChecked);
    check->setToolTip(QStringLiteral("Bit %1: checked sets it, unchecked clears it, partly "
                                     "checked keeps it")
                          .arg(bit));
    bits->addWidget(check, 1, column, Qt::AlignCenter);
    bitChecks[static_cast<std::size_t>(bit)] = check;
    connect(check, &QCheckBox::stateChanged, this, &WriteRegisterDialog::ShowMasks);
  }
  masksLabel = Named<QLabel>("MasksLabel", QString(), maskPanel);
  bits->addWidget(masksLabel, 2, 0, 1, 16);
  maskPanel->setVisible(false);
  connect(maskCheck, &QCheckBox::toggled, this, &WriteRegisterDialog::OnMaskToggled);
}

void WriteRegisterDialog::OnMaskToggled() {
  const bool mask = maskCheck->isChecked();
  valueLabel->setVisible(!mask);
  valueEdit->setVisible(!mask);
  maskPanel->setVisible(mask);
  ShowMasks();
  if (mask) {
    layout()->activate();
    setFixedSize(layout()->sizeHint().expandedTo(QSize(RegisterDialogWidth, RegisterDialogHeight)));
  } else {
    setFixedSize(RegisterDialogWidth, RegisterDialogHeight);
  }
}

namespace {

std::array<BitAction, 16> BitActionsOf(const std::array<QCheckBox*, 16>& checks) {
  std::array<BitAction, 16> actions{};
  for (std::size_t bit = 0; bit < checks.size(); ++bit) {
    const Qt::CheckState state = checks[bit]->checkState();
    actions[bit] = state == Qt::Checked     ? BitAction::Set
                   : state == Qt::Unchecked ? BitAction::Clear
                                            : BitAction::Keep;
  }
  return actions;
}

}  // namespace

void WriteRegisterDialog::ShowMasks() {
  const RegisterMasks masks = MasksOf(BitActionsOf(bitChecks));
  masksLabel->setText(
      QStringLiteral("AND %1  OR %2   %3 → %4")
          .arg(Hex4(masks.And), Hex4(masks.Or), Hex4(value), Hex4(MaskedRegister(value, masks))));
}

void WriteRegisterDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) OnShow();
}

// Both Enter keys count, Key_Return on the main block and Key_Enter on the keypad. Returning true
// ends the event here, so neither the field nor the dialog handles it a second time. Other events
// take their normal way.
bool WriteRegisterDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == valueEdit && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      OnValueKeyPress('\r');
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void WriteRegisterDialog::OnShow() {
  const bool registerNumbers = addressingConvention_.load();
  deviceIdEdit->setText(QString::number(deviceId));
  addressLabel->setText(registerNumbers ? QStringLiteral("Number") : QStringLiteral("Address"));
  addressEdit->setText(ShownAddress(address, registerNumbers));
  valueEdit->setText(valueText);
  valueEdit->setFocus();
  valueEdit->selectAll();
  // Bits checked for another register would change this one's: every showing keeps all.
  for (QCheckBox* check : bitChecks) check->setCheckState(Qt::PartiallyChecked);
  ShowMasks();
  CenterOver(this, mainWindow_);
}

void WriteRegisterDialog::OnUpdateClicked() {
  WindowDocument* model = dataWindows_.At(windowIndex);
  if (model == nullptr) {
    // The window has gone: there is nothing left to write to.
    reject();
    return;
  }
  const auto target = TypedTarget(this, deviceIdEdit, addressEdit, addressingConvention_.load());
  if (!target) return;
  if (maskCheck->isChecked()) {
    const RegisterMasks masks = MasksOf(BitActionsOf(bitChecks));
    dataWindows_.QueueWrite(
        *model, {MaskWriteFunction, target->first, target->second, 1, {masks.And, masks.Or, 0, 0}});
    accept();
    return;
  }
  RegisterWrite write;
  try {
    write = EncodeRegisterWrite(valueEdit->text().toStdString(), model->ValueFormat,
                                DecimalSeparator(), model->SingleRegisterFunction);
  } catch (const ConversionError& error) {
    // The request stays as it was and the dialog stays open for a corrected value.
    ShowStandardError(this, QString::fromStdString(error.what()));
    return;
  }
  dataWindows_.QueueWrite(
      *model, {write.Function, target->first, target->second, write.Count, write.Values});
  accept();
}

void WriteRegisterDialog::OnCancelClicked() { reject(); }

// Carriage return acts like a click on Update, with the same checks and outcomes; other characters
// do nothing.
void WriteRegisterDialog::OnValueKeyPress(char key) {
  if (key == '\r') OnUpdateClicked();
}

// ---- WriteSelectionDialog ----

WriteSelectionDialog::WriteSelectionDialog(QWidget* mainWindow, Workspace& dataWindows,
                                           std::atomic<bool>& addressingConvention)
    : QDialog(mainWindow),
      mainWindow_(mainWindow),
      dataWindows_(dataWindows),
      addressingConvention_(addressingConvention) {
  setObjectName(QStringLiteral("WriteSelectionForm"));
  setWindowTitle(QStringLiteral("Write selection"));
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  deviceIdLabel = Named<QLabel>("LabelDevice", QStringLiteral("Device ID :"), this);
  deviceIdEdit = Named<QLineEdit>("EditDevice", QStringLiteral("0"), this);
  TakeDigitsOnly(deviceIdEdit);
  valueTable = Named<QTableWidget>("SelectionTable", 0, 2, this);
  valueTable->verticalHeader()->setVisible(false);
  valueTable->horizontalHeader()->setStretchLastSection(true);
  valueTable->setSelectionMode(QAbstractItemView::SingleSelection);
  updateButton = PlainButton("ButtonUpdate", QStringLiteral("Update"), this);
  cancelButton = PlainButton("ButtonCancel", QStringLiteral("Cancel"), this);

  auto* node = new QHBoxLayout;
  node->addWidget(deviceIdLabel);
  node->addWidget(deviceIdEdit);
  QHBoxLayout* buttons = ButtonRow(updateButton, cancelButton);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(node);
  form->addWidget(valueTable, 1);
  form->addLayout(buttons);
  resize(260, 320);

  connect(updateButton, &QPushButton::clicked, this, &WriteSelectionDialog::OnUpdateClicked);
  connect(cancelButton, &QPushButton::clicked, this, &WriteSelectionDialog::OnCancelClicked);
}

void WriteSelectionDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) OnShow();
}

void WriteSelectionDialog::OnShow() {
  const bool registerNumbers = addressingConvention_.load();
  deviceIdEdit->setText(QString::number(deviceId));
  valueTable->setHorizontalHeaderLabels(
      {registerNumbers ? QStringLiteral("Number") : QStringLiteral("Address"),
       QStringLiteral("Value")});
  const int width = function == 1 ? 1 : RegistersPerValue(format);
  valueTable->setRowCount(static_cast<int>(valueTexts.size()));
  for (int row = 0; row < valueTable->rowCount(); ++row) {
    const auto at = static_cast<uint16_t>(address + row * width);
    auto* shown = new QTableWidgetItem(ShownAddress(at, registerNumbers));
    shown->setFlags(Qt::ItemIsEnabled);
    valueTable->setItem(row, 0, shown);
    valueTable->setItem(row, 1, new QTableWidgetItem(valueTexts[static_cast<std::size_t>(row)]));
  }
  if (valueTable->rowCount() > 0) valueTable->setCurrentCell(0, 1);
  valueTable->setFocus();
  CenterOver(this, mainWindow_);
}

void WriteSelectionDialog::OnUpdateClicked() {
  WindowDocument* model = dataWindows_.At(windowIndex);
  if (model == nullptr) {
    reject();
    return;
  }
  const FieldCheck unit = CheckDeviceIdText(deviceIdEdit->text().toStdString());
  if (!unit.Value) {
    ShowStandardError(this, QString::fromStdString(unit.Refusal));
    return;
  }
  std::vector<std::string> texts;
  for (int row = 0; row < valueTable->rowCount(); ++row)
    texts.push_back(valueTable->item(row, 1)->text().toStdString());
  SelectionWrite selection = EncodeSelectionWrite(function, static_cast<uint8_t>(*unit.Value),
                                                  address, texts, format, DecimalSeparator());
  if (!selection.Refusal.empty()) {
    ShowStandardError(this, QString::fromStdString(selection.Refusal));
    return;
  }
  dataWindows_.QueueWrite(*model, selection.Request);
  accept();
}

void WriteSelectionDialog::OnCancelClicked() { reject(); }

}  // namespace quelby
