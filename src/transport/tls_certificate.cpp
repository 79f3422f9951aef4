#include "transport/tls_certificate.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quelby {

namespace {

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

std::optional<std::string> RoleOf(X509* certificate) {
  ASN1_OBJECT* oid = OBJ_txt2obj(ModbusRoleOid, 1);
  const int at = X509_get_ext_by_OBJ(certificate, oid, -1);
  ASN1_OBJECT_free(oid);
  if (at < 0) return std::nullopt;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, at));
  const unsigned char* der = ASN1_STRING_get0_data(data);
  ASN1_UTF8STRING* text = d2i_ASN1_UTF8STRING(nullptr, &der, ASN1_STRING_length(data));
  if (text == nullptr) return std::nullopt;
  std::string role(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                   static_cast<std::size_t>(ASN1_STRING_length(text)));
  ASN1_UTF8STRING_free(text);
  return role;
}

}  // namespace

CertificateFacts FactsOf(X509* certificate) {
  CertificateFacts facts;
  facts.Subject = NameText(X509_get_subject_name(certificate));
  facts.Issuer = NameText(X509_get_issuer_name(certificate));
  facts.NotBefore = TimeOf(X509_get0_notBefore(certificate));
  facts.NotAfter = TimeOf(X509_get0_notAfter(certificate));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) == 1) {
    for (unsigned int i = 0; i < length; ++i) {
      char pair[4];
      std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
      facts.Sha256 += pair;
    }
  }
  facts.Role = RoleOf(certificate);
  // Not X509_check_issued: a device's own certificate may not carry the key usage of a signer.
  facts.SelfSigned =
      X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0 &&
      X509_verify(certificate, X509_get0_pubkey(certificate)) == 1;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      facts.DnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                  static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
      if (inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
        facts.IpAddresses.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return facts;
}

std::optional<CertificateFacts> ReadCertificateFile(const std::string& path, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (certificate == nullptr) {
    error = path + " holds no PEM certificate";
    return std::nullopt;
  }
  CertificateFacts facts = FactsOf(certificate);
  X509_free(certificate);
  return facts;
}

std::string CertificateTimeText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::optional<std::string> NormalizedSha256(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (digits.size() != 64) return std::nullopt;
  std::string pin;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) pin += ':';
    pin += digits.substr(i, 2);
  }
  return pin;
}

bool PrivateKeyIsEncrypted(const std::string& keyPath) {
  BIO* bio = BIO_new_file(keyPath.c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return false;
  }
  // OpenSSL asks for a passphrase only when the key needs one; refusing it ends the read.
  bool asked = false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr,
      [](char*, int, int, void* flag) {
        *static_cast<bool*>(flag) = true;
        return -1;
      },
      &asked);
  EVP_PKEY_free(key);
  BIO_free(bio);
  ERR_clear_error();
  return asked;
}

std::optional<std::string> KeyFileWarning(const std::string& keyPath) {
  struct stat status {};
  if (::stat(keyPath.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return std::nullopt;
  }
  return "Warning: the key file " + keyPath +
         " can be read by its group or others; keep it to its owner (chmod 600)";
}

}  // namespace quelby
