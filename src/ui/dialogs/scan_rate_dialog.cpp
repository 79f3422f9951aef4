#include "ui/dialogs/scan_rate_dialog.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "platform/textconv.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"

namespace quelby {

TSetupForm::TSetupForm(QWidget* mainWindow, std::atomic<int32_t>& scanRate,
                       std::string settingsPath)
    : QDialog(mainWindow),
      mainWindow_(mainWindow),
      scanRate_(scanRate),
      settingsPath_(std::move(settingsPath)) {
  CreateControls();
  connect(Button1, &QPushButton::clicked, this, &TSetupForm::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TSetupForm::Button2Click);
  FormCreate();
}

void TSetupForm::CreateControls() {
  setObjectName(QStringLiteral("SetupForm"));
  setWindowTitle(QStringLiteral("SetupForm"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  setFixedSize(205, 90);

  Label1 = new QLabel(QStringLiteral("Scan rate (ms)"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  EScanRate = new QLineEdit(QStringLiteral("1000"), this);
  EScanRate->setObjectName(QStringLiteral("EScanRate"));
  EScanRate->setFixedWidth(41);
  Label1->setBuddy(EScanRate);
  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setDefault(true);
  Button2 = new QPushButton(QStringLiteral("Cancel"), this);
  Button2->setObjectName(QStringLiteral("Button2"));

  auto* field = new QHBoxLayout;
  field->addStretch();
  field->addWidget(Label1);
  field->addWidget(EScanRate);
  field->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button1);
  buttons->addStretch();
  buttons->addWidget(Button2);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(8, 8, 8, 8);
  form->addLayout(field);
  form->addLayout(buttons);
}

void TSetupForm::FormCreate() {
  // Placed once: QDialog leaves a window alone that has been moved explicitly.
  CenterOver(this, mainWindow_);
}

void TSetupForm::FormShow() {
  const IniFile settings(settingsPath_);
  EScanRate->setText(QString::fromLocal8Bit(settings.ReadString("General", "ScanRate", "1000")));
}

void TSetupForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window restored by the window system is no new showing.
  if (!event->spontaneous()) FormShow();
}

void TSetupForm::Button1Click() {
  const QString text = EScanRate->text();
  if (text.isEmpty()) return;
  const std::string stored = text.toLocal8Bit().toStdString();
  try {
    IniFile settings(settingsPath_);
    // Stored before it is converted: a bad text reaches the file and shows again next time.
    settings.WriteString("General", "ScanRate", stored);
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

void TSetupForm::Button2Click() { reject(); }

}  // namespace quelby
