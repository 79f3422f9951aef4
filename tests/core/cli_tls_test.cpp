// quelby-cli over Modbus TCP Security: its options, and the executable against socat's TLS in
// front of the libmodbus test peer, with certificates made at run time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "peer_process.h"
#include "test_pki.h"
#include "tshark.h"

namespace quelby::cli {
namespace {

using test::RunCommand;

TEST(CliTlsParseTest, OptionsOfTheSecureLink) {
  std::string error;
  const std::string pin(64, 'a');
  auto options = ParseArgs({"--tls", "plc.example", "--cert", "me.pem", "--key", "me.key", "--ca",
                            "cas", "--server-name", "plc-7", "--pin", pin, "--key-pass-file",
                            "pass", "read", "holding", "0", "1"},
                           error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->link, "ModbusTCPSecurity");
  EXPECT_EQ(options->host, "plc.example");
  EXPECT_EQ(options->port, "802") << "the port of Modbus/TCP Security";
  EXPECT_EQ(options->tlsCert, "me.pem");
  EXPECT_EQ(options->tlsKey, "me.key");
  EXPECT_EQ(options->tlsCa, "cas");
  EXPECT_EQ(options->tlsServerName, "plc-7");
  EXPECT_EQ(options->tlsPin.substr(0, 6), "AA:AA:");
  EXPECT_EQ(options->tlsPin.size(), 95u);
  EXPECT_EQ(options->keyPassFile, "pass");
  auto ported = ParseArgs({"--tls", "[::1]:8802", "read", "holding", "0", "1"}, error);
  ASSERT_TRUE(ported) << error;
  EXPECT_EQ(ported->host, "::1");
  EXPECT_EQ(ported->port, "8802");
  // Without --tls, another kind keeps its own port.
  EXPECT_EQ(ParseArgs({"--tcp", "plc", "read", "holding", "0", "1"}, error)->port, "502");

  struct Refused {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string goWithTls =
      "--cert, --key, --ca, --server-name, --pin and --key-pass-file go with --tls";
  for (const Refused& r :
       {Refused{{"--tcp", "plc", "--ca", "cas"}, goWithTls}, Refused{{"--pin", pin}, goWithTls},
        Refused{{"--tls", "plc", "--cert", "me.pem"}, "--cert and --key go together"},
        Refused{{"--tls", "plc", "--key", "me.key"}, "--cert and --key go together"},
        Refused{{"--tls", "plc", "--key-pass-file", "pass"}, "--key-pass-file goes with --key"},
        Refused{{"--tls", "plc", "--pin", "ab:cd"},
                "--pin takes a SHA-256 fingerprint (32 bytes in hex), not 'ab:cd'"},
        Refused{{"--tls", "plc", "--tcp", "plc"}, "one link only: --tls and --tcp"}}) {
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"read", "holding", "0", "1"});
    EXPECT_FALSE(ParseArgs(args, error)) << r.args[0];
    EXPECT_EQ(error, r.message);
  }
  const std::string help = HelpText();
  for (const char* option : {"--tls HOST[:PORT]", "--cert FILE", "--key FILE", "--ca FILE|DIR",
                             "--server-name NAME", "--pin SHA256", "--key-pass-file FILE"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

class CliTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki = new test::TestPki;
    pki->MakeUsualSet();
    peer = test::TestPeer::StartTcp().release();
    front = new test::SocatFront("OPENSSL-LISTEN",
                                 "cert=" + pki->Cert("server") + ",key=" + pki->Key("server") +
                                     ",cafile=" + pki->Cert("ca") + ",verify=1",
                                 peer->Port());
  }
  static void TearDownTestSuite() {
    delete front;
    delete peer;
    delete pki;
  }

  // quelby-cli as `client` against `port`, with no terminal to ask on.
  static test::CommandResult Cli(const std::string& client, std::vector<std::string> args,
                                 uint16_t port = front->Port()) {
    std::vector<std::string> argv{
        "setsid", "-w",           QUELBY_CLI, "--tls", "127.0.0.1:" + std::to_string(port),
        "--ca",   pki->Cert("ca")};
    if (!client.empty())
      argv.insert(argv.end(), {"--cert", pki->Cert(client), "--key", pki->Key(client)});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, 20000);
  }

  static std::string PassFile(const std::string& passphrase) {
    const std::string path = pki->Dir() + "/pass-" + passphrase;
    std::ofstream(path) << passphrase << "\n";
    return path;
  }

  static inline test::TestPki* pki = nullptr;
  static inline test::TestPeer* peer = nullptr;
  static inline test::SocatFront* front = nullptr;
};

TEST_F(CliTlsTest, ReadsWithALockedKeyAndItsPassphrase) {
  const auto read =
      Cli("locked", {"--key-pass-file", PassFile("secret"), "read", "input-registers", "7", "2"});
  EXPECT_EQ(read.status, ExitOk) << read.err;
  EXPECT_EQ(read.out, "7\t" + std::to_string(quelby_peer_input_register(7)) + "\n8\t" +
                          std::to_string(quelby_peer_input_register(8)) + "\n");

  const auto wrong =
      Cli("locked", {"--key-pass-file", PassFile("guess"), "read", "holding", "0", "1"});
  EXPECT_EQ(wrong.status, ExitTls);
  EXPECT_NE(wrong.err.find("TLS: wrong passphrase for the key file " + pki->Key("locked")),
            std::string::npos)
      << wrong.err;
  const auto missing = Cli("locked", {"read", "holding", "0", "1"});
  EXPECT_EQ(missing.status, ExitTls);
  EXPECT_EQ(missing.err, "quelby-cli: the key file " + pki->Key("locked") +
                             " is locked, and there is no terminal to ask for its passphrase: give "
                             "it with --key-pass-file FILE\n");
}

TEST_F(CliTlsTest, ExitStatusTellsAFailedHandshakeFromNoSlave) {
  const auto untrusted = Cli("stranger", {"read", "holding", "0", "1"});
  EXPECT_EQ(untrusted.status, ExitTls);
  EXPECT_EQ(untrusted.err,
            "quelby-cli: No connection to 127.0.0.1:" + std::to_string(front->Port()) +
                ": TLS: the server refused our certificate (alert: unknown ca)\n");
  const auto plain = Cli("operator", {"read", "holding", "0", "1"}, peer->Port());
  EXPECT_EQ(plain.status, ExitTls);
  EXPECT_NE(plain.err.find("TLS: the other end is not a TLS server (plain Modbus TCP?)"),
            std::string::npos)
      << plain.err;
  // Nobody listens on the peer's port once it is closed for good: no slave, no handshake.
  const auto gone = test::TestPeer::StartTcp();
  const uint16_t closed = gone->Port();
  gone->Stop();
  EXPECT_EQ(Cli("operator", {"read", "holding", "0", "1"}, closed).status, ExitNoConnection);
}

TEST_F(CliTlsTest, WarnsOfAKeyOthersMayRead) {
  ASSERT_EQ(::chmod(pki->Key("viewer").c_str(), 0644), 0);
  const auto read = Cli("viewer", {"read", "holding", "0", "1"});
  EXPECT_EQ(read.status, ExitOk) << read.err;
  EXPECT_EQ(read.err,
            "quelby-cli: Warning: the key file " + pki->Key("viewer") +
                " can be read by its group or others; keep it to its owner (chmod 600)\n");
  ASSERT_EQ(::chmod(pki->Key("viewer").c_str(), 0600), 0);
  EXPECT_EQ(Cli("viewer", {"read", "holding", "0", "1"}).err, "");
}

TEST_F(CliTlsTest, TheCaptureHoldsModbusTcpOnTheRealPort) {
  if (!test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const std::string pcap = pki->Dir() + "/tls.pcap";
  ASSERT_EQ(Cli("operator", {"read", "holding", "5", "1", "--pcap", pcap}).status, ExitOk);
  bool ok = false;
  std::string error;
  const std::string port = std::to_string(front->Port());
  const test::TsharkRows rows = test::Tshark(
      pcap, {"tcp.dstport", "modbus.func_code", "modbus.regval_uint16"},
      {"-d", "tcp.port==" + port + ",mbtcp", "-o", "mbtcp.tcp.port:" + port, "-Y", "modbus"}, ok,
      error);
  ASSERT_TRUE(ok) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], port);
  EXPECT_EQ(rows[0][1], "3");
  EXPECT_EQ(rows[1][2], std::to_string(quelby_peer_holding_register(5)));
}

}  // namespace
}  // namespace quelby::cli
