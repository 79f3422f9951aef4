#include "ui/dialogs/tls_dialogs.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/common/placement.h"

namespace quelby {

namespace {

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

QLabel* AddValue(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

}  // namespace

std::optional<std::string> AskKeyPassphrase(QWidget* parent, const QString& connection,
                                            const QString& keyPath) {
  QInputDialog dialog(parent);
  dialog.setObjectName("KeyPassphraseDialog");
  dialog.setWindowTitle(connection);
  dialog.setLabelText(QString("Passphrase of the private key %1:").arg(keyPath));
  dialog.setTextEchoMode(QLineEdit::Password);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue().toStdString();
}

TrustServerDialog::TrustServerDialog(QWidget* parent, const QString& connection,
                                     const QString& where, const CertificateFacts& server)
    : QDialog(parent) {
  setObjectName("TrustServerDialog");
  setWindowTitle(QString("%1: unknown server certificate").arg(connection));

  auto* intro = new QLabel(
      QString("The server at %1 shows a self-signed certificate that no authority you trust has "
              "signed, so it cannot be told from an impostor. Compare its fingerprint with the one "
              "the device shows (on its display, its label or its configuration page) before you "
              "trust it. Once pinned, a certificate with another fingerprint is refused.")
          .arg(where),
      this);
  intro->setWordWrap(true);

  // The fingerprint is read pair by pair against another copy: fixed pitch, on two lines.
  QString fingerprint = FromUtf8(server.Sha256);
  if (fingerprint.size() > 48) fingerprint.insert(48, '\n');
  fingerprintLabel = AddValue(this, "FingerprintLabel", fingerprint);
  fingerprintLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  fingerprintLabel->setWordWrap(false);
  subjectLabel = AddValue(this, "SubjectLabel", FromUtf8(server.Subject));
  issuerLabel = AddValue(this, "IssuerLabel", FromUtf8(server.Issuer));
  validityLabel = AddValue(this, "ValidityLabel",
                           QString("%1 to %2")
                               .arg(FromUtf8(CertificateTimeText(server.NotBefore)),
                                    FromUtf8(CertificateTimeText(server.NotAfter))));
  auto* facts = new QFormLayout;
  facts->addRow("SHA-256 fingerprint:", fingerprintLabel);
  facts->addRow("Subject:", subjectLabel);
  facts->addRow("Issuer:", issuerLabel);
  facts->addRow("Valid:", validityLabel);

  trustButton = new QPushButton("Trust and pin", this);
  trustButton->setObjectName("TrustButton");
  cancelButton = new QPushButton("Cancel", this);
  cancelButton->setObjectName("CancelButton");
  // Trusting takes a deliberate click: Enter cancels.
  cancelButton->setDefault(true);
  connect(trustButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(trustButton);
  buttons->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addLayout(facts);
  layout->addLayout(buttons);
  setMinimumWidth(520);
  CenterOver(this, parent);
}

}  // namespace quelby
