/*
 * Tests FrameReader against ScriptedStream, a ByteStream that plays back a queue of byte chunks,
 * timeouts and a close, while a FakeClock stands in for time. Each scripted timeout moves the
 * clock forward by the last timeout the reader set (0.5 s until one is set), so the idle limit,
 * the handshake deadline, the tick callback and last_rx can be checked exactly without real
 * waiting. The stop flag and tick counter in the fixture are read by the lambdas the reader was
 * built with.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "orvella/protocol/frame_reader.h"
#include "tests/support/fake_clock.h"

namespace orvella::protocol {
namespace {

using testing::ElementsAre;
using testing_support::FakeClock;

struct Timeout {};
struct Close {};
using Step = std::variant<Bytes, Timeout, Close>;

// Plays a script of receives. A timeout moves the fake clock by the timeout the reader set,
// exactly as a real poll would have waited.
class ScriptedStream : public ByteStream {
 public:
  explicit ScriptedStream(FakeClock& clock) : _clock(clock) {}

  std::deque<Step> script;
  std::vector<double> timeouts_set;
  int recv_calls = 0;

  void set_timeout(Seconds t) override {
    _timeout = t;
    timeouts_set.push_back(t.count());
  }
  std::optional<std::size_t> recv(std::span<std::uint8_t> buf) override {
    ++recv_calls;
    // Running out of script throws, so a test fails loudly if the reader reads more than was
    // scripted.
    if (script.empty()) throw ConnectionError("script exhausted");
    Step& step = script.front();
    if (std::holds_alternative<Timeout>(step)) {
      script.pop_front();
      // The clock moves by the current timeout, which is 0.5 s unless the reader called
      // set_timeout.
      _clock.advance(_timeout);
      return std::nullopt;
    }
    // A Close step is never popped, so every later recv also returns 0.
    if (std::holds_alternative<Close>(step)) return 0;
    Bytes& chunk = std::get<Bytes>(step);
    const std::size_t n = std::min(buf.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buf.begin());
    // Only the consumed prefix is removed, so one chunk can serve several recv calls with small
    // buffers. The step is popped once the chunk is empty.
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) script.pop_front();
    return n;
  }
  void send_all(std::span<const std::uint8_t>, Seconds) override {}
  void shutdown() noexcept override {}

 private:
  FakeClock& _clock;
  Seconds _timeout{0.5};
};

class FrameReaderTest : public testing::Test {
 protected:
  FakeClock clock;
  ScriptedStream stream{clock};
  int ticks = 0;
  bool stop = false;
  // Declared after clock and stream so both are built before the reader. The callbacks are stop
  // (polled) and tick (counted).
  FrameReader reader{stream, [this] { return stop; }, [this] { ++ticks; }, clock.fn()};

  void feed_bytes_one_by_one(const Bytes& bytes) {
    // Each byte becomes its own chunk, forcing one recv per byte.
    for (auto b : bytes) stream.script.push_back(Bytes{b});
  }
};

template <class E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(FrameReaderTest, AssemblesFramesFromPartialReceives) {
  feed_bytes_one_by_one(encode_frame(T_CONFIG, Bytes{0x04, 0x92, 0x09, 0xE4, 60, 0}));
  stream.script.push_back(Timeout{});
  stream.script.push_back(encode_frame(T_PING));
  const Frame config = reader.read_frame();
  EXPECT_EQ(config.type, T_CONFIG);
  EXPECT_THAT(config.payload, ElementsAre(0x04, 0x92, 0x09, 0xE4, 60, 0));
  const Frame ping = reader.read_frame();
  EXPECT_EQ(ping.type, T_PING);
  EXPECT_TRUE(ping.payload.empty());
  // The single tick comes from the one scripted Timeout between the two frames.
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(stream.timeouts_set.empty()) << "without a deadline the owner's timeout stands";
}

TEST_F(FrameReaderTest, FrameLengthLimit) {
  // The 4 length bytes are read big-endian: 00 40 00 00 is 4194304, exactly MAX_FRAME, and is
  // accepted.
  stream.script.push_back(Bytes{T_AU, 0x00, 0x40, 0x00, 0x00});
  EXPECT_EQ(reader.read_header().length, MAX_FRAME);

  // 00 40 00 01 is 4194305, one over the limit. The payload byte 0xAA must remain in the script
  // afterwards.
  stream.script.push_back(Bytes{T_AU, 0x00, 0x40, 0x00, 0x01, 0xAA});
  EXPECT_EQ(error_of<ProtocolError>([&] { reader.read_header(); }), "frame length 4194305 > 4 MiB");
  ASSERT_EQ(stream.script.size(), 1u) << "no payload byte may be read";

  stream.script.clear();
  // All four bytes set gives 4294967295, and the error reports that full value.
  stream.script.push_back(Bytes{T_AU, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(error_of<ProtocolError>([&] { reader.read_header(); }),
            "frame length 4294967295 > 4 MiB");
}

TEST_F(FrameReaderTest, EmptyPayloadDoesNotTouchTheSocket) {
  EXPECT_TRUE(reader.read_payload(0).empty());
  EXPECT_EQ(stream.recv_calls, 0);
}

TEST_F(FrameReaderTest, PassedDeadlineFailsBeforeReceiving) {
  // A deadline equal to now already counts as passed.
  reader.deadline = clock.now();
  stream.script.push_back(encode_frame(T_PING));
  EXPECT_EQ(error_of<IdleTimeout>([&] { reader.read_frame(); }), "handshake deadline");
  EXPECT_EQ(stream.recv_calls, 0);
}

TEST_F(FrameReaderTest, DeadlineBoundsEachPollAndEndsTheHandshake) {
  // With 1.2 s left, the polls are 0.5 s, 0.5 s, then the remaining 0.2 s, after which the
  // deadline throws. Each of the three timeouts also ticks.
  reader.deadline = clock.now() + std::chrono::milliseconds(1200);
  for (int i = 0; i < 10; ++i) stream.script.push_back(Timeout{});
  EXPECT_EQ(error_of<IdleTimeout>([&] { reader.read_frame(); }), "handshake deadline");
  // 0.5 s polls, then the 0.2 s that remain.
  ASSERT_EQ(stream.timeouts_set.size(), 3u);
  EXPECT_DOUBLE_EQ(stream.timeouts_set[0], 0.5);
  EXPECT_DOUBLE_EQ(stream.timeouts_set[1], 0.5);
  EXPECT_NEAR(stream.timeouts_set[2], 0.2, 1e-9);
  EXPECT_EQ(ticks, 3);
}

TEST_F(FrameReaderTest, DeadlineIgnoresIdleRule) {
  // Under a deadline, silence longer than the idle limit is not "idle".
  reader.deadline = clock.now() + std::chrono::seconds(30);
  // last_rx is 60 s old, which would be idle without a deadline.
  reader.last_rx = clock.now() - std::chrono::seconds(60);
  stream.script.push_back(encode_frame(T_PING));
  EXPECT_EQ(reader.read_frame().type, T_PING);
}

TEST_F(FrameReaderTest, ByteEveryNineSecondsNeverIdlesOut) {
  // The encoded frame here has 6 bytes (5 header bytes plus 1 payload byte), each preceded by 9 s
  // of silence. That gives 18*6 ticks, and since each byte resets last_rx, the idle limit is never
  // reached.
  const Bytes frame = encode_frame(T_ORIENT, Bytes{1});
  for (auto b : frame) {
    for (int i = 0; i < 18; ++i) stream.script.push_back(Timeout{});  // 9 s of silence
    stream.script.push_back(Bytes{b});
  }
  EXPECT_EQ(reader.read_frame().type, T_ORIENT);
  EXPECT_EQ(ticks, 18 * 6);
}

TEST_F(FrameReaderTest, SilenceBeyondTheIdleLimitEndsWithinOnePoll) {
  // The 20th timeout brings silence to exactly 10.0 s, which does not yet count as idle. The 21st
  // brings it to 10.5 s and throws.
  for (int i = 0; i < 30; ++i) stream.script.push_back(Timeout{});
  const MonoTime start = clock.now();
  EXPECT_EQ(error_of<IdleTimeout>([&] { reader.read_frame(); }), "idle");
  const double waited = Seconds(clock.now() - start).count();
  EXPECT_GT(waited, 10.0);
  EXPECT_LE(waited, 10.5);
  EXPECT_EQ(ticks, 21);  // a tick at every timeout, including the one that crossed the limit
}

TEST_F(FrameReaderTest, IdleCountsFromTheLastByteNotTheLastFrame) {
  // The three header bytes update last_rx, after which the same 21 polls exceed the limit, so
  // read_header does not wait forever for the rest.
  stream.script.push_back(Bytes{T_AU, 0, 0});  // a partial header, then silence
  for (int i = 0; i < 30; ++i) stream.script.push_back(Timeout{});
  EXPECT_EQ(error_of<IdleTimeout>([&] { reader.read_header(); }), "idle");
  EXPECT_EQ(ticks, 21);
}

TEST_F(FrameReaderTest, PeerClosingMidFrame) {
  // The header declares a 9-byte payload but only 3 bytes follow before the Close.
  stream.script.push_back(Bytes{T_AU, 0, 0, 0, 9, 1, 2, 3});
  stream.script.push_back(Close{});
  EXPECT_EQ(error_of<ConnectionError>([&] { reader.read_frame(); }), "peer closed");
}

TEST_F(FrameReaderTest, StopIsSeenBetweenPartialReads) {
  stream.script.push_back(Bytes{T_AU, 0, 0});
  stream.script.push_back(Timeout{});
  stream.script.push_back(Bytes{0, 4, 1, 2, 3, 4});
  bool stopped = false;
  try {
    FrameReader r(
        stream, [&] { return stream.script.size() < 3; }, {}, clock.fn());
    r.read_frame();
  } catch (const Stopped&) {
    stopped = true;
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stream.script.size(), 2u);
}

TEST_F(FrameReaderTest, StopBeforeAnyByte) {
  stop = true;
  stream.script.push_back(encode_frame(T_PING));
  EXPECT_THROW(reader.read_frame(), Stopped);
  EXPECT_EQ(stream.recv_calls, 0);
}

TEST_F(FrameReaderTest, LastRxMovesOnEveryByte) {
  stream.script.push_back(Bytes{T_PING});
  stream.script.push_back(Timeout{});
  stream.script.push_back(Timeout{});
  // The two timeouts move the clock 1 s past the first byte. last_rx must then equal the time of
  // the last 4 bytes, not the first one.
  stream.script.push_back(Bytes{0, 0, 0, 0});
  reader.read_frame();
  EXPECT_EQ(reader.last_rx, clock.now());
}

}  // namespace
}  // namespace orvella::protocol
