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

#include "modbus/write_values.h"
#include "platform/textconv.h"
#include "ui/windows/data_window.h"
#include "windows/data_window_table.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"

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
// through Edit3KeyPress, and Enter elsewhere does nothing.
QPushButton* PlainButton(const char* name, const QString& caption, QWidget* parent) {
  auto* button = Named<QPushButton>(name, caption, parent);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

QString AddressText(uint16_t address, bool registerNumbers) {
  return QString::number(registerNumbers ? address + 1 : address);
}

}  // namespace

// ---- TWriteCoilForm ----

TWriteCoilForm::TWriteCoilForm(QWidget* mainWindow, DataWindowTable& dataWindows,
                               std::atomic<bool>& addressingConvention)
    : QDialog(mainWindow),
      mainWindow_(mainWindow),
      dataWindows_(dataWindows),
      addressingConvention_(addressingConvention) {
  CreateControls();
  connect(Button1, &QPushButton::clicked, this, &TWriteCoilForm::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TWriteCoilForm::Button2Click);
}

void TWriteCoilForm::CreateControls() {
  SetUpDialog(this, "WriteCoilForm", QStringLiteral("Write coil"), 214, 208);

  Label1 = Named<QLabel>("Label1", QStringLiteral("Device ID :"), this);
  Edit1 = Named<QLineEdit>("Edit1", QStringLiteral("Edit1"), this);
  Label2 = Named<QLabel>("Label2", QStringLiteral("Address :"), this);
  Edit2 = Named<QLineEdit>("Edit2", QStringLiteral("Edit2"), this);
  GroupBox1 = Named<QGroupBox>("GroupBox1", QStringLiteral("Value"), this);
  RBOff = Named<QRadioButton>("RBOff", QStringLiteral("Off"), GroupBox1);
  RBOn = Named<QRadioButton>("RBOn", QStringLiteral("On"), GroupBox1);
  RBOff->setChecked(true);
  Button1 = PlainButton("Button1", QStringLiteral("Update"), this);
  Button2 = PlainButton("Button2", QStringLiteral("Cancel"), this);

  auto* fields = new QGridLayout;
  fields->addWidget(Label1, 0, 0);
  fields->addWidget(Edit1, 0, 1);
  fields->addWidget(Label2, 1, 0);
  fields->addWidget(Edit2, 1, 1);
  auto* values = new QHBoxLayout(GroupBox1);
  values->addWidget(RBOff);
  values->addWidget(RBOn);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button1);
  buttons->addStretch();
  buttons->addWidget(Button2);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(fields);
  form->addWidget(GroupBox1);
  form->addStretch();
  form->addLayout(buttons);
}

void TWriteCoilForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window restored by the window system is no new showing.
  if (!event->spontaneous()) FormShow();
}

void TWriteCoilForm::FormShow() {
  const bool registerNumbers = addressingConvention_.load();
  Edit1->setText(QString::number(DeviceID));
  Label2->setText(registerNumbers ? QStringLiteral("Coil number :")
                                  : QStringLiteral("Coil address :"));
  Edit2->setText(AddressText(Address, registerNumbers));
  // One of two exclusive radio buttons: checking one unchecks the other.
  (Value != 0 ? RBOn : RBOff)->setChecked(true);
  CenterOver(this, mainWindow_);
}

void TWriteCoilForm::Button1Click() {
  if (DataWindowModel* window = dataWindows_.At(WindowIndex)) {
    std::lock_guard lock(dataWindows_.Lock());
    window->Write.WriteFunction = 5;
    window->Write.WriteAddress = Address;
    window->Write.WriteDeviceID = static_cast<uint8_t>(DeviceID);
    window->Write.WriteCount = 1;
    window->Write.WriteValues = {static_cast<uint16_t>(RBOn->isChecked() ? 1 : 0), 0, 0, 0};
    window->WritePending = true;
  }
  accept();
}

void TWriteCoilForm::Button2Click() { reject(); }

// ---- TWriteRegisterForm ----

TWriteRegisterForm::TWriteRegisterForm(QWidget* mainWindow, DataWindowTable& dataWindows,
                                       std::atomic<bool>& addressingConvention)
    : QDialog(mainWindow),
      mainWindow_(mainWindow),
      dataWindows_(dataWindows),
      addressingConvention_(addressingConvention) {
  CreateControls();
  connect(Button1, &QPushButton::clicked, this, &TWriteRegisterForm::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TWriteRegisterForm::Button2Click);
  Edit3->installEventFilter(this);
}

void TWriteRegisterForm::CreateControls() {
  SetUpDialog(this, "WriteRegisterForm", QStringLiteral("WriteRegisterForm"), 191, 179);

  Label1 = Named<QLabel>("Label1", QStringLiteral("Node :"), this);
  Edit1 = Named<QLineEdit>("Edit1", QStringLiteral("0"), this);
  GroupBox1 = Named<QGroupBox>("GroupBox1", QString(), this);
  Label2 = Named<QLabel>("Label2", QStringLiteral("Address:"), GroupBox1);
  Edit2 = Named<QLineEdit>("Edit2", QStringLiteral("0"), GroupBox1);
  Label3 = Named<QLabel>("Label3", QStringLiteral("Value :"), GroupBox1);
  Edit3 = Named<QLineEdit>("Edit3", QStringLiteral("0"), GroupBox1);
  Button1 = PlainButton("Button1", QStringLiteral("Update"), this);
  Button2 = PlainButton("Button2", QStringLiteral("Cancel"), this);
  // The value comes first in the tab order of its group.
  setTabOrder(Edit1, Edit3);
  setTabOrder(Edit3, Edit2);
  setTabOrder(Edit2, Button1);

  auto* node = new QHBoxLayout;
  node->addWidget(Label1);
  node->addWidget(Edit1);
  auto* group = new QGridLayout(GroupBox1);
  group->addWidget(Label2, 0, 0);
  group->addWidget(Edit2, 0, 1);
  group->addWidget(Label3, 1, 0);
  group->addWidget(Edit3, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button1);
  buttons->addStretch();
  buttons->addWidget(Button2);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(node);
  form->addWidget(GroupBox1);
  form->addStretch();
  form->addLayout(buttons);
}

void TWriteRegisterForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

bool TWriteRegisterForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Edit3 && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      Edit3KeyPress('\r');
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TWriteRegisterForm::FormShow() {
  const bool registerNumbers = addressingConvention_.load();
  Edit1->setText(QString::number(DeviceID));
  Label2->setText(registerNumbers ? QStringLiteral("Number") : QStringLiteral("Address"));
  Edit2->setText(AddressText(Address, registerNumbers));
  Edit3->setText(ValueText);
  Edit3->setFocus();
  Edit3->selectAll();
  CenterOver(this, mainWindow_);
}

void TWriteRegisterForm::Button1Click() {
  DataWindowModel* model = dataWindows_.At(WindowIndex);
  if (model == nullptr) {
    // The window has gone: there is nothing left to write to.
    reject();
    return;
  }
  // Every window of the table is a data window; its format is the one shown at this moment.
  const auto* window = static_cast<const Ti*>(model);
  RegisterWrite write;
  try {
    write = EncodeRegisterWrite(Edit3->text().toStdString(), window->Format(), DecimalSeparator());
  } catch (const ConversionError& error) {
    // The request stays as it was and the dialog stays open for a corrected value.
    ShowStandardError(this, QString::fromStdString(error.what()));
    return;
  }
  {
    std::lock_guard lock(dataWindows_.Lock());
    model->Write.WriteFunction = write.Function;
    model->Write.WriteCount = write.Count;
    model->Write.WriteValues = write.Values;
    model->Write.WriteAddress = Address;
    model->Write.WriteDeviceID = static_cast<uint8_t>(DeviceID);
    model->WritePending = true;
  }
  accept();
}

void TWriteRegisterForm::Button2Click() { reject(); }

void TWriteRegisterForm::Edit3KeyPress(char key) {
  if (key == '\r') Button1Click();
}

}  // namespace quelby
