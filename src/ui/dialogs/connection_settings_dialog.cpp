#include "ui/dialogs/connection_settings_dialog.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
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

#include "transport/tls_certificate.h"
#include "ui/common/file_dialog.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"
#include "ui/common/tls_kind.h"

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
  // Given an error_code, the iterator of a folder that cannot be opened is an end iterator instead
  // of an exception. /dev/serial/by-id in particular is often absent when no serial adapter is
  // plugged in.
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    const std::string name = entry.path().filename().string();
    // rfind() with position 0 tests for a prefix.
    if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
      devices.push_back(entry.path().string());
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator("/dev/serial/by-id", error)) {
    devices.push_back(entry.path().string());
  }
  // Directory order is unspecified, so the paths are sorted as plain text: /dev/serial/by-id/...
  // comes before /dev/ttyACM0, and that before /dev/ttyUSB0. The COM names stay in front.
  std::sort(devices.begin(), devices.end());
  for (const std::string& device : devices) choices << QString::fromStdString(device);
  return choices;
}

QString FromFile(const std::string& text) { return QString::fromLocal8Bit(text); }
QString FromView(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}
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
  // Qt ignores setChecked(false) on the checked button of an exclusive group, so exclusivity is
  // lifted for the one call and put back for the user's clicks.
  group->setExclusive(false);
  button->setChecked(false);
  group->setExclusive(true);
}

// The parent box owns the button. The group just ties together the buttons that exclude one
// another, and it must be a separate group for each question.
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
  // Must come before the completer is used: a combo box has no completer until it is editable.
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->addItems(items);
  combo->completer()->setCaseSensitivity(Qt::CaseSensitive);
  return combo;
}

// The stored text goes into the edit part as it is; a listed text also selects its item.
void SetComboText(QComboBox* combo, const QString& text) {
  // "EVEN" selects its item, while "even" finds none and is shown as typed.
  const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) combo->setCurrentIndex(index);
  // Comes after setCurrentIndex(), which overwrites the edit text with the item's.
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

ConnectionSettingsDialog::ConnectionSettingsDialog(QWidget* mainWindow,
                                                   std::atomic<bool>& addressingConvention,
                                                   SettingsStore& settings)
    : QDialog(mainWindow),
      mainWindow_(mainWindow),
      addressingConvention_(addressingConvention),
      settings_(settings) {
  CreateControls();
  connect(rtuButton, &QRadioButton::clicked, this, &ConnectionSettingsDialog::OnProtocolClicked);
  connect(tcpButton, &QRadioButton::clicked, this, &ConnectionSettingsDialog::OnProtocolClicked);
  connect(otherButton, &QRadioButton::clicked, this, &ConnectionSettingsDialog::OnProtocolClicked);
  connect(otherCombo, &QComboBox::activated, this, [this] {
    otherButton->setChecked(true);
    OnProtocolClicked();
  });
  connect(okButton, &QPushButton::clicked, this, &ConnectionSettingsDialog::OnOkClicked);
  connect(cancelButton, &QPushButton::clicked, this, &ConnectionSettingsDialog::OnCancelClicked);
  OnCreate();
}

void ConnectionSettingsDialog::CreateControls() {
  setObjectName(QStringLiteral("FormSettings"));
  setWindowTitle(QStringLiteral("Connection settings"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  setFixedSize(kWidth, kHeight);

  protocolBox = AddGroup(this, "GroupBox3", QStringLiteral("Protocol"));
  auto* protocolGroup = new QButtonGroup(this);
  rtuButton = AddRadio(protocolBox, protocolGroup, "RadioButton1", QStringLiteral("Modbus RTU"));
  tcpButton = AddRadio(protocolBox, protocolGroup, "RadioButton2", QStringLiteral("Modbus TCP"));
  otherButton = AddRadio(protocolBox, protocolGroup, "rbOtherProtocol", QStringLiteral("Other:"));
  otherCombo = new QComboBox(protocolBox);
  otherCombo->setObjectName(QStringLiteral("cbOtherProtocol"));
  // The kinds beyond the original's two, by their names; each item holds its settings text.
  for (const LinkKind& kind : LinkKinds().subspan(2)) {
    otherCombo->addItem(FromView(kind.DisplayName), FromView(kind.Id));
  }
  rtuButton->setChecked(true);
  auto* protocolLayout = new QVBoxLayout(protocolBox);
  protocolLayout->addWidget(rtuButton);
  protocolLayout->addWidget(tcpButton);
  auto* otherLayout = new QHBoxLayout;
  otherLayout->addWidget(otherButton);
  otherLayout->addWidget(otherCombo, 1);
  protocolLayout->addLayout(otherLayout);

  addressingBox = AddGroup(this, "GroupBox5", QStringLiteral("Addressing convention"));
  auto* addressingGroup = new QButtonGroup(this);
  addressesButton = AddRadio(addressingBox, addressingGroup, "rbASAddress",
                             QStringLiteral("Register address (starting from 0)"));
  numbersButton = AddRadio(addressingBox, addressingGroup, "rbASNumbers",
                           QStringLiteral("Register number (starting from 1)"));
  addressesButton->setChecked(true);
  auto* addressingLayout = new QVBoxLayout(addressingBox);
  addressingLayout->addWidget(addressesButton);
  addressingLayout->addWidget(numbersButton);

  rtuBox = AddGroup(this, "GroupBox1", QStringLiteral("Modbus RTU "));
  portCombo = AddCombo(rtuBox, "ComboBox1", PortChoices());
  bitrateCombo = AddCombo(rtuBox, "ComboBox2",
                          {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
  parityCombo = AddCombo(rtuBox, "ComboBox3", {"NONE", "ODD", "EVEN", "MARK", "SPACE"});
  stopBitsCombo = AddCombo(rtuBox, "ComboBox4", {"1", "2"});
  dataBitsCombo = AddCombo(rtuBox, "cbDataBits", {"8", "7"});
  charTimeoutEdit = AddEdit(rtuBox, "EditCharTimeout");

  dtrBox = AddGroup(rtuBox, "GroupBox6", QStringLiteral("DTR"));
  auto* dtrGroup = new QButtonGroup(this);
  dtrActiveButton = AddRadio(dtrBox, dtrGroup, "rbDTRHigh", QStringLiteral("Active"));
  dtrInactiveButton = AddRadio(dtrBox, dtrGroup, "rbDTRLow", QStringLiteral("Inactive"));
  dtrActiveButton->setChecked(true);
  auto* dtrLayout = new QVBoxLayout(dtrBox);
  dtrLayout->addWidget(dtrActiveButton);
  dtrLayout->addWidget(dtrInactiveButton);
  dtrLayout->addStretch();

  rtsBox = AddGroup(rtuBox, "GroupBox7", QStringLiteral("RTS"));
  auto* rtsGroup = new QButtonGroup(this);
  rtsActiveButton = AddRadio(rtsBox, rtsGroup, "rbRTSHigh", QStringLiteral("Active"));
  rtsInactiveButton = AddRadio(rtsBox, rtsGroup, "rbRTSLow", QStringLiteral("Inactive"));
  rtsOnTransmitButton = AddRadio(rtsBox, rtsGroup, "rbRTSonTX", QStringLiteral("On TX"));
  rtsActiveButton->setChecked(true);
  auto* rtsLayout = new QVBoxLayout(rtsBox);
  rtsLayout->addWidget(rtsActiveButton);
  rtsLayout->addWidget(rtsInactiveButton);
  rtsLayout->addWidget(rtsOnTransmitButton);

  auto* lineLayout = new QGridLayout;
  const auto addField = [&](int row, int column, const QString& caption, QWidget* field,
                            int span = 1) {
    auto* label = new QLabel(caption, rtuBox);
    label->setBuddy(field);
    lineLayout->addWidget(label, row, column * 2);
    lineLayout->addWidget(field, row, column * 2 + 1, 1, span);
  };
  // The port on a row of its own: device names such as /dev/serial/by-id/... are long.
  addField(0, 0, QStringLiteral("Port"), portCombo, 3);
  addField(1, 0, QStringLiteral("Bitrate"), bitrateCombo);
  addField(1, 1, QStringLiteral("Parity"), parityCombo);
  addField(2, 0, QStringLiteral("Stop bits"), stopBitsCombo);
  addField(2, 1, QStringLiteral("Data bits"), dataBitsCombo);
  addField(3, 0, QStringLiteral("Char timeout (ms)"), charTimeoutEdit);
  lineLayout->setRowStretch(4, 1);
  lineLayout->setColumnStretch(1, 1);
  lineLayout->setColumnStretch(3, 1);
  auto* rtuLayout = new QHBoxLayout(rtuBox);
  rtuLayout->addLayout(lineLayout, 1);
  rtuLayout->addWidget(dtrBox);
  rtuLayout->addWidget(rtsBox);

  tcpBox = AddGroup(this, "GroupBox2", QStringLiteral("Modbus TCP"));
  ipAddressEdit = AddEdit(tcpBox, "Edit3");
  tcpPortEdit = AddEdit(tcpBox, "Edit4");
  sendPauseEdit = AddEdit(tcpBox, "EditSendPause");
  auto* tcpLayout = new QFormLayout(tcpBox);
  tcpLayout->addRow(QStringLiteral("IP address :"), ipAddressEdit);
  tcpLayout->addRow(QStringLiteral("TCP port :"), tcpPortEdit);
  tcpLayout->addRow(QStringLiteral("Send pause (ms) :"), sendPauseEdit);

  generalBox = AddGroup(this, "GroupBox4", QStringLiteral("General"));
  timeoutEdit = AddEdit(generalBox, "Edit1");
  delayEdit = AddEdit(generalBox, "Edit2");
  guardTimeEdit = AddEdit(generalBox, "EditGuardTime");
  guardTimeEdit->setPlaceholderText(QStringLiteral("the timeout"));
  logSizeEdit = AddEdit(generalBox, "EditLogSizeLimit");
  auto* generalLayout = new QFormLayout(generalBox);
  generalLayout->addRow(QStringLiteral("Timeout (ms)"), timeoutEdit);
  generalLayout->addRow(QStringLiteral("Delay between polls (ms)"), delayEdit);
  generalLayout->addRow(QStringLiteral("Guard time (ms)"), guardTimeEdit);
  generalLayout->addRow(QStringLiteral("Log size limit (MB)"), logSizeEdit);

  tlsBox = AddGroup(this, "GroupBoxTLS", QStringLiteral("Modbus TCP Security"));
  certFileEdit = AddEdit(tlsBox, "EditTLSCertFile");
  certFileButton = AddButton(tlsBox, "BtnTLSCertFile", QStringLiteral("..."));
  keyFileEdit = AddEdit(tlsBox, "EditTLSKeyFile");
  keyFileButton = AddButton(tlsBox, "BtnTLSKeyFile", QStringLiteral("..."));
  caEdit = AddEdit(tlsBox, "EditTLSCA");
  caEdit->setPlaceholderText(QStringLiteral("the system's trusted authorities"));
  caFileButton = AddButton(tlsBox, "BtnTLSCAFile", QStringLiteral("File..."));
  caFolderButton = AddButton(tlsBox, "BtnTLSCAFolder", QStringLiteral("Folder..."));
  serverNameEdit = AddEdit(tlsBox, "EditTLSServerName");
  pinEdit = AddEdit(tlsBox, "EditTLSPin");
  pinEdit->setPlaceholderText(QStringLiteral("none"));
  // 32 pairs with colons are wider than the field: whole in its tooltip.
  connect(pinEdit, &QLineEdit::textChanged, pinEdit, &QLineEdit::setToolTip);
  auto* tlsLayout = new QGridLayout(tlsBox);
  const auto addTlsRow = [&](int row, const QString& caption, QLineEdit* field,
                             std::initializer_list<QPushButton*> browse) {
    auto* label = new QLabel(caption, tlsBox);
    label->setBuddy(field);
    tlsLayout->addWidget(label, row, 0);
    // The buttons at the right edge, the field up to them.
    const int buttons = static_cast<int>(browse.size());
    tlsLayout->addWidget(field, row, 1, 1, 3 - buttons);
    int column = 4 - buttons;
    for (QPushButton* button : browse) {
      button->setAutoDefault(false);
      tlsLayout->addWidget(button, row, column++);
    }
  };
  addTlsRow(0, QStringLiteral("Certificate :"), certFileEdit, {certFileButton});
  addTlsRow(1, QStringLiteral("Private key :"), keyFileEdit, {keyFileButton});
  addTlsRow(2, QStringLiteral("CA file or folder :"), caEdit, {caFileButton, caFolderButton});
  addTlsRow(3, QStringLiteral("Server name :"), serverNameEdit, {});
  addTlsRow(4, QStringLiteral("Pinned SHA-256 :"), pinEdit, {});
  tlsLayout->setColumnStretch(1, 1);
  tlsLayout->setContentsMargins(6, 2, 6, 4);
  tlsLayout->setSpacing(2);
  // The name checked against the certificate is the host's unless another is given.
  const auto showHostAsName = [this](const QString& host) {
    serverNameEdit->setPlaceholderText(host.isEmpty() ? QStringLiteral("the host") : host);
  };
  connect(ipAddressEdit, &QLineEdit::textChanged, this, showHostAsName);
  showHostAsName({});
  connect(certFileButton, &QPushButton::clicked, this, [this] { Browse(certFileEdit, false); });
  connect(keyFileButton, &QPushButton::clicked, this, [this] { Browse(keyFileEdit, false); });
  connect(caFileButton, &QPushButton::clicked, this, [this] { Browse(caEdit, false); });
  connect(caFolderButton, &QPushButton::clicked, this, [this] { Browse(caEdit, true); });
  connect(pinEdit, &QLineEdit::editingFinished, this, &ConnectionSettingsDialog::NormalizePin);

  okButton = AddButton(this, "BitBtn1", QStringLiteral("OK"));
  cancelButton = AddButton(this, "BitBtn2", QStringLiteral("Cancel"));
  okButton->setDefault(true);

  for (QLayout* layout : std::initializer_list<QLayout*>{
           protocolLayout, addressingLayout, dtrLayout, rtsLayout, tcpLayout, generalLayout}) {
    layout->setContentsMargins(6, 2, 6, 4);
    layout->setSpacing(2);
  }
  rtuLayout->setContentsMargins(6, 2, 6, 4);

  auto* top = new QHBoxLayout;
  top->addWidget(protocolBox, 1);
  top->addWidget(addressingBox, 2);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(tcpBox, 1);
  bottom->addWidget(generalBox, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(okButton);
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 6, 8, 8);
  form->setSpacing(4);
  form->addLayout(top);
  form->addWidget(rtuBox, 1);
  form->addLayout(bottom);
  form->addWidget(tlsBox);
  form->addLayout(buttons);
}

void ConnectionSettingsDialog::OnCreate() {
  ShowKeys(settings_.Connection(0));
  const bool numbers = settings_.General().AddressingConvention;
  addressingConvention_ = numbers;
  (numbers ? numbersButton : addressesButton)->setChecked(true);
  FitPortCombo();

  // Placed once: QDialog leaves a window alone that has been moved explicitly.
  CenterOver(this, mainWindow_);
}

void ConnectionSettingsDialog::LoadConnection(int index) {
  connectionIndex_ = std::max(index, 0);
  ShowKeys(settings_.Connection(connectionIndex_));
  FitPortCombo();
}

void ConnectionSettingsDialog::reject() {
  // What a cancelled showing leaves must not be written by a later OK: the controls go back to
  // what is in effect, the file's keys and the main window's addressing convention.
  LoadConnection(connectionIndex_);
  (addressingConvention_ ? numbersButton : addressesButton)->setChecked(true);
  QDialog::reject();
}

void ConnectionSettingsDialog::ShowKeys(const ConnectionKeys& keys) {
  SetComboText(portCombo, FromFile(keys.Port));
  SetComboText(bitrateCombo, FromFile(keys.Bitrate));
  SetComboText(parityCombo, FromFile(keys.Parity));
  SetComboText(stopBitsCombo, FromFile(keys.StopBits));
  SetComboText(dataBitsCombo, FromFile(keys.DataBits));
  charTimeoutEdit->setText(FromFile(keys.InterCharTimeout));

  // In the order they were read: within a group the last true key wins, and all false leaves
  // none checked.
  SetRadioChecked(dtrActiveButton, keys.DTRActive);
  SetRadioChecked(dtrInactiveButton, keys.DTRInactive);
  SetRadioChecked(rtsActiveButton, keys.RTSActive);
  SetRadioChecked(rtsInactiveButton, keys.RTSInactive);
  SetRadioChecked(rtsOnTransmitButton, keys.RTSOnTX);

  ipAddressEdit->setText(FromFile(keys.IPAddress));
  tcpPortEdit->setText(FromFile(keys.TCPPort));
  sendPauseEdit->setText(FromFile(keys.SendPause));
  certFileEdit->setText(FromFile(keys.TlsCertFile));
  keyFileEdit->setText(FromFile(keys.TlsKeyFile));
  caEdit->setText(FromFile(keys.TlsCa));
  serverNameEdit->setText(FromFile(keys.TlsServerName));
  pinEdit->setText(FromFile(keys.TlsPin));
  timeoutEdit->setText(FromFile(keys.Timeout));
  delayEdit->setText(FromFile(keys.DelayBetweenPolls));
  guardTimeEdit->setText(FromFile(keys.GuardTime));
  logSizeEdit->setText(FromFile(keys.LogSizeLimit));

  // The second kind ("ModbusTCP") checks the second button; anything but a later kind's text the
  // first.
  const int other = otherCombo->findData(FromFile(keys.Protocol));
  if (FindLinkKind(keys.Protocol) == &LinkKinds()[1]) {
    tcpButton->setChecked(true);
  } else if (other >= 0) {
    otherCombo->setCurrentIndex(other);
    otherButton->setChecked(true);
  } else {
    rtuButton->setChecked(true);  // also when the controls showed another connection's kind
  }
  // The keys' port stands as stored whatever kind the controls showed before.
  shownKind_ = nullptr;
  OnProtocolClicked();
}

ConnectionKeys ConnectionSettingsDialog::KeysShown() const {
  ConnectionKeys keys;
  keys.Protocol = std::string(SelectedKind().Id);
  keys.Port = ToFile(portCombo->currentText());
  keys.Bitrate = ToFile(bitrateCombo->currentText());
  keys.Parity = ToFile(parityCombo->currentText());
  keys.StopBits = ToFile(stopBitsCombo->currentText());
  keys.DataBits = ToFile(dataBitsCombo->currentText());
  keys.InterCharTimeout = ToFile(charTimeoutEdit->text());
  keys.DTRActive = dtrActiveButton->isChecked();
  keys.DTRInactive = dtrInactiveButton->isChecked();
  keys.RTSActive = rtsActiveButton->isChecked();
  keys.RTSInactive = rtsInactiveButton->isChecked();
  keys.RTSOnTX = rtsOnTransmitButton->isChecked();
  keys.IPAddress = ToFile(ipAddressEdit->text());
  keys.TCPPort = ToFile(tcpPortEdit->text());
  keys.SendPause = ToFile(sendPauseEdit->text());
  keys.TlsCertFile = ToFile(certFileEdit->text());
  keys.TlsKeyFile = ToFile(keyFileEdit->text());
  keys.TlsCa = ToFile(caEdit->text());
  keys.TlsServerName = ToFile(serverNameEdit->text().trimmed());
  keys.TlsPin = ToFile(pinEdit->text().trimmed());
  keys.Timeout = ToFile(timeoutEdit->text());
  keys.DelayBetweenPolls = ToFile(delayEdit->text());
  keys.GuardTime = ToFile(guardTimeEdit->text());
  keys.LogSizeLimit = ToFile(logSizeEdit->text());
  return keys;
}

// Relies on the order of LinkKinds(): entry 0 belongs to the RTU button, entry 1 to the TCP
// button, and the rest are in the "Other:" list. When no kind is found for the list's data, or
// neither of the later buttons is checked, the first kind is the answer.
const LinkKind& ConnectionSettingsDialog::SelectedKind() const {
  const std::span<const LinkKind> kinds = LinkKinds();
  if (tcpButton->isChecked()) return kinds[1];
  if (otherButton->isChecked()) {
    const LinkKind* kind = FindLinkKind(ToFile(otherCombo->currentData().toString()));
    if (kind != nullptr) return *kind;
  }
  return kinds[0];
}

// Measures the port texts and widens the combo, and with it the dialog, to show the longest. Each
// call starts afresh, so the dialog can also shrink back after a shorter name.
void ConnectionSettingsDialog::FitPortCombo() {
  const QFontMetrics metrics = portCombo->fontMetrics();
  // The current text is measured on its own because a typed or stored port need not be in the
  // list.
  int widest = metrics.horizontalAdvance(portCombo->currentText());
  for (int i = 0; i < portCombo->count(); ++i) {
    widest = std::max(widest, metrics.horizontalAdvance(portCombo->itemText(i)));
  }
  // The style adds the frame and the arrow to the text's width; it has to know that the combo is
  // editable, as that can change the result.
  QStyleOptionComboBox option;
  option.initFrom(portCombo);
  option.editable = true;
  int width = portCombo->style()
                  ->sizeFromContents(QStyle::CT_ComboBox, &option,
                                     QSize(widest + 4, metrics.height()), portCombo)
                  .width();
  // Never wider than the screen: a longer name scrolls in its field and shows in the tooltip.
  if (const QScreen* screen = this->screen()) {
    // On a screen with 1920 available pixels the combo asks for at most 1440.
    width = std::min(width, screen->availableGeometry().width() * 3 / 4);
  }
  portCombo->setMinimumWidth(width);
  portCombo->setToolTip(portCombo->currentText());
  // Makes the layout take in the new minimum width now; otherwise minimumSize() below could still
  // give the old one.
  layout()->activate();
  // A layout minimum of 520 makes the dialog 520 wide, while one of 400 leaves it at kWidth.
  setFixedSize(std::max(kWidth, layout()->minimumSize().width()),
               std::max(kHeight, layout()->minimumSize().height()));
}

void ConnectionSettingsDialog::Browse(QLineEdit* field, bool folder) {
  QFileDialog dialog(this);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setWindowTitle(folder ? QStringLiteral("Folder of trusted authorities")
                               : QStringLiteral("Open"));
  dialog.setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
  if (folder) {
    dialog.setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog.setNameFilters(
        {QStringLiteral("PEM files (*.pem *.crt *.cer *.key)"), QStringLiteral("All files (*)")});
  }
  const QFileInfo current(field->text());
  if (!field->text().isEmpty()) {
    dialog.setDirectory(current.isDir() ? current.absoluteFilePath() : current.absolutePath());
  }
  const QString chosen = ExecFileDialog(dialog);
  if (!chosen.isEmpty()) field->setText(QDir::toNativeSeparators(chosen));
}

void ConnectionSettingsDialog::NormalizePin() {
  if (const auto pin = NormalizedSha256(ToFile(pinEdit->text().trimmed()))) {
    pinEdit->setText(FromFile(*pin));
  }
}

void ConnectionSettingsDialog::OnProtocolClicked() {
  const LinkKind& kind = SelectedKind();
  // A port left at the kind's default follows the kind: Modbus TCP Security has its own.
  if (shownKind_ != nullptr && kind.DefaultPort != shownKind_->DefaultPort &&
      tcpPortEdit->text().trimmed() == FromView(shownKind_->DefaultPort)) {
    tcpPortEdit->setText(FromView(kind.DefaultPort));
  }
  shownKind_ = &kind;
  const bool serial = kind.Uses(SerialLineSettings);
  for (QWidget* control : std::initializer_list<QWidget*>{
           rtuBox, portCombo, bitrateCombo, parityCombo, stopBitsCombo, dtrActiveButton,
           dtrInactiveButton, rtsActiveButton, rtsInactiveButton, rtsOnTransmitButton}) {
    control->setEnabled(serial);
  }
  dataBitsCombo->setEnabled(kind.Uses(DataBitsSetting));
  charTimeoutEdit->setEnabled(kind.Uses(InterCharSetting));
  const bool network = kind.Uses(NetworkSettings);
  for (QWidget* control : std::initializer_list<QWidget*>{tcpBox, ipAddressEdit, tcpPortEdit}) {
    control->setEnabled(network);
  }
  sendPauseEdit->setEnabled(kind.Uses(SendPauseSetting));
  delayEdit->setEnabled(kind.Uses(DelayBetweenPollsSetting));
  const bool tls = IsTlsKind(kind);
  for (QWidget* control : std::initializer_list<QWidget*>{
           tlsBox, certFileEdit, certFileButton, keyFileEdit, keyFileButton, caEdit, caFileButton,
           caFolderButton, serverNameEdit, pinEdit}) {
    control->setEnabled(tls);
  }
}

void ConnectionSettingsDialog::OnOkClicked() {
  NormalizePin();
  const QString pin = pinEdit->text().trimmed();
  if (!pin.isEmpty() && !NormalizedSha256(ToFile(pin))) {
    ShowStandardError(this, QStringLiteral("\"%1\" is not a SHA-256 fingerprint: 32 bytes in hex, "
                                           "such as AB:CD:EF:... with or without the colons.")
                                .arg(pin));
    pinEdit->setFocus();
    pinEdit->selectAll();
    return;
  }
  try {
    WriteSettings();
  } catch (const IniWriteError& error) {
    ShowStandardError(this, QString::fromLocal8Bit(error.what()));
    return;
  }
  accept();
}

void ConnectionSettingsDialog::WriteSettings() {
  ConnectionKeys keys = KeysShown();
  // The name is the connection list's to change; a new connection gets it there.
  keys.Name = settings_.Connection(connectionIndex_).Name;
  settings_.SaveConnection(connectionIndex_, keys);
  const bool numbers = !addressesButton->isChecked();
  if (addressingConvention_.exchange(numbers) != numbers) emit AddressingConventionChanged();
  settings_.SaveAddressingConvention(numbers);
}

// The file stays untouched, and the shared flag keeps the value that OnCreate read.
void ConnectionSettingsDialog::OnCancelClicked() { reject(); }

}  // namespace quelby
