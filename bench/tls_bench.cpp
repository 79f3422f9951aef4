// Modbus TCP Security beside plain Modbus TCP, in one run: our master without send pause against
// socat's TLS in front of the test peer (libmodbus), and against socat's plain TCP in front of
// the same peer, in turns; then what a renewal of the connection costs when it resumes the TLS
// session, beside one that shakes hands in full. Figures only.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "poll_tally.h"
#include "protocol/results.h"
#include "test_pki.h"
#include "transport/tls_link.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Turns = 6;
constexpr double TurnSeconds = 0.5;
constexpr int Renewals = 300;

using Side = quelby::bench::PollTally;

// Polls 10 holding registers for `seconds`, as the engine does: an exchange, then what it left
// owed.
void Poll(quelby::Connection& connection, double seconds, Side& side) {
  std::array<uint16_t, 10> values{};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (connection.ModbusTransaction(3, 1, 0, 10, values) != quelby::ReplyOk) ++side.failures;
    connection.Recover();
    ++side.polls;
  }
  side.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Close and Open of the link, `Renewals` times: the connect and handshake a renewal waits for
// (the recovery's own pauses apart). Milliseconds each; `resumed` counts the resumed ones.
std::vector<double> Renew(quelby::TlsLink& link, int& resumed) {
  std::vector<double> times;
  resumed = 0;
  for (int i = 0; i < Renewals; ++i) {
    const auto start = Clock::now();
    link.Close();
    const bool up = link.Open();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!up) {
      std::fprintf(stderr, "renewal failed: %s\n", link.ErrorText().c_str());
      break;
    }
    // Reading takes the tickets a TLS 1.3 server sends after the handshake.
    std::array<uint8_t, 1> none{};
    link.Receive(none, Clock::now() + std::chrono::milliseconds(2), false);
    resumed += link.State().Resumed ? 1 : 0;
  }
  return times;
}

}  // namespace

void CompareTlsWithPlain() {
  quelby::test::TestPki pki;
  pki.MakeUsualSet();
  const auto peer = quelby::test::TestPeer::StartTcp();
  const std::string server =
      "cert=" + pki.Cert("server") + ",key=" + pki.Key("server") + ",cafile=" + pki.Cert("ca");
  quelby::test::SocatFront tls("OPENSSL-LISTEN", server + ",verify=1", peer->Port());
  quelby::test::SocatFront plain("TCP-LISTEN", "", peer->Port());

  quelby::ConnectionSettings secure =
      quelby::test::NetworkLinkSettings(tls.Port(), 1000, "ModbusTCPSecurity");
  secure.SendPause = 0;
  secure.Tls.CertFile = pki.Cert("operator");
  secure.Tls.KeyFile = pki.Key("operator");
  secure.Tls.Ca = pki.Cert("ca");
  quelby::ConnectionSettings tcp = quelby::test::NetworkLinkSettings(plain.Port(), 1000);
  tcp.SendPause = 0;

  quelby::Connection overTls, overTcp;
  std::string failure;
  overTls.Open(secure, failure);
  overTcp.Open(tcp, failure);
  Side tlsSide, tcpSide;
  for (int turn = 0; turn < Turns; ++turn) {
    Poll(overTcp, TurnSeconds, tcpSide);
    Poll(overTls, TurnSeconds, tlsSide);
  }
  const std::optional<quelby::TlsState> state = overTls.Tls();
  std::printf(
      "Modbus TCP Security beside Modbus TCP, send pause 0, both through socat to the "
      "test peer:\n");
  std::printf("  %-44s %9.0f transactions/s%s\n", "Modbus TCP (socat TCP-LISTEN)",
              tcpSide.PerSecond(), tcpSide.failures > 0 ? "  SOME FAILED" : "");
  std::printf("  %-44s %9.0f transactions/s%s  (%s, %s)\n", "Modbus TCP Security (socat OPENSSL)",
              tlsSide.PerSecond(), tlsSide.failures > 0 ? "  SOME FAILED" : "",
              state ? state->Version.c_str() : "?", state ? state->Cipher.c_str() : "?");
  std::printf("  ratio TLS / plain: %.3f (target >= 0.8)\n",
              tcpSide.PerSecond() > 0 ? tlsSide.PerSecond() / tcpSide.PerSecond() : 0.0);

  // socat resumes no session of a client it asked for a certificate (it sets no session
  // context), so the renewals go to a front that asks for none.
  quelby::test::SocatFront resuming("OPENSSL-LISTEN", server + ",verify=0", peer->Port());
  quelby::ConnectionSettings renewed = secure;
  renewed.TcpPort = std::to_string(resuming.Port());
  quelby::TlsLink link(renewed.Host, renewed.TcpPort, renewed.Timeout, renewed.Tls);
  int resumed = 0;
  link.Open();
  const std::vector<double> times = Renew(link, resumed);
  std::printf(
      "  renewal with session resumption (connect and handshake, loopback): median %.2f ms "
      "(target <= 3 ms), %d of %zu resumed\n",
      Median(times), resumed, times.size());
  std::vector<double> full;
  for (int i = 0; i < Renewals / 3; ++i) {
    quelby::TlsLink fresh(renewed.Host, renewed.TcpPort, renewed.Timeout, renewed.Tls);
    const auto start = Clock::now();
    fresh.Open();
    full.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("  a full handshake instead:                  median %.2f ms\n\n", Median(full));
}
