#include "ui/dialogs/write_dialogs.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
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
#include "workspace/workspace.h"

namespace quelby {

namespace {

void SetUpDialog(QDialog* dialog, const char* name, const QString& caption, int width, int height) {
  dialog->setObjectName(QString::fromLatin1(name));
  dialog->setWindowTitle(caption);
  dialog->setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dialog->setFont(QFont(QStringLiteral("Tahoma"), 8));
  dialog->setFixedSize(width, height);
}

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

QString ShownAddress(uint16_t address, bool registerNumbers) {
  return QString::fromStdString(AddressText(address, registerNumbers));
}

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
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(updateButton);
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(fields);
  form->addWidget(valueBox);
  form->addStretch();
  form->addLayout(buttons);
}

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
  SetUpDialog(this, "WriteRegisterForm", QStringLiteral("WriteRegisterForm"), 191, 179);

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
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(updateButton);
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(node);
  form->addWidget(registerBox);
  form->addStretch();
  form->addLayout(buttons);
}

void WriteRegisterDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) OnShow();
}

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
  RegisterWrite write;
  try {
    write =
        EncodeWindowWrite(valueEdit->text().toStdString(), model->ValueFormat, DecimalSeparator());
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

void WriteRegisterDialog::OnValueKeyPress(char key) {
  if (key == '\r') OnUpdateClicked();
}

}  // namespace quelby
