// The tests' certificates as the openssl command sees them: who signed them, for which names,
// until when, with which role, behind which passphrase. The command is OpenSSL's own, not ours.

#include "test_pki.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_process.h"

namespace quelby::test {
namespace {

CommandResult Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return RunCommand(args, 20000);
}

TEST(TestPkiTest, TheUsualSetIsWhatOpensslSeesInIt) {
  TestPki pki;
  pki.MakeUsualSet();
  struct Case {
    const char* name;
    const char* ca;
    const char* purpose;
    bool valid;
    const char* error;  // in openssl verify's words
  };
  for (const Case& c : {
           Case{"server", "ca", "sslserver", true, ""},
           Case{"operator", "ca", "sslclient", true, ""},
           Case{"viewer", "ca", "sslclient", true, ""},
           Case{"client", "ca", "sslclient", true, ""},
           Case{"locked", "ca", "sslclient", true, ""},
           Case{"stranger", "ca", "sslclient", false, "unable to get local issuer certificate"},
           Case{"stranger", "other-ca", "sslclient", true, ""},
           Case{"expired-server", "ca", "sslserver", false, "certificate has expired"},
           Case{"expired-client", "ca", "sslclient", false, "certificate has expired"},
           Case{"self-signed", "self-signed", "sslserver", true, ""},
           Case{"operator", "ca", "sslserver", false, "unsuitable certificate purpose"},
       }) {
    SCOPED_TRACE(std::string(c.name) + " by " + c.ca);
    const CommandResult verify =
        Openssl({"verify", "-purpose", c.purpose, "-CAfile", pki.Cert(c.ca), pki.Cert(c.name)});
    EXPECT_EQ(verify.status == 0, c.valid) << verify.out << verify.err;
    EXPECT_NE((verify.out + verify.err).find(c.error), std::string::npos)
        << verify.out << verify.err;
  }

  const CommandResult server =
      Openssl({"x509", "-noout", "-ext", "subjectAltName", "-in", pki.Cert("server")});
  EXPECT_NE(server.out.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos)
      << server.out;
  const CommandResult role = Openssl({"x509", "-noout", "-text", "-in", pki.Cert("operator")});
  EXPECT_NE(role.out.find("1.3.6.1.4.1.50316.802.1:"), std::string::npos) << role.out;
  // The extension's value is the DER of a UTF8String: tag 0C, length 8, the text.
  const CommandResult der = Openssl({"asn1parse", "-in", pki.Cert("operator")});
  EXPECT_NE(der.out.find("1.3.6.1.4.1.50316.802.1"), std::string::npos) << der.out;
  EXPECT_NE(der.out.find("0C084F70657261746F72"), std::string::npos) << der.out;

  const CommandResult fingerprint =
      Openssl({"x509", "-noout", "-fingerprint", "-sha256", "-in", pki.Cert("self-signed")});
  EXPECT_EQ(fingerprint.out,
            "sha256 Fingerprint=" + TestPki::Sha256Fingerprint(pki.Cert("self-signed")) + "\n");

  EXPECT_EQ(Openssl({"pkey", "-noout", "-in", pki.Key("locked"), "-passin", "pass:secret"}).status,
            0);
  EXPECT_NE(Openssl({"pkey", "-noout", "-in", pki.Key("locked"), "-passin", "pass:wrong"}).status,
            0);
  EXPECT_EQ(Openssl({"pkey", "-noout", "-in", pki.Key("operator")}).status, 0);
}

}  // namespace
}  // namespace quelby::test
