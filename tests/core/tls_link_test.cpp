// The Modbus/TCP Security link against TLS of another make (socat's OPENSSL-LISTEN in front of
// the libmodbus test peer), with certificates made at run time: exchanges, every handshake
// failure as the user reads it, pins, resumption after a renewal and locked keys.
#include "transport/tls_link.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "protocol/results.h"
#include "test_pki.h"
#include "transport/link_interrupt.h"
#include "transport/link_kinds.h"
#include "transport/tls_certificate.h"

namespace quelby {
namespace {

using test::SocatFront;
using test::TestPeer;
using test::TestPki;

class TlsLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki = new TestPki;
    pki->MakeUsualSet();
    test::CertificatePlan other;
    other.Name = "other-server";
    other.CommonName = "Server of another CA";
    other.Issuer = "other-ca";
    other.Dns = {"localhost"};
    other.Ip = {"127.0.0.1"};
    pki->Make(other);
    test::CertificatePlan future;
    future.Name = "future-server";
    future.CommonName = "Server of tomorrow";
    future.Issuer = "ca";
    future.Ip = {"127.0.0.1"};
    future.ValidFromDays = 2;
    future.ValidToDays = 30;
    pki->Make(future);
    test::PeerOptions options;
    options.answerUnits = {1};
    peer = TestPeer::StartTcp(options).release();
  }
  static void TearDownTestSuite() {
    delete peer;
    delete pki;
  }

  // socat's TLS server with certificate `server`, asking for a client certificate by ca unless
  // `extra` says verify=0.
  static std::unique_ptr<SocatFront> Front(const std::string& server,
                                           const std::string& extra = "") {
    std::string options =
        "cert=" + pki->Cert(server) + ",key=" + pki->Key(server) + ",cafile=" + pki->Cert("ca");
    if (extra.find("verify=") == std::string::npos) options += ",verify=1";
    if (!extra.empty()) options += "," + extra;
    return std::make_unique<SocatFront>("OPENSSL-LISTEN", options, peer->Port());
  }

  // Us as `client` (none: empty), trusting ca.
  static ConnectionSettings Settings(uint16_t port, const std::string& client = "operator") {
    ConnectionSettings settings = test::NetworkLinkSettings(port, 2000, "ModbusTCPSecurity");
    if (!client.empty()) {
      settings.Tls.CertFile = pki->Cert(client);
      settings.Tls.KeyFile = pki->Key(client);
    }
    settings.Tls.Ca = pki->Cert("ca");
    return settings;
  }

  static int32_t Read(Connection& connection, uint8_t unit = 1) {
    std::array<uint16_t, 4> values{};
    return connection.ModbusTransaction(3, unit, 0, 4, values);
  }

  // Opens, and when the link came up, polls once: a TLS 1.3 server judges our certificate
  // after the handshake, and says so at the first read.
  static TlsState OpenAndPoll(const ConnectionSettings& settings) {
    Connection connection;
    std::string failure;
    connection.Open(settings, failure);
    if (connection.Link()->IsOpen()) Read(connection);
    const std::optional<TlsState> state = connection.Tls();
    EXPECT_TRUE(state.has_value());
    if (state && state->Failure != TlsFailure::None) {
      EXPECT_EQ(connection.LinkErrorText(),
                "No connection to 127.0.0.1:" + settings.TcpPort + ": " + state->FailureText);
    }
    return state.value_or(TlsState{});
  }

  static inline TestPki* pki = nullptr;
  static inline TestPeer* peer = nullptr;
};

TEST_F(TlsLinkTest, ReadsAndWritesAsModbusTcpAndTellsTheHandshake) {
  const auto front = Front("server");
  Connection connection;
  std::string failure;
  ASSERT_TRUE(connection.Open(Settings(front->Port()), failure)) << failure;
  EXPECT_EQ(connection.Link()->Nature(), LinkNature::Stream);
  EXPECT_EQ(FindLinkKind("ModbusTCPSecurity")->Format, FrameFormat::Tcp);

  std::array<uint16_t, 3> written{1234, 0, 65535};
  ASSERT_EQ(connection.ModbusTransaction(16, 1, 20, 3, written), ReplyOk);
  std::array<uint16_t, 3> read{};
  ASSERT_EQ(connection.ModbusTransaction(3, 1, 20, 3, read), ReplyOk);
  EXPECT_EQ(read, written);

  const TlsState state = connection.Tls().value();
  EXPECT_EQ(state.Failure, TlsFailure::None);
  EXPECT_EQ(state.Version, "TLSv1.3");
  EXPECT_FALSE(state.Cipher.empty());
  EXPECT_FALSE(state.Resumed);
  ASSERT_TRUE(state.Server && state.Ours);
  EXPECT_EQ(state.Server->Subject.find("CN=Test server"), 0u) << state.Server->Subject;
  EXPECT_EQ(state.Server->Sha256, TestPki::Sha256Fingerprint(pki->Cert("server")));
  EXPECT_EQ(state.Ours->Role, "Operator");
  // Where the frames go, for the capture: the slave's real port.
  EXPECT_EQ(connection.Link()->Endpoints().PeerPort, front->Port());
  EXPECT_NE(connection.Link()->Endpoints().LocalPort, 0);

  Connection plain;
  ASSERT_TRUE(plain.Open(test::NetworkLinkSettings(peer->Port(), 1000), failure));
  EXPECT_FALSE(plain.Tls());
}

TEST_F(TlsLinkTest, NamesEveryHandshakeFailure) {
  const CertificateFacts expired =
      ReadCertificateFile(pki->Cert("expired-server"), *std::make_unique<std::string>()).value();
  const CertificateFacts future =
      ReadCertificateFile(pki->Cert("future-server"), *std::make_unique<std::string>()).value();
  struct Case {
    const char* name;
    std::string server;  // socat's certificate
    std::string extra;   // socat's further options
    std::string client;
    std::string serverName;
    TlsFailure failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"untrusted CA", "other-server", "", "operator", "", TlsFailure::UntrustedIssuer,
       "TLS: the server's certificate is not signed by a trusted CA (issuer CN=Another CA,O=Quelby "
       "tests)"},
      {"expired", "expired-server", "", "operator", "", TlsFailure::Expired,
       "TLS: the server's certificate expired on " + CertificateTimeText(expired.NotAfter)},
      {"not yet valid", "future-server", "", "operator", "", TlsFailure::NotYetValid,
       "TLS: the server's certificate is not valid before " +
           CertificateTimeText(future.NotBefore)},
      {"name mismatch", "server", "", "operator", "other.example", TlsFailure::NameMismatch,
       "TLS: the server's certificate is for localhost, 127.0.0.1, not other.example"},
      {"self-signed", "self-signed", "", "operator", "", TlsFailure::SelfSignedUnknown,
       "TLS: unknown self-signed certificate SHA256 " +
           TestPki::Sha256Fingerprint(pki->Cert("self-signed"))},
      {"no client certificate", "server", "", "", "", TlsFailure::ClientCertificateRequired,
       "TLS: the server asked for a client certificate; set one"},
      {"ours refused", "server", "", "stranger", "", TlsFailure::ClientCertificateRefused,
       "TLS: the server refused our certificate (alert: unknown ca)"},
      {"ours refused, TLS 1.2", "server", "openssl-max-proto-version=TLS1.2", "stranger", "",
       TlsFailure::ClientCertificateRefused,
       "TLS: the server refused our certificate (alert: unknown ca)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto front = Front(c.server, c.extra);
    ConnectionSettings settings = Settings(front->Port(), c.client);
    settings.Tls.ServerName = c.serverName;
    const TlsState state = OpenAndPoll(settings);
    EXPECT_EQ(state.Failure, c.failure) << state.FailureText;
    EXPECT_EQ(state.FailureText, c.text);
    // What the server showed, for the user to judge, even when it failed.
    if (c.failure != TlsFailure::ClientCertificateRequired &&
        c.failure != TlsFailure::ClientCertificateRefused) {
      ASSERT_TRUE(state.Server.has_value());
      EXPECT_EQ(state.Server->Sha256, TestPki::Sha256Fingerprint(pki->Cert(c.server)));
    }
  }
}

TEST_F(TlsLinkTest, NamesAServerOfAnOlderProtocol) {
  // The local OpenSSL may refuse to speak TLS 1.1 at all (its security level); socat then fails
  // each handshake on its side, which is no test of ours.
  const auto front = Front("server",
                           "openssl-max-proto-version=TLS1.1,openssl-min-proto-version=TLS1.1,"
                           "cipher=DEFAULT:@SECLEVEL=0");
  const TlsState state = OpenAndPoll(Settings(front->Port()));
  if (state.Failure != TlsFailure::ProtocolVersion &&
      front->Said().find("no protocols available") != std::string::npos) {
    GTEST_SKIP() << "this OpenSSL offers no TLS 1.1 to serve with";
  }
  EXPECT_EQ(state.Failure, TlsFailure::ProtocolVersion) << state.FailureText;
  EXPECT_EQ(state.FailureText, "TLS: the server does not speak TLS 1.2 or 1.3");
}

TEST_F(TlsLinkTest, NamesAPlainModbusTcpServer) {
  const test::DemoServer ours({});
  for (const uint16_t port : {peer->Port(), ours.port}) {
    SCOPED_TRACE(port);
    const TlsState state = OpenAndPoll(Settings(port));
    EXPECT_EQ(state.Failure, TlsFailure::PlainTcpPeer);
    EXPECT_EQ(state.FailureText, "TLS: the other end is not a TLS server (plain Modbus TCP?)");
  }
}

TEST_F(TlsLinkTest, APinTrustsItsCertificateAndNoOther) {
  const auto front = Front("self-signed");
  ConnectionSettings settings = Settings(front->Port());
  const std::string pin = TestPki::Sha256Fingerprint(pki->Cert("self-signed"));
  // As a user types it: lower case, without colons.
  std::string typed;
  for (const char c : pin) {
    if (c != ':') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  settings.Tls.Pin = typed;
  Connection connection;
  std::string failure;
  ASSERT_TRUE(connection.Open(settings, failure));
  EXPECT_EQ(Read(connection), ReplyOk);
  EXPECT_EQ(connection.Tls()->Failure, TlsFailure::None);

  // A pin decides, whatever the CA says: a certificate it signed is refused all the same.
  const auto trusted = Front("server");
  ConnectionSettings wrong = Settings(trusted->Port());
  wrong.Tls.Pin = pin;
  const TlsState state = OpenAndPoll(wrong);
  EXPECT_EQ(state.Failure, TlsFailure::PinMismatch);
  EXPECT_EQ(state.FailureText, "TLS: the server's certificate SHA256 " +
                                   TestPki::Sha256Fingerprint(pki->Cert("server")) +
                                   " is not the pinned " + pin);
}

TEST_F(TlsLinkTest, TheRenewalAfterATimeoutResumesTheSession) {
  // socat resumes no session of a client it asked for a certificate (it gives OpenSSL no
  // session context): the renewal then shakes hands in full, and offers none again.
  for (const bool clientCertificates : {false, true}) {
    SCOPED_TRACE(clientCertificates);
    const auto front = Front("server", clientCertificates ? "" : "verify=0");
    ConnectionSettings settings = Settings(front->Port());
    settings.Timeout = settings.GuardTime = 300;
    Connection connection;
    std::string failure;
    ASSERT_TRUE(connection.Open(settings, failure));
    ASSERT_EQ(Read(connection), ReplyOk);
    EXPECT_FALSE(connection.Tls()->Resumed);
    for (int renewal = 0; renewal < 2; ++renewal) {
      // The peer answers unit 1 only: unit 2 times out, and the stream is renewed.
      ASSERT_EQ(Read(connection, 2), ReplyTimeout);
      connection.Recover();
      ASSERT_EQ(Read(connection), ReplyOk) << connection.LinkErrorText();
      const TlsState state = connection.Tls().value();
      EXPECT_EQ(state.Resumed, !clientCertificates);
      EXPECT_EQ(state.Failure, TlsFailure::None);
      ASSERT_TRUE(state.Server);
      EXPECT_EQ(state.Server->Sha256, TestPki::Sha256Fingerprint(pki->Cert("server")));
    }
  }
}

TEST_F(TlsLinkTest, ALockedKeyOpensWithItsPassphraseOnly) {
  const auto front = Front("server");
  struct Case {
    const char* passphrase;
    TlsFailure failure;
    std::string text;
  };
  const std::string key = pki->Key("locked");
  for (const Case& c :
       {Case{"secret", TlsFailure::None, ""},
        Case{"guess", TlsFailure::OwnCertificate, "TLS: wrong passphrase for the key file " + key},
        Case{"", TlsFailure::OwnCertificate,
             "TLS: the key file " + key + " is encrypted: its passphrase is needed"}}) {
    SCOPED_TRACE(c.passphrase);
    ConnectionSettings settings = Settings(front->Port(), "locked");
    settings.Tls.KeyPassphrase = c.passphrase;
    const TlsState state = OpenAndPoll(settings);
    EXPECT_EQ(state.Failure, c.failure);
    EXPECT_EQ(state.FailureText, c.text);
  }
  ConnectionSettings mismatched = Settings(front->Port(), "operator");
  mismatched.Tls.KeyFile = pki->Key("viewer");
  EXPECT_EQ(OpenAndPoll(mismatched).Failure, TlsFailure::OwnCertificate);
}

TEST_F(TlsLinkTest, HandsOutWhatTlsHoldsNeverMoreThanAsked) {
  const auto front = Front("server");
  ConnectionSettings settings = Settings(front->Port());
  TlsLink link(settings.Host, settings.TcpPort, settings.Timeout, settings.Tls);
  ASSERT_TRUE(link.Open()) << link.ErrorText();
  // Read 10 holding registers: a 29-byte reply, in one TLS record.
  const std::vector<uint8_t> request = {0, 7, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
  ASSERT_EQ(link.Send(request).written, 12);
  std::vector<uint8_t> reply;
  std::array<uint8_t, 5> piece{};
  const ReceiveResult first = link.Receive(piece, link.ReplyDeadline(0), false);
  ASSERT_EQ(first.end, ReceiveResult::Data);
  EXPECT_LE(first.count, 5);
  reply.insert(reply.end(), piece.begin(), piece.begin() + first.count);
  // The rest is decrypted already: a deadline passed does not keep it back.
  while (reply.size() < 29) {
    const ReceiveResult next = link.Receive(piece, LinkClock::now(), true);
    ASSERT_EQ(next.end, ReceiveResult::Data) << reply.size();
    EXPECT_LE(next.count, 5);
    reply.insert(reply.end(), piece.begin(), piece.begin() + next.count);
  }
  EXPECT_EQ(reply.size(), 29u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 9),
            (std::vector<uint8_t>{0, 7, 0, 0, 0, 23, 1, 3, 20}));
}

TEST_F(TlsLinkTest, TheInterruptCutsAHandshakeShort) {
  // A server that takes the connection and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  ConnectionSettings settings = Settings(ntohs(address.sin_port));
  TlsLink link(settings.Host, settings.TcpPort, 60000, settings.Tls);
  LinkInterrupt interrupt;
  link.SetInterrupt(&interrupt);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    interrupt.Raise();
  });
  EXPECT_FALSE(link.Open());
  stopper.join();
  EXPECT_EQ(link.ErrorText(), "No connection to " + link.Description() + ": Interrupted");
  ::close(listener);
}

}  // namespace
}  // namespace quelby
