// The stream command's sound writer on a real pipe: the format it plays by, the sample buffers
// it refuses, and a reader that is slow or gone.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "fakeusb/wire.h"
#include "orvella/sys/process.h"
#include "screencapture/coremedia/cmsamplebuf.h"
#include "tools/usbcap/audio_writer.h"

namespace usbcap {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Asbd = screencapture::coremedia::AudioStreamBasicDescription;
using ::testing::HasSubstr;

Asbd s16Stereo() {
  return screencapture::coremedia::DefaultAudioStreamBasicDescription();
}
Asbd f32Mono() {
  Asbd f = s16Stereo();
  f.FormatFlags = AudioFlagIsFloat | AudioFlagIsPacked;
  f.BytesPerPacket = f.BytesPerFrame = 4;
  f.ChannelsPerFrame = 1;
  f.BitsPerChannel = 32;
  return f;
}
Asbd aac() {
  Asbd f;
  f.SampleRate = 48000;
  f.FormatID = 0x61616320;
  f.FramesPerPacket = 1024;
  f.ChannelsPerFrame = 2;
  return f;
}

void asbd(fakeusb::Writer& w, const Asbd& f) {
  w.f64(f.SampleRate).u32(f.FormatID).u32(f.FormatFlags).u32(f.BytesPerPacket);
  w.u32(f.FramesPerPacket).u32(f.BytesPerFrame).u32(f.ChannelsPerFrame).u32(f.BitsPerChannel);
  w.u32(0);
}

// An EAT's sample buffer: pcm, its sample count, and a format description when given.
screencapture::coremedia::CMSampleBuffer sound(const Bytes& pcm, std::uint32_t count,
                                               const Asbd* format = nullptr) {
  fakeusb::Writer w;
  std::size_t s = w.begin("sbuf");
  if (format != nullptr) {
    std::size_t f = w.begin("fdsc");
    std::size_t m = w.begin("mdia");
    w.code("soun");
    w.end(m);
    std::size_t a = w.begin("asbd");
    asbd(w, *format);
    w.end(a);
    w.end(f);
  }
  std::size_t o = w.begin("opts");
  w.time(0, 48000);
  w.end(o);
  std::size_t d = w.begin("sdat");
  w.raw(pcm);
  w.end(d);
  std::size_t n = w.begin("nsmp");
  w.u32(count);
  w.end(n);
  w.end(s);
  auto parsed = screencapture::coremedia::NewCMSampleBufferFromBytesAudio(
      screencapture::common::ByteView(std::move(w.bytes)));
  EXPECT_TRUE(parsed) << parsed.err;
  return parsed.value;
}

// frames s16 stereo frames whose samples all hold value.
Bytes frames(std::size_t count, std::int16_t value) {
  Bytes pcm;
  for (std::size_t i = 0; i < 2 * count; ++i) {
    pcm.push_back(std::uint8_t(value));
    pcm.push_back(std::uint8_t(std::uint16_t(value) >> 8));
  }
  return pcm;
}

class AudioWriterTest : public ::testing::Test {
 protected:
  AudioWriterTest() {
    // As in usbcap: a reader that is gone shows up as EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    _previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(_log));
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~AudioWriterTest() override { spdlog::set_default_logger(_previous); }

  // Everything in the pipe now.
  Bytes read() {
    Bytes all;
    int flags = ::fcntl(_pipe.read.get(), F_GETFL);
    ::fcntl(_pipe.read.get(), F_SETFL, flags | O_NONBLOCK);
    std::uint8_t buf[65536];
    for (ssize_t n; (n = ::read(_pipe.read.get(), buf, sizeof buf)) > 0;) {
      all.insert(all.end(), buf, buf + n);
    }
    return all;
  }
  std::string log() const { return _log.str(); }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = _log.str().find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  orvella::sys::Pipe _pipe = orvella::sys::make_pipe();
  AudioWriter _writer{_pipe.write.get()};
  std::ostringstream _log;
  std::shared_ptr<spdlog::logger> _previous;
};

TEST_F(AudioWriterTest, PlaysByTheAnnouncedFormatOrTheSampleBuffersOwn) {
  _writer.SetAudioFormat(s16Stereo());
  EXPECT_TRUE(_writer.Consume(sound(frames(3, 1000), 3)).empty());
  EXPECT_EQ(read(), frames(3, 1000));

  // A format description in the sample buffer replaces the announced format from then on.
  const Asbd mono = f32Mono();
  fakeusb::Writer half;
  half.f32(0.5f).f32(0.5f);
  _writer.Consume(sound(half.bytes, 2, &mono));
  _writer.Consume(sound(half.bytes, 0));  // a count of 0 is taken as none given
  EXPECT_EQ(read(), frames(4, 16384));

  // Video, and buffers without samples, write nothing.
  auto video = sound(frames(1, 5), 1);
  video.MediaType = screencapture::common::VideMagic;
  _writer.Consume(video);
  _writer.Consume(sound({}, 0));
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(_writer.counters().writtenBuffers, 3u);
  EXPECT_EQ(_writer.counters().writtenFrames, 7u);
  EXPECT_EQ(log().find("warning"), std::string::npos) << log();
}

TEST_F(AudioWriterTest, SoundWithoutAPlayableFormatIsDroppedWithOneWarning) {
  for (int i = 0; i < 3; ++i) _writer.Consume(sound(frames(4, 7), 4));
  EXPECT_EQ(count("warning sound without an audio format from the device: no sound"), 1u);

  // The same unplayable format, announced and repeated in every sample buffer: one warning.
  const Asbd unplayable = aac();
  _writer.SetAudioFormat(unplayable);
  for (int i = 0; i < 3; ++i) _writer.Consume(sound(frames(4, 7), 4, &unplayable));
  EXPECT_EQ(count("warning audio format cannot be played, no sound: format 'aac ' is not linear "
                  "PCM {SampleRate:48000.000000"),
            1u)
      << log();
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(_writer.counters().rejectedBuffers, 6u);

  // A playable format later on brings the sound back.
  _writer.SetAudioFormat(s16Stereo());
  _writer.Consume(sound(frames(2, 9), 2));
  EXPECT_EQ(read(), frames(2, 9));
}

TEST_F(AudioWriterTest, SampleBuffersThatDoNotFitTheirFormatAreDroppedAlone) {
  struct Case {
    const char* name;
    Bytes pcm;
    std::uint32_t count;
    std::string why;
  };
  Bytes cut = frames(4, 3);
  cut.pop_back();
  for (const Case& c : {Case{"WrongSize", cut, 4, "15 bytes are not whole frames of 4 bytes"},
                        Case{"AbsurdCount", frames(4, 3), 0xFFFFFFFF,
                             "16 bytes hold 4 frames, the sample buffer says 4294967295"},
                        Case{"CountBelowTheBytes", frames(4, 3), 3,
                             "16 bytes hold 4 frames, the sample buffer says 3"}}) {
    orvella::sys::Pipe pipe = orvella::sys::make_pipe();
    AudioWriter writer(pipe.write.get());
    writer.SetAudioFormat(s16Stereo());
    writer.Consume(sound(frames(1, 1), 1));
    writer.Consume(sound(c.pcm, c.count));
    writer.Consume(sound(frames(1, 2), 1));
    pipe.write.reset();
    Bytes got(64);
    got.resize(std::size_t(std::max<ssize_t>(0, ::read(pipe.read.get(), got.data(), got.size()))));
    // Only the good neighbours, whole.
    EXPECT_EQ(got, (Bytes{1, 0, 1, 0, 2, 0, 2, 0})) << c.name;
    EXPECT_EQ(writer.counters().rejectedBuffers, 1u) << c.name;
    EXPECT_THAT(log(), HasSubstr("warning dropping an audio sample buffer that does not fit its "
                                 "format: " +
                                 c.why))
        << c.name;
  }
}

TEST_F(AudioWriterTest, RepeatedBadSampleBuffersAreLoggedRarely) {
  _writer.SetAudioFormat(s16Stereo());
  Bytes cut = frames(4, 3);
  cut.pop_back();
  for (int i = 0; i < 1000; ++i) _writer.Consume(sound(cut, 4));
  // The first, then every 500th: a device that sends nothing else must not flood the log.
  EXPECT_EQ(count("warning dropping an audio sample buffer"), 1u) << log();
  EXPECT_EQ(count("warning dropped 500 audio sample buffers that do not fit their format, the "
                  "latest: 15 bytes are not whole frames of 4 bytes"),
            1u)
      << log();
  EXPECT_EQ(count("warning dropped 1000 audio"), 1u);
  EXPECT_EQ(count("warning"), 3u);
  EXPECT_TRUE(read().empty());
}

TEST_F(AudioWriterTest, AFullPipeDropsWholeSampleBuffersAndCountsThem) {
  ASSERT_EQ(::fcntl(_pipe.write.get(), F_SETPIPE_SZ, 4096), 4096);
  _writer.SetAudioFormat(s16Stereo());
  // 1024 frames fill the pipe; the next buffers find it full and are dropped at once.
  _writer.Consume(sound(frames(1024, 1), 1024));
  for (int i = 0; i < 3; ++i) _writer.Consume(sound(frames(100, 2), 100));
  EXPECT_EQ(_writer.counters().droppedBuffers, 3u);
  EXPECT_EQ(_writer.counters().droppedFrames, 300u);
  EXPECT_EQ(count("warning audio output is full: dropping sound until its reader catches up"), 1u);

  EXPECT_EQ(read(), frames(1024, 1));
  _writer.Consume(sound(frames(5, 3), 5));
  EXPECT_EQ(read(), frames(5, 3));
  EXPECT_THAT(log(), HasSubstr("warning audio output drained: 3 sample buffers (300 frames) of "
                               "sound were dropped"));
  EXPECT_EQ(_writer.counters().writtenBuffers, 2u);
}

// A buffer larger than the pipe goes out in part; its rest goes before anything newer, so the
// reader always sees whole buffers in order, never half of one followed by another.
TEST_F(AudioWriterTest, APartlyWrittenBufferIsFinishedBeforeTheNext) {
  ASSERT_EQ(::fcntl(_pipe.write.get(), F_SETPIPE_SZ, 4096), 4096);
  _writer.SetAudioFormat(s16Stereo());
  _writer.Consume(sound(frames(1536, 1), 1536));  // 6144 bytes: 4096 of them fit
  _writer.Consume(sound(frames(10, 2), 10));      // the rest still waits: dropped
  Bytes got = read();
  _writer.Consume(sound(frames(10, 3), 10));  // the rest, then this one
  Bytes more = read();
  got.insert(got.end(), more.begin(), more.end());
  Bytes expected = frames(1536, 1);
  Bytes third = frames(10, 3);
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(_writer.counters().droppedBuffers, 1u);
}

TEST_F(AudioWriterTest, AClosedPipeEndsTheSoundForGood) {
  _writer.SetAudioFormat(s16Stereo());
  _pipe.read.reset();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(_writer.Consume(sound(frames(4, 1), 4)).empty());
  }
  EXPECT_EQ(count("warning audio output closed (Broken pipe): no more sound, the video goes on"),
            1u)
      << log();
  EXPECT_EQ(_writer.counters().writtenBuffers, 0u);
  EXPECT_EQ(_writer.counters().droppedBuffers, 0u);
}

}  // namespace
}  // namespace usbcap
