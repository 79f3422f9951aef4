#include "test_pki.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace quelby::test {

struct TestPki::Made {
  std::string Name;
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  ~Made() {
    EVP_PKEY_free(Key);
    X509_free(Cert);
  }
};

namespace {

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// The role as Modbus/TCP Security carries it: the DER of a UTF8String, not critical.
bool AddRole(X509* cert, const std::string& role) {
  ASN1_OBJECT* oid = OBJ_txt2obj(ModbusRoleOid, 1);
  ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
  ASN1_STRING_set(text, role.data(), static_cast<int>(role.size()));
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_UTF8STRING(text, &der);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, der, length);
  X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
  const bool added = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  ASN1_OCTET_STRING_free(data);
  OPENSSL_free(der);
  ASN1_UTF8STRING_free(text);
  ASN1_OBJECT_free(oid);
  return added;
}

bool WriteFile(const std::string& path, const std::function<int(FILE*)>& write, mode_t mode) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = write(file) == 1;
  std::fclose(file);
  chmod(path.c_str(), mode);
  return written;
}

}  // namespace

TestPki::TestPki() = default;

TestPki::~TestPki() {
  for (Made* made : made_) delete made;
}

std::string TestPki::Make(const CertificatePlan& plan) {
  auto made = std::make_unique<Made>();
  made->Name = plan.Name;
  made->Key = EVP_EC_gen("P-256");
  made->Cert = X509_new();
  Made* issuer = made.get();
  if (!plan.Issuer.empty()) {
    issuer = nullptr;
    for (Made* m : made_) {
      if (m->Name == plan.Issuer) issuer = m;
    }
    if (issuer == nullptr) {
      ADD_FAILURE() << "no authority " << plan.Issuer;
      return {};
    }
  }
  X509* cert = made->Cert;
  static long serial = 1000;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), long{plan.ValidFromDays} * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), long{plan.ValidToDays} * 86400);
  X509_set_pubkey(cert, made->Key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quelby tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(plan.CommonName.c_str()), -1,
                             -1, 0);
  X509* issuerCert = issuer == made.get() ? cert : issuer->Cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  bool ok = true;
  if (plan.Authority) {
    ok &= AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    ok &= AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok &= AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    ok &= AddExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    ok &= AddExtension(cert, issuerCert, NID_ext_key_usage,
                       plan.ServerUse ? "serverAuth" : "clientAuth");
  }
  ok &= AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuerCert != cert) {
    ok &= AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  }
  std::string alternatives;
  for (const std::string& dns : plan.Dns)
    alternatives += (alternatives.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : plan.Ip)
    alternatives += (alternatives.empty() ? "" : ",") + ("IP:" + ip);
  if (!alternatives.empty())
    ok &= AddExtension(cert, issuerCert, NID_subject_alt_name, alternatives);
  if (plan.Role) ok &= AddRole(cert, *plan.Role);
  ok &= X509_sign(cert, issuer->Key, EVP_sha256()) > 0;
  ok &= WriteFile(
      Cert(plan.Name), [&](FILE* f) { return PEM_write_X509(f, cert); }, 0644);
  ok &= WriteFile(
      Key(plan.Name),
      [&](FILE* f) {
        if (plan.KeyPassphrase.empty()) {
          return PEM_write_PrivateKey(f, made->Key, nullptr, nullptr, 0, nullptr, nullptr);
        }
        return PEM_write_PrivateKey(
            f, made->Key, EVP_aes_256_cbc(),
            reinterpret_cast<const unsigned char*>(plan.KeyPassphrase.data()),
            static_cast<int>(plan.KeyPassphrase.size()), nullptr, nullptr);
      },
      0600);
  if (!ok) {
    ADD_FAILURE() << "OpenSSL could not make " << plan.Name;
    return {};
  }
  made_.push_back(made.release());
  return Cert(plan.Name);
}

void TestPki::MakeUsualSet() {
  const auto plan = [](const char* name, const char* commonName, const char* issuer) {
    CertificatePlan made;
    made.Name = name;
    made.CommonName = commonName;
    made.Issuer = issuer;
    return made;
  };
  const auto authority = [&](const char* name, const char* commonName) {
    CertificatePlan made = plan(name, commonName, "");
    made.Authority = true;
    made.ValidToDays = 3650;
    Make(made);
  };
  const auto server = [&](const char* name, const char* commonName, const char* issuer,
                          int32_t from, int32_t to) {
    CertificatePlan made = plan(name, commonName, issuer);
    made.Dns = {"localhost"};
    made.Ip = {"127.0.0.1"};
    made.ValidFromDays = from;
    made.ValidToDays = to;
    Make(made);
  };
  const auto client = [&](const char* name, const char* commonName, const char* issuer,
                          std::optional<std::string> role, int32_t to = 365,
                          const char* passphrase = "") {
    CertificatePlan made = plan(name, commonName, issuer);
    made.Role = std::move(role);
    made.ServerUse = false;
    made.ValidFromDays = to < 0 ? -30 : -1;
    made.ValidToDays = to;
    made.KeyPassphrase = passphrase;
    Make(made);
  };
  authority("ca", "Quelby test CA");
  authority("other-ca", "Another CA");
  server("server", "Test server", "ca", -1, 365);
  client("client", "Client without a role", "ca", std::nullopt);
  client("operator", "Operator client", "ca", "Operator");
  client("viewer", "Viewer client", "ca", "Viewer");
  client("stranger", "Client of another CA", "other-ca", "Operator");
  server("expired-server", "Expired server", "ca", -30, -1);
  client("expired-client", "Expired client", "ca", "Operator", -1);
  server("self-signed", "Self-signed device", "", -1, 365);
  client("locked", "Client with a locked key", "ca", "Operator", 365, "secret");
}

std::string TestPki::Sha256Fingerprint(const std::string& certPath) {
  FILE* file = std::fopen(certPath.c_str(), "r");
  if (file == nullptr) return {};
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  X509_free(cert);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += hex;
  }
  return text;
}

}  // namespace quelby::test
