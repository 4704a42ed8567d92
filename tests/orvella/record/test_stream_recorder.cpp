// The stream recorder and its parts, checked on what ffprobe and ffmpeg read back from the
// files: frame counts, sizes, display matrices, and the H.264 itself, which must come out
// byte for byte as it went in.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "orvella/protocol/h264.h"
#include "orvella/record/au_splitter.h"
#include "orvella/record/mp4_writer.h"
#include "orvella/record/stream_recorder.h"
#include "orvella/sys/process.h"
#include "tests/support/ffprobe.h"
#include "tests/support/h264_test_stream.h"
#include "tests/support/run_program.h"
#include "tests/support/sound_file.h"
#include "tests/support/temp_dir.h"

namespace orvella::record {
namespace {

using test::Bytes;
using testing_support::run_program;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr const char* KILL_CHILD_FLAG = "--record-until-killed";

// The NAL units of an Annex-B string, whatever the length of its start codes.
std::vector<Bytes> nals_of(std::span<const std::uint8_t> annexb) {
  std::vector<Bytes> out;
  for (const protocol::Nal& n : protocol::iter_nals(annexb)) {
    auto b = annexb.subspan(n.start, n.end - n.start);
    while (!b.empty() && b.back() == 0) b = b.first(b.size() - 1);
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

std::vector<std::vector<Bytes>> units_as_nals(const std::vector<Bytes>& aus) {
  std::vector<std::vector<Bytes>> out;
  for (const Bytes& au : aus) out.push_back(nals_of(au));
  return out;
}

using testing_support::probe;
using testing_support::Probe;

// The file's H.264 as an Annex-B stream, copied out by ffmpeg without decoding.
Bytes stream_of(const std::filesystem::path& file) {
  const auto run =
      run_program("ffmpeg", {"-v", "error", "-i", file.string(), "-c", "copy", "-f", "h264", "-"});
  return Bytes(run.out.begin(), run.out.end());
}

// A clock the test moves by hand.
struct TestClock {
  std::mutex m;
  MonoTime now = MonoTime{} + 1h;
  MonoTime operator()() {
    std::lock_guard g(m);
    return now;
  }
  void advance(std::chrono::microseconds d) {
    std::lock_guard g(m);
    now += d;
  }
};

// Collects the recorder's events from its thread.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<RecorderEvent> list;
  void add(const RecorderEvent& e) {
    {
      std::lock_guard g(m);
      list.push_back(e);
    }
    cv.notify_all();
  }
  std::vector<RecorderEvent> of(RecorderEvent::Kind k) {
    std::lock_guard g(m);
    std::vector<RecorderEvent> out;
    for (const auto& e : list) {
      if (e.kind == k) out.push_back(e);
    }
    return out;
  }
};

// The turn a portrait picture needs for each code, as the device view shows it.
int turn(int w, int h, int orientation) {
  if (h < w) return 0;
  return orientation == 1 ? 270 : orientation == 2 ? 90 : orientation == 3 ? 180 : 0;
}

StreamRecorderOptions options_for(const std::filesystem::path& folder, Events& events,
                                  TestClock& clock) {
  StreamRecorderOptions o;
  o.folder = folder;
  o.stem = "take";
  o.rotation = turn;
  o.on_event = [&events](const RecorderEvent& e) { events.add(e); };
  o.clock = [&clock] { return clock(); };
  return o;
}

const test::EncodedStream& portrait_stream() {
  static const test::EncodedStream s = [] {
    test::StreamOptions o;
    o.fps = 30;
    o.gop = 30;
    return test::encode_stream(96, 160, 120, o);
  }();
  return s;
}

TEST(AuSplitter, CutsAByteStreamIntoTheUnitsItWasMadeOfWhateverThePieces) {
  const auto& stream = portrait_stream();
  const Bytes bytes = test::annexb(stream);
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(piece);
    AuSplitter splitter;
    std::vector<AccessUnit> units;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      splitter.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)), MonoTime{},
                    units);
    }
    splitter.flush(units);
    std::vector<Bytes> got;
    for (auto& u : units) got.push_back(u.bytes);
    EXPECT_EQ(units_as_nals(got), units_as_nals(stream.aus));
    EXPECT_EQ(splitter.dropped_bytes(), 0u);
  }
}

TEST(AuSplitter, DropsBytesBeforeTheFirstStartCode) {
  const auto& stream = portrait_stream();
  Bytes bytes = {0x12, 0x34, 0x56};
  const Bytes rest = test::annexb(stream);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  AuSplitter splitter;
  std::vector<AccessUnit> units;
  splitter.feed(bytes, MonoTime{}, units);
  splitter.flush(units);
  EXPECT_EQ(units.size(), stream.aus.size());
  EXPECT_EQ(splitter.dropped_bytes(), 3u);
}

// What the splitter makes of a stream may not depend on how the stream is cut: the same units
// and the same count of dropped bytes (the non-zero ones that reach no unit), whether it comes
// whole, byte by byte or in pieces that split its start codes.
TEST(AuSplitter, UnitsAndDroppedBytesDoNotDependOnTheCuts) {
  constexpr std::size_t MAX = AuSplitter::MAX_PENDING;
  // A NAL unit of `length` bytes from its start code on: an IDR slice that begins a picture.
  auto slice_of = [](std::size_t length) {
    Bytes nal = {0, 0, 1, 0x65, 0x88};
    nal.resize(length, 0x11);
    return nal;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t units;
    std::size_t dropped;
    std::vector<std::size_t> cuts;  // piece sizes to try besides the whole stream
  };
  const std::vector<std::size_t> small = {1, 2, 3, 5};
  const std::vector<std::size_t> large = {2, 4093, 65536};
  const Case cases[] = {
      // The zero before ff may begin a start code, so only ff counts; 98 makes no picture.
      {"junk before the first start code", {0x00, 0xff, 0x00, 0x00, 0x01, 0x98}, 0, 2, small},
      {"junk, then a picture", {0x12, 0x34, 0, 0, 0, 1, 0x65, 0x88, 0x84}, 1, 2, small},
      {"no start code at all", {0x12, 0, 0, 0x34, 0, 0}, 0, 2, small},
      {"parameter sets without a picture at the end",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x67, 0x42},
       1,
       2,
       small},
      {"a NAL unit of MAX_PENDING bytes is kept", cat({slice_of(MAX), slice_of(5)}), 2, 0, large},
      {"a longer one is dropped whole", cat({slice_of(MAX + 1), slice_of(5), slice_of(5)}), 2,
       MAX + 1 - 3, large},
      {"a longer one at the end of the stream", cat({slice_of(5), slice_of(MAX + 2)}), 1, MAX - 1,
       large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> cuts = c.cuts;
    cuts.push_back(c.stream.size());
    for (std::size_t cut : cuts) {
      SCOPED_TRACE(cut);
      AuSplitter splitter;
      std::vector<AccessUnit> units;
      for (std::size_t at = 0; at < c.stream.size(); at += cut) {
        splitter.feed(std::span(c.stream).subspan(at, std::min(cut, c.stream.size() - at)),
                      MonoTime{}, units);
      }
      splitter.flush(units);
      EXPECT_EQ(units.size(), c.units);
      EXPECT_EQ(splitter.dropped_bytes(), c.dropped);
    }
  }
}

TEST(Mp4Writer, AFullDiskIsAWriteError) {
  const auto& stream = portrait_stream();
  TrackInfo track{96, 160, 0, {}};
  try {
    Mp4Writer w("/dev/full", track);
    for (std::size_t i = 0; i < stream.aus.size(); ++i) {
      w.write(stream.aus[i], static_cast<std::int64_t>(i) * 3000, stream.idr[i]);
    }
    w.finish();
    FAIL() << "writing to a full disk succeeded";
  } catch (const WriteError& e) {
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
}

// The phone's sound as a source hands it over: 10 ms blocks of a 1 kHz tone at -6 dBFS, each
// read `latency(k)` after its last sample was heard, with 100 ms of silence from the time of
// each marked picture so that a test can find that moment in a file.
struct SoundSource {
  static constexpr std::int64_t BLOCK = 480;
  std::shared_ptr<audio::PcmTap> tap;
  MonoTime t0;  // the time of sample 0, and of picture 0
  std::vector<int> marked_pictures;
  std::function<std::chrono::microseconds(std::int64_t)> latency = [](std::int64_t) {
    return std::chrono::microseconds(2000);
  };
  std::function<bool(std::int64_t)> lost = [](std::int64_t) { return false; };
  std::int64_t next_block = 0;

  static std::int64_t sample_of_picture(int i) { return std::int64_t{i} * 33333 * 48 / 1000; }

  std::vector<std::int16_t> block(std::int64_t k) const {
    std::vector<std::int16_t> pcm = testing_support::tone(1000, 0.5, k * BLOCK, BLOCK);
    for (int m : marked_pictures) {
      const std::int64_t from = sample_of_picture(m), to = from + 4800;
      for (std::int64_t i = std::max(from, k * BLOCK); i < std::min(to, (k + 1) * BLOCK); ++i) {
        pcm[2 * (i - k * BLOCK)] = pcm[2 * (i - k * BLOCK) + 1] = 0;
      }
    }
    return pcm;
  }
  MonoTime read_at(std::int64_t k) const {
    return t0 + std::chrono::microseconds((k + 1) * BLOCK * 1000000 / 48000) + latency(k);
  }
  // Hands over every block read by `now`.
  void until(MonoTime now) {
    for (; read_at(next_block) <= now; ++next_block) {
      if (!lost(next_block)) tap->on_pcm(block(next_block), read_at(next_block));
    }
  }
};

// Where the silence of each marked picture in [first, end) starts in a decoded file whose
// time 0 is picture `first`, in seconds from the start; -1 where it was not found.
std::vector<double> marks_in(const std::vector<float>& sound, const std::vector<int>& marked,
                             int first, int end, double search_from = 0) {
  std::vector<double> out;
  std::size_t from = static_cast<std::size_t>(search_from * 48000);
  for (int m : marked) {
    if (m < first || m >= end) continue;
    const std::int64_t at = testing_support::silence_start(sound, from, 2400);
    out.push_back(at < 0 ? -1 : at / 48000.0);
    if (at >= 0) from = static_cast<std::size_t>(at) + 4800;
  }
  return out;
}

class StreamRecorderTest : public ::testing::Test {
 protected:
  TempDir dir;
  Events events;
  TestClock clock;

  // Feeds units [from, to) a frame period apart.
  void feed(StreamRecorder& r, std::size_t from, std::size_t to, bool raw = false) {
    const auto& s = portrait_stream();
    for (std::size_t i = from; i < to; ++i) {
      if (raw) {
        r.on_raw(s.aus[i]);
      } else {
        r.on_au(s.aus[i], s.idr[i]);
      }
      clock.advance(33333us);
    }
  }

  // feed() with the sound of the same moments handed over as it would have been read.
  void feed(StreamRecorder& r, SoundSource& sound, std::size_t from, std::size_t to) {
    const auto& s = portrait_stream();
    for (std::size_t i = from; i < to; ++i) {
      sound.until(clock());
      r.on_au(s.aus[i], s.idr[i]);
      clock.advance(33333us);
    }
    sound.until(clock());
  }
};

// 120 pictures at 30 per second, an IDR every 30; the phone turns to landscape left after
// picture 45. The first file holds pictures 0 to 44 upright; the second starts at the IDR
// of picture 60 and carries the quarter turn, as the device view shows it.
TEST_F(StreamRecorderTest, ATurnSplitsTheFileAndTheSecondCarriesTheTurn) {
  {
    const TempDir& out = dir;
    {
      StreamRecorder r(options_for(out.path(), events, clock), 0);
      feed(r, 0, 45);
      r.on_orientation(1);
      feed(r, 45, 120);
      r.stop();
    }
    const auto finished = events.of(RecorderEvent::Kind::file_finished);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0].path, out.path() / "take.mp4");
    EXPECT_EQ(finished[1].path, out.path() / "take (2).mp4");
    EXPECT_EQ(finished[0].frames, 45);
    EXPECT_EQ(finished[1].frames, 60);

    const auto& s = portrait_stream();
    const Probe first = probe(finished[0].path);
    EXPECT_EQ(first.frames, 45);
    EXPECT_EQ(first.width, 96);
    EXPECT_EQ(first.height, 160);
    EXPECT_EQ(first.rotation, 0);
    EXPECT_NEAR(first.duration, 45 / 30.0, 0.05);
    const Probe second = probe(finished[1].path);
    EXPECT_EQ(second.frames, 60);
    EXPECT_EQ(second.width, 96);
    EXPECT_EQ(second.height, 160);
    // 270 degrees clockwise is a quarter turn counter-clockwise.
    EXPECT_EQ(second.rotation, 90);

    // The H.264 comes back exactly as it went in.
    const std::vector<Bytes> part1(s.aus.begin(), s.aus.begin() + 45);
    const std::vector<Bytes> part2(s.aus.begin() + 60, s.aus.end());
    auto flat = [](const std::vector<Bytes>& aus) {
      std::vector<Bytes> all;
      for (const auto& nals : units_as_nals(aus)) all.insert(all.end(), nals.begin(), nals.end());
      return all;
    };
    EXPECT_EQ(nals_of(stream_of(finished[0].path)), flat(part1));
    EXPECT_EQ(nals_of(stream_of(finished[1].path)), flat(part2));
  }
}

// The USB helper's byte stream, in pieces that ignore unit boundaries, is written one sample
// per picture, unchanged.
TEST_F(StreamRecorderTest, AByteStreamIsWrittenOneSamplePerPicture) {
  const auto& s = portrait_stream();
  const Bytes bytes = test::annexb(s);
  {
    StreamRecorder r(options_for(dir.path(), events, clock), 0);
    for (std::size_t at = 0; at < bytes.size(); at += 5000) {
      r.on_raw(std::span(bytes).subspan(at, std::min<std::size_t>(5000, bytes.size() - at)));
      clock.advance(10ms);
    }
  }
  const auto finished = events.of(RecorderEvent::Kind::file_finished);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(probe(finished[0].path).frames, 120);
  EXPECT_EQ(nals_of(stream_of(finished[0].path)), nals_of(bytes));
}

TEST_F(StreamRecorderTest, ASizeChangeStartsANewFileAtItsIdr) {
  test::StreamOptions o;
  o.fps = 30;
  o.gop = 30;
  const auto wide = test::encode_stream(160, 96, 30, o);
  {
    StreamRecorder r(options_for(dir.path(), events, clock), 0);
    feed(r, 0, 40);
    for (std::size_t i = 0; i < wide.aus.size(); ++i) {
      r.on_au(wide.aus[i], wide.idr[i]);
      clock.advance(33333us);
    }
  }
  const auto finished = events.of(RecorderEvent::Kind::file_finished);
  ASSERT_EQ(finished.size(), 2u);
  const Probe a = probe(finished[0].path);
  const Probe b = probe(finished[1].path);
  EXPECT_EQ(std::tie(a.frames, a.width, a.height), std::tuple(40, 96, 160));
  EXPECT_EQ(std::tie(b.frames, b.width, b.height, b.rotation), std::tuple(30, 160, 96, 0));
}

// How the sound may arrive, and what the file must make of it: always a 1 kHz AAC track as
// long as the pictures, and each marked picture's silence where that picture is.
struct SoundCase {
  const char* name;
  std::function<std::chrono::microseconds(std::int64_t)> latency;
  std::function<bool(std::int64_t block)> lost;
  double search_from;  // seconds: where the first marked silence may be looked for
  double tolerance;    // seconds: how far a marked silence may lie from its picture
};

TEST_F(StreamRecorderTest, TheSoundTrackKeepsToThePicturesHoweverTheSoundArrives) {
  using std::chrono::microseconds;
  const SoundCase cases[] = {
      {"read at once", [](std::int64_t) { return microseconds(500); },
       [](std::int64_t) { return false; }, 0, 0.006},
      // Up to 29 ms late, unevenly: the samples keep their own pace.
      {"read with jitter", [](std::int64_t k) { return microseconds(k * 7919 % 30 * 1000); },
       [](std::int64_t) { return false; }, 0, 0.006},
      // One block lost upstream cannot be told from jitter: the sound after it may come up to
      // a block early.
      {"a block lost", [](std::int64_t) { return microseconds(500); },
       [](std::int64_t k) { return k == 50; }, 0, 0.016},
      // 200 ms lost: the hole is silence and what follows is back in its place. (The hole lies
      // before the second mark; the first mark is looked for after it.)
      {"200 ms lost", [](std::int64_t) { return microseconds(500); },
       [](std::int64_t k) { return k >= 120 && k < 140; }, 1.5, 0.006},
  };
  for (const SoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir out;
    Events ev;
    auto o = options_for(out.path(), ev, clock);
    o.sound = true;
    StreamRecorder r(std::move(o), 0);
    SoundSource sound{r.pcm_tap(), clock(), {30, 75}};
    sound.latency = c.latency;
    sound.lost = c.lost;
    feed(r, sound, 0, 120);
    r.stop();
    const auto finished = ev.of(RecorderEvent::Kind::file_finished);
    ASSERT_EQ(finished.size(), 1u);
    const Probe video = probe(finished[0].path);
    const testing_support::SoundProbe audio = testing_support::probe_sound(finished[0].path);
    EXPECT_EQ(video.frames, 120);
    EXPECT_EQ(std::tie(audio.codec, audio.sample_rate, audio.channels),
              std::tuple("aac", 48000, 2));
    EXPECT_NEAR(audio.end, video.duration, 1 / 30.0);
    const std::vector<float> pcm = testing_support::decode_sound(finished[0].path);
    EXPECT_EQ(testing_support::dominant_frequency(pcm), 1000);
    // -6 dBFS: a sine of amplitude 0.5.
    EXPECT_NEAR(testing_support::rms(pcm, 24000, 24000), 0.5 / std::sqrt(2.0), 0.02);
    const std::vector<double> marks = marks_in(pcm, {30, 75}, 0, 120, c.search_from);
    const std::vector<double> want =
        c.search_from > 0 ? std::vector<double>{75 / 30.0} : std::vector<double>{1.0, 75 / 30.0};
    ASSERT_GE(marks.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(marks[i], want[i], c.tolerance);
  }
}

// The turn after picture 45 ends the first file there and the second starts at the IDR of
// picture 60: each file's sound starts and ends with its own pictures, in step with them.
TEST_F(StreamRecorderTest, ATurnSplitsTheSoundWithThePictures) {
  auto o = options_for(dir.path(), events, clock);
  o.sound = true;
  {
    StreamRecorder r(std::move(o), 0);
    SoundSource sound{r.pcm_tap(), clock(), {30, 75}};
    feed(r, sound, 0, 45);
    r.on_orientation(1);
    feed(r, sound, 45, 120);
  }
  const auto finished = events.of(RecorderEvent::Kind::file_finished);
  ASSERT_EQ(finished.size(), 2u);
  const struct {
    int first_picture, pictures;
  } parts[] = {{0, 45}, {60, 60}};  // pictures 45 to 59 are in neither
  for (std::size_t f = 0; f < 2; ++f) {
    SCOPED_TRACE(finished[f].path);
    const Probe video = probe(finished[f].path);
    const testing_support::SoundProbe audio = testing_support::probe_sound(finished[f].path);
    EXPECT_EQ(video.frames, parts[f].pictures);
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_NEAR(audio.end, parts[f].pictures / 30.0, 1 / 30.0);
    EXPECT_NEAR(audio.end, video.duration, 1 / 30.0);
    const std::vector<float> pcm = testing_support::decode_sound(finished[f].path);
    // The tone runs to the very end: the file's last sound is the phone's, not padding.
    EXPECT_NEAR(testing_support::rms(pcm, pcm.size() - 2400, 2400), 0.5 / std::sqrt(2.0), 0.03);
    const std::vector<double> marks =
        marks_in(pcm, {30, 75}, parts[f].first_picture, parts[f].first_picture + parts[f].pictures);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_NEAR(marks[0], (f == 0 ? 30 : 75 - 60) / 30.0, 0.006);
  }
}

// Sound that stops (the helper closed its audio pipe) leaves the pictures going on with
// silence beside them; a recording without sound has no sound track, whatever reaches its tap.
TEST_F(StreamRecorderTest, SoundThatStopsIsSilenceAndNoSoundIsNoTrack) {
  for (const bool with_sound : {true, false}) {
    SCOPED_TRACE(with_sound);
    const TempDir out;
    Events ev;
    auto o = options_for(out.path(), ev, clock);
    o.sound = with_sound;
    StreamRecorder r(std::move(o), 0);
    SoundSource sound{r.pcm_tap(), clock(), {}};
    sound.lost = [](std::int64_t k) { return k >= 150; };  // nothing after 1.5 s
    feed(r, sound, 0, 120);
    r.stop();
    const auto finished = ev.of(RecorderEvent::Kind::file_finished);
    ASSERT_EQ(finished.size(), 1u);
    const testing_support::SoundProbe audio = testing_support::probe_sound(finished[0].path);
    EXPECT_EQ(probe(finished[0].path).frames, 120);
    EXPECT_EQ(audio.present, with_sound);
    if (!with_sound) continue;
    EXPECT_NEAR(audio.end, 4.0, 1 / 30.0);
    const std::vector<float> pcm = testing_support::decode_sound(finished[0].path);
    EXPECT_NEAR(testing_support::rms(pcm, 48000, 24000), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LT(testing_support::rms(pcm, 2 * 48000, 96000), 0.001);
  }
}

TEST_F(StreamRecorderTest, UnitsBeforeTheFirstIdrAreLeftOut) {
  {
    StreamRecorder r(options_for(dir.path(), events, clock), 0);
    feed(r, 10, 70);
  }
  const auto finished = events.of(RecorderEvent::Kind::file_finished);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(probe(finished[0].path).frames, 40);
}

// A recorder whose thread is stuck (a stalled disk) still never holds up the producer: the
// units it cannot queue are dropped and counted, and the file goes on from the next IDR.
TEST_F(StreamRecorderTest, AFullQueueDropsUnitsWithoutBlockingAndResumesAtAnIdr) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto o = options_for(dir.path(), events, clock);
  o.max_queued_units = 4;
  o.on_event = [&](const RecorderEvent& e) {
    events.add(e);
    if (e.kind != RecorderEvent::Kind::file_started) return;
    std::unique_lock g(m);
    cv.wait_for(g, 10s, [&] { return release; });
  };
  StreamRecorder r(std::move(o), 0);
  feed(r, 0, 1);
  {
    // The thread now sits in the file_started event.
    std::unique_lock g(events.m);
    ASSERT_TRUE(events.cv.wait_for(g, 10s, [&] { return !events.list.empty(); }));
  }
  const auto before = std::chrono::steady_clock::now();
  feed(r, 1, 40);  // 39 units, room for 4
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(r.dropped(), 35u);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  // At about the pace of a phone, so that the recorder keeps up (a loaded machine may still
  // drop a few, which the checks below allow).
  for (std::size_t i = 40; i < 120; ++i) {
    feed(r, i, i + 1);
    std::this_thread::sleep_for(5ms);
  }
  r.stop();
  const auto finished = events.of(RecorderEvent::Kind::file_finished);
  ASSERT_EQ(finished.size(), 1u);
  // Units 0 to 4, then nothing until an IDR; the file decodes whole.
  EXPECT_GT(finished[0].frames, 5);
  EXPECT_EQ(probe(finished[0].path).frames, finished[0].frames);
  const auto run =
      run_program("ffmpeg", {"-v", "error", "-i", finished[0].path.string(), "-f", "null", "-"});
  EXPECT_EQ(run.err, "");
}

TEST_F(StreamRecorderTest, AnUnwritableFolderStopsTheRecordingWithTheReason) {
  const std::filesystem::path file = dir.path() / "plain-file";
  std::ofstream(file) << "x";
  {
    StreamRecorder r(options_for(file / "Videos", events, clock), 0);
    feed(r, 0, 40);
  }
  const auto failed = events.of(RecorderEvent::Kind::failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].path, file / "Videos" / "take.mp4");
  EXPECT_EQ(failed[0].error, "Not a directory");
  EXPECT_TRUE(events.of(RecorderEvent::Kind::file_finished).empty());
}

// A recording process killed mid-file leaves a file that plays up to its last fragment, its
// sound too when it has some.
TEST(StreamRecorderKilled, LeavesAFileThatPlaysUpToItsLastFragment) {
  for (const bool with_sound : {false, true}) {
    SCOPED_TRACE(with_sound);
    TempDir out;
    sys::SpawnOptions o;
    o.exe = "/proc/self/exe";
    o.argv = {"orvella_record_tests", KILL_CHILD_FLAG, out.path().string(),
              with_sound ? "sound" : "silent"};
    auto child = sys::ChildProcess::spawn(o);
    const auto file = out.path() / "take.mp4";
    // Wait until a few fragments (about one a second) are on disk.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      if (std::filesystem::file_size(file, ec) > 40000 && !ec) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1500ms);
    child->kill();
    ASSERT_TRUE(child->wait_for(Seconds(5.0)));
    EXPECT_EQ(child->term_signal(), SIGKILL);
    // At least the first fragment (a second of pictures, fewer on a loaded machine); a fragment
    // cut off by the kill may follow it.
    const Probe p = probe(file);
    EXPECT_GE(p.frames, 10);
    EXPECT_EQ(p.width, 96);
    const auto run = run_program("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    const testing_support::SoundProbe audio = testing_support::probe_sound(file);
    EXPECT_EQ(audio.present, with_sound);
    if (with_sound) {
      EXPECT_EQ(testing_support::dominant_frequency(testing_support::decode_sound(file)), 1000);
    }
  }
}

// The killed process: records the test stream in a loop at 30 pictures per second, with a
// 1 kHz tone in 10 ms blocks when `sound`.
int record_until_killed(const std::filesystem::path& folder, bool sound) {
  StreamRecorderOptions o;
  o.folder = folder;
  o.stem = "take";
  o.sound = sound;
  StreamRecorder r(std::move(o), 0);
  const std::shared_ptr<audio::PcmTap> tap = r.pcm_tap();
  const auto& s = portrait_stream();
  const MonoTime t0 = mono_now();
  std::int64_t block = 0;
  for (std::size_t i = 0;; i = (i + 1) % s.aus.size()) {
    r.on_au(s.aus[i], s.idr[i]);
    std::this_thread::sleep_for(33ms);
    for (; t0 + std::chrono::milliseconds(10 * (block + 1)) <= mono_now(); ++block) {
      tap->on_pcm(testing_support::tone(1000, 0.5, block * 480, 480), mono_now());
    }
  }
}

}  // namespace
}  // namespace orvella::record

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == orvella::record::KILL_CHILD_FLAG) {
    return orvella::record::record_until_killed(argv[2], std::string(argv[3]) == "sound");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
