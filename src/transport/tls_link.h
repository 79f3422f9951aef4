// Modbus/TCP Security: the MBAP stream of Modbus TCP inside TLS 1.2 or 1.3 (OpenSSL), to a
// server that proves who it is by a certificate (signed by a trusted CA, or pinned), with our own
// certificate for the server to check. The TCP connection is the TCP link's; every wait is the
// link's usual one, cut short by its interrupt, for TLS runs on the non-blocking socket.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "transport/connection_settings.h"
#include "transport/net_socket.h"
#include "transport/tls_certificate.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace quelby {

// Why a handshake failed, for the user to act on.
enum class TlsFailure : uint8_t {
  None,
  UntrustedIssuer,
  SelfSignedUnknown,
  Expired,
  NotYetValid,
  NameMismatch,
  PinMismatch,
  ClientCertificateRequired,
  ClientCertificateRefused,
  ProtocolVersion,
  PlainTcpPeer,
  OwnCertificate,  // our cert or key unreadable, wrong passphrase, key not matching
  Other,
};

// What the last handshake told.
struct TlsState {
  TlsFailure Failure = TlsFailure::None;
  std::string FailureText;  // "TLS: the server's certificate expired on ..."; empty: none
  std::optional<CertificateFacts> Server;  // also when it failed verification
  std::optional<CertificateFacts> Ours;
  std::string Version, Cipher;  // "TLSv1.3", "TLS_AES_256_GCM_SHA384"
  bool Resumed = false;         // the handshake resumed the session of the one before
};

class TlsLink final : public SocketLink {
 public:
  // `timeout` (ms) bounds the connect, then the handshake, and every wait for a reply.
  TlsLink(std::string host, std::string port, int32_t timeout, TlsSettings tls);
  ~TlsLink() override;

  LinkNature Nature() const override { return LinkNature::Stream; }

  // Connects and shakes hands, offering the session of the last handshake. A failure says what
  // went wrong in ErrorText ("No connection to <host>:<port>: TLS: ...") and in State().
  bool Open() override;
  // Says goodbye (close_notify) to a server that has not gone; keeps the session to resume.
  void Close() override;
  // TLS buffers what it decrypts: a wait on the socket alone could miss it.
  int ReadableFd() const override { return -1; }

  bool DiscardInput(DiscardSink& sink) override;
  Silence AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                       LinkClock::time_point giveUp, DiscardSink& sink) override;
  SendResult Send(std::span<const uint8_t> bytes) override;
  // Hands out what TLS holds decrypted before it waits; never more than asked. A server that
  // refuses our certificate after a TLS 1.3 handshake says so here, named as at Open.
  ReceiveResult Receive(std::span<uint8_t> into, LinkClock::time_point deadline,
                        bool continuing) override;

  // Any thread.
  TlsState State() const;

 private:
  enum class Step : uint8_t { Bytes, WantRead, WantWrite, Gone };
  bool LoadContext(std::string& failure);
  // `resume`: offer the session kept.
  bool Handshake(LinkClock::time_point deadline, bool resume);
  // One SSL_read without waiting; on Gone the link is closed and says why.
  Step ReadOnce(std::span<uint8_t> into, int& count);
  bool Fail(TlsFailure failure, const std::string& text);
  // Names a handshake (or first read) that ended in `sslError` with nothing recorded by the
  // callbacks beyond what they saw.
  std::pair<TlsFailure, std::string> Diagnose(int sslError, unsigned long error, bool timedOut);
  std::pair<TlsFailure, std::string> VerifyFailure() const;
  std::optional<std::pair<TlsFailure, std::string>> AlertFailure() const;
  void FreeSsl();
  void KeepSession(SSL_SESSION* session);

  static int VerifyCallback(int ok, X509_STORE_CTX* store);
  static void MessageCallback(int writing, int version, int contentType, const void* data,
                              std::size_t length, SSL* ssl, void* self);
  static int NewSession(SSL* ssl, SSL_SESSION* session);

  const TlsSettings tls_;
  const std::string expectedName_;  // ServerName, or the host
  const std::optional<std::string> pin_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  std::optional<CertificateFacts> ours_;
  bool resumeRefused_ = false;  // the server failed a handshake that offered it a session
  bool established_ = false;    // the handshake ended and no fatal error came since
  // What the callbacks saw of the handshake under way.
  int verifyError_ = 0;
  int verifyDepth_ = 0;
  std::optional<CertificateFacts> verifyCert_;  // the certificate the first verify error is about
  std::optional<CertificateFacts> serverCert_;
  bool certificateRequested_ = false;
  bool serverSpoke_ = false;  // a handshake message or alert came: the other end speaks TLS
  int alertReceived_ = -1;

  mutable std::mutex stateMutex_;
  TlsState state_;
};

}  // namespace quelby
