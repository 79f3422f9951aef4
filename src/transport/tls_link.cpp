#include "transport/tls_link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "transport/link_interrupt.h"

namespace quelby {

namespace {

constexpr const char* kClosedBySlave = "Connection closed by the slave";

bool IsIpAddress(const std::string& text) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::string ReasonText(unsigned long error) {
  const char* reason = ERR_reason_error_string(error);
  return reason != nullptr ? reason : "unknown error";
}

// "unknown ca", "bad certificate": OpenSSL's name of an alert, as a sentence reads it.
std::string AlertText(int alert) {
  std::string text = SSL_alert_desc_string_long(alert);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The alerts a server sends about the certificate it was given (or not given).
bool IsCertificateAlert(int alert) {
  switch (alert) {
    case SSL3_AD_HANDSHAKE_FAILURE:
    case SSL3_AD_BAD_CERTIFICATE:
    case SSL3_AD_UNSUPPORTED_CERTIFICATE:
    case SSL3_AD_CERTIFICATE_REVOKED:
    case SSL3_AD_CERTIFICATE_EXPIRED:
    case SSL3_AD_CERTIFICATE_UNKNOWN:
    case TLS1_AD_UNKNOWN_CA:
    case TLS1_AD_ACCESS_DENIED:
    case TLS1_AD_DECRYPT_ERROR:
    case TLS13_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

std::string NamesOf(const CertificateFacts& facts) {
  std::string names;
  for (const auto* list : {&facts.DnsNames, &facts.IpAddresses}) {
    for (const std::string& name : *list) names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? "no name" : names;
}

int PassphraseCallback(char* buffer, int size, int, void* passphrase) {
  const auto& text = *static_cast<const std::string*>(passphrase);
  if (text.empty() || static_cast<int>(text.size()) > size) return -1;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

// The CA folder's certificates by their own names; OpenSSL's hashed names need c_rehash first.
bool LoadCaFolder(SSL_CTX* ctx, const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool any = SSL_CTX_load_verify_dir(ctx, folder.c_str()) == 1;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string path = folder + "/" + entry->d_name;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      any = SSL_CTX_load_verify_file(ctx, path.c_str()) == 1 || any;
    }
  }
  ::closedir(dir);
  ERR_clear_error();
  return any;
}

int SslDataIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

TlsLink::TlsLink(std::string host, std::string port, int32_t timeout, TlsSettings tls)
    : SocketLink(host, std::move(port), timeout, SOCK_STREAM),
      tls_(std::move(tls)),
      expectedName_(tls_.ServerName.empty() ? host : tls_.ServerName),
      pin_(tls_.Pin.empty() ? std::nullopt : NormalizedSha256(tls_.Pin)) {}

TlsLink::~TlsLink() {
  Close();
  if (session_ != nullptr) SSL_SESSION_free(session_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

TlsState TlsLink::State() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

bool TlsLink::LoadContext(std::string& failure) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    failure = "TLS: " + ReasonText(ERR_get_error());
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // A device that drops the connection without close_notify has ended it all the same.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsLink::NewSession);
  // Never OpenSSL's own prompt on the terminal: the passphrase comes with the settings.
  SSL_CTX_set_default_passwd_cb(ctx, PassphraseCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&tls_.KeyPassphrase));

  const auto give = [&](std::string text) {
    failure = std::move(text);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return false;
  };
  if (tls_.CertFile.empty() != tls_.KeyFile.empty()) {
    return give("TLS: set both our certificate and its key, or neither");
  }
  if (!tls_.CertFile.empty()) {
    std::string error;
    if (!ReadCertificateFile(tls_.CertFile, error)) return give("TLS: our certificate: " + error);
    if (SSL_CTX_use_certificate_chain_file(ctx, tls_.CertFile.c_str()) != 1) {
      return give("TLS: our certificate " + tls_.CertFile + ": " + ReasonText(ERR_peek_error()));
    }
    if (::access(tls_.KeyFile.c_str(), R_OK) != 0) {
      return give("TLS: cannot open the key file " + tls_.KeyFile + ": " + ErrorName(errno));
    }
    const bool encrypted = PrivateKeyIsEncrypted(tls_.KeyFile);
    if (encrypted && tls_.KeyPassphrase.empty()) {
      return give("TLS: the key file " + tls_.KeyFile + " is encrypted: its passphrase is needed");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, tls_.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return give(encrypted ? "TLS: wrong passphrase for the key file " + tls_.KeyFile
                            : "TLS: the key file " + tls_.KeyFile + " holds no key we can read");
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return give("TLS: the key file " + tls_.KeyFile + " does not belong to the certificate " +
                  tls_.CertFile);
    }
    ours_ = FactsOf(SSL_CTX_get0_certificate(ctx));
  }
  if (tls_.Ca.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    struct stat status {};
    const bool folder = ::stat(tls_.Ca.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (folder ? !LoadCaFolder(ctx, tls_.Ca)
               : SSL_CTX_load_verify_file(ctx, tls_.Ca.c_str()) != 1) {
      return give("TLS: cannot read the CA certificates of " + tls_.Ca);
    }
  }
  ctx_ = ctx;
  return true;
}

bool TlsLink::Open() {
  FreeSsl();
  std::string failure;
  if (ctx_ == nullptr && !LoadContext(failure)) {
    {
      std::lock_guard lock(stateMutex_);
      state_ = {};
      state_.Failure = TlsFailure::OwnCertificate;
      state_.FailureText = failure;
    }
    Lose(failure);
    return false;
  }
  if (!SocketLink::Open()) return false;
  const bool offered = session_ != nullptr && !resumeRefused_;
  if (Handshake(ReplyDeadline(0), offered)) return true;
  // Some servers end a handshake that offers a session they cannot take (one asking for client
  // certificates without a session context, as socat's): shake hands anew, and offer none again.
  if (!offered || alertReceived_ < 0 || State().Failure != TlsFailure::Other) return false;
  resumeRefused_ = true;
  KeepSession(nullptr);
  if (!SocketLink::Open()) return false;
  return Handshake(ReplyDeadline(0), false);
}

bool TlsLink::Handshake(LinkClock::time_point deadline, bool resume) {
  verifyError_ = 0;
  verifyDepth_ = 0;
  verifyCert_.reset();
  serverCert_.reset();
  certificateRequested_ = false;
  serverSpoke_ = false;
  alertReceived_ = -1;

  ssl_ = SSL_new(ctx_);
  SSL_set_ex_data(ssl_, SslDataIndex(), this);
  SSL_set_fd(ssl_, Socket());
  SSL_set_connect_state(ssl_);
  if (resume && SSL_SESSION_is_resumable(session_) == 1) {
    SSL_set_session(ssl_, session_);
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (IsIpAddress(expectedName_)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, expectedName_.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, expectedName_.c_str(), 0);
    SSL_set_tlsext_host_name(ssl_, expectedName_.c_str());
  }
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, &TlsLink::VerifyCallback);
  SSL_set_msg_callback(ssl_, &TlsLink::MessageCallback);
  SSL_set_msg_callback_arg(ssl_, this);

  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl_);
    if (result == 1) break;
    const int sslError = SSL_get_error(ssl_, result);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      const int ready = WaitFor(Socket(), sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                deadline, Interrupt());
      if (ready == WaitInterrupted) {
        Lose("Interrupted");
        return false;
      }
      if (ready == 0) {
        const auto [failure, text] = Diagnose(sslError, 0, true);
        return Fail(failure, text);
      }
      continue;
    }
    const auto [failure, text] = Diagnose(sslError, ERR_peek_error(), false);
    return Fail(failure, text);
  }

  X509* peer = SSL_get0_peer_certificate(ssl_);
  std::optional<CertificateFacts> server;
  if (peer != nullptr) server = FactsOf(peer);
  if (pin_ && (!server || server->Sha256 != *pin_)) {
    // The session belongs to a server we do not trust.
    KeepSession(nullptr);
    serverCert_ = server;
    return Fail(TlsFailure::PinMismatch, "TLS: the server's certificate SHA256 " +
                                             (server ? server->Sha256 : "(none)") +
                                             " is not the pinned " + *pin_);
  }
  established_ = true;
  std::lock_guard lock(stateMutex_);
  state_ = {};
  state_.Server = std::move(server);
  state_.Ours = ours_;
  state_.Version = SSL_get_version(ssl_);
  state_.Cipher = SSL_get_cipher_name(ssl_);
  state_.Resumed = SSL_session_reused(ssl_) == 1;
  return true;
}

bool TlsLink::Fail(TlsFailure failure, const std::string& text) {
  {
    std::lock_guard lock(stateMutex_);
    state_ = {};
    state_.Failure = failure;
    state_.FailureText = text;
    state_.Server = serverCert_;
    state_.Ours = ours_;
  }
  established_ = false;
  Lose(text);
  return false;
}

std::optional<std::pair<TlsFailure, std::string>> TlsLink::AlertFailure() const {
  if (alertReceived_ < 0) return std::nullopt;
  const int alert = alertReceived_;
  if (alert == SSL_AD_PROTOCOL_VERSION) {
    return std::pair{TlsFailure::ProtocolVersion, "TLS: the server does not speak TLS 1.2 or 1.3"};
  }
  if (certificateRequested_ && IsCertificateAlert(alert)) {
    if (!ours_) {
      return std::pair{TlsFailure::ClientCertificateRequired,
                       "TLS: the server asked for a client certificate; set one"};
    }
    return std::pair{TlsFailure::ClientCertificateRefused,
                     "TLS: the server refused our certificate (alert: " + AlertText(alert) + ")"};
  }
  return std::pair{TlsFailure::Other,
                   "TLS: the server ended the handshake (alert: " + AlertText(alert) + ")"};
}

std::pair<TlsFailure, std::string> TlsLink::VerifyFailure() const {
  const CertificateFacts facts = verifyCert_.value_or(CertificateFacts{});
  const std::string whose =
      verifyDepth_ == 0 ? "the server's certificate" : "the certificate of " + facts.Subject;
  switch (verifyError_) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {TlsFailure::Expired,
              "TLS: " + whose + " expired on " + CertificateTimeText(facts.NotAfter)};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {TlsFailure::NotYetValid,
              "TLS: " + whose + " is not valid before " + CertificateTimeText(facts.NotBefore)};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return {TlsFailure::NameMismatch,
              "TLS: the server's certificate is for " + NamesOf(facts) + ", not " + expectedName_};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return {TlsFailure::SelfSignedUnknown,
              "TLS: unknown self-signed certificate SHA256 " + facts.Sha256};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return {TlsFailure::UntrustedIssuer,
              "TLS: the server's certificate is not signed by a trusted CA (issuer " +
                  (serverCert_ ? serverCert_->Issuer : facts.Issuer) + ")"};
    default:
      return {TlsFailure::Other,
              "TLS: " + whose + " is refused: " + X509_verify_cert_error_string(verifyError_)};
  }
}

std::pair<TlsFailure, std::string> TlsLink::Diagnose(int sslError, unsigned long error,
                                                     bool timedOut) {
  if (verifyError_ != 0 && !pin_) return VerifyFailure();
  if (auto alert = AlertFailure()) return *alert;
  const int reason = ERR_GET_REASON(error);
  if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_WRONG_SSL_VERSION) {
    return {TlsFailure::ProtocolVersion, "TLS: the server does not speak TLS 1.2 or 1.3"};
  }
  // A Modbus TCP server takes the greeting for a bad frame: it closes, answers what is no TLS
  // record, or waits for the rest of a frame that never comes.
  if (!serverSpoke_) {
    return {TlsFailure::PlainTcpPeer, "TLS: the other end is not a TLS server (plain Modbus TCP?)"};
  }
  if (timedOut) return {TlsFailure::Other, "TLS: the handshake did not end within the timeout"};
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN || error == 0) {
    return {TlsFailure::Other, "TLS: the server closed the connection during the handshake"};
  }
  return {TlsFailure::Other, "TLS: the handshake failed: " + ReasonText(error)};
}

void TlsLink::FreeSsl() {
  if (ssl_ == nullptr) return;
  if (established_) SSL_shutdown(ssl_);
  // Freed without a shutdown it was told of, OpenSSL would spoil the session for resumption; a
  // connection renewed after a timeout is no reason to.
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl_);
  ssl_ = nullptr;
  established_ = false;
}

void TlsLink::Close() {
  FreeSsl();
  SocketLink::Close();
}

void TlsLink::KeepSession(SSL_SESSION* session) {
  if (session != nullptr && resumeRefused_) {
    SSL_SESSION_free(session);
    return;
  }
  if (session_ != nullptr) SSL_SESSION_free(session_);
  session_ = session;
}

int TlsLink::NewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsLink*>(SSL_get_ex_data(ssl, SslDataIndex()));
  if (self == nullptr) return 0;
  self->KeepSession(session);
  return 1;  // the reference is ours now
}

int TlsLink::VerifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<TlsLink*>(SSL_get_ex_data(ssl, SslDataIndex()));
  if (self == nullptr) return ok;
  if (!self->serverCert_) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) self->serverCert_ = FactsOf(leaf);
  }
  if (ok == 0 && self->verifyError_ == 0) {
    self->verifyError_ = X509_STORE_CTX_get_error(store);
    self->verifyDepth_ = X509_STORE_CTX_get_error_depth(store);
    if (X509* bad = X509_STORE_CTX_get_current_cert(store)) self->verifyCert_ = FactsOf(bad);
  }
  // A pinned certificate is trusted for what it is, whoever signed it: checked after.
  return self->pin_ ? 1 : ok;
}

void TlsLink::MessageCallback(int writing, int, int contentType, const void* data,
                              std::size_t length, SSL*, void* self) {
  if (writing != 0 || length == 0) return;
  auto* link = static_cast<TlsLink*>(self);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (contentType == SSL3_RT_HANDSHAKE) {
    link->serverSpoke_ = true;
    if (bytes[0] == SSL3_MT_CERTIFICATE_REQUEST) link->certificateRequested_ = true;
  } else if (contentType == SSL3_RT_ALERT && length >= 2) {
    link->serverSpoke_ = true;
    if (link->alertReceived_ < 0) link->alertReceived_ = bytes[1];
  }
}

TlsLink::Step TlsLink::ReadOnce(std::span<uint8_t> into, int& count) {
  count = 0;
  if (ssl_ == nullptr) return Step::Gone;
  ERR_clear_error();
  const int result = SSL_read(ssl_, into.data(), static_cast<int>(into.size()));
  if (result > 0) {
    count = result;
    return Step::Bytes;
  }
  const int sslError = SSL_get_error(ssl_, result);
  if (sslError == SSL_ERROR_WANT_READ) return Step::WantRead;
  if (sslError == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
  const unsigned long error = ERR_peek_error();
  established_ = false;
  if (sslError == SSL_ERROR_ZERO_RETURN && alertReceived_ < 0) {
    Lose(kClosedBySlave);
  } else if (auto alert = AlertFailure()) {
    // TLS 1.3 ends the handshake before the server has judged our certificate.
    Fail(alert->first, alert->second);
  } else if (sslError == SSL_ERROR_SYSCALL && error == 0) {
    Lose(errno != 0 ? ErrorName(errno) : std::string(kClosedBySlave));
  } else {
    Lose("TLS: " + ReasonText(error));
  }
  return Step::Gone;
}

bool TlsLink::DiscardInput(DiscardSink& sink) {
  std::array<uint8_t, 260> buffer;
  // Runs before every request: one read that finds nothing, in the usual case; a flood is cut.
  for (int reads = 0; reads < 64; ++reads) {
    int count = 0;
    switch (ReadOnce(buffer, count)) {
      case Step::Bytes:
        sink.Discarded(std::span(buffer).first(static_cast<std::size_t>(count)));
        break;
      case Step::Gone:
        return false;
      default:
        return true;
    }
  }
  return true;
}

Silence TlsLink::AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                              LinkClock::time_point giveUp, DiscardSink& sink) {
  std::array<uint8_t, 260> buffer;
  LinkClock::time_point last = quietSince;
  for (;;) {
    int count = 0;
    const Step step = ReadOnce(buffer, count);
    if (step == Step::Gone) return Silence::Gone;
    const auto now = LinkClock::now();
    if (step == Step::Bytes) {
      sink.Discarded(std::span(buffer).first(static_cast<std::size_t>(count)));
      last = now;
      if (now >= giveUp) return Silence::NeverSilent;
      continue;
    }
    const auto until = std::max(quietSince, last) + guard;
    if (now >= until) return Silence::Reached;
    if (now >= giveUp) return Silence::NeverSilent;
    const int ready = WaitFor(Socket(), step == Step::WantRead ? POLLIN : POLLOUT,
                              std::min(until, giveUp), Interrupt());
    if (ready == WaitInterrupted) return Silence::Interrupted;
  }
}

SendResult TlsLink::Send(std::span<const uint8_t> bytes) {
  SendResult result;
  if (ssl_ == nullptr) {
    result.gone = true;
    return result;
  }
  const auto deadline = ReplyDeadline(0);
  const auto length = static_cast<int32_t>(bytes.size());
  while (result.written < length) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, bytes.data() + result.written, length - result.written);
    if (n > 0) {
      result.written += n;
      continue;
    }
    const int sslError = SSL_get_error(ssl_, n);
    if (sslError == SSL_ERROR_WANT_WRITE || sslError == SSL_ERROR_WANT_READ) {
      // Stalled (the reply will be missing), or stopped.
      if (WaitFor(Socket(), sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline,
                  Interrupt()) <= 0) {
        break;
      }
      continue;
    }
    const unsigned long error = ERR_peek_error();
    established_ = false;
    Lose(sslError == SSL_ERROR_SYSCALL && error == 0 ? ErrorName(errno != 0 ? errno : EPIPE)
                                                     : "TLS: " + ReasonText(error));
    result.gone = true;
    break;
  }
  return result;
}

ReceiveResult TlsLink::Receive(std::span<uint8_t> into, LinkClock::time_point deadline,
                               bool continuing) {
  if (ssl_ == nullptr) return {0, ReceiveResult::Gone};
  LinkClock::time_point seen = LinkClock::now();
  // A reply is rarely there the moment its request has gone: wait first, unless TLS holds bytes
  // the socket no longer shows. The rest of a frame often is there: read first.
  if (!continuing && SSL_has_pending(ssl_) == 0) {
    const int ready = WaitFor(Socket(), POLLIN, deadline, Interrupt());
    if (ready == WaitInterrupted) return {0, ReceiveResult::Interrupted};
    if (ready == 0) return {0, ReceiveResult::Deadline};
    seen = LinkClock::now();
  }
  for (;;) {
    int count = 0;
    const Step step = ReadOnce(into, count);
    if (step == Step::Bytes) return {count, ReceiveResult::Data, seen};
    if (step == Step::Gone) return {0, ReceiveResult::Gone};
    const int ready =
        WaitFor(Socket(), step == Step::WantRead ? POLLIN : POLLOUT, deadline, Interrupt());
    if (ready == WaitInterrupted) return {0, ReceiveResult::Interrupted};
    if (ready <= 0) return {0, ReceiveResult::Deadline};
    seen = LinkClock::now();
  }
}

}  // namespace quelby
