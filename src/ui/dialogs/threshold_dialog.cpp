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
#include "ui/widgets/colour_box.h"
#include "windows/data_window_table.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"

namespace quelby {

namespace {

constexpr int kClientWidth = 431;
constexpr int kClientHeight = 269;

}  // namespace

TThresholdWindow::TThresholdWindow(QWidget* parent, DataWindowTable& dataWindows)
    : QDialog(parent), dataWindows_(dataWindows) {
  setObjectName("ThresholdWindow");
  setWindowTitle("Threshold Display");
  setModal(true);
  setFont(QFont("Tahoma", 8));
  setFixedSize(kClientWidth, kClientHeight);

  CheckBox1 = new QCheckBox("Enable threshold display", this);
  CheckBox1->setObjectName("CheckBox1");

  GroupBox1 = new QGroupBox("Threshold type", this);
  GroupBox1->setObjectName("GroupBox1");
  RadioButton1 = new QRadioButton("Simple threshold", GroupBox1);
  RadioButton1->setObjectName("RadioButton1");
  RadioButton2 = new QRadioButton("Range threshold", GroupBox1);
  RadioButton2->setObjectName("RadioButton2");
  RadioButton1->setChecked(true);
  auto* typeLayout = new QVBoxLayout(GroupBox1);
  typeLayout->addWidget(RadioButton1);
  typeLayout->addWidget(RadioButton2);
  typeLayout->addStretch(1);

  GroupBox2 = new QGroupBox("Threshold parameters", this);
  GroupBox2->setObjectName("GroupBox2");
  LParam1 = new QLabel(GroupBox2);
  LParam1->setObjectName("LParam1");
  EParam1 = new QLineEdit("0", GroupBox2);
  EParam1->setObjectName("EParam1");
  LParam2 = new QLabel(GroupBox2);
  LParam2->setObjectName("LParam2");
  EParam2 = new QLineEdit("0", GroupBox2);
  EParam2->setObjectName("EParam2");
  LColor1 = new QLabel(GroupBox2);
  LColor1->setObjectName("LColor1");
  Threshold1CB = new TColourBox(GroupBox2);
  Threshold1CB->setObjectName("Threshold1CB");
  LColor2 = new QLabel(GroupBox2);
  LColor2->setObjectName("LColor2");
  Threshold2CB = new TColourBox(GroupBox2);
  Threshold2CB->setObjectName("Threshold2CB");
  LParam1->setBuddy(EParam1);
  LParam2->setBuddy(EParam2);
  LColor1->setBuddy(Threshold1CB);
  LColor2->setBuddy(Threshold2CB);
  auto* parameters = new QGridLayout(GroupBox2);
  parameters->addWidget(LParam1, 0, 0);
  parameters->addWidget(EParam1, 0, 1);
  parameters->addWidget(LParam2, 1, 0);
  parameters->addWidget(EParam2, 1, 1);
  parameters->addWidget(LColor1, 2, 0);
  parameters->addWidget(Threshold1CB, 2, 1);
  parameters->addWidget(LColor2, 3, 0);
  parameters->addWidget(Threshold2CB, 3, 1);
  parameters->setColumnStretch(1, 1);
  parameters->setRowStretch(4, 1);

  Button1 = new QPushButton("Update", this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  Button2 = new QPushButton("Cancel", this);
  Button2->setObjectName("Button2");

  auto* groups = new QHBoxLayout;
  groups->addWidget(GroupBox1);
  groups->addWidget(GroupBox2, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  auto* form = new QVBoxLayout(this);
  form->addWidget(CheckBox1);
  form->addLayout(groups, 1);
  form->addLayout(buttons);

  // The design state: simple labels, parameters disabled with the check box unchecked.
  RadioButton1Click();
  CheckBox1Click();

  connect(CheckBox1, &QCheckBox::clicked, this, &TThresholdWindow::CheckBox1Click);
  connect(RadioButton1, &QRadioButton::clicked, this, &TThresholdWindow::RadioButton1Click);
  connect(RadioButton2, &QRadioButton::clicked, this, &TThresholdWindow::RadioButton2Click);
  connect(Button1, &QPushButton::clicked, this, &TThresholdWindow::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TThresholdWindow::Button2Click);
}

CellThreshold* TThresholdWindow::TargetCell() const {
  if (TargetColumn < 0 || TargetColumn >= CellColumns || TargetRow < 0 || TargetRow >= CellRows) {
    return nullptr;
  }
  DataWindowModel* window = dataWindows_.At(TargetWindowIndex);
  return window != nullptr ? &window->Thresholds[TargetColumn][TargetRow] : nullptr;
}

void TThresholdWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TThresholdWindow::FormShow() {
  CenterOver(this, parentWidget());
  setWindowTitle(QString("Threshold for window%1").arg(TargetWindowIndex));
  // A cell beyond the tables has no record: it shows as a cell never given a threshold.
  const CellThreshold* cell = TargetCell();
  const CellThreshold threshold = cell != nullptr ? *cell : CellThreshold{};

  CheckBox1->setChecked(threshold.ThresholdEnable == 1);
  CheckBox1Click();
  if (threshold.ThresholdType == 1) RadioButton1->setChecked(true);
  if (threshold.ThresholdType == 2) RadioButton2->setChecked(true);
  if (RadioButton2->isChecked()) {
    RadioButton2Click();
  } else {
    RadioButton1Click();
  }
  EParam1->setText(QString::number(threshold.ThresholdL));
  EParam2->setText(QString::number(threshold.ThresholdH));
  Threshold1CB->SetColour(threshold.ColorL);
  Threshold2CB->SetColour(threshold.ColorH);
}

void TThresholdWindow::CheckBox1Click() {
  const bool enabled = CheckBox1->isChecked();
  for (QWidget* control : std::initializer_list<QWidget*>{
           EParam1, EParam2, Threshold1CB, Threshold2CB, RadioButton1, RadioButton2}) {
    control->setEnabled(enabled);
  }
}

void TThresholdWindow::RadioButton1Click() {
  LParam1->setText("Threshold value");
  LColor1->setText("Below color");
  LColor2->setText("Above color");
  LParam2->setVisible(false);
  EParam2->setVisible(false);
}

void TThresholdWindow::RadioButton2Click() {
  LParam1->setText("Low threshold");
  LParam2->setText("High threshold");
  LColor1->setText("Outside range color");
  LColor2->setText("Inside range color");
  LParam2->setVisible(true);
  EParam2->setVisible(true);
}

void TThresholdWindow::Button1Click() {
  const ColorCode colorL = Threshold1CB->Colour();
  const ColorCode colorH = Threshold2CB->Colour();
  int32_t low = 0;
  int32_t high = 0;
  try {
    // The hidden second edit is converted too: a range kept for later must be a number.
    low = StrToInt(EParam1->text().toStdString());
    high = StrToInt(EParam2->text().toStdString());
  } catch (const ConversionError& error) {
    ShowStandardError(this, QString::fromStdString(error.what()));
    return;
  }
  if (CellThreshold* cell = TargetCell()) {
    cell->ThresholdEnable = CheckBox1->isChecked() ? 1 : 0;
    if (RadioButton1->isChecked()) cell->ThresholdType = 1;
    if (RadioButton2->isChecked()) cell->ThresholdType = 2;
    cell->ThresholdL = low;
    cell->ThresholdH = high;
    cell->ColorH = colorH;
    cell->ColorL = colorL;
  }
  accept();
}

void TThresholdWindow::Button2Click() { reject(); }

}  // namespace quelby
