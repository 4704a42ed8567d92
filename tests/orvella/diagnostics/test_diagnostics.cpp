// run_diagnostics over played-back adapters, commands and files, and the receiver-counter
// lines over chosen counters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvella/diagnostics/diagnostics.h"
#include "orvella/diagnostics/linux_firewall.h"
#include "orvella/sys/socket.h"
#include "tests/orvella/diagnostics/recorded_system.h"

namespace orvella::diagnostics {
namespace {

using netinfo::AdapterAddress;
using netinfo::AdapterSnapshot;
using netinfo::AddressFamily;
using receiver::StreamStats;
using testing::Contains;
using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using testing::Not;

// Without a mask argument the address gets a /24 netmask.
AdapterAddress v4(const std::string& ip, const std::string& mask = "255.255.255.0") {
  return {AddressFamily::ipv4, ip, mask};
}

AdapterSnapshot home_wifi() {
  AdapterSnapshot s;
  s.adapters = {{"lo", {v4("127.0.0.1", "255.0.0.0")}}, {"Wi-Fi", {v4("192.168.1.5")}}};
  s.is_up = {{"lo", true}, {"Wi-Fi", true}};
  return s;
}

// Check names in report order, so tests can assert the sequence without spelling out every detail
// text.
std::vector<std::string> names(const Report& r) {
  std::vector<std::string> out;
  for (const Check& c : r.checks) out.push_back(c.name);
  return out;
}

// Each test gets a fresh recorded system and the baseline adapters; options() turns them into the
// callbacks run_diagnostics uses.
class Diagnostics : public testing::Test {
 protected:
  test::RecordedSystem system;
  AdapterSnapshot adapters = home_wifi();
  Options options() {
    Options o;
    o.run = system.runner();
    o.read_file = system.reader();
    // The snapshot is captured by value when options() runs, so a test must edit `adapters` before
    // calling options() for the change to show.
    o.adapters = [a = adapters] { return std::optional<AdapterSnapshot>(a); };
    // Bounds the port check's connection attempt; tests that connect to a listener nobody accepts
    // on lower it further.
    o.port_check_limit = Seconds(2.0);
    return o;
  }
};

TEST_F(Diagnostics, NotListeningFailsFirstAndSkipsThePortCheck) {
  // With listening false there is no Port check; the private Wi-Fi address keeps Local network
  // out, and the null stats pointer adds no counter lines, so exactly two checks remain.
  const Report r = run_diagnostics(7000, false, nullptr, options());
  EXPECT_THAT(r.checks,
              ElementsAre(Check{"Listener", "fail",
                                "Not started \u2014 the phone has nothing to connect to.",
                                "Set Source to 'Network (iOS app)' and press Start."},
                          Check{"Phone can connect via", "info", "192.168.1.5  (Wi-Fi)", ""}));
  // One fail among the checks makes worst() return FAIL.
  EXPECT_EQ(r.worst(), FAIL);
}

TEST_F(Diagnostics, PortThatNobodyListensOnFails) {
  int port = 0;
  {
    // Port 0 lets the system pick a free port; the socket closes at the end of this block, so the
    // port number is known but nobody listens on it.
    const UniqueFd taken = sys::listen_tcp4(0, 1);
    port = sys::local_port(taken.get());
  }  // closed again: connections to it are refused
  // listening is passed as true, so the Listener check passes while the Port check's real connect
  // is refused.
  const Report r = run_diagnostics(port, true, nullptr, options());
  const std::string p = std::to_string(port);
  // Asserted first so the indexed checks below stay in range.
  ASSERT_GE(r.checks.size(), 2u);
  EXPECT_EQ(r.checks[0],
            (Check{"Listener", "ok",
                   "Orvella is listening on port " + p + " (TLS 1.3, paired phones only).", ""}));
  EXPECT_EQ(r.checks[1], (Check{"Port check", "fail",
                                "Could not connect to 127.0.0.1:" + p + " (Connection refused).",
                                "Something is wrong with the listener; press Stop then Start."}));
}

TEST_F(Diagnostics, NoLocalNetwork) {
  const Check none{"Local network", "fail",
                   "No active Wi-Fi/Ethernet network with a private address.",
                   "Connect this computer to the same Wi-Fi as the iPhone (VPN adapters don't "
                   "count)."};
  // Only a VPN and a public address; then an enumeration that fails.
  adapters.adapters = {{"tun0", {v4("10.8.0.2")}}, {"eth0", {v4("203.0.113.7")}}};
  // tun0 holds a private address but counts as a VPN, and eth0 is up but public, so neither
  // qualifies as a local network.
  adapters.is_up = {{"tun0", true}, {"eth0", true}};
  const Report vpn_only = run_diagnostics(7000, false, nullptr, options());
  EXPECT_THAT(vpn_only.checks, Contains(none));

  Options failing = options();
  // An empty snapshot from the adapter callback is reported the same way as having no usable
  // network.
  failing.adapters = [] { return std::optional<AdapterSnapshot>(); };
  EXPECT_THAT(run_diagnostics(7000, false, nullptr, failing).checks, Contains(none));
}

TEST_F(Diagnostics, VpnAdaptersAreNamedWithoutClaimingTheyAreRefused) {
  adapters.adapters.push_back({"wg0", {v4("100.64.1.2", "255.192.0.0")}});
  adapters.adapters.push_back({"tun0", {v4("10.8.0.2"), v4("10.8.0.3")}});
  adapters.adapters.push_back({"docker0", {v4("172.17.0.1", "255.255.0.0")}});  // state unknown
  adapters.adapters.push_back({"utun3", {v4("10.9.0.2")}});
  adapters.is_up["wg0"] = true;
  adapters.is_up["tun0"] = true;
  adapters.is_up["utun3"] = false;  // down: not there
  // Expected listing: docker0 counts although its state is unknown, tun0 is named once despite two
  // addresses, and utun3 is left out because it is down.
  const Report r = run_diagnostics(7000, false, nullptr, options());
  EXPECT_THAT(r.checks,
              Contains(Check{"VPN adapter", "warn",
                             "VPN/virtual adapter present: docker0, tun0, wg0 (it is not offered "
                             "for pairing; a phone reaching this PC through it is admitted only "
                             "from a private or link-local address).",
                             "If the phone can't connect, a VPN may be routing local traffic "
                             "\u2014 disconnect it and retry."}));
  // The whole report text is searched, not just this check, so no line may say that these adapters
  // refuse anything.
  EXPECT_THAT(r.as_text(), Not(testing::HasSubstr("refused")));
}

TEST(LocalIpv4, EveryIpv4AddressOfAdaptersNotDownExceptLoopback) {
  AdapterSnapshot s;
  s.adapters = {
      {"lo", {v4("127.0.0.1", "255.0.0.0")}},
      {"Wi-Fi", {v4("192.168.1.5"), {AddressFamily::ipv6, "fe80::1", "ffff::"}, v4("203.0.113.9")}},
      {"down0", {v4("10.0.0.9")}},
      {"unknown0", {v4("10.1.0.9"), {AddressFamily::ipv4, "", ""}}},
      {"tailscale0", {v4("100.100.1.1")}},
  };
  s.is_up = {{"lo", true}, {"Wi-Fi", true}, {"down0", false}, {"tailscale0", true}};
  EXPECT_THAT(
      detail::local_ipv4(s),
      ElementsAre(LocalAddress{"192.168.1.5", "Wi-Fi"}, LocalAddress{"203.0.113.9", "Wi-Fi"},
                  LocalAddress{"10.1.0.9", "unknown0"}, LocalAddress{"100.100.1.1", "tailscale0"}));
}

// Each case feeds one counter snapshot to add_counter_checks and expects the exact list of checks
// it appends.
TEST(CounterChecks, EveryCase) {
  struct Case {
    const char* what;
    StreamStats::Snapshot counters;
    std::vector<Check> expected;
  };
  const std::string pair_fix =
      "Connections arrived but none was paired \u2014 scan the QR code again (Pair iPhone).";
  const auto snap = [](std::int64_t connections, std::int64_t authenticated,
                       std::int64_t auth_failures, std::int64_t rejected, std::int64_t bytes_in,
                       std::int64_t frames, std::string phone = {}, std::string peer = {},
                       std::string error = {}, std::string last_rejected = {},
                       std::string current_phone = {}, std::string current_peer = {}) {
    // The two zeros fill counters that no case varies; current_phone stays empty in every case,
    // which is why none of them reports a streaming phone.
    return StreamStats::Snapshot{connections,
                                 authenticated,
                                 auth_failures,
                                 rejected,
                                 bytes_in,
                                 0,
                                 0,
                                 frames,
                                 peer,
                                 phone,
                                 error,
                                 last_rejected,
                                 last_rejected,
                                 current_phone,
                                 current_peer};
  };
  // Cases not passed through here keep the snapshot's own sandbox value and get no Decoder sandbox
  // line.
  const auto with_sandbox = [](StreamStats::Snapshot s, int sandbox) {
    s.decoder_sandbox = sandbox;
    return s;
  };
  // Worked numbers: 3670016 bytes / 1048576 = 3.5 MB, and 1048576 bytes show as 1.0 MB; 3 auth
  // failures with nothing authenticated give a warn Phone connection plus an info Rejected
  // handshakes line. Refused peers are warn when nothing has connected but only info next to
  // decoded video, and an empty last_rejected text ends the line in "unknown".
  const Case cases[] = {
      {"nothing yet",
       snap(0, 0, 0, 0, 0, 0),
       {{"Phone connection", "warn", "No phone has connected yet since Start.",
         "Pair the phone (Pair iPhone \u25b8 scan the QR code), then on the iPhone start the "
         "broadcast. The phone must be on the same Wi-Fi, not cellular."}}},
      {"3 connections, none paired",
       snap(3, 0, 3, 0, 0, 0),
       {{"Phone connection", "warn", "3 connection(s), 0 paired; most recent phone: none (-).",
         pair_fix},
        {"Rejected handshakes", "info", "3 (wrong key, timeout or not Orvella).", ""}}},
      {"paired without video",
       snap(1, 1, 0, 0, 0, 0, "Anna's iPhone", "192.168.1.20"),
       {{"Phone connection", "ok",
         "1 connection(s), 1 paired; most recent phone: Anna's iPhone (192.168.1.20).", pair_fix},
        {"Video data", "fail", "Paired, but no video was received.",
         "Restart the broadcast on the phone."}}},
      {"video not decoded yet",
       snap(1, 1, 0, 0, 5000, 0, "P", "10.0.0.2"),
       {{"Phone connection", "ok", "1 connection(s), 1 paired; most recent phone: P (10.0.0.2).",
         pair_fix},
        {"Video data", "warn", "5 KB received but no frame decoded yet.",
         "Give it a second; if it persists, restart the broadcast."}}},
      {"frames",
       snap(2, 1, 1, 0, 3670016, 120, "P", "10.0.0.2"),
       {{"Phone connection", "ok", "2 connection(s), 1 paired; most recent phone: P (10.0.0.2).",
         pair_fix},
        {"Rejected handshakes", "info", "1 (wrong key, timeout or not Orvella).", ""},
        {"Video data", "ok", "120 frames decoded, 3.5 MB received.", ""}}},
      {"frames from a confined decoder",
       with_sandbox(snap(1, 1, 0, 0, 1048576, 3), 1),
       {{"Phone connection", "ok", "1 connection(s), 1 paired; most recent phone: none (-).",
         pair_fix},
        {"Video data", "ok", "3 frames decoded, 1.0 MB received.", ""},
        {"Decoder sandbox", "ok",
         "The video decoder runs confined: it can open no file, socket or program.", ""}}},
      {"frames from a decoder without its sandbox",
       with_sandbox(snap(1, 1, 0, 0, 1048576, 3), 0),
       {{"Phone connection", "ok", "1 connection(s), 1 paired; most recent phone: none (-).",
         pair_fix},
        {"Video data", "ok", "3 frames decoded, 1.0 MB received.", ""},
        {"Decoder sandbox", "warn",
         "The video decoder runs without its sandbox: this system offers no system-call filter.",
         "The decoder still runs in a process of its own. A Linux kernel with seccomp filters "
         "(the usual ones have them) confines it as well."}}},
      {"refused peers and the last error, with nothing connected",
       snap(0, 0, 0, 4, 0, 0, "", "", "Rejected 10.0.0.9: not paired (wrong key).",
            "203.0.113.5 \u2014 not a private (home/office) network address"),
       {{"Phone connection", "warn", "No phone has connected yet since Start.",
         "Pair the phone (Pair iPhone \u25b8 scan the QR code), then on the iPhone start the "
         "broadcast. The phone must be on the same Wi-Fi, not cellular."},
        {"Refused peers", "warn",
         "4 connection(s) refused. Last: 203.0.113.5 \u2014 not a private (home/office) network "
         "address",
         ""},
        {"Last error", "warn", "Rejected 10.0.0.9: not paired (wrong key).", ""}}},
      {"refused peers without a text",
       snap(1, 1, 0, 2, 1048576, 3),
       {{"Phone connection", "ok", "1 connection(s), 1 paired; most recent phone: none (-).",
         pair_fix},
        {"Video data", "ok", "3 frames decoded, 1.0 MB received.", ""},
        {"Refused peers", "info", "2 connection(s) refused. Last: unknown", ""}}},
  };
  for (const Case& c : cases) {
    Report r;
    detail::add_counter_checks(r, c.counters);
    EXPECT_EQ(r.checks, c.expected) << c.what;
    // No snapshot here names a current phone, so streaming must stay unset.
    EXPECT_EQ(r.streaming, std::nullopt) << c.what;
  }
}

// A phone streams now after a wrong key and refusals: those are history, and no warning.
TEST(CounterChecks, WhatWentWrongBeforeAStreamingPhoneIsHistory) {
  const std::string wrong_key = "Rejected 192.168.1.31: not paired (wrong key).";
  const std::string refused = "192.168.1.31 \u2014 too many failed pairing attempts, waiting";
  // Value-initialised so every field not set below starts at zero or empty.
  StreamStats::Snapshot s{};
  s.connections = 2;
  s.authenticated = 1;
  s.auth_failures = 1;
  s.rejected = 1;
  s.bytes_in = 1048576;
  s.frames = 240;
  // The last phone is also the current one, which together with frames above zero counts as
  // streaming now.
  s.last_phone = s.current_phone = "Anna's iPhone";
  s.last_peer = s.current_peer = "192.168.1.20";
  s.last_error = wrong_key;
  s.last_rejected = refused;

  Report r;
  detail::add_counter_checks(r, s);
  // Streaming carries the current phone, its peer address and the frame count.
  EXPECT_EQ(r.streaming, (Streaming{"Anna's iPhone", "192.168.1.20", 240}));
  // Past failures no longer count against the report: their lines get "(earlier)" in the name and
  // become info, so the worst state is OK.
  EXPECT_EQ(r.worst(), OK);
  EXPECT_THAT(r.checks,
              ElementsAre(Check{"Phone connection", "ok",
                                "2 connection(s), 1 paired; most recent phone: Anna's iPhone "
                                "(192.168.1.20).",
                                "Connections arrived but none was paired \u2014 scan the QR "
                                "code again (Pair iPhone)."},
                          Check{"Rejected handshakes (earlier)", "info",
                                "1 (wrong key, timeout or not Orvella).", ""},
                          Check{"Video data", "ok", "240 frames decoded, 1.0 MB received.", ""},
                          Check{"Refused peers (earlier)", "info",
                                "1 connection(s) refused. Last: " + refused, ""},
                          Check{"Last error (earlier)", "info", wrong_key, ""}));

  // Connected, but no picture yet: nothing is known to work, so the failures still count.
  s.frames = 0;
  Report waiting;
  detail::add_counter_checks(waiting, s);
  EXPECT_EQ(waiting.streaming, std::nullopt);
  // Without frames the same counters keep their plain names and their warning level.
  EXPECT_THAT(names(waiting), ElementsAre("Phone connection", "Rejected handshakes", "Video data",
                                          "Refused peers", "Last error"));
  EXPECT_EQ(waiting.worst(), WARN);

  // Pictures arrived, but that phone has gone: nobody streams now.
  s.frames = 240;
  // Frames stay above zero but no current phone remains, so streaming is unset and the warnings
  // count again.
  s.current_phone.clear();
  s.current_peer.clear();
  Report gone;
  detail::add_counter_checks(gone, s);
  EXPECT_EQ(gone.streaming, std::nullopt);
  EXPECT_EQ(gone.worst(), WARN);
}

TEST_F(Diagnostics, ChecksComeInTheirOrder) {
  // A real listener lets the Port check succeed; its backlog takes the check's connection without
  // any accept.
  const UniqueFd listener = sys::listen_tcp4(0, 4);
  const int port = sys::local_port(listener.get());
  adapters.adapters.push_back({"tun0", {v4("10.8.0.2")}});
  adapters.is_up["tun0"] = true;
  // The recorded firewalld answers put adapter Wi-Fi in zone home with the port open, which
  // produces the Firewall line.
  const std::string cmd(FIREWALL_CMD);
  system.output(cmd, "--state", "running");
  system.output(cmd, "--get-active-zones", "home\n  interfaces: Wi-Fi\n");
  system.output(cmd, "--zone=home --list-all",
                "home (active)\n  target: default\n  services: ssh\n  ports: " +
                    std::to_string(port) + "/tcp\n");
  auto stats = std::make_shared<StreamStats>();
  stats->connections = 1;
  // One connection without authentication plus a last error give Phone connection and Last error,
  // but no Video data or Rejected handshakes lines.
  stats->set_last_error("Handshake with 192.168.1.9 failed: handshake deadline");

  Options o = options();
  o.port_check_limit = Seconds(0.2);  // nobody accepts here to close the check's connection
  const Report r = run_diagnostics(port, true, stats, o);
  // Listener and port come first, then addresses, the VPN line that tun0 brings, the firewall, and
  // the counter lines last.
  EXPECT_THAT(names(r), ElementsAre("Listener", "Port check", "Phone can connect via",
                                    "VPN adapter", "Firewall", "Phone connection", "Last error"));
  // Index 4 is the Firewall check in the order asserted above.
  EXPECT_EQ(r.checks[4].detail,
            "firewalld (zone home) allows port " + std::to_string(port) + "/tcp.");
}

TEST_F(Diagnostics, NeverThrows) {
  Options o = options();
  // Every injected callback throws; run_diagnostics must still return a report.
  o.adapters = []() -> std::optional<AdapterSnapshot> { throw std::runtime_error("no"); };
  o.run = [](const Command&, Seconds) -> std::string { throw std::runtime_error("no"); };
  o.read_file = [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("no");
  };
  Report r;
  EXPECT_NO_THROW(r = run_diagnostics(7000, false, std::make_shared<StreamStats>(), o));
  // The failing adapter callback still yields Local network, and the empty stats a Phone
  // connection line; nothing from commands or files appears.
  EXPECT_THAT(names(r), ElementsAre("Listener", "Local network", "Phone connection"));
}

}  // namespace
}  // namespace orvella::diagnostics
