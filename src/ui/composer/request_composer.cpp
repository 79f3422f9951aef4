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
  resize(640, 620);

  connectionCombo = new QComboBox(this);
  connectionCombo->setObjectName("ComposerConnection");
  connectionState = new QLabel(this);
  connectionState->setObjectName("ComposerConnectionState");
  unitSpin = new QSpinBox(this);
  unitSpin->setObjectName("ComposerUnit");
  unitSpin->setRange(0, 255);
  unitSpin->setValue(1);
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
  auto* form = new QFormLayout(request);
  auto* connectionRow = new QHBoxLayout;
  connectionRow->addWidget(connectionCombo, 1);
  connectionRow->addWidget(connectionState);
  form->addRow("Connection:", connectionRow);
  form->addRow("Unit:", unitSpin);
  form->addRow("PDU (hex, function code first):", pduEdit);
  form->addRow(QString(), requestError);
  form->addRow(frameCaption, frameEdit);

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
  auto* replyLayout = new QVBoxLayout(reply);
  replyLayout->addWidget(replyEdit);
  replyLayout->addWidget(resultLabel);
  replyLayout->addWidget(fieldsTable, 1);

  auto* history = new QGroupBox("History", this);
  historyList = new QListWidget(history);
  historyList->setObjectName("ComposerHistory");
  historyList->setFont(pduEdit->font());
  resendButton = new QPushButton("Send &again", history);
  resendButton->setObjectName("ComposerResend");
  auto* historyLayout = new QVBoxLayout(history);
  historyLayout->addWidget(historyList);
  historyLayout->addWidget(resendButton, 0, Qt::AlignRight);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(request);
  layout->addLayout(buttons);
  layout->addWidget(reply, 3);
  layout->addWidget(history, 2);

  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &RequestComposer::Tick);
  connect(pduEdit, &QLineEdit::textChanged, this, &RequestComposer::UpdatePreview);
  connect(unitSpin, &QSpinBox::valueChanged, this, &RequestComposer::UpdatePreview);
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
  if (Periodic() && !links_.Connected(connectionCombo->currentIndex())) StopPeriodic();
  UpdateConnectionState();
  UpdatePreview();
}

void RequestComposer::UpdateConnectionState() {
  const int index = connectionCombo->currentIndex();
  connectionState->setText(index >= 0 && links_.Connected(index) ? "connected" : "not connected");
}

std::vector<uint8_t> RequestComposer::UnitPdu(QString* error) const {
  const ParsedPdu parsed = ParsePduHex(pduEdit->text().toStdString());
  if (!parsed.Ok()) {
    if (error != nullptr) *error = Text(parsed.Error);
    return {};
  }
  std::vector<uint8_t> unitPdu;
  unitPdu.reserve(parsed.Pdu.size() + 1);
  unitPdu.push_back(static_cast<uint8_t>(unitSpin->value()));
  unitPdu.insert(unitPdu.end(), parsed.Pdu.begin(), parsed.Pdu.end());
  return unitPdu;
}

void RequestComposer::UpdatePreview() {
  QString error;
  const std::vector<uint8_t> unitPdu = UnitPdu(&error);
  requestError->setText(pduEdit->text().trimmed().isEmpty() ? QString() : error);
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
  // A periodic send goes into the history once, at its start.
  if (!fromTimer) {
    try {
      settings_.AddToRequestHistory(HistoryEntry(unitPdu));
    } catch (const IniWriteError&) {
      // The request goes all the same; the history is a convenience.
    }
  }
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

  // Local field split until the codec's DecodeReply is in: unit, function, exception or data.
  fieldBytes_.clear();
  fieldsTable->setRowCount(0);
  const auto add = [this, &outcome](const QString& name, const QString& value, int first,
                                    int count) {
    const int row = fieldsTable->rowCount();
    fieldsTable->insertRow(row);
    fieldsTable->setItem(row, 0, new QTableWidgetItem(name));
    fieldsTable->setItem(row, 1, new QTableWidgetItem(value));
    fieldsTable->setItem(
        row, 2,
        new QTableWidgetItem(Text(HexBytes(
            std::span(outcome.Reply)
                .subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(count))))));
    fieldBytes_.emplace_back(first, count);
  };
  const std::vector<uint8_t>& reply = outcome.Reply;
  if (reply.size() >= 1) add("Unit", QString::number(reply[0]), 0, 1);
  if (reply.size() >= 2) {
    const bool exception = (reply[1] & 0x80) != 0;
    add("Function",
        exception ? QString("%1 (exception to %2)").arg(reply[1]).arg(reply[1] & 0x7F)
                  : QString::number(reply[1]),
        1, 1);
    if (exception && reply.size() >= 3) {
      add("Exception code", QString("%1 %2").arg(reply[2]).arg(ExceptionName(reply[2])), 2, 1);
    } else if (reply.size() > 2) {
      add("Data", QString("%1 bytes").arg(reply.size() - 2), 2, static_cast<int>(reply.size() - 2));
    }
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
  replyEdit->setSelection(first * 3, count * 3 - 1);
}

void RequestComposer::ShowHistory() {
  historyList->clear();
  for (const std::string& entry : settings_.RequestHistory()) {
    auto* item = new QListWidgetItem(HistoryCaption(entry), historyList);
    item->setData(Qt::UserRole, Text(entry));
  }
}

void RequestComposer::hideEvent(QHideEvent* event) {
  StopPeriodic();
  QWidget::hideEvent(event);
}

}  // namespace quelby
