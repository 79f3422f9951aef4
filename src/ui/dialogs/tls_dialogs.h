// What a Modbus TCP Security connection asks the user at Connect: the passphrase of an encrypted
// private key, and whether to trust a self-signed server certificate no authority vouches for
// (the way an SSH client asks about an unknown host key).
#pragma once

#include <QDialog>
#include <QString>
#include <optional>
#include <string>

#include "transport/tls_certificate.h"

class QLabel;
class QPushButton;

namespace quelby {

// Asks for the passphrase of the key at `keyPath` in a password field; nullopt when cancelled.
// The answer lives only as long as the Connect that asked for it.
std::optional<std::string> AskKeyPassphrase(QWidget* parent, const QString& connection,
                                            const QString& keyPath);

// Accepted: "Trust and pin"; rejected: Cancel.
class TrustServerDialog : public QDialog {
  Q_OBJECT

 public:
  // `server` is what `connection` found at `where` ("127.0.0.1:802").
  TrustServerDialog(QWidget* parent, const QString& connection, const QString& where,
                    const CertificateFacts& server);

  QLabel* fingerprintLabel = nullptr;
  QLabel* subjectLabel = nullptr;
  QLabel* issuerLabel = nullptr;
  QLabel* validityLabel = nullptr;
  QPushButton* trustButton = nullptr;
  QPushButton* cancelButton = nullptr;
};

}  // namespace quelby
