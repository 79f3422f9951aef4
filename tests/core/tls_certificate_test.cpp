// What a certificate says, read from the tests' certificates and compared with what the openssl
// command reads from the same files.

#include "transport/tls_certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "peer_process.h"
#include "test_pki.h"

namespace quelby {
namespace {

std::string OpensslSays(const std::string& what, const std::string& cert) {
  const test::CommandResult r =
      test::RunCommand({"openssl", "x509", "-noout", what, "-sha256", "-in", cert}, 20000);
  return r.out;
}

TEST(TlsCertificateTest, FactsAreWhatOpensslReads) {
  test::TestPki pki;
  pki.MakeUsualSet();
  std::string error;
  for (const char* name : {"server", "operator", "client", "self-signed", "expired-server"}) {
    SCOPED_TRACE(name);
    const auto facts = ReadCertificateFile(pki.Cert(name), error);
    ASSERT_TRUE(facts) << error;
    EXPECT_EQ(OpensslSays("-fingerprint", pki.Cert(name)),
              "sha256 Fingerprint=" + facts->Sha256 + "\n");
    // openssl prints "notAfter=Jan  3 17:40:00 2028 GMT"; the same instant as ours.
    const std::string notAfter = OpensslSays("-enddate", pki.Cert(name));
    std::tm parts{};
    ASSERT_NE(strptime(notAfter.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &parts), nullptr);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(facts->NotAfter), timegm(&parts));
  }
  const auto server = ReadCertificateFile(pki.Cert("server"), error);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Subject, "CN=Test server,O=Quelby tests");
  EXPECT_EQ(server->Issuer, "CN=Quelby test CA,O=Quelby tests");
  EXPECT_FALSE(server->SelfSigned);
  EXPECT_FALSE(server->Role);
  EXPECT_EQ(server->DnsNames, std::vector<std::string>{"localhost"});
  EXPECT_EQ(server->IpAddresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ReadCertificateFile(pki.Cert("operator"), error)->Role, "Operator");
  EXPECT_EQ(ReadCertificateFile(pki.Cert("viewer"), error)->Role, "Viewer");
  EXPECT_TRUE(ReadCertificateFile(pki.Cert("self-signed"), error)->SelfSigned);
  EXPECT_TRUE(ReadCertificateFile(pki.Cert("ca"), error)->SelfSigned);
  EXPECT_LT(ReadCertificateFile(pki.Cert("expired-server"), error)->NotAfter,
            std::chrono::system_clock::now());

  EXPECT_FALSE(ReadCertificateFile(pki.Dir() + "/none.pem", error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(ReadCertificateFile(pki.Key("server"), error)) << "a key is no certificate";
  EXPECT_NE(error.find("holds no PEM certificate"), std::string::npos) << error;
}

TEST(TlsCertificateTest, PinsAndTimesAsUsersWriteAndReadThem) {
  const std::string pin =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:"
      "89";
  EXPECT_EQ(NormalizedSha256(pin), pin);
  EXPECT_EQ(NormalizedSha256("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"),
            pin);
  EXPECT_EQ(NormalizedSha256("ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 "
                             "89 ab cd ef 01 23 45 67 89"),
            pin);
  EXPECT_FALSE(NormalizedSha256("abcdef"));
  EXPECT_FALSE(NormalizedSha256(pin + ":00"));
  EXPECT_FALSE(NormalizedSha256("zz" + pin.substr(2)));
  EXPECT_EQ(CertificateTimeText(std::chrono::system_clock::from_time_t(1798997400)),
            "2027-01-03 17:30:00 UTC");
}

// Whether a key needs its passphrase, as openssl tells by asking for one; and ssh's warning for a
// key others may read.
TEST(TlsCertificateTest, LockedKeysAndKeysOthersMayRead) {
  test::TestPki pki;
  pki.MakeUsualSet();
  EXPECT_TRUE(PrivateKeyIsEncrypted(pki.Key("locked")));
  EXPECT_FALSE(PrivateKeyIsEncrypted(pki.Key("client")));
  EXPECT_FALSE(PrivateKeyIsEncrypted(pki.Cert("client"))) << "no key at all";
  EXPECT_FALSE(PrivateKeyIsEncrypted(pki.Dir() + "/missing.key"));
  EXPECT_EQ(test::RunCommand(
                {"openssl", "pkey", "-in", pki.Key("locked"), "-passin", "pass:", "-noout"}, 20000)
                    .status != 0,
            PrivateKeyIsEncrypted(pki.Key("locked")));

  const std::string key = pki.Key("client");
  for (const mode_t mode : {0600, 0400, 0640, 0604, 0644}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    if ((mode & 044) == 0) {
      EXPECT_FALSE(KeyFileWarning(key));
    } else {
      EXPECT_EQ(KeyFileWarning(key), "Warning: the key file " + key +
                                         " can be read by its group or others; keep it to its "
                                         "owner (chmod 600)");
    }
  }
  EXPECT_FALSE(KeyFileWarning(pki.Dir() + "/missing.key"));
}

}  // namespace
}  // namespace quelby
