#include "ui/dialogs/connection_settings_dialog.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCompleter>
#include <QFont>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ui/common/placement.h"
#include "ui/common/standard_error.h"

namespace quelby {

namespace {

// The dialog as designed; it grows only when a port name needs the room.
constexpr int kWidth = 473;
constexpr int kHeight = 325;

// "COM1" to "COM9" as the Windows version lists them (settings files travel between the two),
// then the serial devices present on this machine.
QStringList PortChoices() {
  QStringList choices;
  for (int i = 1; i <= 9; ++i) choices << QStringLiteral("COM%1").arg(i);

  std::vector<std::string> devices;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
      devices.push_back(entry.path().string());
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator("/dev/serial/by-id", error)) {
    devices.push_back(entry.path().string());
  }
  std::sort(devices.begin(), devices.end());
  for (const std::string& device : devices) choices << QString::fromStdString(device);
  return choices;
}

QString FromFile(const std::string& text) { return QString::fromLocal8Bit(text); }
std::string ToFile(const QString& text) { return text.toLocal8Bit().toStdString(); }

// Sets a radio button the way the loading order expects: checking one unchecks the others of
// its group, unchecking one leaves them alone, so a group can end up with none checked. User
// clicks keep the group exclusive.
void SetRadioChecked(QRadioButton* button, bool checked) {
  QButtonGroup* group = button->group();
  if (checked || group == nullptr) {
    button->setChecked(checked);
    return;
  }
  group->setExclusive(false);
  button->setChecked(false);
  group->setExclusive(true);
}

QRadioButton* AddRadio(QWidget* parent, QButtonGroup* group, const char* name,
                       const QString& caption) {
  auto* button = new QRadioButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  group->addButton(button);
  return button;
}

QGroupBox* AddGroup(QWidget* parent, const char* name, const QString& caption) {
  auto* box = new QGroupBox(caption, parent);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

// Typed text is kept exactly: no insertion into the list, and only an exact match selects an
// item (a case-blind match would rewrite "none" as "NONE").
QComboBox* AddCombo(QWidget* parent, const char* name, const QStringList& items) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString::fromLatin1(name));
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->addItems(items);
  combo->completer()->setCaseSensitivity(Qt::CaseSensitive);
  return combo;
}

// The stored text goes into the edit part as it is; a listed text also selects its item.
void SetComboText(QComboBox* combo, const QString& text) {
  const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) combo->setCurrentIndex(index);
  combo->setEditText(text);
}

QLineEdit* AddEdit(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}

QPushButton* AddButton(QWidget* parent, const char* name, const QString& caption) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

}  // namespace

TFormSettings::TFormSettings(QWidget* mainWindow, std::atomic<bool>& addressingConvention,
                             std::string settingsPath)
    : QDialog(mainWindow),
      mainWindow_(mainWindow),
      addressingConvention_(addressingConvention),
      settingsPath_(std::move(settingsPath)) {
  CreateControls();
  connect(RadioButton1, &QRadioButton::clicked, this, &TFormSettings::RadioButton1Click);
  connect(RadioButton2, &QRadioButton::clicked, this, &TFormSettings::RadioButton1Click);
  connect(BitBtn1, &QPushButton::clicked, this, &TFormSettings::BitBtn1Click);
  connect(BitBtn2, &QPushButton::clicked, this, &TFormSettings::BitBtn2Click);
  FormCreate();
}

void TFormSettings::CreateControls() {
  setObjectName(QStringLiteral("FormSettings"));
  setWindowTitle(QStringLiteral("Connection settings"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  setFixedSize(kWidth, kHeight);

  GroupBox3 = AddGroup(this, "GroupBox3", QStringLiteral("Protocol"));
  auto* protocolGroup = new QButtonGroup(this);
  RadioButton1 = AddRadio(GroupBox3, protocolGroup, "RadioButton1", QStringLiteral("Modbus RTU"));
  RadioButton2 = AddRadio(GroupBox3, protocolGroup, "RadioButton2", QStringLiteral("Modbus TCP"));
  RadioButton1->setChecked(true);
  auto* protocolLayout = new QVBoxLayout(GroupBox3);
  protocolLayout->addWidget(RadioButton1);
  protocolLayout->addWidget(RadioButton2);

  GroupBox5 = AddGroup(this, "GroupBox5", QStringLiteral("Addressing convention"));
  auto* addressingGroup = new QButtonGroup(this);
  rbASAddress = AddRadio(GroupBox5, addressingGroup, "rbASAddress",
                         QStringLiteral("Register address (starting from 0)"));
  rbASNumbers = AddRadio(GroupBox5, addressingGroup, "rbASNumbers",
                         QStringLiteral("Register number (starting from 1)"));
  rbASAddress->setChecked(true);
  auto* addressingLayout = new QVBoxLayout(GroupBox5);
  addressingLayout->addWidget(rbASAddress);
  addressingLayout->addWidget(rbASNumbers);

  GroupBox1 = AddGroup(this, "GroupBox1", QStringLiteral("Modbus RTU "));
  ComboBox1 = AddCombo(GroupBox1, "ComboBox1", PortChoices());
  ComboBox2 = AddCombo(GroupBox1, "ComboBox2",
                       {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
  ComboBox3 = AddCombo(GroupBox1, "ComboBox3", {"NONE", "ODD", "EVEN", "MARK", "SPACE"});
  ComboBox4 = AddCombo(GroupBox1, "ComboBox4", {"1", "2"});

  GroupBox6 = AddGroup(GroupBox1, "GroupBox6", QStringLiteral("DTR"));
  auto* dtrGroup = new QButtonGroup(this);
  rbDTRHigh = AddRadio(GroupBox6, dtrGroup, "rbDTRHigh", QStringLiteral("Active"));
  rbDTRLow = AddRadio(GroupBox6, dtrGroup, "rbDTRLow", QStringLiteral("Inactive"));
  rbDTRHigh->setChecked(true);
  auto* dtrLayout = new QVBoxLayout(GroupBox6);
  dtrLayout->addWidget(rbDTRHigh);
  dtrLayout->addWidget(rbDTRLow);
  dtrLayout->addStretch();

  GroupBox7 = AddGroup(GroupBox1, "GroupBox7", QStringLiteral("RTS"));
  auto* rtsGroup = new QButtonGroup(this);
  rbRTSHigh = AddRadio(GroupBox7, rtsGroup, "rbRTSHigh", QStringLiteral("Active"));
  rbRTSLow = AddRadio(GroupBox7, rtsGroup, "rbRTSLow", QStringLiteral("Inactive"));
  rbRTSonTX = AddRadio(GroupBox7, rtsGroup, "rbRTSonTX", QStringLiteral("On TX"));
  rbRTSHigh->setChecked(true);
  auto* rtsLayout = new QVBoxLayout(GroupBox7);
  rtsLayout->addWidget(rbRTSHigh);
  rtsLayout->addWidget(rbRTSLow);
  rtsLayout->addWidget(rbRTSonTX);

  auto* lineLayout = new QGridLayout;
  const auto addField = [&](int row, int column, const QString& caption, QWidget* field,
                            int span = 1) {
    auto* label = new QLabel(caption, GroupBox1);
    label->setBuddy(field);
    lineLayout->addWidget(label, row, column * 2);
    lineLayout->addWidget(field, row, column * 2 + 1, 1, span);
  };
  // The port on a row of its own: device names such as /dev/serial/by-id/... are long.
  addField(0, 0, QStringLiteral("Port"), ComboBox1, 3);
  addField(1, 0, QStringLiteral("Bitrate"), ComboBox2);
  addField(1, 1, QStringLiteral("Parity"), ComboBox3);
  addField(2, 0, QStringLiteral("Stop bits"), ComboBox4);
  lineLayout->setRowStretch(3, 1);
  lineLayout->setColumnStretch(1, 1);
  lineLayout->setColumnStretch(3, 1);
  auto* rtuLayout = new QHBoxLayout(GroupBox1);
  rtuLayout->addLayout(lineLayout, 1);
  rtuLayout->addWidget(GroupBox6);
  rtuLayout->addWidget(GroupBox7);

  GroupBox2 = AddGroup(this, "GroupBox2", QStringLiteral("Modbus TCP"));
  Edit3 = AddEdit(GroupBox2, "Edit3");
  Edit4 = AddEdit(GroupBox2, "Edit4");
  auto* tcpLayout = new QFormLayout(GroupBox2);
  tcpLayout->addRow(QStringLiteral("IP address :"), Edit3);
  tcpLayout->addRow(QStringLiteral("TCP port :"), Edit4);

  GroupBox4 = AddGroup(this, "GroupBox4", QStringLiteral("General"));
  Edit1 = AddEdit(GroupBox4, "Edit1");
  Edit2 = AddEdit(GroupBox4, "Edit2");
  auto* generalLayout = new QFormLayout(GroupBox4);
  generalLayout->addRow(QStringLiteral("Timeout (ms)"), Edit1);
  generalLayout->addRow(QStringLiteral("Delay between polls (ms)"), Edit2);

  BitBtn1 = AddButton(this, "BitBtn1", QStringLiteral("OK"));
  BitBtn2 = AddButton(this, "BitBtn2", QStringLiteral("Cancel"));
  BitBtn1->setDefault(true);

  for (QLayout* layout : std::initializer_list<QLayout*>{
           protocolLayout, addressingLayout, dtrLayout, rtsLayout, tcpLayout, generalLayout}) {
    layout->setContentsMargins(6, 2, 6, 4);
    layout->setSpacing(2);
  }
  rtuLayout->setContentsMargins(6, 2, 6, 4);

  auto* top = new QHBoxLayout;
  top->addWidget(GroupBox3, 1);
  top->addWidget(GroupBox5, 2);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(GroupBox2, 1);
  bottom->addWidget(GroupBox4, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(BitBtn1);
  buttons->addStretch();
  buttons->addWidget(BitBtn2);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 6, 8, 8);
  form->setSpacing(4);
  form->addLayout(top);
  form->addWidget(GroupBox1, 1);
  form->addLayout(bottom);
  form->addLayout(buttons);
}

void TFormSettings::FormCreate() {
  {
    const IniFile settings(settingsPath_);
    const std::string protocol = settings.ReadString("Protocol", "Protocol", "");

    SetComboText(ComboBox1, FromFile(settings.ReadString("RTUPortSettings", "Port", "COM2")));
    SetComboText(ComboBox2, FromFile(settings.ReadString("RTUPortSettings", "Bitrate", "115200")));
    SetComboText(ComboBox3, FromFile(settings.ReadString("RTUPortSettings", "Parity", "NONE")));
    SetComboText(ComboBox4, FromFile(settings.ReadString("RTUPortSettings", "StopBits", "1")));

    // In this order: within a group the last true key wins, and all false leaves none checked.
    SetRadioChecked(rbDTRHigh, settings.ReadBool("RTUPortSettings", "DTRActive", true));
    SetRadioChecked(rbDTRLow, settings.ReadBool("RTUPortSettings", "DTRInactive", false));
    SetRadioChecked(rbRTSHigh, settings.ReadBool("RTUPortSettings", "RTSActive", true));
    SetRadioChecked(rbRTSLow, settings.ReadBool("RTUPortSettings", "RTSInactive", false));
    SetRadioChecked(rbRTSonTX, settings.ReadBool("RTUPortSettings", "RTSOnTX", false));

    Edit3->setText(FromFile(settings.ReadString("TCPPortSettings", "IPAddress", "127.0.0.1")));
    Edit4->setText(FromFile(settings.ReadString("TCPPortSettings", "TCPPort", "502")));
    Edit1->setText(FromFile(settings.ReadString("General", "Timeout", "1000")));
    Edit2->setText(FromFile(settings.ReadString("General", "DelayBetweenPolls", "10")));

    if (protocol == "ModbusTCP") RadioButton2->setChecked(true);
    RadioButton1Click();

    const bool numbers = settings.ReadBool("General", "AddressingConvention", false);
    addressingConvention_ = numbers;
    (numbers ? rbASNumbers : rbASAddress)->setChecked(true);
  }
  FitPortCombo();

  // Placed once: QDialog leaves a window alone that has been moved explicitly.
  CenterOver(this, mainWindow_);
}

void TFormSettings::FitPortCombo() {
  const QFontMetrics metrics = ComboBox1->fontMetrics();
  int widest = metrics.horizontalAdvance(ComboBox1->currentText());
  for (int i = 0; i < ComboBox1->count(); ++i) {
    widest = std::max(widest, metrics.horizontalAdvance(ComboBox1->itemText(i)));
  }
  QStyleOptionComboBox option;
  option.initFrom(ComboBox1);
  option.editable = true;
  int width = ComboBox1->style()
                  ->sizeFromContents(QStyle::CT_ComboBox, &option,
                                     QSize(widest + 4, metrics.height()), ComboBox1)
                  .width();
  // Never wider than the screen: a longer name scrolls in its field and shows in the tooltip.
  if (const QScreen* screen = this->screen()) {
    width = std::min(width, screen->availableGeometry().width() * 3 / 4);
  }
  ComboBox1->setMinimumWidth(width);
  ComboBox1->setToolTip(ComboBox1->currentText());
  layout()->activate();
  setFixedSize(std::max(kWidth, layout()->minimumSize().width()),
               std::max(kHeight, layout()->minimumSize().height()));
}

void TFormSettings::RadioButton1Click() {
  const bool rtu = RadioButton1->isChecked();
  for (QWidget* control :
       std::initializer_list<QWidget*>{GroupBox1, ComboBox1, ComboBox2, ComboBox3, ComboBox4,
                                       rbDTRHigh, rbDTRLow, rbRTSHigh, rbRTSLow, rbRTSonTX}) {
    control->setEnabled(rtu);
  }
  for (QWidget* control : std::initializer_list<QWidget*>{GroupBox2, Edit3, Edit4}) {
    control->setEnabled(!rtu);
  }
}

void TFormSettings::BitBtn1Click() {
  try {
    IniFile settings(settingsPath_);
    WriteSettings(settings);
  } catch (const IniWriteError& error) {
    ShowStandardError(this, QString::fromLocal8Bit(error.what()));
    return;
  }
  accept();
}

void TFormSettings::WriteSettings(IniFile& settings) {
  settings.WriteString("Protocol", "Protocol",
                       RadioButton1->isChecked() ? "ModbusRTU" : "ModbusTCP");
  settings.WriteString("RTUPortSettings", "Port", ToFile(ComboBox1->currentText()));
  settings.WriteString("RTUPortSettings", "Bitrate", ToFile(ComboBox2->currentText()));
  settings.WriteString("RTUPortSettings", "Parity", ToFile(ComboBox3->currentText()));
  settings.WriteString("RTUPortSettings", "StopBits", ToFile(ComboBox4->currentText()));
  settings.WriteString("RTUPortSettings", "Timeout", ToFile(Edit1->text()));
  settings.WriteString("RTUPortSettings", "DelayBetweenPolls", ToFile(Edit2->text()));
  settings.WriteBool("RTUPortSettings", "DTRActive", rbDTRHigh->isChecked());
  settings.WriteBool("RTUPortSettings", "DTRInactive", rbDTRLow->isChecked());
  settings.WriteBool("RTUPortSettings", "RTSActive", rbRTSHigh->isChecked());
  settings.WriteBool("RTUPortSettings", "RTSInactive", rbRTSLow->isChecked());
  settings.WriteBool("RTUPortSettings", "RTSOnTX", rbRTSonTX->isChecked());
  settings.WriteString("TCPPortSettings", "IPAddress", ToFile(Edit3->text()));
  settings.WriteString("TCPPortSettings", "TCPPort", ToFile(Edit4->text()));
  settings.WriteString("General", "Timeout", ToFile(Edit1->text()));
  settings.WriteString("General", "DelayBetweenPolls", ToFile(Edit2->text()));
  const bool numbers = !rbASAddress->isChecked();
  addressingConvention_ = numbers;
  settings.WriteBool("General", "AddressingConvention", numbers);
}

void TFormSettings::BitBtn2Click() { reject(); }

}  // namespace quelby
