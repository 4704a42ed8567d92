// The report against the real receiver on loopback, with ovl1-phone as a real child process
// and the real isolated decoder counting decoded pictures, as the network source does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "orvella/decoder/host.h"
#include "orvella/diagnostics/diagnostics.h"
#include "orvella/receiver/server.h"
#include "orvella/sys/sandbox.h"
#include "tests/orvella/diagnostics/recorded_system.h"
#include "tests/support/eventually.h"
#include "tests/support/phone_runner.h"
#include "tests/support/temp_dir.h"

namespace orvella::diagnostics {
namespace {

using receiver::test::PHONE_BIN;
using receiver::test::run_phone;
using receiver::test::start_phone;
using testing::Contains;
using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using testing_support::eventually;
using testing_support::TempDir;

// Returns a pointer into r.checks for the first check with that name, or null; the pointer is
// valid only while r lives.
const Check* find(const Report& r, const std::string& name) {
  for (const Check& c : r.checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

class DiagnosticsEndToEnd : public testing::Test {
 protected:
  TempDir dir;
  // The pairing identity lives in the temporary directory, and phone_args hands the same directory
  // to the phone with --data-dir.
  pairing::Identity identity = pairing::load_or_create(dir.path(), "Studio PC");
  std::shared_ptr<receiver::StreamStats> stats = std::make_shared<receiver::StreamStats>();
  std::shared_ptr<decoder::DecoderHost> host;
  std::unique_ptr<receiver::Ovl1Server> server;
  test::RecordedSystem system;  // no firewall to read: the report's own lines are under test

  void SetUp() override {
    // Tests are skipped, not failed, where the phone binary was not built.
    if (std::string(PHONE_BIN).empty()) GTEST_SKIP() << "ovl1-phone is not built here";
  }

  // Decoded pictures count into `frames` and decoder crashes land in `last_error`, as the
  // network source wires them.
  void start(bool allow_loopback) {
    // The callbacks hold their own copy of the stats pointer.
    auto counters = stats;
    host = std::make_shared<decoder::DecoderHost>(
        [counters](const decoder::Frame&) { ++counters->frames; },
        [counters](const std::string& text) { counters->set_last_error(text); });
    // Port 0 makes the server choose a free port; server->port() reports it to the phone and to
    // the report.
    server =
        std::make_unique<receiver::Ovl1Server>(0, identity, host, nullptr, stats, allow_loopback);
    server->start();
  }

  void TearDown() override {
    // Stopped in order: the server first, then a wait of up to 8 s for every "ovl1-" thread to
    // end, then the decoder host the server fed.
    if (server) server->stop();
    EXPECT_TRUE(eventually([] { return testing_support::threads_starting_with("ovl1-") == 0; },
                           Seconds(8.0)));
    if (host) host->stop();
  }

  std::vector<std::string> phone_args(std::initializer_list<std::string> more) const {
    std::vector<std::string> all = {"--data-dir", dir.path().string(), "--port",
                                    std::to_string(server->port())};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  Report report() {
    Options o;
    o.run = system.runner();
    o.read_file = system.reader();
    // A single fixed private Wi-Fi adapter keeps the report independent of the test machine's real
    // network.
    o.adapters = [] {
      netinfo::AdapterSnapshot s;
      s.adapters = {{"Wi-Fi", {{netinfo::AddressFamily::ipv4, "192.168.1.5", "255.255.255.0"}}}};
      s.is_up = {{"Wi-Fi", true}};
      return std::optional(s);
    };
    // The listening state comes from the live server, so a stopped server yields the Listener
    // failure.
    return run_diagnostics(server->port(), server->listening(), stats, o);
  }
};

TEST_F(DiagnosticsEndToEnd, PairedStreamChecksOutAndThePortCheckLeavesNoTrace) {
  start(/*allow_loopback=*/true);
  // run_phone waits for the phone to exit; the test then waits until frames were counted, one
  // phone was paired and no phone is current any more.
  const auto run = run_phone(phone_args(
      {"--name", "Presenter's iPhone", "--size", "640x360", "--fps", "30", "--seconds", "2"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(eventually([&] { return stats->frames > 0 && stats->authenticated == 1; }));
  ASSERT_TRUE(eventually([&] { return server->current_phone().empty(); }));  // session over

  // The report reads frames between these two reads, so its count must lie between them even if
  // late frames are still arriving.
  const std::int64_t frames_before = stats->frames;
  const Report r = report();
  const std::int64_t frames_after = stats->frames;
  const std::string port = std::to_string(server->port());

  EXPECT_EQ(r.worst(), OK) << r.as_text();
  // Six lines: listener, port check, addresses, phone connection, video data and decoder sandbox;
  // this adapter and the empty recorded firewall add no VPN or firewall line.
  ASSERT_EQ(r.checks.size(), 6u) << r.as_text();
  EXPECT_EQ(
      r.checks[0],
      (Check{"Listener", "ok",
             "Orvella is listening on port " + port + " (TLS 1.3, paired phones only).", ""}));
  EXPECT_EQ(r.checks[1],
            (Check{"Port check", "ok", "127.0.0.1:" + port + " accepts connections.", ""}));
  EXPECT_EQ(r.checks[2].name, "Phone can connect via");
  EXPECT_EQ(r.checks[3].state, "ok");
  EXPECT_EQ(r.checks[3].detail,
            "1 connection(s), 1 paired; most recent phone: Presenter's iPhone (127.0.0.1).");

  const Check& video = r.checks[4];
  EXPECT_EQ(video.name, "Video data");
  EXPECT_EQ(video.state, "ok");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(video.detail, m,
                               std::regex(R"((\d+) frames decoded, (\d+\.\d) MB received\.)")))
      << video.detail;
  const std::int64_t frames = std::stoll(m[1]);
  EXPECT_GE(frames, frames_before);
  EXPECT_LE(frames, frames_after);
  char mb[32];
  // The expected MB text is bytes_in / 1048576 with one decimal, e.g. 3670016 bytes would show as
  // 3.5.
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(stats->bytes_in) / 1048576.0);
  EXPECT_EQ(m[2], mb);
  // The session learnt from the decoder whether its child runs confined.
  EXPECT_EQ(r.checks[5].name, "Decoder sandbox");
  // Whether the decoder is confined depends on the platform, so the expected state follows
  // sys::sandbox_available().
  EXPECT_EQ(r.checks[5].state, sys::sandbox_available() ? "ok" : "warn");

  // The check's connection was admitted by nobody: with loopback allowed it would otherwise
  // have been counted, failed its handshake and backed 127.0.0.1 off.
  const auto after = stats->snapshot();
  // Still one connection and no failures or refusals: the port check's own connection left the
  // counters untouched.
  EXPECT_EQ(after.connections, 1);
  EXPECT_EQ(after.auth_failures, 0);
  EXPECT_EQ(after.rejected, 0);
  EXPECT_EQ(after.last_error, "");
}

TEST_F(DiagnosticsEndToEnd, WrongKeyShowsUnderRejectedHandshakes) {
  start(true);
  const auto run = run_phone(phone_args({"--wrong-key"}));
  // The phone exits with status 1 when its key is refused.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  ASSERT_TRUE(eventually([&] { return stats->auth_failures == 1; }));

  const Report r = report();
  const Check* phone = find(r, "Phone connection");
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(*phone, (Check{"Phone connection", "warn",
                           "1 connection(s), 0 paired; most recent phone: none (-).",
                           "Connections arrived but none was paired \u2014 scan the QR code "
                           "again (Pair iPhone)."}));
  EXPECT_THAT(r.checks, Contains(Check{"Rejected handshakes", "info",
                                       "1 (wrong key, timeout or not Orvella).", ""}));
  EXPECT_THAT(r.checks, Contains(Check{"Last error", "warn",
                                       "Rejected 127.0.0.1: not paired (wrong key).", ""}));
}

TEST_F(DiagnosticsEndToEnd, KilledDecoderShowsUnderLastError) {
  start(true);
  auto phone = start_phone(phone_args({"--size", "320x240", "--seconds", "4"}));
  ASSERT_TRUE(eventually([&] { return stats->frames > 0; }, Seconds(10.0)));
  // Frames arrived, so the decoder child exists; killing it must surface the host's crash text
  // through the error callback wired in start().
  const std::optional<pid_t> child = host->child_pid();
  ASSERT_TRUE(child);
  ::kill(*child, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !stats->last_error().empty(); }));
  // Waits for the phone run to finish before the report is taken.
  phone.get();

  EXPECT_THAT(report().checks,
              Contains(Check{"Last error", "warn", std::string(decoder::CRASH_TEXT), ""}));
}

TEST_F(DiagnosticsEndToEnd, NotListeningFailsFirstWithoutAPortCheck) {
  start(true);
  // Stopped before the report, so server->listening() is false.
  server->stop();
  const Report r = report();
  ASSERT_FALSE(r.checks.empty());
  EXPECT_EQ(r.checks[0].name, "Listener");
  EXPECT_EQ(r.checks[0].state, "fail");
  EXPECT_EQ(find(r, "Port check"), nullptr);
  EXPECT_EQ(r.worst(), FAIL);
}

TEST_F(DiagnosticsEndToEnd, RefusedPhoneStaysInTheReportAfterThePortCheck) {
  start(/*allow_loopback=*/false);  // 127.0.0.0/8 is no home network
  const auto run = run_phone(phone_args({"--source", "127.0.0.7", "--seconds", "1"}));
  EXPECT_NE(run.status, 0);
  ASSERT_TRUE(eventually([&] { return stats->rejected == 1; }));

  const std::string refused =
      "1 connection(s) refused. Last: 127.0.0.7 \u2014 not a private (home/office) network "
      "address";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const Report r = report();
    const Check* port = find(r, "Port check");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->state, "ok");
    EXPECT_THAT(r.checks, Contains(Check{"Refused peers", "warn", refused, ""}));
  }
  // After both reports the count and the last refused text still belong to the phone.
  EXPECT_EQ(stats->rejected, 1);
  EXPECT_EQ(stats->last_rejected(), "127.0.0.7 \u2014 not a private (home/office) network address");
}

}  // namespace
}  // namespace orvella::diagnostics
