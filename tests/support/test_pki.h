// A throw-away public key infrastructure for the tests of Modbus/TCP Security, made at run time
// with OpenSSL in a directory of its own: certificate authorities, server and client certificates
// (with or without a role), certificates from another authority, expired or not yet valid ones,
// self-signed ones and keys protected by a passphrase. Every certificate is written as NAME.pem,
// its key as NAME.key (PEM), into Dir().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace quelby::test {

// The role extension of Modbus/TCP Security: a UTF8String under this OID.
inline constexpr const char* ModbusRoleOid = "1.3.6.1.4.1.50316.802.1";

struct CertificatePlan {
  std::string Name;              // file names: Name.pem, Name.key
  std::string CommonName;        // the subject's CN
  std::string Issuer;            // the Name of an authority made before; empty: self-signed
  bool Authority = false;        // may sign others (basicConstraints CA:TRUE)
  std::vector<std::string> Dns;  // subject alternative names
  std::vector<std::string> Ip;
  std::optional<std::string> Role;  // the role extension's text
  // Validity, in days from now (negative: in the past).
  int32_t ValidFromDays = -1;
  int32_t ValidToDays = 365;
  std::string KeyPassphrase;  // non-empty: the key is written encrypted (AES-256-CBC)
  bool ServerUse = true;      // extendedKeyUsage serverAuth, else clientAuth
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // Makes the certificate and its key; returns the certificate's path. An issuer must have been
  // made before. Fails the test (and returns "") when OpenSSL cannot.
  std::string Make(const CertificatePlan& plan);

  std::string Cert(const std::string& name) const { return dir_.FilePath(name + ".pem"); }
  std::string Key(const std::string& name) const { return dir_.FilePath(name + ".key"); }
  std::string Dir() const { return dir_.Path().string(); }

  // The usual set: "ca" and "other-ca"; "server" (127.0.0.1 and localhost, by ca); "client"
  // without a role, "operator" and "viewer" with roles "Operator" and "Viewer" (by ca);
  // "stranger" (a client by other-ca); "expired-server" and "expired-client" (by ca, ended a day
  // ago); "self-signed" (a server certificate for 127.0.0.1 that signs itself); "locked" (a
  // client by ca, role "Operator", whose key needs the passphrase "secret").
  void MakeUsualSet();

  // The SHA-256 fingerprint of a certificate file, as "AB:CD:...", upper-case.
  static std::string Sha256Fingerprint(const std::string& certPath);

 private:
  struct Made;
  TempDir dir_;
  std::vector<Made*> made_;  // the authorities' keys and certificates, to sign with
};

}  // namespace quelby::test
