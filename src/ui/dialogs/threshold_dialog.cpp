#include "ui/dialogs/threshold_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "platform/textconv.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"
#include "ui/widgets/colour_box.h"
#include "workspace/workspace.h"

namespace quelby {

namespace {

constexpr int kClientWidth = 431;
constexpr int kClientHeight = 269;

}  // namespace

ThresholdDialog::ThresholdDialog(QWidget* parent, Workspace& dataWindows)
    : QDialog(parent), dataWindows_(dataWindows) {
  setObjectName("ThresholdWindow");
  setWindowTitle("Threshold Display");
  setModal(true);
  setFont(QFont("Tahoma", 8));
  setFixedSize(kClientWidth, kClientHeight);

  enableCheck = new QCheckBox("Enable threshold display", this);
  enableCheck->setObjectName("CheckBox1");

  typeBox = new QGroupBox("Threshold type", this);
  typeBox->setObjectName("GroupBox1");
  simpleButton = new QRadioButton("Simple threshold", typeBox);
  simpleButton->setObjectName("RadioButton1");
  rangeButton = new QRadioButton("Range threshold", typeBox);
  rangeButton->setObjectName("RadioButton2");
  simpleButton->setChecked(true);
  auto* typeLayout = new QVBoxLayout(typeBox);
  typeLayout->addWidget(simpleButton);
  typeLayout->addWidget(rangeButton);
  typeLayout->addStretch(1);

  parametersBox = new QGroupBox("Threshold parameters", this);
  parametersBox->setObjectName("GroupBox2");
  lowValueLabel = new QLabel(parametersBox);
  lowValueLabel->setObjectName("LParam1");
  lowValueEdit = new QLineEdit("0", parametersBox);
  lowValueEdit->setObjectName("EParam1");
  highValueLabel = new QLabel(parametersBox);
  highValueLabel->setObjectName("LParam2");
  highValueEdit = new QLineEdit("0", parametersBox);
  highValueEdit->setObjectName("EParam2");
  lowColourLabel = new QLabel(parametersBox);
  lowColourLabel->setObjectName("LColor1");
  lowColourBox = new ColourBox(parametersBox);
  lowColourBox->setObjectName("Threshold1CB");
  highColourLabel = new QLabel(parametersBox);
  highColourLabel->setObjectName("LColor2");
  highColourBox = new ColourBox(parametersBox);
  highColourBox->setObjectName("Threshold2CB");
  lowValueLabel->setBuddy(lowValueEdit);
  highValueLabel->setBuddy(highValueEdit);
  lowColourLabel->setBuddy(lowColourBox);
  highColourLabel->setBuddy(highColourBox);
  auto* parameters = new QGridLayout(parametersBox);
  parameters->addWidget(lowValueLabel, 0, 0);
  parameters->addWidget(lowValueEdit, 0, 1);
  parameters->addWidget(highValueLabel, 1, 0);
  parameters->addWidget(highValueEdit, 1, 1);
  parameters->addWidget(lowColourLabel, 2, 0);
  parameters->addWidget(lowColourBox, 2, 1);
  parameters->addWidget(highColourLabel, 3, 0);
  parameters->addWidget(highColourBox, 3, 1);
  parameters->setColumnStretch(1, 1);
  parameters->setRowStretch(4, 1);

  updateButton = new QPushButton("Update", this);
  updateButton->setObjectName("Button1");
  updateButton->setDefault(true);
  cancelButton = new QPushButton("Cancel", this);
  cancelButton->setObjectName("Button2");

  auto* groups = new QHBoxLayout;
  groups->addWidget(typeBox);
  groups->addWidget(parametersBox, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(updateButton);
  buttons->addWidget(cancelButton);
  auto* form = new QVBoxLayout(this);
  form->addWidget(enableCheck);
  form->addLayout(groups, 1);
  form->addLayout(buttons);

  // The design state: simple labels, parameters disabled with the check box unchecked.
  OnSimpleClicked();
  OnEnableClicked();

  connect(enableCheck, &QCheckBox::clicked, this, &ThresholdDialog::OnEnableClicked);
  connect(simpleButton, &QRadioButton::clicked, this, &ThresholdDialog::OnSimpleClicked);
  connect(rangeButton, &QRadioButton::clicked, this, &ThresholdDialog::OnRangeClicked);
  connect(updateButton, &QPushButton::clicked, this, &ThresholdDialog::OnUpdateClicked);
  connect(cancelButton, &QPushButton::clicked, this, &ThresholdDialog::OnCancelClicked);
}

CellThreshold* ThresholdDialog::TargetCell() const {
  if (targetColumn < 0 || targetColumn >= CellColumns || targetRow < 0 || targetRow >= CellRows) {
    return nullptr;
  }
  WindowDocument* window = dataWindows_.At(targetWindowIndex);
  return window != nullptr ? &window->Thresholds[targetColumn][targetRow] : nullptr;
}

void ThresholdDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A spontaneous event comes from the window system, as when a minimized window is restored.
  // Loading the record again then would wipe out edits not yet stored.
  if (!event->spontaneous()) OnShow();
}

void ThresholdDialog::OnShow() {
  CenterOver(this, parentWidget());
  setWindowTitle(QString("Threshold for window%1").arg(targetWindowIndex));
  // A cell beyond the tables has no record: it shows as a cell never given a threshold.
  const CellThreshold* cell = TargetCell();
  const CellThreshold threshold = cell != nullptr ? *cell : CellThreshold{};

  // Only the value 1 counts as enabled; any other shows as unchecked.
  enableCheck->setChecked(threshold.ThresholdEnable == 1);
  OnEnableClicked();
  // A type other than 1 or 2 matches neither line and leaves the button that was checked before.
  if (threshold.ThresholdType == 1) simpleButton->setChecked(true);
  if (threshold.ThresholdType == 2) rangeButton->setChecked(true);
  // Goes by the button rather than by ThresholdType, so the labels fit the checked button even
  // when the record's type matched neither.
  if (rangeButton->isChecked()) {
    OnRangeClicked();
  } else {
    OnSimpleClicked();
  }
  lowValueEdit->setText(QString::number(threshold.ThresholdL));
  // Loaded for a simple threshold too, though the edit is hidden: switching to range brings the
  // stored value up, and Update writes it back unchanged.
  highValueEdit->setText(QString::number(threshold.ThresholdH));
  lowColourBox->SetColour(threshold.ColorL);
  highColourBox->SetColour(threshold.ColorH);
}

// Update and Cancel are not in the list, so switching a threshold off can still be stored.
// Disabled controls keep their contents, and Update stores those as well.
void ThresholdDialog::OnEnableClicked() {
  const bool enabled = enableCheck->isChecked();
  for (QWidget* control : std::initializer_list<QWidget*>{
           lowValueEdit, highValueEdit, lowColourBox, highColourBox, simpleButton, rangeButton}) {
    control->setEnabled(enabled);
  }
}

// Hides the second value without clearing it. The two colour boxes serve both types: the low one
// means below here and outside in a range, the high one above here and inside in a range.
void ThresholdDialog::OnSimpleClicked() {
  lowValueLabel->setText("Threshold value");
  lowColourLabel->setText("Below color");
  highColourLabel->setText("Above color");
  highValueLabel->setVisible(false);
  highValueEdit->setVisible(false);
}

void ThresholdDialog::OnRangeClicked() {
  lowValueLabel->setText("Low threshold");
  highValueLabel->setText("High threshold");
  lowColourLabel->setText("Outside range color");
  highColourLabel->setText("Inside range color");
  highValueLabel->setVisible(true);
  highValueEdit->setVisible(true);
}

// Reads and converts everything before touching the record, so a bad number leaves the cell as it
// was. With "5" and "x", low becomes 5, the second conversion throws, and the method returns with
// the form still open and nothing stored.
void ThresholdDialog::OnUpdateClicked() {
  const ColorCode colorL = lowColourBox->Colour();
  const ColorCode colorH = highColourBox->Colour();
  int32_t low = 0;
  int32_t high = 0;
  try {
    // The hidden second edit is converted too: a range kept for later must be a number.
    low = StrToInt(lowValueEdit->text().toStdString());
    high = StrToInt(highValueEdit->text().toStdString());
  } catch (const ConversionError& error) {
    ShowStandardError(this, QString::fromStdString(error.what()));
    return;
  }
  // With no record to write to, the values are dropped and the dialog still closes as accepted.
  if (CellThreshold* cell = TargetCell()) {
    cell->ThresholdEnable = enableCheck->isChecked() ? 1 : 0;
    if (simpleButton->isChecked()) cell->ThresholdType = 1;
    if (rangeButton->isChecked()) cell->ThresholdType = 2;
    cell->ThresholdL = low;
    cell->ThresholdH = high;
    cell->ColorH = colorH;
    cell->ColorL = colorL;
  }
  accept();
}

// Nothing needs undoing: the record is untouched until Update, and the next showing loads the
// controls again.
void ThresholdDialog::OnCancelClicked() { reject(); }

}  // namespace quelby
