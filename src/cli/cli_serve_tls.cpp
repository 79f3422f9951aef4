#include "cli/cli_serve_tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace quelby::cli {

namespace {

// The reason of the thread's last OpenSSL error, clearing them all.
std::string LastSslError() {
  unsigned long last = 0;
  while (const unsigned long error = ERR_get_error()) last = error;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : "error " + std::to_string(last);
}

int GivePassphrase(char* buffer, int size, int /*rwflag*/, void* userdata) {
  const std::string& passphrase = *static_cast<const std::string*>(userdata);
  const int length = std::min(size, static_cast<int>(passphrase.size()));
  std::memcpy(buffer, passphrase.data(), static_cast<std::size_t>(length));
  return length;
}

// The session ID context that makes sessions of verified clients resumable.
constexpr unsigned char SessionContext[] = "quelby-cli serve";

}  // namespace

SslContextPtr MakeServerContext(const TlsServerFiles& files, std::string& error) {
  ERR_clear_error();
  SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) {
    error = "cannot make a TLS context: " + LastSslError();
    return nullptr;
  }
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record's header and body in one read, not two: requests are small and many.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Requests and replies are a few dozen bytes a record, where AES-128 is cheaper than AES-256
  // and no weaker for what is sent; the clients' other choices stay.
  SSL_CTX_set_ciphersuites(ctx,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1) {
    error = "cannot load the certificate " + files.cert + ": " + LastSslError();
    return nullptr;
  }
  // Never OpenSSL's own prompt: the passphrase has been asked for, or there is none.
  SSL_CTX_set_default_passwd_cb(ctx, GivePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&files.keyPassphrase));
  const bool keyLoaded = SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
  if (!keyLoaded && !mismatch) {
    error = "cannot load the key " + files.key + ": " + LastSslError();
    return nullptr;
  }
  if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
    error = "the key " + files.key + " does not belong to the certificate " + files.cert;
    return nullptr;
  }
  struct stat info {};
  const bool folder = stat(files.ca.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (SSL_CTX_load_verify_locations(ctx, folder ? nullptr : files.ca.c_str(),
                                    folder ? files.ca.c_str() : nullptr) != 1) {
    error = "cannot load the certificate authority " + files.ca + ": " + LastSslError();
    return nullptr;
  }
  // Modbus/TCP Security: no client without a certificate its authority signed.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (!folder) {
    // Tells the clients which authorities it takes, so that one with several picks the right one.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ca.c_str())) {
      SSL_CTX_set_client_CA_list(ctx, names);
    }
  }
  SSL_CTX_set_session_id_context(ctx, SessionContext, sizeof SessionContext - 1);
  ERR_clear_error();
  return context;
}

std::string HandshakeFailure(SSL* ssl) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    ERR_clear_error();
    return X509_verify_cert_error_string(verdict);
  }
  return LastSslError();
}

}  // namespace quelby::cli
