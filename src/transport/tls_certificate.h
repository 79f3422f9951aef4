// What an X.509 certificate says, for the user (who it names, who signed it, until when, its
// fingerprint) and for role-based access (the role Modbus/TCP Security carries in it). Pure
// functions over OpenSSL's certificates; no I/O but reading a certificate file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace quelby {

// The role extension of Modbus/TCP Security: a UTF8String under this OID.
inline constexpr const char* ModbusRoleOid = "1.3.6.1.4.1.50316.802.1";

struct CertificateFacts {
  std::string Subject;  // "CN=Test server,O=Quelby tests" (RFC 2253)
  std::string Issuer;
  std::chrono::system_clock::time_point NotBefore, NotAfter;
  std::string Sha256;               // "AB:CD:...", 32 upper-case pairs
  std::optional<std::string> Role;  // absent without the extension, or with one not a UTF8String
  bool SelfSigned = false;          // its issuer is its subject and its own key signed it
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;  // "127.0.0.1", "::1"
};

CertificateFacts FactsOf(X509* certificate);

// The first certificate of a PEM file; nullopt with `error` set ("cannot open ...: No such file or
// directory", "... holds no PEM certificate") otherwise.
std::optional<CertificateFacts> ReadCertificateFile(const std::string& path, std::string& error);

// "2027-01-03 17:40:00 UTC".
std::string CertificateTimeText(std::chrono::system_clock::time_point time);

// "AB:CD:..." from a pin as a user types it: hex digits with or without colons or spaces, any
// case; nullopt for anything that is not 32 bytes of hex.
std::optional<std::string> NormalizedSha256(const std::string& text);

// Whether a PEM private key needs a passphrase to be read; false for a file that holds no key.
bool PrivateKeyIsEncrypted(const std::string& keyPath);

// "Warning: the key file X can be read by its group or others; keep it to its owner (chmod 600)"
// for a key file others may read, as ssh warns; nullopt otherwise (or when there is no file).
std::optional<std::string> KeyFileWarning(const std::string& keyPath);

}  // namespace quelby
