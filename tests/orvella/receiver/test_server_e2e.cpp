// The receiver end to end: ovl1-phone as a real child process, over real TLS on loopback,
// against a server made from a fresh identity, feeding the real isolated decoder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "orvella/decoder/host.h"
#include "orvella/receiver/server.h"
#include "tests/orvella/receiver/doubles.h"
#include "tests/orvella/receiver/test_phone.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/h264_writer.h"
#include "tests/support/memory.h"
#include "tests/support/phone_runner.h"
#include "tests/support/temp_dir.h"

namespace orvella::receiver {
namespace {

using namespace test;
using namespace testing_support;
using protocol::Bytes;
using testing::HasSubstr;

// Pictures that came out of the decoder, by their size as decoded.
class PictureCounter {
 public:
  // Called from the decoder's frame callback, so it can run on another thread than the test; a
  // size not yet in the map starts at 0 and becomes 1 on its first picture.
  void add(int w, int h) {
    std::lock_guard lock(_m);
    ++_sizes[{w, h}];
  }
  // Sizes never seen read as 0, so eventually() can start polling before the decoder has produced
  // anything.
  int count(int w, int h) const {
    std::lock_guard lock(_m);
    const auto it = _sizes.find({w, h});
    return it == _sizes.end() ? 0 : it->second;
  }

 private:
  // mutable so that the const count() can still take the lock.
  mutable std::mutex _m;
  std::map<std::pair<int, int>, int> _sizes;  // guarded by _m
};

// Two lowercase hex digits per byte, high nibble first (a byte of 0x1f becomes "1f"), so binary
// payloads can be passed on the phone's command line after a prefix such as "au:".
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Each test gets a fresh temp dir, identity, stats and event recorder, and starts its own server.
// Members are initialised in declaration order, which is why identity can use dir.
class ReceiverEndToEnd : public testing::Test {
 protected:
  TempDir dir;
  // Built from dir, which is declared just above; moving it before dir would read an unconstructed
  // path.
  pairing::Identity identity = pairing::load_or_create(dir.path(), "Studio PC");
  OffsetClock clock;
  // Tests that need another deadline must change this before start(), which copies it into the
  // server options.
  Seconds handshake_deadline = protocol::HANDSHAKE_DEADLINE;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<StreamStats> stats = std::make_shared<StreamStats>();
  std::shared_ptr<PictureCounter> pictures = std::make_shared<PictureCounter>();
  // Chosen before start(): start_with_real_decoder puts a DecoderHost here, and start() fills in a
  // RecordingDecoder only when the slot is still empty.
  std::shared_ptr<decoder::Sink> sink;
  std::unique_ptr<Ovl1Server> server;

  void SetUp() override {
    // Skips every test of the fixture when the phone binary path was configured empty.
    if (std::string(PHONE_BIN).empty()) GTEST_SKIP() << "ovl1-phone is not built here";
  }

  void start_with_real_decoder() {
    // The callback captures its own copy of the shared_ptr, not this, so it holds the counter
    // alive for as long as the host keeps the callback.
    auto counter = pictures;
    sink = std::make_shared<decoder::DecoderHost>(
        [counter](const decoder::Frame& f) {
          // Counted by the size as decoded: the child turns pictures for the phone.
          const bool across = f.turn % 180 != 0;
          // For a turn of 90 or 270 the two sides are swapped back. A 1170x2532 phone picture
          // turned a quarter arrives as 2532 wide and still counts under 1170x2532; turns of 0 or
          // 180 keep their order.
          counter->add(across ? f.height : f.width, across ? f.width : f.height);
        });
    start();
  }

  void start() {
    // Keeps a sink already set by start_with_real_decoder.
    if (!sink) sink = std::make_shared<RecordingDecoder>();
    ServerOptions options;
    options.clock = clock.fn();
    options.handshake_deadline = handshake_deadline;
    // Asks for port 0 and reads the real port back through server->port(). The true in the slot
    // the netns test labels allow_loopback lets the phones here connect over 127.x addresses.
    server = std::make_unique<Ovl1Server>(0, identity, sink, events, stats, true, options);
    server->start();
  }

  void TearDown() override {
    // Stopping the server first lets its threads wind down before the check below counts them.
    if (server) server->stop();
    // Up to 8 s for every thread named with the "ovl1-" prefix to be gone. A connection thread
    // that outlives stop() fails the test.
    EXPECT_TRUE(eventually([] { return threads_starting_with("ovl1-") == 0; }, Seconds(8.0)));
    // The cast yields null for a RecordingDecoder, so only a real decoder host is stopped, and
    // only after the server's threads have ended.
    if (auto host = std::dynamic_pointer_cast<decoder::DecoderHost>(sink)) host->stop();
  }

  std::vector<std::string> pair_args() const {
    // Points the phone at the data directory the identity was created in and at the port the
    // server actually bound.
    return {"--data-dir", dir.path().string(), "--port", std::to_string(server->port())};
  }
  std::vector<std::string> args(std::initializer_list<std::string> more) const {
    // Test-specific flags go after the common ones.
    auto all = pair_args();
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // Checks that the PC counted exactly what the phone says it sent.
  void expect_counts_match(const nlohmann::json& s) {
    // Both counts come from the phone's JSON summary. Calling this before the "ended" event could
    // compare against counters still rising.
    EXPECT_EQ(stats->aus.load(), s["sent"]["aus"].get<std::int64_t>());
    EXPECT_EQ(stats->bytes_in.load(), s["sent"]["bytes"].get<std::int64_t>());
    // Zero drops means the session accepted every AU the phone reported as sent.
    EXPECT_EQ(stats->aus_dropped.load(), 0);
  }
};

TEST_F(ReceiverEndToEnd, PhonePairedFromTheLinkStreamsATallPictureThatDecodes) {
  start_with_real_decoder();
  // A loopback pairing link built from the same identity the server uses, so the phone pins this
  // server's fingerprint.
  const std::string link = identity.pairing_uri("127.0.0.1", server->port());
  const PhoneRun run =
      run_phone({"--link", link, "--name", "Presenter's iPhone", "--size", "1170x2532", "--fps",
                 "30", "--seconds", "3", "--orientation", "1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto& s = run.summary;
  EXPECT_TRUE(s["fingerprint_ok"]);
  EXPECT_TRUE(s["server_mac_ok"]);
  // 3 s at 30 fps is 90 AUs; at least 80 leaves slack for start-up.
  EXPECT_GE(s["sent"]["aus"].get<int>(), 80);
  EXPECT_GE(s["sent"]["idr_aus"].get<int>(), 2);

  // Waiting for "ended" first makes the event lists and stats final before they are read.
  ASSERT_TRUE(events->wait_for("ended"));
  EXPECT_EQ(events->of("ended")[0].text, "bye");
  EXPECT_EQ(events->of("started")[0].text, "Presenter's iPhone");
  const auto config = events->of("config").at(0);
  EXPECT_EQ(config.width, 1170);
  EXPECT_EQ(config.height, 2532);
  EXPECT_EQ(config.orientation, 1);
  expect_counts_match(s);
  EXPECT_EQ(stats->authenticated, 1);
  // Decoded pictures come out of the decoder asynchronously, possibly after the session has ended,
  // so the count is polled.
  EXPECT_TRUE(eventually([&] { return pictures->count(1170, 2532) >= 10; }))
      << pictures->count(1170, 2532) << " pictures";
}

TEST_F(ReceiverEndToEnd, ResizeAndRotationFollowTheScript) {
  start_with_real_decoder();
  const PhoneRun run =
      // Two seconds before the resize: a decoder child that starts slowly (a sanitizer build
      // on a busy machine) must still show pictures of the first size.
      run_phone(args({"--size", "640x360", "--seconds", "3.5", "--resize-at", "2.0", "480x848",
                      "--rotate-every", "0.5", "--ping-every", "0.3"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto& s = run.summary;
  // One CONFIG at the start and one at the resize.
  EXPECT_EQ(s["sent"]["configs"], 2);
  ASSERT_TRUE(events->wait_for("ended"));

  const auto configs = events->of("config");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[1].width, 480);
  EXPECT_EQ(configs[1].height, 848);
  std::vector<int> orientations;
  for (const auto& e : events->of("orientation")) orientations.push_back(e.orientation);
  // Every ORIENT the phone reports as sent must have produced exactly one orientation event.
  ASSERT_EQ(static_cast<std::int64_t>(orientations.size()),
            s["sent"]["orients"].get<std::int64_t>());
  // Only the first four are fixed; how many more follow depends on timing.
  EXPECT_THAT(std::vector<int>(orientations.begin(), orientations.begin() + 4),
              testing::ElementsAre(1, 2, 3, 0));
  // PINGs every 0.3 s were answered at most once a second.
  const auto answered = s["received"]["pings"].get<int>();
  // Over 3.5 s with one answer at most per second, about four answers fit; 3 to 5 allows timing
  // slack.
  EXPECT_GE(answered, 3);
  EXPECT_LE(answered, 5);
  expect_counts_match(s);  // the first unit after the resize carried the new SPS
  // Pictures of the new size come after those of the first size, so once they have appeared the
  // count for 640x360 is settled and needs no polling.
  EXPECT_TRUE(eventually([&] { return pictures->count(480, 848) > 0; }));
  EXPECT_GT(pictures->count(640, 360), 0);
}

TEST_F(ReceiverEndToEnd, AnnexBFileIsSentUnitByUnit) {
  start();
  // 24 frames of 320x240; the phone must report the same size and unit count from the file alone.
  const Bytes stream = testing_support::x264_stream(320, 240, 24);
  const auto path = dir.path() / "clip.h264";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the phone reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  const PhoneRun run = run_phone(args({"--input", path.string(), "--fps", "60"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.summary["width"], 320);
  EXPECT_EQ(run.summary["height"], 240);
  EXPECT_EQ(run.summary["sent"]["aus"], 24);
  ASSERT_TRUE(events->wait_for("ended"));
  expect_counts_match(run.summary);
}

TEST_F(ReceiverEndToEnd, WrongKeyIsRefusedWithoutAByte) {
  start();
  // TLS succeeds, but the key the phone presents is not one the server has paired.
  const PhoneRun run = run_phone(args({"--wrong-key"}));
  EXPECT_EQ(run.status, 1);
  const auto& s = run.summary;
  EXPECT_TRUE(s["fingerprint_ok"]);
  EXPECT_FALSE(s["authenticated"]);
  EXPECT_TRUE(s["closed_by_pc"]);
  // The server sends nothing after refusing the authentication.
  EXPECT_EQ(s["bytes_after_auth"], 0);
  EXPECT_THAT(s["error"].get<std::string>(), HasSubstr("not paired"));
  // The reason also reaches the UI as a status event.
  ASSERT_TRUE(events->wait_for("status"));
  EXPECT_THAT(events->of("status")[0].text, HasSubstr("isn't paired with this PC"));
}

TEST_F(ReceiverEndToEnd, PhoneRefusesAPcWithAnotherCertificate) {
  start();
  TempDir other_dir;
  const pairing::Identity other = pairing::load_or_create(other_dir.path(), "Other PC");
  // The key is right but the pinned fingerprint belongs to another PC.
  std::string link = identity.pairing_uri("127.0.0.1", server->port());
  // The link must contain this exact fingerprint parameter: if find returns npos, replace throws
  // out_of_range.
  const std::string fp = "&fp=" + identity.fp_hex();
  link.replace(link.find(fp), fp.size(), "&fp=" + other.fp_hex());
  const PhoneRun run = run_phone({"--link", link});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(run.summary["fingerprint_ok"]);
  // The phone gives up during TLS, before it sends any authentication.
  EXPECT_EQ(run.summary["phase"], "tls");
  EXPECT_THAT(run.summary["error"].get<std::string>(), HasSubstr("fingerprint"));
  // The server counts the failure on its own thread, hence the polling.
  EXPECT_TRUE(eventually([&] { return stats->auth_failures == 1; }));
  EXPECT_EQ(stats->authenticated, 0);
}

TEST_F(ReceiverEndToEnd, HostilePhonesEndAsDescribedAndTheListenerGoesOn) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string reason;
    std::string error;  // after "Closed {ip}: "; empty when last_error is not set
  };
  // An AU whose SPS says 640x480; it is sent later into a 320x240 session.
  const std::string mismatch = hex(make_au({sps_nal(640, 480), IDR_NAL}));
  // The oversize case expects a length of 4194305, one byte over 4 MiB (4 × 1048576 + 1).
  const Case cases[] = {
      {"oversize header", {"--oversize-header"}, "protocol error", "frame length 4194305 > 4 MiB"},
      {"PING first", {"--first", "ping"}, "protocol error", "first session message must be CONFIG"},
      {"ORIENT first",
       {"--first", "orient:01"},
       "protocol error",
       "first session message must be CONFIG"},
      {"AU first",
       {"--first", "au:" + hex(make_au({IDR_NAL}))},
       "protocol error",
       "AU before CONFIG"},
      {"unknown type first",
       {"--first", "0x15"},
       "protocol error",
       "first session message must be CONFIG"},
      {"CONFIG of 8 bytes",
       {"--first", "config:0000043800001e00"},
       "protocol error",
       "bad CONFIG length"},
      {"CONFIG 0 wide",
       {"--first",
        "config:00000438"
        "1e00"},
       "protocol error",
       "CONFIG dimensions 0x1080 out of range"},
      {"PING with payload",
       {"--inject-at", "0.2", "ping:00"},
       "protocol error",
       "PING with payload"},
      {"ORIENT of 2 bytes", {"--inject-at", "0.2", "orient:0101"}, "protocol error", "bad ORIENT"},
      {"unknown type",
       {"--inject-at", "0.2", "0x15"},
       "protocol error",
       "unexpected message type 0x15"},
      {"CONFIG 4097 high",
       {"--inject-at", "0.2",
        "config:0780100100"
        "00"},
       "protocol error",
       "CONFIG dimensions 1920x4097 out of range"},
  };
  start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = args({"--source", "127.0.6." + std::to_string(++n), "--seconds", "1"});
    a.insert(a.end(), c.args.begin(), c.args.end());
    // Each case authenticates first; only the bad message that follows makes the server close the
    // connection.
    const PhoneRun run = run_phone(a);
    EXPECT_TRUE(run.summary["authenticated"]) << run.out << run.err;
    EXPECT_TRUE(run.summary["closed_by_pc"]);
    // Waits for the nth "ended" event, since the events of all earlier cases stay in the recorder.
    ASSERT_TRUE(events->wait_for("ended", static_cast<std::size_t>(n)));
    EXPECT_EQ(events->of("ended").back().text, c.reason);
    EXPECT_EQ(stats->last_error(), "Closed 127.0.6." + std::to_string(n) + ": " + c.error);
    // The listener must survive every kind of bad session.
    EXPECT_TRUE(server->listening());
  }

  // An AU whose SPS disagrees with CONFIG is only counted; the session goes on to its BYE.
  const PhoneRun run = run_phone(args({"--source", "127.0.6.100", "--size", "320x240", "--seconds",
                                       "1", "--inject-at", "0.3", "au:" + mismatch}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // n cases ended before, so this session's end is event n + 1.
  ASSERT_TRUE(events->wait_for("ended", static_cast<std::size_t>(n + 1)));
  EXPECT_EQ(events->of("ended").back().text, "bye");
  // The mismatching AU is counted as dropped rather than closing the session.
  EXPECT_GE(stats->aus_dropped.load(), 1);
  EXPECT_EQ(stats->auth_failures, 0);
}

TEST_F(ReceiverEndToEnd, SilentPhoneTimesOutWhileKeepalivesFlow) {
  start();
  auto phone = start_phone(args({"--silent-after-config"}));
  ASSERT_TRUE(events->wait_for("config"));
  // The server's time runs 2.3 s per 0.7 s: each step is noticed at a receive timeout, which
  // also sends the keepalive that has come due, until more than 10 s passed without a byte.
  for (int i = 0; i < 8 && events->of("ended").empty(); ++i) {
    // Only the server's clock jumps; the real sleep gives its receive loop time to notice the new
    // time.
    clock.advance(Seconds(1.6));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  ASSERT_TRUE(events->wait_for("ended"));
  EXPECT_EQ(events->of("ended")[0].text, "timeout");
  const PhoneRun run = phone.get();
  EXPECT_TRUE(run.summary["closed_by_pc"]) << run.out;
  // Keepalives went on reaching the phone while it stayed silent.
  EXPECT_GE(run.summary["received"]["pings"].get<int>(), 4);
}

TEST_F(ReceiverEndToEnd, SlowAuthHitsTheHandshakeDeadline) {
  // Set before start(), because start() copies it into the server options.
  handshake_deadline = Seconds(1.0);
  start();
  // The phone waits 2 s before authenticating, twice the 1 s deadline.
  const PhoneRun run = run_phone(args({"--slow-auth", "2"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.summary["closed_by_pc"]);
  EXPECT_FALSE(run.summary["authenticated"]);
  // The handshake fails without any session starting.
  EXPECT_EQ(stats->last_error(), "Handshake with 127.0.0.1 failed: handshake deadline");
  EXPECT_EQ(stats->auth_failures, 1);
}

TEST_F(ReceiverEndToEnd, FastSenderIsThrottledNotTimedOut) {
  start();
  // The phone tries to push 5,000,000 bytes per second for 4 s.
  const PhoneRun run = run_phone(args({"--flood-rate", "5000000", "--seconds", "4"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(events->wait_for("ended"));
  EXPECT_EQ(events->of("ended")[0].text, "bye");
  expect_counts_match(run.summary);
  // Held back by TCP flow control, the phone got well under the 5 MB/s it asked for.
  const double rate =
      run.summary["sent"]["bytes"].get<double>() / run.summary["duration_s"].get<double>();
  // Below 4.5e6 shows that the server's reading, not the phone, set the pace.
  EXPECT_LT(rate, 4.5e6);
  // Keepalives still went out while the reader was held back.
  EXPECT_GE(run.summary["received"]["pings"].get<int>(), 1);  // keepalives while throttled
}

TEST_F(ReceiverEndToEnd, ConnectionFloodLeavesAStreamingPhoneAlone) {
  start();
  auto phone = start_phone(args({"--source", "127.0.0.2", "--seconds", "6", "--name", "Steady"}));
  ASSERT_TRUE(events->wait_for("config"));
  // The baseline is taken once the steady phone is streaming, so the check below measures only
  // what the flood adds.
  const long memory_before = memory_in_use_kb();

  // Stalled TLS handshakes, all from one address: they fill the handshake slots, fail when
  // the flood lets go of them, and from then on meet the back-off as well.
  auto flood =
      start_phone(args({"--connect-flood", "600", "--connect-rate", "200", "--hold", "1.5"}));
  int most_handshakes = 0;
  while (flood.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    most_handshakes = std::max(most_handshakes, threads_named("ovl1-127.0.0.1"));
  }
  const PhoneRun flooded = flood.get();
  EXPECT_EQ(flooded.status, 0) << flooded.out << flooded.err;
  EXPECT_EQ(flooded.summary["attempted"], 600);
  // The peak number of concurrent handshake threads never passed MAX_UNAUTH.
  EXPECT_LE(most_handshakes, MAX_UNAUTH);
  EXPECT_GT(stats->rejected.load(), 500);
  // 64 * 1024 KB is 64 MiB of growth at most.
  EXPECT_LT(memory_in_use_kb() - memory_before, 64 * 1024);

  const PhoneRun steady = phone.get();
  ASSERT_EQ(steady.status, 0) << steady.out << steady.err;
  ASSERT_TRUE(events->wait_for("ended"));
  const auto ended = events->of("ended");
  // Exactly one session ended, so no flood connection ever reached a session.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].text, "bye");
  EXPECT_EQ(stats->aus.load(), steady.summary["sent"]["aus"].get<std::int64_t>());
  EXPECT_TRUE(server->listening());
}

}  // namespace
}  // namespace orvella::receiver
