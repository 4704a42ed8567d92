/*
 * Unit tests that drive run_session over a ScriptStream instead of a socket. The script queues
 * byte chunks, timeouts, closes, failures, delays and actions, and a FakeClock stands in for time.
 * The ServerOptions sleep hook records each throttling wait and advances the fake clock, so rate
 * limits, keepalives and idle timeouts are checked in fake seconds without real waiting. Each test
 * queues frames with feed and then, runs the session to its end reason, and checks that reason,
 * the last_error text, the decoder calls, the events, the stats and the frames the session sent
 * back. TokenBucket, ct_eq and short_text are also tested on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <variant>

#include "orvella/receiver/session.h"
#include "tests/orvella/receiver/doubles.h"
#include "tests/orvella/receiver/test_phone.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/h264_writer.h"
#include "tests/support/temp_dir.h"

namespace orvella::receiver {
namespace {

using namespace protocol;
using test::config_payload;
using test::Event;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::FakeClock;
using testing_support::IDR_NAL;
using testing_support::make_au;
using testing_support::SLICE_NAL;
using testing_support::sps_nal;

// Script steps of the phone's side. A receive timeout moves the fake clock by the timeout the
// session set, as a real poll would have waited.
struct Timeout {};
// recv returns 0 without popping it, so each later read also sees the end of the stream.
struct Close {};
// Not popped either: every later read throws the same error.
struct Fail {
  std::string text;
};
struct Delay {  // time passes, then the next step's bytes arrive
  double seconds;
};
struct Do {  // something happens on "another thread" between receives
  std::function<void()> action;
};
using Step = std::variant<Bytes, Timeout, Close, Fail, Delay, Do>;

// A ByteStream that plays the script for reads and records sends instead of writing them.
class ScriptStream : public ByteStream {
 public:
  explicit ScriptStream(FakeClock& clock) : _clock(clock) {}

  struct Sent {
    // The first byte of the sent frame, its message type.
    std::uint8_t type;
    // Payload length only: the frame header is subtracted.
    std::size_t length;
    double at;  // fake seconds since the stream was made
  };

  std::deque<Step> script;  // an empty script is a silent phone
  std::vector<Sent> sent;
  // The limit of each send_all call, recorded even when the send then fails.
  std::vector<double> send_limits;
  bool never_reads = false;  // every send waits out its limit and fails

  // Kept so that a Timeout step or an empty script advances the fake clock by exactly the wait the
  // session asked for.
  void set_timeout(Seconds t) override { _timeout = t; }

  // Loops over steps that consume no bytes (Delay, Do) until a step returns bytes, 0, a timeout or
  // an exception.
  std::optional<std::size_t> recv(std::span<std::uint8_t> buf) override {
    for (;;) {
      // After shutdown every read fails, whatever the script still holds.
      if (_shut) throw ConnectionError("connection shut down");
      if (script.empty()) {
        _clock.advance(_timeout);
        return std::nullopt;
      }
      Step& step = script.front();
      if (std::holds_alternative<Timeout>(step)) {
        script.pop_front();
        _clock.advance(_timeout);
        return std::nullopt;
      }
      if (std::holds_alternative<Close>(step)) return 0;
      if (auto* f = std::get_if<Fail>(&step)) throw ConnectionError(f->text);
      if (auto* d = std::get_if<Delay>(&step)) {
        _clock.advance(Seconds(d->seconds));
        script.pop_front();
        continue;
      }
      // The action is moved out before pop_front destroys the step, and only then called, so it
      // may push steps or abort the connection.
      if (auto* a = std::get_if<Do>(&step)) {
        auto action = std::move(a->action);
        script.pop_front();
        action();
        continue;
      }
      // A chunk longer than the buffer is handed out over several reads: a 10-byte chunk read into
      // a 4-byte buffer gives 4, 4 and 2 bytes.
      Bytes& chunk = std::get<Bytes>(step);
      const std::size_t n = std::min(buf.size(), chunk.size());
      std::copy_n(chunk.begin(), n, buf.begin());
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (chunk.empty()) script.pop_front();
      return n;
    }
  }

  // Never blocks: a send either fails or is recorded at the current fake time.
  void send_all(std::span<const std::uint8_t> data, Seconds limit) override {
    send_limits.push_back(limit.count());
    if (_shut) throw ConnectionError("connection shut down");
    // Costs the full limit in fake time, as a peer that never reads would.
    if (never_reads) {
      _clock.advance(limit);
      throw ConnectionError("send timed out");
    }
    sent.push_back({data[0], data.size() - HEADER_LEN, Seconds(_clock.now() - _start).count()});
  }

  void shutdown() noexcept override { _shut = true; }

  double now() const { return Seconds(_clock.now() - _start).count(); }

 private:
  FakeClock& _clock;
  // Reads _clock, which must stay declared above it for this initialiser to see a bound reference.
  MonoTime _start = _clock.now();
  // Used until the session calls set_timeout.
  Seconds _timeout{0.5};
  bool _shut = false;
};

// A session of an authenticated connection, as the handshake leaves it, over a script.
class SessionTest : public testing::Test {
 protected:
  FakeClock clock;
  // Each throttling wait the session asked for, in seconds.
  std::vector<double> sleeps;
  // Runs after each sleep, so a test can act in the middle of throttling.
  std::function<void()> on_sleep;
  std::shared_ptr<test::RecordingDecoder> decoder = std::make_shared<test::RecordingDecoder>();
  std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
  std::shared_ptr<ServerState> state;
  std::shared_ptr<ListenerRun> run = std::make_shared<ListenerRun>();
  std::shared_ptr<Conn> conn;
  std::shared_ptr<ScriptStream> stream = std::make_shared<ScriptStream>(clock);

  SessionTest() {
    ServerOptions options;
    options.clock = clock.fn();
    // Sleeps cost fake time only: the clock jumps by the requested wait, with no real delay.
    options.sleep = [this](Seconds d) {
      sleeps.push_back(d.count());
      clock.advance(d);
      if (on_sleep) on_sleep();
    };
    state = std::make_shared<ServerState>(nullptr, pairing::Identity{}, decoder, events, nullptr,
                                          false, options);
    // An empty fd, with the peer address that appears in the expected error texts.
    conn = std::make_shared<Conn>(UniqueFd{}, "192.168.1.20", run, clock.now());
    // Checked in the config and orientation events.
    conn->gen = 7;
    // Sessions run only on authenticated connections, so the fixture starts in that state.
    conn->authenticated = true;
    conn->attach(stream);
  }

  void feed(std::uint8_t type, const Bytes& payload = {}) {
    // One whole frame becomes one script chunk.
    stream->script.push_back(encode_frame(type, payload));
  }
  void feed_config(int w = 1920, int h = 1080, int fps = 30, int orientation = 0) {
    feed(T_CONFIG, config_payload(w, h, fps, orientation));
  }
  void then(Step step) { stream->script.push_back(std::move(step)); }

  std::string run_session() {
    FrameReader reader = make_reader(*conn, *stream, clock.fn());
    reader.deadline = clock.now() + std::chrono::seconds(5);  // as the handshake left it
    return receiver::run_session(*state, *conn, reader);
  }

  // The type of each frame the session sent back, in order.
  std::vector<std::uint8_t> sent_types() const {
    std::vector<std::uint8_t> types;
    for (const auto& s : stream->sent) types.push_back(s.type);
    return types;
  }
  std::vector<double> ping_times() const {
    std::vector<double> at;
    for (const auto& s : stream->sent) {
      if (s.type == T_PING) at.push_back(s.at);
    }
    return at;
  }
};

TEST_F(SessionTest, EndReasonsAndErrorTexts) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, Bytes>> frames;  // type 0 marks raw script steps below
    std::vector<Step> tail;
    std::string reason;
    std::string last_error;  // after "Closed 192.168.1.20: ", empty for none
    bool decoder_refuses = false;
    bool decoder_throws = false;
  };
  const Bytes cfg = config_payload(1920, 1080);
  // In "header above 4 MiB" the length bytes 00 40 00 01 give 0x00400001 = 4194305, one over 4
  // MiB. In "closed mid-frame" the header announces 9 bytes, only 2 arrive, and then the peer
  // closes.
  const Case cases[] = {
      {"BYE", {{T_CONFIG, cfg}, {T_BYE, {}}}, {}, "bye", ""},
      {"BYE with payload", {{T_CONFIG, cfg}, {T_BYE, {1, 2, 3}}}, {}, "bye", ""},
      {"PING first", {{T_PING, {}}}, {}, "protocol error", "first session message must be CONFIG"},
      {"ORIENT first",
       {{T_ORIENT, {1}}},
       {},
       "protocol error",
       "first session message must be CONFIG"},
      {"BYE first", {{T_BYE, {}}}, {}, "protocol error", "first session message must be CONFIG"},
      {"AU first", {{T_AU, make_au({IDR_NAL})}}, {}, "protocol error", "AU before CONFIG"},
      {"type 0x15",
       {{T_CONFIG, cfg}, {0x15, {}}},
       {},
       "protocol error",
       "unexpected message type 0x15"},
      {"type 255",
       {{T_CONFIG, cfg}, {0xFF, {9}}},
       {},
       "protocol error",
       "unexpected message type 0xff"},
      {"AUTH in the session",
       {{T_CONFIG, cfg}, {T_AUTH, Bytes(80)}},
       {},
       "protocol error",
       "unexpected message type 0x02"},
      {"PING with payload",
       {{T_CONFIG, cfg}, {T_PING, {0}}},
       {},
       "protocol error",
       "PING with payload"},
      {"ORIENT of 2 bytes",
       {{T_CONFIG, cfg}, {T_ORIENT, {1, 1}}},
       {},
       "protocol error",
       "bad ORIENT"},
      {"empty ORIENT", {{T_CONFIG, cfg}, {T_ORIENT, {}}}, {}, "protocol error", "bad ORIENT"},
      {"CONFIG of 5 bytes",
       {{T_CONFIG, {0, 1, 0, 1, 30}}},
       {},
       "protocol error",
       "bad CONFIG length"},
      {"CONFIG width 0",
       {{T_CONFIG, config_payload(0, 1080)}},
       {},
       "protocol error",
       "CONFIG dimensions 0x1080 out of range"},
      {"CONFIG 4097 high",
       {{T_CONFIG, config_payload(1920, 4097)}},
       {},
       "protocol error",
       "CONFIG dimensions 1920x4097 out of range"},
      {"decoder cannot start",
       {{T_CONFIG, cfg}},
       {},
       "protocol error",
       "decoder unavailable",
       true},
      {"decoder throws",
       {{T_CONFIG, cfg}},
       {},
       "protocol error",
       "decoder unavailable",
       false,
       true},
      {"closed mid-frame",
       {{T_CONFIG, cfg}},
       {Bytes{T_AU, 0, 0, 0, 9, 0, 0}, Close{}},
       "connection lost (peer closed)",
       ""},
      {"reset",
       {{T_CONFIG, cfg}},
       {Fail{"Connection reset by peer"}},
       "connection lost (Connection reset by peer)",
       ""},
      {"silence", {{T_CONFIG, cfg}}, {}, "timeout", ""},
      {"header above 4 MiB",
       {{T_CONFIG, cfg}},
       {Bytes{T_AU, 0x00, 0x40, 0x00, 0x01}},
       "protocol error",
       "frame length 4194305 > 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with a fresh stream and connection.
    stream = std::make_shared<ScriptStream>(clock);
    conn = std::make_shared<Conn>(UniqueFd{}, "192.168.1.20", run, clock.now());
    conn->attach(stream);
    // Without the reset, a case that expects no error would see the previous case's last_error.
    state->stats->reset();
    decoder->configure_result = !c.decoder_refuses;
    decoder->configure_throws = c.decoder_throws;
    for (const auto& [type, payload] : c.frames) feed(type, payload);
    for (const auto& step : c.tail) then(step);
    EXPECT_EQ(run_session(), c.reason);
    EXPECT_EQ(state->stats->last_error(),
              c.last_error.empty() ? "" : "Closed 192.168.1.20: " + c.last_error);
  }
}

TEST_F(SessionTest, AnUnavailableDecoderLeavesItsReasonForDiagnostics) {
  decoder->configure_result = false;
  decoder->failure = "the decoder process was started 3 times within 30 s";
  // The decoder's failure text is appended after "decoder unavailable: ".
  feed(T_CONFIG, config_payload(1920, 1080));
  EXPECT_EQ(run_session(), "protocol error");
  EXPECT_EQ(state->stats->last_error(),
            "Closed 192.168.1.20: decoder unavailable: the decoder process was started 3 times "
            "within 30 s");
}

// Seven AUs arrive and three are refused before reaching the decoder, so aus counts 7, aus_dropped
// 3 and the decoder gets 4 submits.
TEST_F(SessionTest, ConfigAndAccessUnits) {
  const Bytes hd_sps = sps_nal(1920, 1080), small_sps = sps_nal(1280, 720);
  feed_config(1920, 1080, 60, 1);
  feed(T_AU, make_au({hd_sps, IDR_NAL}));     // accepted, IDR
  feed(T_AU, make_au({SLICE_NAL}));           // accepted
  feed_config(1920, 1080, 30, 7);             // same size: no reconfigure, sps_ok kept
  feed(T_AU, make_au({SLICE_NAL}));           // still accepted
  feed_config(1280, 720);                     // new size
  feed(T_AU, make_au({SLICE_NAL}));           // refused: no agreeing SPS yet
  feed(T_AU, make_au({hd_sps, IDR_NAL}));     // refused: SPS of the old size
  feed(T_AU, Bytes{1, 2, 3});                 // refused: no NAL at all
  feed(T_AU, make_au({small_sps, IDR_NAL}));  // accepted
  feed(T_BYE);
  ASSERT_EQ(run_session(), "bye");

  const auto configures = decoder->configures();
  // Three CONFIGs but two configures, because the second CONFIG keeps the size.
  ASSERT_EQ(configures.size(), 2u);
  EXPECT_EQ(configures[0].owner, conn.get());
  EXPECT_EQ(configures[0].width, 1920);
  EXPECT_EQ(configures[1].width, 1280);
  EXPECT_EQ(configures[1].height, 720);

  const auto submits = decoder->submits();
  ASSERT_EQ(submits.size(), 4u);
  EXPECT_TRUE(submits[0].is_idr);
  EXPECT_FALSE(submits[1].is_idr);
  EXPECT_FALSE(submits[2].is_idr);
  EXPECT_TRUE(submits[3].is_idr);
  for (const auto& s : submits) EXPECT_EQ(s.owner, conn.get());

  const auto& stats = *state->stats;
  EXPECT_EQ(stats.aus, 7);
  EXPECT_EQ(stats.aus_dropped, 3);

  const auto cfg_events = events->of("config");
  // Every CONFIG produces an event, even one that does not reconfigure the decoder.
  ASSERT_EQ(cfg_events.size(), 3u);
  EXPECT_EQ(cfg_events[0].gen, 7u);
  EXPECT_EQ(cfg_events[0].fps, 60);
  EXPECT_EQ(cfg_events[0].orientation, 1);
  EXPECT_EQ(cfg_events[1].orientation, 0);  // 7 reads as upright
  EXPECT_EQ(cfg_events[2].width, 1280);
}

// A phone that turns between two sizes of the same width (or height) changes one dimension
// only; the decoder must still be resized, or the picture freezes.
TEST_F(SessionTest, EitherDimensionAloneIsANewSize) {
  feed_config(1920, 1080);
  feed(T_AU, make_au({sps_nal(1920, 1080), IDR_NAL}));  // accepted
  feed_config(1920, 1200);                              // height only
  feed(T_AU, make_au({sps_nal(1920, 1080), IDR_NAL}));  // refused: SPS of the old size
  feed(T_AU, make_au({sps_nal(1920, 1200), IDR_NAL}));  // accepted
  feed_config(1280, 1200);                              // width only
  feed(T_AU, make_au({sps_nal(1280, 1200), IDR_NAL}));  // accepted
  feed(T_BYE);
  ASSERT_EQ(run_session(), "bye");

  const auto configures = decoder->configures();
  ASSERT_EQ(configures.size(), 3u);
  EXPECT_EQ(std::pair(configures[1].width, configures[1].height), std::pair(1920, 1200));
  EXPECT_EQ(std::pair(configures[2].width, configures[2].height), std::pair(1280, 1200));
  // Three of the four AUs passed; only the one with the old size's SPS was dropped.
  EXPECT_EQ(decoder->submits().size(), 3u);
  EXPECT_EQ(state->stats->aus_dropped, 1);
}

TEST_F(SessionTest, BytesInCountsEverySessionFrameWithItsHeader) {
  feed_config();
  feed(T_AU, make_au({sps_nal(1920, 1080), IDR_NAL}, 1000));
  feed(T_ORIENT, {2});
  feed(T_PING);
  feed(T_BYE, {1, 2});
  ASSERT_EQ(run_session(), "bye");
  // Each frame counts its payload plus a 5-byte header: 11 + 1005 + 6 + 5 + 7 = 1034 bytes.
  EXPECT_EQ(state->stats->bytes_in, (6 + 5) + (1000 + 5) + (1 + 5) + 5 + (2 + 5));
}

TEST_F(SessionTest, DecoderRefusingAnAuCountsItDropped) {
  // The AU passes every check of the session, and then the decoder itself declines it.
  decoder->submit_result = false;
  feed_config();
  feed(T_AU, make_au({sps_nal(1920, 1080), IDR_NAL}));
  feed(T_BYE);
  ASSERT_EQ(run_session(), "bye");
  EXPECT_EQ(state->stats->aus, 1);
  // A refused submit still counts as received and also as dropped.
  EXPECT_EQ(state->stats->aus_dropped, 1);
  EXPECT_EQ(decoder->submits().size(), 1u);
}

TEST_F(SessionTest, OrientationEvents) {
  feed_config();
  feed(T_ORIENT, {2});
  feed(T_ORIENT, {9});
  feed(T_ORIENT, {3});
  feed(T_BYE);
  ASSERT_EQ(run_session(), "bye");
  std::vector<int> seen;
  for (const auto& e : events->of("orientation")) {
    EXPECT_EQ(e.gen, 7u);
    seen.push_back(e.orientation);
  }
  // The unknown value 9 is reported as upright, 0.
  EXPECT_THAT(seen, ElementsAre(2, 0, 3));
}

// The decoder hears each turn on the connection thread between the units it separates, so a
// recorder tapping it can split its file exactly there; CONFIG's orientation counts as one.
TEST_F(SessionTest, TurnsReachTheDecoderBetweenTheUnitsTheySeparate) {
  feed_config(1920, 1080, 30, 1);
  feed(T_AU, make_au({sps_nal(1920, 1080), IDR_NAL}));
  feed(T_ORIENT, {2});
  feed(T_AU, make_au({SLICE_NAL}));
  feed(T_AU, make_au({SLICE_NAL}));
  feed(T_ORIENT, {9});  // reads as upright
  feed(T_BYE);
  ASSERT_EQ(run_session(), "bye");
  std::vector<std::pair<int, std::size_t>> turns;
  for (const auto& t : decoder->turns()) {
    EXPECT_EQ(t.owner, conn.get());
    turns.emplace_back(t.orientation, t.after_units);
  }
  // after_units is the number of units submitted before the turn: 1 from CONFIG before any unit, 2
  // after the first unit, and 0 (from 9) after the third.
  EXPECT_THAT(turns, ElementsAre(std::pair(1, 0u), std::pair(2, 1u), std::pair(0, 3u)));
}

TEST_F(SessionTest, PingsAreAnsweredAtMostOncePerSecond) {
  feed_config();
  feed(T_PING);
  feed(T_PING);
  // The first PING is answered at once and the next two fall inside the same second.
  feed(T_PING);  // three within no time: one answer
  then(Delay{0.9});
  feed(T_PING);  // 0.9 s after the answer: none
  then(Delay{0.1});
  feed(T_PING);  // 1.0 s after the answer: answered
  feed(T_BYE);
  ASSERT_EQ(run_session(), "bye");
  EXPECT_THAT(sent_types(), ElementsAre(T_PING, T_PING));
  // The second answer came exactly 1.0 fake seconds after the first.
  EXPECT_DOUBLE_EQ(ping_times()[1] - ping_times()[0], 1.0);
}

TEST_F(SessionTest, QuietLinkGetsKeepalivesAndTimesOutAfterTenSeconds) {
  feed_config();  // then silence
  const double started = stream->now();
  // Each silent read costs the session's receive timeout in fake seconds, so this returns at once
  // in real time.
  EXPECT_EQ(run_session(), "timeout");
  const double ended = stream->now();
  // More than 10 s of silence ends the session; at most 10.5 s means the idle check runs at least
  // every 0.5 s.
  EXPECT_GT(ended - started, 10.0);
  EXPECT_LE(ended - started, 10.5);

  const auto pings = ping_times();
  ASSERT_GE(pings.size(), 4u);
  // The first keepalive goes out 2 to 2.5 s into the silence, and each following one 2 to 2.5 s
  // after the one before.
  EXPECT_GE(pings[0] - started, 2.0);
  EXPECT_LE(pings[0] - started, 2.5);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], 2.0);
    EXPECT_LE(pings[i] - pings[i - 1], 2.5);
  }
}

TEST_F(SessionTest, BusyLinkGetsNoKeepalives) {
  feed_config();
  // 40 × 0.3 s = 12 s of traffic, longer than the 10 s idle limit; without any 2 s gap, no
  // keepalive comes due.
  for (int i = 0; i < 40; ++i) {  // a frame every 0.3 s for 12 s
    then(Delay{0.3});
    feed(T_ORIENT, {0});
  }
  feed(T_BYE);
  EXPECT_EQ(run_session(), "bye");
  EXPECT_TRUE(stream->sent.empty());
}

TEST_F(SessionTest, SlowButSteadyPhoneNeverIdlesOut) {
  feed_config();
  for (int i = 0; i < 4; ++i) {  // one frame every 9 s
    // 18 timeouts of 0.5 s each make a 9 s gap, under the 10 s idle limit.
    for (int t = 0; t < 18; ++t) then(Timeout{});
    feed(T_ORIENT, {1});
  }
  feed(T_BYE);
  EXPECT_EQ(run_session(), "bye");
  // Each 9 s gap is long enough for keepalives to come due several times.
  EXPECT_GE(ping_times().size(), 12u);  // keepalives flowed meanwhile
}

TEST_F(SessionTest, FastSenderIsReadAtTheRateLimitWithoutTimingOut) {
  // Data is always waiting, as from a phone sending 5 MB/s: only the bucket limits reading.
  constexpr int MB_FRAMES = 30;
  // 30 frames of 1,000,000 bytes each, all queued at once.
  constexpr std::size_t FRAME = 1000000;
  feed_config();
  feed(T_AU, make_au({sps_nal(1920, 1080), IDR_NAL}, FRAME));
  for (int i = 1; i < MB_FRAMES; ++i) feed(T_AU, make_au({SLICE_NAL}, FRAME));
  feed(T_BYE);
  const double started = stream->now();
  ASSERT_EQ(run_session(), "bye");
  const double elapsed = stream->now() - started;

  // The full bucket lets RATE_BURST through at once; the rest comes at RATE_BYTES_PER_S.
  const double total = static_cast<double>(state->stats->bytes_in.load());
  // Bytes beyond the initial burst divided by the rate give the time the throttle must have cost.
  const double expected = (total - RATE_BURST) / RATE_BYTES_PER_S;
  EXPECT_NEAR(elapsed, expected, 0.15);
  EXPECT_EQ(state->stats->aus, MB_FRAMES);
  EXPECT_EQ(state->stats->aus_dropped, 0);
  // No single wait is longer than THROTTLE_SLEEP_MAX, so aborts are noticed between short waits.
  for (double s : sleeps) EXPECT_LE(s, THROTTLE_SLEEP_MAX.count());

  // Keepalives went out while the session was held back.
  const auto pings = ping_times();
  // At least one keepalive per 2.5 s of throttled time.
  ASSERT_GE(pings.size(), static_cast<std::size_t>(elapsed / 2.5));
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LE(pings[i] - pings[i - 1], 2.5);
}

TEST_F(SessionTest, LargestFramePassesAtOnceWithAFullBucket) {
  feed_config();
  Bytes au = make_au({sps_nal(1920, 1080), IDR_NAL}, MAX_FRAME);
  feed(T_AU, au);
  feed(T_BYE);
  ASSERT_EQ(run_session(), "bye");
  // A full bucket covers a frame of MAX_FRAME bytes, so no throttling wait is needed.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(decoder->submits().at(0).size, MAX_FRAME);
}

TEST_F(SessionTest, AbortOrStopWhileThrottledEndsByTheSameRule) {
  for (const bool server_stop : {false, true}) {
    SCOPED_TRACE(server_stop ? "server stopped" : "connection aborted");
    run = std::make_shared<ListenerRun>();
    stream = std::make_shared<ScriptStream>(clock);
    conn = std::make_shared<Conn>(UniqueFd{}, "192.168.1.20", run, clock.now());
    conn->attach(stream);
    sleeps.clear();
    feed_config();
    for (int i = 0; i < 12; ++i) feed(T_AU, make_au({SLICE_NAL}, 1000000));
    // Aborts during the fifth sleep; the session must stop before a sixth.
    on_sleep = [&] {
      if (sleeps.size() != 5) return;
      if (server_stop) run->stopping = true;
      conn->abort();
    };
    // The same abort reads as "stopped" when the listener is stopping and as "replaced" otherwise.
    EXPECT_EQ(run_session(), server_stop ? "stopped" : "replaced");
    EXPECT_EQ(sleeps.size(), 5u);  // noticed at the next pass of the throttling loop
  }
}

TEST_F(SessionTest, AbortWhileWaitingForDataEndsByTheSameRule) {
  for (const bool server_stop : {false, true}) {
    SCOPED_TRACE(server_stop ? "server stopped" : "connection aborted");
    run = std::make_shared<ListenerRun>();
    stream = std::make_shared<ScriptStream>(clock);
    conn = std::make_shared<Conn>(UniqueFd{}, "192.168.1.20", run, clock.now());
    conn->attach(stream);
    feed_config();
    then(Timeout{});
    // Runs between two receives, as a server stop or a replacing connection would on another
    // thread.
    then(Do{[&] {
      if (server_stop) run->stopping = true;
      conn->abort();
    }});
    feed(T_BYE);  // never read
    EXPECT_EQ(run_session(), server_stop ? "stopped" : "replaced");
  }
}

TEST_F(SessionTest, AlreadyClosedConnectionEndsBeforeReading) {
  // Aborted before the session starts: the queued CONFIG is never read, so the decoder is never
  // configured.
  conn->abort();
  feed_config();
  EXPECT_EQ(run_session(), "replaced");
  EXPECT_TRUE(decoder->configures().empty());
}

TEST_F(SessionTest, PhoneThatNeverReadsCannotHoldTheSession) {
  stream->never_reads = true;
  // The first keepalive is due 2 to 2.5 s into the silence, and that send fails after its limit.
  feed_config();  // then silence: the first keepalive cannot be written
  EXPECT_EQ(run_session(), "connection lost (send timed out)");
  ASSERT_FALSE(stream->send_limits.empty());
  // No send may wait longer than one receive poll.
  for (double limit : stream->send_limits) EXPECT_LE(limit, RECV_POLL.count());
  // The session ends once that failed send has waited out SEND_LIMIT; the 0.01 allows rounding.
  EXPECT_LE(stream->now(), 2.5 + SEND_LIMIT.count() + 0.01);
}

TEST(TokenBucket, RefillsUpToTheBurstAndTellsTheWait) {
  FakeClock clock;
  // From the results: 1000 per second refill and a cap of 5000, starting full.
  TokenBucket bucket(clock.now(), 1000.0, 5000.0);
  EXPECT_EQ(bucket.level(), 5000.0);
  bucket.take(7000.0);
  EXPECT_EQ(bucket.level(), -2000.0);
  // A level of -2000 at 1000 per second needs 2 s to reach zero.
  EXPECT_DOUBLE_EQ(bucket.deficit_time().count(), 2.0);
  clock.advance(Seconds(1.5));
  bucket.refill(clock.now());
  // 1.5 s adds 1500 to -2000, giving -500.
  EXPECT_DOUBLE_EQ(bucket.level(), -500.0);
  clock.advance(Seconds(60));
  bucket.refill(clock.now());
  // 60 s would add 60000, but the level stops at the cap.
  EXPECT_EQ(bucket.level(), 5000.0);
  EXPECT_EQ(bucket.deficit_time().count(), 0.0);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  const Bytes a(32, 7);
  Bytes last = a;
  last.back() ^= 1;
  Bytes first = a;
  first.front() ^= 0x80;
  EXPECT_TRUE(ct_eq(a, a));
  // A difference in the last or the first byte is caught, as is a length of 31 against 32.
  EXPECT_FALSE(ct_eq(a, last));
  EXPECT_FALSE(ct_eq(a, first));
  EXPECT_FALSE(ct_eq(a, Bytes(31, 7)));
  EXPECT_TRUE(ct_eq(Bytes{}, Bytes{}));
}

// what() is empty, so short_text has to fall back to the exception's kind.
struct Unnamed : std::runtime_error {
  Unnamed() : std::runtime_error("") {}
};

TEST(ShortErrorText, MessageOrKindCutTo160Characters) {
  EXPECT_EQ(short_text(ConnectionError("peer closed")), "peer closed");
  EXPECT_EQ(short_text(Unnamed()), "Unnamed");
  EXPECT_EQ(short_text(std::runtime_error(std::string(200, 'x'))), std::string(160, 'x'));
  // 170 two-byte characters: the cut falls between characters, never inside one.
  std::string umlauts;
  // 170 characters of two bytes each are 340 bytes; the cut keeps 160 characters, which is 320
  // bytes.
  for (int i = 0; i < 170; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(short_text(std::runtime_error(umlauts)), umlauts.substr(0, 320));
}

}  // namespace
}  // namespace orvella::receiver
