/*
 * Drives the message processor with device messages built by the fake device's writer, and checks
 * what it sends back, what reaches the sample consumer and when it asks to stop. RecordingWriter
 * catches the outgoing messages, and RecordingConsumer catches the samples and the audio formats.
 * The clock is a hand-stepped value passed in through the options. Messages handed in lack their
 * 4-byte length while sent ones keep it, so in a sent async message the clock reference is at
 * offset 8 and the type at 16, and in a reply the correlation is at 8 and the value at 20.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <future>
#include <mutex>
#include <sstream>

#include "fakeusb/wire.h"
#include "screencapture/common/magic.h"
#include "screencapture/log.h"
#include "screencapture/messageprocessor.h"

namespace screencapture {
namespace {

using namespace std::chrono_literals;
using fakeusb::Writer;
using Bytes = std::vector<std::uint8_t>;

class RecordingWriter final : public UsbWriter {
 public:
  void WriteDataToUsb(std::span<const std::uint8_t> message) override {
    // The mutex is needed because CloseSession may run on another thread while the test feeds in
    // releases.
    std::lock_guard lock(mutex);
    messages.emplace_back(message.begin(), message.end());
  }
  std::vector<Bytes> take() {
    std::lock_guard lock(mutex);
    // Each call empties the record, so a test sees only what was sent since its last call.
    return std::exchange(messages, {});
  }
  std::mutex mutex;
  std::vector<Bytes> messages;  // guarded by mutex
};

class RecordingConsumer final : public CmSampleBufConsumer {
 public:
  common::Error Consume(const coremedia::CMSampleBuffer& sample) override {
    samples.push_back(sample.MediaType);
    // The preset error, empty unless a test sets it, is returned for every sample.
    return error;
  }
  void SetAudioFormat(const coremedia::AudioStreamBasicDescription& format) override {
    formats.push_back(format);
  }
  void Stop() override {}
  std::vector<std::uint32_t> samples;
  std::vector<coremedia::AudioStreamBasicDescription> formats;
  common::Error error;
};

// A device message as the adapter hands it over: without its length prefix.
Bytes strip(Bytes message) {
  // Drops the 4-byte length that Writer::begin reserved and Writer::end filled in.
  return Bytes(message.begin() + 4, message.end());
}

Bytes sync(const char* type, std::uint64_t clockRef, std::uint64_t correlation,
           const Bytes& payload = {}) {
  Writer w;
  std::size_t m = w.begin("sync");
  w.u64(clockRef).code(type).u64(correlation).raw(payload);
  w.end(m);
  return strip(std::move(w.bytes));
}

Bytes u64(std::uint64_t v) {
  Writer w;
  w.u64(v);
  return w.bytes;
}

Bytes cvrpPayload(std::uint64_t deviceClock) {
  Writer w;
  w.u64(deviceClock);
  std::size_t d = w.begin("dict");
  w.end(d);
  return w.bytes;
}

Bytes async(const char* type, std::uint64_t clockRef, const Bytes& payload = {}) {
  Writer w;
  std::size_t m = w.begin("asyn");
  w.u64(clockRef).code(type).raw(payload);
  w.end(m);
  return strip(std::move(w.bytes));
}

Bytes videoSample() {
  Writer w;
  std::size_t s = w.begin("sbuf");
  std::size_t d = w.begin("sdat");
  w.u8(0).u8(0).u8(0).u8(2).u8(0x65).u8(0x88);
  w.end(d);
  w.end(s);
  return w.bytes;
}

Bytes audioSample(std::uint64_t pts) {
  Writer w;
  std::size_t s = w.begin("sbuf");
  std::size_t o = w.begin("opts");
  w.time(pts, 48000);
  w.end(o);
  w.end(s);
  return w.bytes;
}

class MessageProcessorTest : public ::testing::Test {
 protected:
  MessageProcessorTest() {
    SetupLogging();
    MessageProcessorOptions options;
    // During CloseSession, each wait for a release is cut off after 50 ms.
    options.releaseWait = 50ms;
    // The processor reads time only through this, so a test moves _now to make time pass.
    options.now = [this] { return _now; };
    _processor =
        std::make_shared<MessageProcessor>(_writer, _stop, _consumer, _release, false, options);
  }

  void receive(Bytes message) { _processor->ReceiveData(std::move(message)); }
  // Receives a message that makes a stop request, taking it the way StartReading does.
  void receiveExpectingStop(Bytes message) {
    // The taker is started first so that the stop request finds a receiver waiting; 2 s bounds how
    // long the test waits for it.
    auto taken = std::async(std::launch::async, [this] { return _stop->ReceiveFor(2s); });
    receive(std::move(message));
    EXPECT_TRUE(taken.get());
  }
  std::vector<Bytes> sent() { return _writer->take(); }

  orvella::MonoTime _now{};
  std::shared_ptr<RecordingWriter> _writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingConsumer> _consumer = std::make_shared<RecordingConsumer>();
  std::shared_ptr<Channel> _stop = std::make_shared<Channel>();
  std::shared_ptr<Channel> _release = std::make_shared<Channel>();
  std::shared_ptr<MessageProcessor> _processor;
};

std::string code(const Bytes& message, std::size_t at) {
  return fakeusb::codeText(fakeusb::readU32(message.data() + at));
}

TEST_F(MessageProcessorTest, PingIsAnsweredWithTheSixteenBytes) {
  receive(strip({16, 0, 0, 0, 0x67, 0x6E, 0x69, 0x70, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_THAT(sent(), ::testing::ElementsAre(
                          Bytes{0x10, 0, 0, 0, 0x67, 0x6E, 0x69, 0x70, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_FALSE(_stop->ReceiveFor(0ms));
}

TEST_F(MessageProcessorTest, CwpaSendsHpd1TwiceTheReplyAndHpa1) {
  const std::uint64_t r = 0x7F00112233;
  receive(sync("cwpa", 1, 0xC0DE, u64(r)));
  auto out = sent();
  // Four messages: the same 219-byte hpd1 twice, the reply carrying the CWPA's value plus 1000
  // (0x7F00112233 + 1000 = 0x7F0011261B), then hpa1 whose clock reference is the CWPA's value.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].size(), 219u);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(code(out[0], 16), "hpd1");
  ASSERT_EQ(out[2].size(), 28u);
  EXPECT_EQ(code(out[2], 4), "rply");
  EXPECT_EQ(fakeusb::readU64(out[2].data() + 8), 0xC0DEu);
  EXPECT_EQ(fakeusb::readU64(out[2].data() + 20), r + 1000);
  EXPECT_EQ(out[3].size(), 337u);
  EXPECT_EQ(code(out[3], 16), "hpa1");
  EXPECT_EQ(fakeusb::readU64(out[3].data() + 8), r);

  // The close carries the latest CWPA's reference in HPA0 and 1 in HPD0.
  _release->Post();
  _release->Post();
  // The two releases posted beforehand let CloseSession send both hpd0 messages without waiting
  // out the release period.
  _processor->CloseSession();
  out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(code(out[0], 16), "hpa0");
  EXPECT_EQ(fakeusb::readU64(out[0].data() + 8), r);
  for (int i : {1, 2}) {
    EXPECT_EQ(code(out[i], 16), "hpd0");
    EXPECT_EQ(fakeusb::readU64(out[i].data() + 8), 1u);
  }
}

TEST_F(MessageProcessorTest, ACwpaThatDoesNotParseGetsNoReply) {
  receive(sync("cwpa", 2, 0xC0DE, u64(5)));
  // This CVRP's payload lacks the device clock and the dictionary that cvrpPayload supplies, and
  // it too is left unanswered.
  receive(sync("cvrp", 1, 0xC0DE, {}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(MessageProcessorTest, CvrpSendsNeedBeforeItsReplyAndEveryFeedOneMore) {
  const std::uint64_t r = 0x22B3C4D5E6;
  receive(sync("cvrp", 1, 7, cvrpPayload(r)));
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  Bytes need = out[0];
  EXPECT_EQ(need.size(), 20u);
  EXPECT_EQ(code(need, 16), "need");
  EXPECT_EQ(fakeusb::readU64(need.data() + 8), r);
  // The reply's value is the device clock plus 0x1000AF, here 0x22B3C4D5E6 + 0x1000AF =
  // 0x22B3D4D695.
  EXPECT_EQ(fakeusb::readU64(out[1].data() + 20), r + 0x1000AF);

  // Every FEED is answered with a NEED identical to the first one, and each FEED that parses
  // reaches the consumer.
  for (int i = 0; i < 3; ++i) receive(async("feed", r, videoSample()));
  out = sent();
  ASSERT_EQ(out.size(), 3u);
  for (const Bytes& m : out) EXPECT_EQ(m, need);
  EXPECT_EQ(_consumer->samples.size(), 3u);

  // A FEED that does not parse is logged and still answered.
  receive(async("feed", r, {1, 2, 3}));
  EXPECT_THAT(sent(), ::testing::ElementsAre(need));
  EXPECT_EQ(_consumer->samples.size(), 3u);
}

TEST_F(MessageProcessorTest, ClokMakesTheClockThatTimeAnswersFrom) {
  // Before any CLOK: the zero clock.
  receive(sync("time", 5, 1));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 44u);
  // The time reply holds a CMTime at offset 20, with its value there, the scale at 28 and the
  // flags at 32; the reply is 44 bytes in all.
  EXPECT_EQ(fakeusb::readU64(out[0].data() + 20), 0u);
  EXPECT_EQ(fakeusb::readU32(out[0].data() + 28), 0u);

  receive(sync("clok", 0x1234, 0xABCD));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  // The CLOK reply returns the clock reference plus 0x10000, so 0x1234 becomes 0x11234, which the
  // following TIME then uses.
  EXPECT_EQ(out[0], (Bytes{0x1C, 0, 0, 0, 0x79, 0x6C, 0x70, 0x72, 0xCD, 0xAB, 0, 0, 0, 0,
                           0,    0, 0, 0, 0,    0,    0x34, 0x12, 0x01, 0,    0, 0, 0, 0}));
  _now += 2ms;
  receive(sync("time", 0x11234, 9));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(fakeusb::readU64(out[0].data() + 8), 9u);
  // 2 ms after the CLOK, at a scale of 1000000000 per second, gives a value of 2000000.
  EXPECT_EQ(fakeusb::readU64(out[0].data() + 20), 2000000u);
  EXPECT_EQ(fakeusb::readU32(out[0].data() + 28), 1000000000u);
  EXPECT_EQ(fakeusb::readU32(out[0].data() + 32), 1u);
}

TEST_F(MessageProcessorTest, AfmtOgAndStopAreAnsweredAndTheSessionGoesOn) {
  Writer asbd;
  // Sample rate, format, flags, then bytes per packet, frames per packet, bytes per frame,
  // channels, bits per channel and a reserved zero: the fields of the default format.
  asbd.f64(48000).code("lpcm").u32(12).u32(4).u32(1).u32(4).u32(2).u32(16).u32(0);
  receive(sync("afmt", 3, 1, asbd.bytes));
  Writer unknown;
  unknown.u32(0);
  receive(sync("go! ", 3, 2, unknown.bytes));
  receive(sync("stop", 3, 3));
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  // The AFMT reply is 62 bytes; GO! gets a 24-byte reply that carries its correlation 2 and
  // nothing else.
  EXPECT_EQ(out[0].size(), 62u);
  EXPECT_EQ(out[1], (Bytes{24, 0, 0, 0, 0x79, 0x6C, 0x70, 0x72, 2, 0, 0, 0,
                           0,  0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0}));
  EXPECT_EQ(out[2].size(), 24u);
  EXPECT_FALSE(_stop->ReceiveFor(0ms));
  // The announced format reaches the consumer, which plays the sound by it.
  ASSERT_EQ(_consumer->formats.size(), 1u);
  EXPECT_EQ(_consumer->formats[0], coremedia::DefaultAudioStreamBasicDescription());
}

TEST_F(MessageProcessorTest, AnAfmtTooShortToParseIsAnsweredButAnnouncesNoFormat) {
  Writer cut;
  cut.f64(48000).code("lpcm").u32(12);
  receive(sync("afmt", 3, 1, cut.bytes));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 62u);
  EXPECT_TRUE(_consumer->formats.empty());
}

TEST_F(MessageProcessorTest, SkewComparesTheHostAudioClockWithTheSampleTimes) {
  receive(sync("skew", 1, 1));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::isnan(fakeusb::readF64(out[0].data() + 20)));  // no audio yet: 0 / 0

  // A CWPA with 0x55 as its reference comes first, so that the EAT! messages sent on that
  // reference are taken as sound.
  receive(sync("cwpa", 1, 2, u64(0x55)));
  sent();
  receive(async("eat!", 0x55, audioSample(1000)));
  _now += 1s;
  receive(async("eat!", 0x55, audioSample(1000 + 47952)));
  EXPECT_THAT(_consumer->samples, ::testing::ElementsAre(common::SounMagic, common::SounMagic));
  receive(sync("skew", 1, 3));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  // One host second against 47952 ticks at 48000 per second gives 48000 × 48000 / 47952 ≈
  // 48048.05.
  EXPECT_NEAR(fakeusb::readF64(out[0].data() + 20), 48048.05, 0.01);
  EXPECT_TRUE(sent().empty());  // audio is never asked for
}

TEST_F(MessageProcessorTest, UnknownMessagesRequestAStop) {
  // Writer::code puts a code on the wire in reversed byte order, so these bytes carry abcd.
  receiveExpectingStop(strip(Bytes{16, 0, 0, 0, 'd', 'c', 'b', 'a', 0, 0, 0, 0, 0, 0, 0, 0}));
  receiveExpectingStop(sync("abcd", 1, 1));
  receiveExpectingStop(async("abcd", 1));
  EXPECT_TRUE(sent().empty());
}

TEST_F(MessageProcessorTest, NoticesAndShortPacketsAreOnlyLogged) {
  receive(async("tbas", 1, u64(2)));
  receive(async("tjmp", 1));
  receive(async("srat", 1, {1, 2}));  // too short: logged
  // A 12-byte sync message ends before its type, so it is too short to handle.
  receive(strip(Bytes{12, 0, 0, 0, 'c', 'n', 'y', 's', 1, 0, 0, 0}));
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(_stop->ReceiveFor(0ms));
}

TEST_F(MessageProcessorTest, CloseWaitsForTwoReleasesAtMostOnePeriodEach) {
  struct Case {
    int releases;
    std::vector<std::string> sent;
  };
  // hpa0 and the first hpd0 go out however many releases came; the second hpd0 follows only when
  // two releases have come, each waited for at most the 50 ms releaseWait.
  for (const Case& c :
       {Case{0, {"hpa0", "hpd0"}}, Case{1, {"hpa0", "hpd0"}}, Case{2, {"hpa0", "hpd0", "hpd0"}}}) {
    // Releases that arrive before the close are kept for it.
    for (int i = 0; i < c.releases; ++i) receive(async("rels", 1));
    _processor->CloseSession();
    std::vector<std::string> types;
    for (const Bytes& m : sent()) types.push_back(code(m, 16));
    EXPECT_EQ(types, c.sent) << c.releases;
  }
}

TEST_F(MessageProcessorTest, ReleasesArrivingDuringTheCloseAreCounted) {
  auto closing = std::async(std::launch::async, [this] { _processor->CloseSession(); });
  for (int i = 0; i < 2; ++i) {
    // At 10 ms apart, both releases arrive well within the 50 ms that each wait allows.
    std::this_thread::sleep_for(10ms);
    receive(async("rels", 1));
  }
  closing.get();
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(code(out[2], 16), "hpd0");
}

TEST_F(MessageProcessorTest, ProgressIsLoggedEveryFiveHundredVideoSamples) {
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(
      "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  logger->set_level(spdlog::level::debug);
  logger->set_pattern("%v");
  spdlog::set_default_logger(logger);
  receive(sync("cvrp", 1, 7, cvrpPayload(3)));
  for (int i = 0; i < 1000; ++i) receive(async("feed", 3, videoSample()));
  spdlog::set_default_logger(previous);
  std::string text = log.str();
  std::size_t first = text.find("Rcv'd(500) last:ASYN_SBUF{");
  ASSERT_NE(first, std::string::npos);
  // The count starts again after each report, so the second report also reads 500 and 1000 never
  // appears.
  EXPECT_NE(text.find("Rcv'd(500) last:", first + 1), std::string::npos);
  EXPECT_EQ(text.find("Rcv'd(1000)"), std::string::npos);
}

TEST(MessageProcessorDeathTest, AVideoSampleThatCannotBeWrittenEndsTheProcess) {
  auto writer = std::make_shared<RecordingWriter>();
  auto consumer = std::make_shared<RecordingConsumer>();
  consumer->error = "write /dev/stdout: Broken pipe";
  MessageProcessor processor(writer, std::make_shared<Channel>(), consumer,
                             std::make_shared<Channel>(), false);
  // EXPECT_EXIT runs the statement in a child process; logging is set up inside it so that the
  // fatal message reaches the stderr the pattern is matched against.
  EXPECT_EXIT(
      {
        SetupLogging();
        processor.ReceiveData(async("feed", 3, videoSample()));
      },
      ::testing::ExitedWithCode(1), "fatal Failed writing sample data to Consumer");
  EXPECT_TRUE(writer->take().empty());  // no NEED, nothing of a close
}

}  // namespace
}  // namespace screencapture
