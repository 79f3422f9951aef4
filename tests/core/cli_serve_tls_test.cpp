// quelby-cli serve --tls: the demo device behind Modbus/TCP Security, against a TLS client made
// here on OpenSSL and libmodbus through socat's TLS, with certificates made at run time: who is
// let in, and what each role may do.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "protocol/results.h"
#include "test_pki.h"

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect: " + std::string(std::strerror(errno)));
  }
  // A test that goes wrong fails rather than hangs.
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

std::string SslErrors() {
  std::string text;
  while (const unsigned long error = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(error);
    text += (text.empty() ? "" : "; ") + std::string(reason != nullptr ? reason : "?");
  }
  return text;
}

// A Modbus/TCP Security client on OpenSSL, blocking: it checks the server's certificate against
// `ca` and shows `cert` (none when empty).
class TlsClient {
 public:
  TlsClient(uint16_t port, const std::string& ca, const std::string& cert = {},
            const std::string& key = {}, SSL_SESSION* resume = nullptr)
      : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty()) {
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context_, cert.c_str()), 1) << cert;
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM), 1) << key;
    }
    fd_ = ConnectTo(port);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    if (resume != nullptr) SSL_set_session(ssl_, resume);
  }
  ~TlsClient() {
    // Without a close_notify OpenSSL takes the session for a broken one, never to resume.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Empty when the handshake went through, else OpenSSL's reasons. In TLS 1.3 the server judges
  // the client's certificate after the client's end of the handshake: a refusal comes with the
  // first read.
  std::string Handshake() {
    ERR_clear_error();
    return SSL_connect(ssl_) == 1 ? std::string() : "handshake: " + SslErrors();
  }

  // The reply PDU to `pdu` for unit 1; empty with `failure` set when none comes.
  Bytes Ask(const Bytes& pdu) {
    const auto length = static_cast<uint16_t>(pdu.size() + 1);
    Bytes adu = {0x12, 0x34, 0, 0, uint8_t(length >> 8), uint8_t(length), 0x01};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    ERR_clear_error();
    if (SSL_write(ssl_, adu.data(), int(adu.size())) != int(adu.size())) {
      // An alert that came before may be still to be read.
      const std::string written = SslErrors();
      Read(1);
      failure = "write: " + written + "; " + failure;
      return {};
    }
    Bytes header = Read(7);
    if (header.size() != 7) return {};
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 4), Bytes(adu.begin(), adu.begin() + 4));
    return Read(std::size_t(header[4] << 8 | header[5]) - 1);
  }

  // Bytes past TLS, straight onto the connection.
  bool SendRaw(const Bytes& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Whether the server closes the connection within `timeoutMs`, judged without reading.
  bool ClosedWithin(int timeoutMs) {
    pollfd end{fd_, POLLRDHUP, 0};
    return poll(&end, 1, timeoutMs) > 0;
  }

  // Speaks only `version` (TLS1_1_VERSION, ...), before the handshake.
  void Only(int version) {
    SSL_set_security_level(ssl_, 0);  // else OpenSSL itself would not speak TLS 1.1
    SSL_set_min_proto_version(ssl_, version);
    SSL_set_max_proto_version(ssl_, version);
  }

  // The session to resume, once a reply has brought its ticket; the caller frees it.
  SSL_SESSION* Session() const { return SSL_get1_session(ssl_); }
  bool Resumed() const { return SSL_session_reused(ssl_) == 1; }

  std::string failure;

 private:
  Bytes Read(std::size_t count) {
    Bytes bytes(count);
    std::size_t have = 0;
    while (have < count) {
      const int got = SSL_read(ssl_, bytes.data() + have, int(count - have));
      if (got <= 0) {
        failure = "read: " + SslErrors();
        return {};
      }
      have += std::size_t(got);
    }
    return bytes;
  }

  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

const Bytes ReadHolding0 = {0x03, 0x00, 0x00, 0x00, 0x01};
const Bytes Holding0Is1000 = {0x03, 0x02, 0x03, 0xE8};

Bytes WriteHolding(uint16_t address, uint16_t value) {
  return {0x06, uint8_t(address >> 8), uint8_t(address), uint8_t(value >> 8), uint8_t(value)};
}
Bytes ReadHolding(uint16_t address) {
  return {0x03, uint8_t(address >> 8), uint8_t(address), 0, 1};
}
Bytes HoldingIs(uint16_t value) { return {0x03, 0x02, uint8_t(value >> 8), uint8_t(value)}; }

class ServeTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // a refused client may write to a closed connection
    pki_ = new test::TestPki;
    pki_->MakeUsualSet();
    test::CertificatePlan locked;
    locked.Name = "locked-server";
    locked.CommonName = "Server with a locked key";
    locked.Issuer = "ca";
    locked.Ip = {"127.0.0.1"};
    locked.KeyPassphrase = "secret";
    pki_->Make(locked);
    std::ofstream(pki_->Dir() + "/roles.ini") << "# who may do what\n"
                                                 "[Viewer]\n"
                                                 "read = all\n"
                                                 "functions = 7, 8/0, 11, 17, 43\n"
                                                 "\n"
                                                 "[Operator]\n"
                                                 "read = all\n"
                                                 "write = holding 0-99\n";
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static std::vector<std::string> ServerOptions(std::vector<std::string> more = {}) {
    std::vector<std::string> options = {
        "--cert", pki_->Cert("server"), "--key", pki_->Key("server"), "--ca", pki_->Cert("ca")};
    options.insert(options.end(), more.begin(), more.end());
    return options;
  }
  static std::string Roles() { return pki_->Dir() + "/roles.ini"; }

  static std::unique_ptr<TlsClient> Client(uint16_t port, const std::string& name) {
    auto client =
        std::make_unique<TlsClient>(port, pki_->Cert("ca"), pki_->Cert(name), pki_->Key(name));
    EXPECT_EQ(client->Handshake(), "") << name;
    return client;
  }

  static test::TestPki* pki_;
};

test::TestPki* ServeTlsTest::pki_ = nullptr;

TEST_F(ServeTlsTest, TakesOnlyClientsWithACertificateOfItsAuthority) {
  test::DemoServer server(ServerOptions({"--verbose"}), "--tls");
  const struct {
    const char* who;
    std::string cert, key;
    const char* alert;   // what the client hears, in OpenSSL's words
    const char* reason;  // what serve says
  } cases[] = {
      {"no certificate", "", "", "certificate required", "peer did not return a certificate"},
      {"another authority's", pki_->Cert("stranger"), pki_->Key("stranger"), "unknown ca",
       "refused: unable to get local issuer certificate"},
      {"an expired one", pki_->Cert("expired-client"), pki_->Key("expired-client"),
       "certificate expired", "refused: certificate has expired"},
  };
  for (const auto& c : cases) {
    TlsClient client(server.port, pki_->Cert("ca"), c.cert, c.key);
    std::string failure = client.Handshake();
    if (failure.empty()) {
      EXPECT_TRUE(client.Ask(ReadHolding0).empty()) << c.who;
      failure = client.failure;
    }
    EXPECT_NE(failure.find(c.alert), std::string::npos) << c.who << ": " << failure;
    const std::string out = server.command->AwaitOutput(c.reason, 5000);
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.who << ": " << out;
  }
  // A plain Modbus TCP master is told nothing in Modbus, and its connection ends.
  const int plain = ConnectTo(server.port);
  const uint8_t request[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                             0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  ASSERT_EQ(send(plain, request, sizeof request, MSG_NOSIGNAL), ssize_t(sizeof request));
  uint8_t answer[64];
  EXPECT_EQ(recv(plain, answer, sizeof answer, 0), 0);
  sockaddr_in self{};
  socklen_t selfLength = sizeof self;
  getsockname(plain, reinterpret_cast<sockaddr*>(&self), &selfLength);
  close(plain);
  const std::string who = "127.0.0.1:" + std::to_string(ntohs(self.sin_port)) + " refused: ";
  EXPECT_NE(server.command->AwaitOutput(who, 5000).find(who + "wrong version number\n"),
            std::string::npos);
  // The refused ones leave it serving.
  EXPECT_EQ(Client(server.port, "client")->Ask(ReadHolding0), Holding0Is1000);
  const std::string out = server.command->AwaitOutput("read holding", 5000);
  EXPECT_NE(out.find(" CN=Client without a role"), std::string::npos) << out;
  server.command->Signal(SIGINT);
  EXPECT_EQ(server.command->Wait(5000).status, 0);
}

TEST_F(ServeTlsTest, RolesDecideEveryRequest) {
  test::DemoServer server(ServerOptions({"--roles", Roles(), "--verbose"}), "--tls");
  const Bytes illegalFunction = {0x86, 0x01};
  auto viewer = Client(server.port, "viewer");
  auto op = Client(server.port, "operator");
  auto nobody = Client(server.port, "client");

  EXPECT_EQ(viewer->Ask(ReadHolding0), Holding0Is1000);
  EXPECT_EQ(viewer->Ask(WriteHolding(5, 77)), illegalFunction);
  EXPECT_EQ(op->Ask(ReadHolding(5)), HoldingIs(40006)) << "the refused write was done";
  EXPECT_EQ(viewer->Ask({0x11}).at(0), 0x11) << "report server ID is the Viewer's";
  EXPECT_EQ(viewer->Ask({0x0C}), (Bytes{0x8C, 0x01})) << "the event log is not";

  EXPECT_EQ(op->Ask(WriteHolding(99, 1234)), WriteHolding(99, 1234));
  EXPECT_EQ(op->Ask(WriteHolding(100, 1234)), illegalFunction);
  EXPECT_EQ(viewer->Ask(ReadHolding(99)), HoldingIs(1234));
  EXPECT_EQ(viewer->Ask(ReadHolding(100)), HoldingIs(40101));
  // Read/write multiple registers needs its write allowed too; mask write is a write.
  const Bytes readWrite = {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x64, 0x00, 0x01, 0x02, 0x00, 0x07};
  EXPECT_EQ(op->Ask(readWrite), (Bytes{0x97, 0x01}));
  EXPECT_EQ(op->Ask({0x16, 0x00, 0x0A, 0xFF, 0x00, 0x00, 0x01}),
            (Bytes{0x16, 0x00, 0x0A, 0xFF, 0x00, 0x00, 0x01}));

  // A certificate without a role gets nothing.
  EXPECT_EQ(nobody->Ask(ReadHolding0), (Bytes{0x83, 0x01}));

  const std::string out = server.command->AwaitOutput("(5 refused)", 5000);
  EXPECT_NE(out.find(" CN=Viewer client"), std::string::npos) << out;
  EXPECT_NE(out.find(" (role Viewer) unit 1 write register 5 = 77 "
                     "-> exception 1 Illegal function, not allowed to role Viewer (1 refused)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" (role Operator) unit 1 read holding 5 ×1 -> 1 register\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" (no role) unit 1 read holding 0 ×1 -> exception 1 Illegal function, not "
                     "allowed to no role (5 refused)\n"),
            std::string::npos)
      << out;
  server.command->Signal(SIGINT);
  const test::CommandResult result = server.command->Wait(5000);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("5 requests refused by the roles"), std::string::npos) << result.err;
}

TEST_F(ServeTlsTest, WithoutRolesEveryTakenClientMayDoEverything) {
  test::DemoServer server(ServerOptions(), "--tls");
  auto nobody = Client(server.port, "client");
  EXPECT_EQ(nobody->Ask(WriteHolding(500, 9)), WriteHolding(500, 9));
  EXPECT_EQ(nobody->Ask(ReadHolding(500)), HoldingIs(9));
  EXPECT_EQ(nobody->Ask({0x0C}).at(0), 0x0C);
}

TEST_F(ServeTlsTest, SpeaksTls12And13Only) {
  test::DemoServer server(ServerOptions({"--verbose"}), "--tls");
  TlsClient older(server.port, pki_->Cert("ca"), pki_->Cert("viewer"), pki_->Key("viewer"));
  older.Only(TLS1_2_VERSION);
  ASSERT_EQ(older.Handshake(), "");
  EXPECT_EQ(older.Ask(ReadHolding0), Holding0Is1000);
  EXPECT_NE(server.command->AwaitOutput("connected: TLSv1.2", 5000).find("connected: TLSv1.2 "),
            std::string::npos);

  TlsClient tooOld(server.port, pki_->Cert("ca"), pki_->Cert("viewer"), pki_->Key("viewer"));
  tooOld.Only(TLS1_1_VERSION);
  EXPECT_NE(tooOld.Handshake().find("protocol version"), std::string::npos);
  EXPECT_NE(server.command->AwaitOutput("unsupported protocol", 5000)
                .find("refused: unsupported protocol"),
            std::string::npos);
}

// A client that opens a connection and never says a word must hold up neither the others'
// handshakes nor their requests, and is closed once its handshake has taken too long.
TEST_F(ServeTlsTest, AStalledHandshakeHoldsUpNobody) {
  test::DemoServer server(ServerOptions({"--idle-timeout", "1", "--verbose"}), "--tls");
  const int silent = ConnectTo(server.port);
  const uint8_t half[] = {0x16, 0x03, 0x01};  // the start of a record, then nothing
  ASSERT_EQ(send(silent, half, sizeof half, MSG_NOSIGNAL), 3);
  EXPECT_EQ(Client(server.port, "operator")->Ask(ReadHolding0), Holding0Is1000);
  pollfd end{silent, POLLRDHUP, 0};
  EXPECT_EQ(poll(&end, 1, 10000), 1);
  close(silent);
  EXPECT_NE(server.command->AwaitOutput("took too long", 5000).find("handshake took too long"),
            std::string::npos);
}

// A master renewing its connection after a timeout resumes its session, so that recovery stays
// fast; the role comes with the resumed session.
TEST_F(ServeTlsTest, ResumesSessions) {
  test::DemoServer server(ServerOptions({"--roles", Roles(), "--verbose"}), "--tls");
  SSL_SESSION* session = nullptr;
  {
    auto first = Client(server.port, "operator");
    ASSERT_EQ(first->Ask(ReadHolding0), Holding0Is1000);
    session = first->Session();
  }
  ASSERT_NE(session, nullptr);
  TlsClient again(server.port, pki_->Cert("ca"), pki_->Cert("operator"), pki_->Key("operator"),
                  session);
  EXPECT_EQ(again.Handshake(), "");
  EXPECT_TRUE(again.Resumed());
  EXPECT_EQ(again.Ask(WriteHolding(7, 70)), WriteHolding(7, 70)) << again.failure;
  SSL_SESSION_free(session);
  const std::string out = server.command->AwaitOutput("write register 7", 5000);
  EXPECT_NE(out.find("(role Operator) connected: TLSv1.3 TLS_AES_128_GCM_SHA256, resumed\n"),
            std::string::npos)
      << out;
}

// Half a TLS record is half a request: a client that stops there is closed after the idle
// timeout, as over plain TCP; one quiet between its requests is not.
TEST_F(ServeTlsTest, ClosesClientsStalledInsideARecord) {
  test::DemoServer server(ServerOptions({"--idle-timeout", "1", "--verbose"}), "--tls");
  auto quiet = Client(server.port, "viewer");
  ASSERT_EQ(quiet->Ask(ReadHolding0), Holding0Is1000);
  auto halfway = Client(server.port, "viewer");
  ASSERT_EQ(halfway->Ask(ReadHolding0), Holding0Is1000);
  // The header of an application data record of 64 bytes, and 10 of them.
  Bytes part = {0x17, 0x03, 0x03, 0x00, 0x40};
  part.resize(15, 0xAA);
  ASSERT_TRUE(halfway->SendRaw(part));
  EXPECT_TRUE(halfway->ClosedWithin(10000));
  EXPECT_FALSE(quiet->ClosedWithin(1500));
  EXPECT_EQ(quiet->Ask(ReadHolding0), Holding0Is1000);
}

// Our own master over Modbus TCP Security: its role's rights, and its renewal after a timeout
// resuming the session with serve, certificate and role included.
TEST_F(ServeTlsTest, OurMasterWithItsRoleAndItsRenewals) {
  test::DemoServer server(ServerOptions({"--roles", Roles(), "--unit", "1", "--verbose"}), "--tls");
  ConnectionSettings settings = test::NetworkLinkSettings(server.port, 300, "ModbusTCPSecurity");
  settings.Tls.CertFile = pki_->Cert("operator");
  settings.Tls.KeyFile = pki_->Key("operator");
  settings.Tls.Ca = pki_->Cert("ca");
  Connection connection;
  std::string failure;
  ASSERT_TRUE(connection.Open(settings, failure)) << failure;
  std::array<uint16_t, 4> values{};
  ASSERT_EQ(connection.ModbusTransaction(3, 1, 0, 4, values), ReplyOk);
  EXPECT_EQ(values, (std::array<uint16_t, 4>{1000, 100, 100, 40004}));
  std::array<uint16_t, 2> written{11, 22};
  EXPECT_EQ(connection.ModbusTransaction(16, 1, 98, 2, written), ReplyOk);
  EXPECT_EQ(connection.ModbusTransaction(16, 1, 99, 2, written), ExceptionResult(1));
  EXPECT_EQ(connection.Tls()->Ours->Role, "Operator");
  EXPECT_FALSE(connection.Tls()->Resumed);
  // serve answers unit 1 only: unit 2 times out, and the connection is renewed.
  EXPECT_EQ(connection.ModbusTransaction(3, 2, 0, 1, values), ReplyTimeout);
  connection.Recover();
  ASSERT_EQ(connection.ModbusTransaction(3, 1, 98, 2, values), ReplyOk)
      << connection.LinkErrorText();
  EXPECT_EQ(values[0], 11);
  EXPECT_EQ(values[1], 22);
  EXPECT_TRUE(connection.Tls()->Resumed);
  EXPECT_EQ(connection.ModbusTransaction(6, 1, 100, 1, written), ExceptionResult(1));
  const std::string out = server.command->AwaitOutput("(2 refused)", 5000);
  EXPECT_NE(out.find("(role Operator) connected: TLSv1.3 TLS_AES_128_GCM_SHA256, resumed\n"),
            std::string::npos)
      << out;
}

// libmodbus, through socat's TLS (an implementation of its own) with the Operator's certificate.
TEST_F(ServeTlsTest, LibmodbusThroughSocatsTls) {
  test::DemoServer server(ServerOptions({"--roles", Roles()}), "--tls");
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t plainPort = ntohs(address.sin_port);
  close(probe);
  test::RunningCommand socat(
      {"socat", "TCP-LISTEN:" + std::to_string(plainPort) + ",bind=127.0.0.1,reuseaddr",
       "OPENSSL:127.0.0.1:" + std::to_string(server.port) + ",cert=" + pki_->Cert("operator") +
           ",key=" + pki_->Key("operator") + ",cafile=" + pki_->Cert("ca")});
  modbus_t* master = modbus_new_tcp("127.0.0.1", plainPort);
  ASSERT_NE(master, nullptr);
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = modbus_connect(master) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(connected) << modbus_strerror(errno);
  uint16_t registers[4] = {};
  ASSERT_EQ(modbus_read_registers(master, 0, 4, registers), 4) << modbus_strerror(errno);
  EXPECT_EQ(std::vector<uint16_t>(registers, registers + 4),
            (std::vector<uint16_t>{1000, 100, 100, 40004}));
  EXPECT_EQ(modbus_write_register(master, 42, 4242), 1) << modbus_strerror(errno);
  EXPECT_EQ(modbus_write_register(master, 100, 1), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  EXPECT_EQ(modbus_read_registers(master, 42, 1, registers), 1);
  EXPECT_EQ(registers[0], 4242);
  modbus_close(master);
  modbus_free(master);
}

TEST_F(ServeTlsTest, WhatItCannotServeWithIsSaid) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"--cert", pki_->Cert("server"), "--ca", pki_->Cert("ca")},
       2,
       "serve --tls needs --cert, --key and --ca"},
      {{"--cert", pki_->Cert("server"), "--key", pki_->Key("viewer"), "--ca", pki_->Cert("ca")},
       7,
       "does not belong to the certificate"},
      {{"--cert", pki_->Cert("locked"), "--key", pki_->Key("locked"), "--ca", pki_->Cert("ca"),
        "--key-pass-file", pki_->Dir() + "/no-such-file"},
       9,
       "cannot read --key-pass-file"},
      {{"--cert", pki_->Cert("server"), "--key", pki_->Key("server"), "--ca",
        pki_->Dir() + "/none.pem"},
       7,
       "cannot load the certificate authority"},
      {{"--cert", pki_->Cert("server"), "--key", pki_->Key("server"), "--ca", pki_->Cert("ca"),
        "--roles", pki_->Cert("ca")},
       2,
       ".pem: line 1: expected \"[ROLE]\" or \"KEY = VALUE\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {QUELBY_CLI, "serve", "--tls", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test::CommandResult result = test::RunCommand(argv, 10000);
    EXPECT_EQ(result.status, c.status) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(ServeTlsTest, TakesAKeyLockedByAPassphrase) {
  std::ofstream(pki_->Dir() + "/pass") << "secret\n";
  test::DemoServer server(
      {"--cert", pki_->Cert("locked-server"), "--key", pki_->Key("locked-server"),
       "--key-pass-file", pki_->Dir() + "/pass", "--ca", pki_->Cert("ca")},
      "--tls");
  EXPECT_EQ(Client(server.port, "viewer")->Ask(ReadHolding0), Holding0Is1000);
}

}  // namespace
}  // namespace quelby
