// serve --tls: the OpenSSL server context (our certificate and key, the authority that signs
// the clients' certificates, which every client must show) and the words for a refused
// handshake.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace quelby::cli {

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct TlsServerFiles {
  std::string cert, key, ca;
  std::string keyPassphrase;  // a locked key's
};

// TLS 1.2 and 1.3 only, a client certificate required and verified against `ca` (a file or a
// folder), sessions resumable. nullptr with `error` set to what could not be loaded.
SslContextPtr MakeServerContext(const TlsServerFiles& files, std::string& error);

// Why a handshake that failed failed: the verification's verdict on the client's certificate
// ("certificate has expired"), else OpenSSL's reason ("peer did not return a certificate").
// Takes the thread's OpenSSL errors.
std::string HandshakeFailure(SSL* ssl);

}  // namespace quelby::cli
