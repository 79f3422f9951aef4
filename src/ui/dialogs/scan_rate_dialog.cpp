#include "ui/dialogs/scan_rate_dialog.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <optional>

#include "platform/textconv.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"

namespace quelby {

ScanRateDialog::ScanRateDialog(QWidget* mainWindow, std::atomic<int32_t>& scanRate,
                               SettingsStore& settings)
    : QDialog(mainWindow), mainWindow_(mainWindow), scanRate_(scanRate), settings_(settings) {
  CreateControls();
  connect(okButton, &QPushButton::clicked, this, &ScanRateDialog::OnOkClicked);
  connect(cancelButton, &QPushButton::clicked, this, &ScanRateDialog::OnCancelClicked);
  OnCreate();
}

void ScanRateDialog::CreateControls() {
  setObjectName(QStringLiteral("SetupForm"));
  setWindowTitle(QStringLiteral("SetupForm"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  setFixedSize(205, 90);

  scanRateLabel = new QLabel(QStringLiteral("Scan rate (ms)"), this);
  scanRateLabel->setObjectName(QStringLiteral("Label1"));
  scanRateEdit = new QLineEdit(QStringLiteral("1000"), this);
  scanRateEdit->setObjectName(QStringLiteral("EScanRate"));
  scanRateEdit->setFixedWidth(41);
  scanRateLabel->setBuddy(scanRateEdit);
  okButton = new QPushButton(QStringLiteral("OK"), this);
  okButton->setObjectName(QStringLiteral("Button1"));
  okButton->setDefault(true);
  cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  cancelButton->setObjectName(QStringLiteral("Button2"));

  auto* field = new QHBoxLayout;
  field->addStretch();
  field->addWidget(scanRateLabel);
  field->addWidget(scanRateEdit);
  field->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(okButton);
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(field);
  form->addLayout(buttons);
}

void ScanRateDialog::OnCreate() {
  // Placed once: QDialog leaves a window alone that has been moved explicitly.
  CenterOver(this, mainWindow_);
}

void ScanRateDialog::OnShow() {
  // Read as Connect reads it, with the same default, and as afresh: the dialog keeps nothing
  // between showings, and the file may have been edited by hand meanwhile.
  settings_.Reload();
  scanRateEdit->setText(QString::fromLocal8Bit(settings_.General().ScanRate));
}

void ScanRateDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window restored by the window system is no new showing.
  if (!event->spontaneous()) OnShow();
}

void ScanRateDialog::OnOkClicked() {
  const QString text = scanRateEdit->text();
  if (text.isEmpty()) return;
  const std::string stored = text.toLocal8Bit().toStdString();
  // A pause cannot be negative: refused before it reaches the file, which keeps what it had.
  if (const std::optional<int32_t> value = TryStrToInt(stored); value && *value < 0) {
    ShowStandardError(this, QString("The scan rate cannot be negative: %1").arg(text));
    return;
  }
  try {
    // Stored before it is converted: a bad text reaches the file and shows again next time.
    settings_.SaveScanRate(stored);
    scanRate_ = StrToInt(stored);
  } catch (const IniWriteError& error) {
    ShowStandardError(this, QString::fromLocal8Bit(error.what()));
    return;
  } catch (const ConversionError& error) {
    ShowStandardError(this, QString::fromLocal8Bit(error.what()));
    return;
  }
  accept();
}

void ScanRateDialog::OnCancelClicked() { reject(); }

}  // namespace quelby
