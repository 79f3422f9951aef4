#include "ui/composer/request_composer.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "platform/textconv.h"
#include "protocol/requests.h"
#include "protocol/results.h"
#include "transport/link_kinds.h"
#include "ui/common/main_thread.h"
#include "ui/composer/composer_text.h"

namespace quelby {

namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The history's form of a request: unit and PDU in hex digits, no blanks.
std::string HistoryEntry(const std::vector<uint8_t>& unitPdu) {
  std::string text = HexBytes(unitPdu);
  std::erase(text, ' ');
  return text;
}

// The functions the form builds, in the list's order after the raw entry: the code, and for
// function 43 its MEI type.
struct FormFunction {
  uint8_t Code;
  uint8_t Mei;
};
constexpr FormFunction FormFunctions[] = {{1, 0},
                                          {2, 0},
                                          {3, 0},
                                          {4, 0},
                                          {5, 0},
                                          {6, 0},
                                          {15, 0},
                                          {16, 0},
                                          {7, 0},
                                          {8, 0},
                                          {11, 0},
                                          {12, 0},
                                          {17, 0},
                                          {20, 0},
                                          {21, 0},
                                          {22, 0},
                                          {23, 0},
                                          {24, 0},
                                          {43, ReadDeviceIdMeiType},
                                          {43, CanOpenMeiType}};

constexpr uint16_t DiagnosticsSubFunctions[] = {
    ReturnQueryData,          RestartCommunications,
    ReturnDiagnosticRegister, ChangeAsciiDelimiter,
    ForceListenOnly,          ClearCounters,
    BusMessageCount,          BusCommunicationErrorCount,
    BusExceptionErrorCount,   ServerMessageCount,
    ServerNoResponseCount,    ServerNakCount,
    ServerBusyCount,          BusCharacterOverrunCount,
    ClearOverrunCounter};

QSpinBox* NumberSpin(QWidget* parent, const char* name, int min, int max, int value,
                     bool hex = false) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(name);
  spin->setRange(min, max);
  spin->setValue(value);
  if (hex) {
    spin->setDisplayIntegerBase(16);
    spin->setPrefix("0x");
  }
  return spin;
}

QString HistoryCaption(const std::string& entry) {
  const ParsedPdu parsed = ParsePduHex(entry);
  if (!parsed.Ok() || parsed.Pdu.size() < 2) return Text(entry);
  return QString("unit %1: %2")
      .arg(parsed.Pdu.front())
      .arg(Text(HexBytes(std::span(parsed.Pdu).subspan(1))));
}

}  // namespace

RequestComposer::RequestComposer(ComposerLinks& links, SettingsStore& settings, QWidget* parent)
    : QWidget(parent, Qt::Window), links_(links), settings_(settings) {
  setObjectName("RequestComposer");
  setWindowTitle("Request composer");
  resize(640, 700);

  connectionCombo = new QComboBox(this);
  connectionCombo->setObjectName("ComposerConnection");
  connectionState = new QLabel(this);
  connectionState->setObjectName("ComposerConnectionState");
  functionCombo = new QComboBox(this);
  functionCombo->setObjectName("ComposerFunction");
  functionCombo->addItem("PDU typed in hex");
  for (const FormFunction& f : FormFunctions) {
    QString caption = QString("%1 %2").arg(f.Code).arg(FunctionName(f.Code));
    if (f.Mei == ReadDeviceIdMeiType) caption = "43/14 Read Device Identification";
    if (f.Mei == CanOpenMeiType) caption = "43/13 CANopen General Reference (data in hex)";
    functionCombo->addItem(caption);
  }
  unitSpin = NumberSpin(this, "ComposerUnit", 0, 255, 1);
  addressSpin = NumberSpin(this, "ComposerAddress", 0, 65535, 0);
  countSpin = NumberSpin(this, "ComposerQuantity", 1, 2000, 1);
  writeAddressSpin = NumberSpin(this, "ComposerWriteAddress", 0, 65535, 0);
  valuesEdit = new QLineEdit(this);
  valuesEdit->setObjectName("ComposerValues");
  valuesEdit->setPlaceholderText("1, 2, 0x10");
  subFunctionCombo = new QComboBox(this);
  subFunctionCombo->setObjectName("ComposerSubFunction");
  for (const uint16_t sub : DiagnosticsSubFunctions) {
    subFunctionCombo->addItem(QString("%1 %2").arg(sub).arg(DiagnosticsName(sub)), sub);
  }
  dataSpin = NumberSpin(this, "ComposerData", 0, 65535, 0, true);
  andMaskSpin = NumberSpin(this, "ComposerAndMask", 0, 65535, 0xFFFF, true);
  orMaskSpin = NumberSpin(this, "ComposerOrMask", 0, 65535, 0, true);
  filesEdit = new QLineEdit(this);
  filesEdit->setObjectName("ComposerFileRecords");
  codeCombo = new QComboBox(this);
  codeCombo->setObjectName("ComposerDeviceIdCode");
  codeCombo->addItems({"1 basic", "2 regular", "3 extended", "4 one object"});
  objectSpin = NumberSpin(this, "ComposerObjectId", 0, 255, 0, true);
  meiDataEdit = new QLineEdit(this);
  meiDataEdit->setObjectName("ComposerMeiData");
  meiDataEdit->setPlaceholderText("hex bytes after the MEI type");
  pduEdit = new QLineEdit(this);
  pduEdit->setObjectName("ComposerPdu");
  pduEdit->setPlaceholderText("03 00 00 00 0A");
  pduEdit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  requestError = new QLabel(this);
  requestError->setObjectName("ComposerRequestError");
  requestError->setStyleSheet("color: #b00020");
  requestError->setWordWrap(true);
  frameCaption = new QLabel("Frame:", this);
  frameEdit = new QLineEdit(this);
  frameEdit->setObjectName("ComposerFrame");
  frameEdit->setReadOnly(true);
  frameEdit->setFont(pduEdit->font());

  auto* request = new QGroupBox("Request", this);
  requestForm_ = new QFormLayout(request);
  auto* connectionRow = new QHBoxLayout;
  connectionRow->addWidget(connectionCombo, 1);
  connectionRow->addWidget(connectionState);
  requestForm_->addRow("Connection:", connectionRow);
  requestForm_->addRow("Function:", functionCombo);
  requestForm_->addRow("Unit:", unitSpin);
  requestForm_->addRow("Address:", addressSpin);
  requestForm_->addRow("Quantity:", countSpin);
  requestForm_->addRow("Write address:", writeAddressSpin);
  requestForm_->addRow("Values:", valuesEdit);
  requestForm_->addRow("Sub-function:", subFunctionCombo);
  requestForm_->addRow("Data:", dataSpin);
  requestForm_->addRow("AND mask:", andMaskSpin);
  requestForm_->addRow("OR mask:", orMaskSpin);
  requestForm_->addRow("File records:", filesEdit);
  requestForm_->addRow("Read device ID code:", codeCombo);
  requestForm_->addRow("Object ID:", objectSpin);
  requestForm_->addRow("Data (hex):", meiDataEdit);
  requestForm_->addRow("PDU (hex, function code first):", pduEdit);
  requestForm_->addRow(QString(), requestError);
  requestForm_->addRow(frameCaption, frameEdit);

  sendButton = new QPushButton("&Send", this);
  sendButton->setObjectName("ComposerSend");
  repeatCheck = new QCheckBox("&Every", this);
  repeatCheck->setObjectName("ComposerRepeat");
  intervalSpin = new QSpinBox(this);
  intervalSpin->setObjectName("ComposerInterval");
  intervalSpin->setRange(10, 3600000);
  intervalSpin->setValue(1000);
  intervalSpin->setSuffix(" ms");
  copyCommandButton = new QPushButton("Copy as &command line", this);
  copyCommandButton->setObjectName("ComposerCopyCommand");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(sendButton);
  buttons->addWidget(repeatCheck);
  buttons->addWidget(intervalSpin);
  buttons->addStretch();
  buttons->addWidget(copyCommandButton);

  auto* reply = new QGroupBox("Reply", this);
  replyEdit = new QLineEdit(reply);
  replyEdit->setObjectName("ComposerReply");
  replyEdit->setReadOnly(true);
  replyEdit->setFont(pduEdit->font());
  resultLabel = new QLabel(reply);
  resultLabel->setObjectName("ComposerResult");
  resultLabel->setWordWrap(true);
  resultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fieldsTable = new QTableWidget(0, 3, reply);
  fieldsTable->setObjectName("ComposerFields");
  fieldsTable->setHorizontalHeaderLabels({"Field", "Value", "Bytes"});
  fieldsTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  fieldsTable->verticalHeader()->hide();
  fieldsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  fieldsTable->setSelectionMode(QAbstractItemView::SingleSelection);
  fieldsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fieldsTable->verticalHeader()->setDefaultSectionSize(fieldsTable->fontMetrics().height() + 6);
  auto* replyLayout = new QVBoxLayout(reply);
  replyLayout->addWidget(replyEdit);
  replyLayout->addWidget(resultLabel);
  replyLayout->addWidget(fieldsTable, 1);

  auto* history = new QGroupBox("History", this);
  historyList = new QListWidget(history);
  historyList->setObjectName("ComposerHistory");
  historyList->setFont(pduEdit->font());
  historyList->setMinimumHeight(historyList->fontMetrics().height() * 4);
  resendButton = new QPushButton("Send &again", history);
  resendButton->setObjectName("ComposerResend");
  auto* historyLayout = new QVBoxLayout(history);
  historyLayout->addWidget(historyList);
  historyLayout->addWidget(resendButton, 0, Qt::AlignRight);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(request);
  layout->addLayout(buttons);
  layout->addWidget(reply, 3);
  layout->addWidget(history, 1);

  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &RequestComposer::Tick);
  connect(pduEdit, &QLineEdit::textChanged, this, &RequestComposer::UpdatePreview);
  connect(unitSpin, &QSpinBox::valueChanged, this, &RequestComposer::BuildFromForm);
  connect(functionCombo, &QComboBox::currentIndexChanged, this, [this] {
    ShowFormFields();
    BuildFromForm();
  });
  for (QSpinBox* spin :
       {addressSpin, countSpin, writeAddressSpin, dataSpin, andMaskSpin, orMaskSpin, objectSpin}) {
    connect(spin, &QSpinBox::valueChanged, this, &RequestComposer::BuildFromForm);
  }
  for (QLineEdit* edit : {valuesEdit, filesEdit, meiDataEdit}) {
    connect(edit, &QLineEdit::textChanged, this, &RequestComposer::BuildFromForm);
  }
  for (QComboBox* combo : {subFunctionCombo, codeCombo}) {
    connect(combo, &QComboBox::currentIndexChanged, this, &RequestComposer::BuildFromForm);
  }
  connect(connectionCombo, &QComboBox::currentIndexChanged, this, [this] {
    StopPeriodic();
    UpdateConnectionState();
    UpdatePreview();
  });
  connect(sendButton, &QPushButton::clicked, this, [this] {
    if (repeatCheck->isChecked()) {
      Periodic() ? StopPeriodic() : StartPeriodic();
    } else {
      SendOnce();
    }
  });
  connect(repeatCheck, &QCheckBox::toggled, this, [this](bool on) {
    if (!on) StopPeriodic();
    sendButton->setText(on ? "&Start" : "&Send");
  });
  connect(intervalSpin, &QSpinBox::valueChanged, this, [this](int ms) {
    if (Periodic()) timer_.setInterval(ms);
  });
  connect(copyCommandButton, &QPushButton::clicked, this, [this] {
    const QString line = CommandLine();
    if (!line.isEmpty()) QApplication::clipboard()->setText(line);
  });
  connect(fieldsTable, &QTableWidget::itemSelectionChanged, this,
          &RequestComposer::SelectFieldBytes);
  const auto resend = [this] {
    QListWidgetItem* item = historyList->currentItem();
    if (item == nullptr) return;
    const ParsedPdu parsed = ParsePduHex(item->data(Qt::UserRole).toString().toStdString());
    if (!parsed.Ok() || parsed.Pdu.size() < 2) return;
    functionCombo->setCurrentIndex(0);
    unitSpin->setValue(parsed.Pdu.front());
    pduEdit->setText(Text(HexBytes(std::span(parsed.Pdu).subspan(1))));
    SendOnce();
  };
  connect(historyList, &QListWidget::itemDoubleClicked, this, resend);
  connect(resendButton, &QPushButton::clicked, this, resend);
  historyHeard_ = settings_.Subscribe([this](SettingsPart part) {
    if (part == SettingsPart::RequestHistory) ShowHistory();
  });

  ConnectionsChanged();
  ShowHistory();
  ShowFormFields();
  UpdatePreview();
}

void RequestComposer::ShowFormFields() {
  const int index = functionCombo->currentIndex();
  const FormFunction f = index > 0 ? FormFunctions[index - 1] : FormFunction{0, 0};
  const uint8_t c = f.Code;
  const bool data = (c >= 1 && c <= 6) || c == 15 || c == 16 || c == 22 || c == 23 || c == 24;
  const bool quantity = (c >= 1 && c <= 4) || c == 23;
  const bool values = c == 5 || c == 6 || c == 15 || c == 16 || c == 23;
  const auto show = [this](QWidget* field, bool shown) {
    requestForm_->setRowVisible(field, shown);
  };
  show(addressSpin, data);
  show(countSpin, quantity);
  show(writeAddressSpin, c == 23);
  show(valuesEdit, values);
  show(subFunctionCombo, c == 8);
  show(dataSpin, c == 8);
  show(andMaskSpin, c == 22);
  show(orMaskSpin, c == 22);
  show(filesEdit, c == 20 || c == 21);
  show(codeCombo, f.Mei == ReadDeviceIdMeiType);
  show(objectSpin, f.Mei == ReadDeviceIdMeiType);
  show(meiDataEdit, f.Mei == CanOpenMeiType);
  pduEdit->setReadOnly(index > 0);
  filesEdit->setPlaceholderText(c == 21 ? "FILE/RECORD: VALUES; ..." : "FILE/RECORD/LENGTH; ...");
  valuesEdit->setPlaceholderText(c == 5 ? "1 (ON) or 0 (OFF)" : "1, 2, 0x10");
}

void RequestComposer::BuildFromForm() {
  const int index = functionCombo->currentIndex();
  if (index <= 0) {
    formError_.clear();
    UpdatePreview();
    return;
  }
  const FormFunction f = FormFunctions[index - 1];
  const auto unit = static_cast<uint8_t>(unitSpin->value());
  const auto address = static_cast<uint16_t>(addressSpin->value());
  Request built;
  QString error;
  const ParsedNumbers values = ParseNumbers(valuesEdit->text().toStdString());
  if (!values.Ok()) error = Text(values.Error);
  switch (f.Code) {
    case 1:
    case 2:
    case 3:
    case 4:
      built = DataRequest(unit, f.Code, address, static_cast<uint16_t>(countSpin->value()), {});
      break;
    case 5:
    case 6:
      if (values.Values.size() != 1) error = "one value";
      built = DataRequest(unit, f.Code, address, 1, values.Values);
      break;
    case 15:
    case 16:
      if (values.Values.empty()) error = "a value for each coil or register written";
      built = DataRequest(unit, f.Code, address, static_cast<uint16_t>(values.Values.size()),
                          values.Values);
      break;
    case 7:
      built = ReadExceptionStatus(unit);
      break;
    case 8:
      built = Diagnostics(unit, static_cast<uint16_t>(subFunctionCombo->currentData().toInt()),
                          static_cast<uint16_t>(dataSpin->value()));
      break;
    case 11:
      built = CommEventCounter(unit);
      break;
    case 12:
      built = CommEventLog(unit);
      break;
    case 17:
      built = ReportServerId(unit);
      break;
    case 20:
    case 21: {
      const ParsedFileRecords records =
          ParseFileRecords(filesEdit->text().toStdString(), f.Code == 21);
      if (!records.Ok()) {
        error = Text(records.Error);
        break;
      }
      if (f.Code == 20) {
        std::vector<FileRecordRead> reads;
        for (std::size_t i = 0; i < records.Files.size(); ++i) {
          reads.push_back({records.Files[i], records.Records[i], records.Lengths[i]});
        }
        built = ReadFileRecord(unit, reads);
      } else {
        std::vector<FileRecordWrite> writes;
        for (std::size_t i = 0; i < records.Files.size(); ++i) {
          writes.push_back({records.Files[i], records.Records[i], records.Values[i]});
        }
        built = WriteFileRecord(unit, writes);
      }
      break;
    }
    case 22:
      built = MaskWriteRegister(unit, address, static_cast<uint16_t>(andMaskSpin->value()),
                                static_cast<uint16_t>(orMaskSpin->value()));
      break;
    case 23:
      if (values.Values.empty()) error = "a value for each register written";
      built = ReadWriteRegisters(unit, address, static_cast<uint16_t>(countSpin->value()),
                                 static_cast<uint16_t>(writeAddressSpin->value()), values.Values);
      break;
    case 24:
      built = ReadFifoQueue(unit, address);
      break;
    case 43:
      if (f.Mei == ReadDeviceIdMeiType) {
        built = ReadDeviceIdentification(unit, static_cast<uint8_t>(codeCombo->currentIndex() + 1),
                                         static_cast<uint8_t>(objectSpin->value()));
      } else {
        const std::string hex = meiDataEdit->text().trimmed().toStdString();
        const ParsedPdu bytes = hex.empty() ? ParsedPdu{} : ParsePduHex(hex);
        if (!bytes.Ok()) error = Text(bytes.Error);
        built = EncapsulatedInterface(unit, f.Mei, bytes.Pdu);
      }
      break;
  }
  if (error.isEmpty() && !built) error = Text(RefusalText(built));
  formError_ = error;
  const QSignalBlocker blocker(pduEdit);
  pduEdit->setText(error.isEmpty() && built.UnitPdu.size() > 1
                       ? Text(HexBytes(std::span(built.UnitPdu).subspan(1)))
                       : QString());
  UpdatePreview();
}

void RequestComposer::ConnectionsChanged() {
  AssertMainThread();
  const int current = connectionCombo->currentIndex();
  QStringList names;
  for (int i = 0; i < links_.Count(); ++i) names << links_.Name(i);
  QStringList shown;
  for (int i = 0; i < connectionCombo->count(); ++i) shown << connectionCombo->itemText(i);
  if (names != shown) {
    const QSignalBlocker blocker(connectionCombo);
    connectionCombo->clear();
    connectionCombo->addItems(names);
    connectionCombo->setCurrentIndex(current >= 0 && current < names.size() ? current : 0);
  }
  if (!links_.Connected(connectionCombo->currentIndex())) {
    StopPeriodic();
    // A request still queued when the engine stopped is dropped unheard.
    outstanding_ = false;
  }
  UpdateConnectionState();
  UpdatePreview();
}

void RequestComposer::UpdateConnectionState() {
  const int index = connectionCombo->currentIndex();
  connectionState->setText(index >= 0 && links_.Connected(index) ? "connected" : "not connected");
}

std::vector<uint8_t> RequestComposer::UnitPdu(QString* error) const {
  const auto refuse = [error](const QString& why) {
    if (error != nullptr) *error = why;
    return std::vector<uint8_t>();
  };
  if (functionCombo->currentIndex() > 0 && !formError_.isEmpty()) return refuse(formError_);
  const ParsedPdu parsed = ParsePduHex(pduEdit->text().toStdString());
  if (!parsed.Ok()) return refuse(Text(parsed.Error));
  std::vector<uint8_t> unitPdu;
  unitPdu.reserve(parsed.Pdu.size() + 1);
  unitPdu.push_back(static_cast<uint8_t>(unitSpin->value()));
  unitPdu.insert(unitPdu.end(), parsed.Pdu.begin(), parsed.Pdu.end());
  // A hand-typed read to unit 0 would wait for a reply nobody sends.
  if (const int32_t check = CheckUnitPdu(unitPdu); check != ReplyOk) {
    return refuse(Text(ResultText(check)));
  }
  return unitPdu;
}

void RequestComposer::UpdatePreview() {
  QString error;
  const std::vector<uint8_t> unitPdu = UnitPdu(&error);
  const bool blank = functionCombo->currentIndex() == 0 && pduEdit->text().trimmed().isEmpty();
  requestError->setText(blank ? QString() : error);
  requestForm_->setRowVisible(requestError, !requestError->text().isEmpty());
  const int index = connectionCombo->currentIndex();
  std::optional<ConnectionSettings> settings;
  QString kindError;
  if (index >= 0) {
    try {
      settings = links_.Settings(index);
    } catch (const ConversionError& e) {
      kindError = e.what();
    }
  }
  if (!settings) {
    frameCaption->setText("Frame:");
    frameEdit->setText(kindError);
    return;
  }
  const LinkKind& kind = settings->Kind();
  frameCaption->setText(QString("Frame (%1):").arg(Text(std::string(kind.DisplayName))));
  frameEdit->setText(unitPdu.empty() ? QString() : Text(FramePreview(kind.Format, unitPdu)));
  copyCommandButton->setEnabled(!unitPdu.empty());
  sendButton->setEnabled(!unitPdu.empty() || Periodic());
}

QString RequestComposer::CommandLine() const {
  const std::vector<uint8_t> unitPdu = UnitPdu();
  const int index = connectionCombo->currentIndex();
  if (unitPdu.empty() || index < 0) return {};
  try {
    return Text(
        CliCommandLine(links_.Settings(index), unitPdu.front(), std::span(unitPdu).subspan(1)));
  } catch (const ConversionError&) {
    return {};
  }
}

void RequestComposer::Refuse(const QString& why) {
  StopPeriodic();
  resultLabel->setText(why);
  emit ReplyShown();
}

bool RequestComposer::SendOnce() { return Send(false); }

bool RequestComposer::Send(bool fromTimer) {
  AssertMainThread();
  QString error;
  std::vector<uint8_t> unitPdu = UnitPdu(&error);
  if (unitPdu.empty()) {
    Refuse("Not sent: " + error);
    return false;
  }
  const int index = connectionCombo->currentIndex();
  if (index < 0 || !links_.Connected(index)) {
    Refuse(QString("Not sent: %1 is not connected").arg(connectionCombo->currentText()));
    return false;
  }
  const std::string entry = HistoryEntry(unitPdu);
  QPointer<RequestComposer> self(this);
  const uint64_t id = links_.Send(index, std::move(unitPdu), [self](RequestOutcome&& outcome) {
    QMetaObject::invokeMethod(
        qApp,
        [self, outcome = std::move(outcome)] {
          if (self) self->ShowOutcome(outcome);
        },
        Qt::QueuedConnection);
  });
  if (id == 0) {
    Refuse("Not sent: the connection takes no request now");
    return false;
  }
  outstanding_ = true;
  ++sent_;
  // A periodic send goes into the history once, at its start.
  if (!fromTimer) {
    try {
      settings_.AddToRequestHistory(entry);
    } catch (const IniWriteError&) {
      // The request has gone all the same; the history is a convenience.
    }
  }
  return true;
}

void RequestComposer::StartPeriodic() {
  if (Periodic()) return;
  repeatCheck->setChecked(true);
  timer_.start(intervalSpin->value());
  sendButton->setText("&Stop");
  tickDue_ = false;
  if (outstanding_) {
    tickDue_ = true;
  } else {
    Send(false);
  }
}

void RequestComposer::StopPeriodic() {
  timer_.stop();
  tickDue_ = false;
  if (repeatCheck->isChecked()) sendButton->setText("&Start");
}

void RequestComposer::Tick() {
  if (outstanding_) {
    tickDue_ = true;
    return;
  }
  tickDue_ = false;
  Send(true);
}

void RequestComposer::ShowOutcome(const RequestOutcome& outcome) {
  outstanding_ = false;
  if (!outcome.Reply.empty()) ++replied_;
  replyEdit->setText(Text(HexBytes(outcome.Reply)));
  QString result = outcome.Result == ReplyOk ? QString("OK") : Text(outcome.ErrorText);
  if (result.isEmpty()) result = Text(ResultText(outcome.Result));
  if (outcome.Flaw) result += ": " + Text(ReplyFlawText(outcome.Flaw));
  if (outcome.ResponseMicros >= 0) {
    result += QString(", response time %1 ms")
                  .arg(static_cast<double>(outcome.ResponseMicros) / 1000.0, 0, 'f', 2);
  }
  resultLabel->setText(result);

  fieldBytes_.clear();
  fieldsTable->setRowCount(0);
  for (const ReplyField& field : DecodeReply(outcome.Request, outcome.Reply)) {
    const int row = fieldsTable->rowCount();
    fieldsTable->insertRow(row);
    fieldsTable->setItem(row, 0, new QTableWidgetItem(Text(field.Name)));
    fieldsTable->setItem(row, 1, new QTableWidgetItem(Text(field.Value)));
    const auto first = static_cast<std::size_t>(field.Offset);
    const std::span<const uint8_t> bytes =
        first < outcome.Reply.size()
            ? std::span(outcome.Reply)
                  .subspan(first, std::min(static_cast<std::size_t>(field.Length),
                                           outcome.Reply.size() - first))
            : std::span<const uint8_t>();
    fieldsTable->setItem(row, 2, new QTableWidgetItem(Text(HexBytes(bytes))));
    fieldBytes_.emplace_back(field.Offset, static_cast<int>(bytes.size()));
  }
  emit ReplyShown();

  const bool failed = outcome.Result != ReplyOk && !IsExceptionResult(outcome.Result);
  if (Periodic() && failed) StopPeriodic();
  if (Periodic() && tickDue_) Tick();
}

void RequestComposer::SelectFieldBytes() {
  const int row = fieldsTable->currentRow();
  if (row < 0 || row >= static_cast<int>(fieldBytes_.size())) return;
  const auto [first, count] = fieldBytes_[static_cast<std::size_t>(row)];
  if (count > 0) replyEdit->setSelection(first * 3, count * 3 - 1);
}

void RequestComposer::ShowHistory() {
  historyList->clear();
  for (const std::string& entry : settings_.RequestHistory()) {
    auto* item = new QListWidgetItem(HistoryCaption(entry), historyList);
    item->setData(Qt::UserRole, Text(entry));
  }
}

// On close, not on hide: a minimised window keeps sending.
void RequestComposer::closeEvent(QCloseEvent* event) {
  StopPeriodic();
  QWidget::closeEvent(event);
}

}  // namespace quelby
