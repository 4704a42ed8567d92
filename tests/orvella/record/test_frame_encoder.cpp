// The encoder of what the audience sees: real libx264, files read back with ffprobe.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "orvella/record/frame_encoder.h"
#include "tests/support/h264_test_stream.h"
#include "tests/support/run_program.h"
#include "tests/support/sound_file.h"
#include "tests/support/temp_dir.h"

namespace orvella::record {
namespace {

using testing_support::run_program;
using testing_support::TempDir;
using namespace std::chrono_literals;

nlohmann::json probe_stream(const std::filesystem::path& file) {
  const auto run = run_program("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_streams", "-of", "json", file.string()});
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return {};
  return j["streams"][0];
}

BgraPicture picture(int w, int h, int index, MonoTime when) {
  auto pic = std::make_shared<test::Picture>(test::test_picture(w, h, index));
  return BgraPicture{pic->bgra.data(), w, h, w * 4, when, pic};
}

struct Events {
  std::mutex m;
  std::vector<RecorderEvent> list;
};

FrameEncoderOptions options(const std::filesystem::path& path, Events& events) {
  FrameEncoderOptions o;
  o.path = path;
  o.width = 320;
  o.height = 240;
  o.fps = 60;
  o.on_event = [&events](const RecorderEvent& e) {
    std::lock_guard g(events.m);
    events.list.push_back(e);
  };
  return o;
}

// Pictures taken 1/60 s apart make a file of that rate and length, whatever the encoder's
// own speed.
TEST(FrameEncoder, KeepsTheCaptureTimes) {
  TempDir dir;
  Events events;
  const auto path = dir.path() / "shown.mp4";
  {
    FrameEncoder enc(options(path, events));
    const MonoTime t0 = mono_now();
    for (int i = 0; i < 120; ++i) {
      // Waits for the thread, as the GUI's capture would skip a busy encoder.
      while (!enc.ready()) std::this_thread::sleep_for(1ms);
      enc.offer(picture(320, 240, i, t0 + std::chrono::microseconds(i * 16667)));
    }
    enc.stop();
    EXPECT_EQ(enc.dropped(), 0u);
    EXPECT_EQ(enc.encoded(), 120u);
  }
  const auto s = probe_stream(path);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.value("nb_read_frames", ""), "120");
  EXPECT_EQ(s.value("width", 0), 320);
  EXPECT_EQ(s.value("height", 0), 240);
  EXPECT_NEAR(std::stod(s.value("duration", "0")), 2.0, 0.05);
  std::lock_guard g(events.m);
  ASSERT_EQ(events.list.size(), 2u);
  EXPECT_EQ(events.list[1].kind, RecorderEvent::Kind::file_finished);
  EXPECT_EQ(events.list[1].frames, 120);
}

// Offering faster than the encoder works never waits: the picture waiting is replaced, and
// what was encoded still plays.
TEST(FrameEncoder, OfferingFasterThanItEncodesReplacesTheWaitingPicture) {
  TempDir dir;
  Events events;
  const auto path = dir.path() / "shown.mp4";
  FrameEncoder enc(options(path, events));
  const MonoTime t0 = mono_now();
  const auto pic = picture(320, 240, 0, t0);
  for (int i = 0; i < 500; ++i) {
    BgraPicture p = pic;
    p.when = t0 + std::chrono::microseconds(i * 1000);
    enc.offer(p);
  }
  enc.stop();
  EXPECT_GT(enc.dropped(), 0u);
  EXPECT_EQ(enc.dropped() + enc.encoded(), 500u);
  EXPECT_EQ(probe_stream(path).value("nb_read_frames", ""), std::to_string(enc.encoded()));
}

// The view may change size during a recording: its pictures are scaled to the file's size.
TEST(FrameEncoder, ScalesPicturesOfAnotherSize) {
  TempDir dir;
  Events events;
  const auto path = dir.path() / "shown.mp4";
  {
    FrameEncoder enc(options(path, events));
    const MonoTime t0 = mono_now();
    const int sizes[][2] = {{320, 240}, {640, 480}, {161, 99}};
    for (int i = 0; i < 3; ++i) {
      while (!enc.ready()) std::this_thread::sleep_for(1ms);
      enc.offer(picture(sizes[i][0], sizes[i][1], i, t0 + std::chrono::milliseconds(i * 20)));
    }
    enc.stop();
    EXPECT_EQ(enc.encoded(), 3u);
  }
  const auto s = probe_stream(path);
  EXPECT_EQ(s.value("nb_read_frames", ""), "3");
  EXPECT_EQ(s.value("width", 0), 320);
}

// With sound, the file carries the tone as AAC beside the pictures, as long as they are and in
// step with them: the silence at the second second is one second in. Without, no sound track,
// whatever reaches the tap.
TEST(FrameEncoder, RecordsTheSoundBesideThePicturesWhenItHasSound) {
  for (const bool with_sound : {true, false}) {
    SCOPED_TRACE(with_sound);
    TempDir dir;
    Events events;
    const auto path = dir.path() / "shown.mp4";
    auto o = options(path, events);
    o.sound = with_sound;
    {
      FrameEncoder enc(std::move(o));
      const std::shared_ptr<audio::PcmTap> tap = enc.pcm_tap();
      const MonoTime t0 = mono_now();
      std::int64_t block = 0;  // 10 ms each, read 3 ms after their last sample
      auto sound_until = [&](MonoTime now) {
        for (;; ++block) {
          const MonoTime read = t0 + std::chrono::milliseconds(10 * (block + 1) + 3);
          if (read > now) break;
          std::vector<std::int16_t> pcm = testing_support::tone(1000, 0.5, block * 480, 480);
          if (block >= 100 && block < 110) std::fill(pcm.begin(), pcm.end(), 0);  // 1.0 s
          tap->on_pcm(pcm, read);
        }
      };
      for (int i = 0; i < 120; ++i) {
        const MonoTime when = t0 + std::chrono::microseconds(i * 16667);
        sound_until(when);
        while (!enc.ready()) std::this_thread::sleep_for(1ms);
        if (i < 119) {
          enc.offer(picture(320, 240, i, when));
        } else {
          enc.stop_with(picture(320, 240, i, when));
        }
      }
      EXPECT_EQ(enc.encoded(), 120u);
    }
    const auto video = probe_stream(path);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.value("nb_read_frames", ""), "120");
    const testing_support::SoundProbe audio = testing_support::probe_sound(path);
    EXPECT_EQ(audio.present, with_sound);
    if (!with_sound) continue;
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_NEAR(audio.end, std::stod(video.value("duration", "0")), 1 / 60.0);
    const std::vector<float> pcm = testing_support::decode_sound(path);
    EXPECT_EQ(testing_support::dominant_frequency(pcm), 1000);
    EXPECT_NEAR(testing_support::silence_start(pcm, 0, 2400) / 48000.0, 1.0, 0.006);
  }
}

TEST(FrameEncoder, AnUnwritableFolderIsReportedOnce) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  Events events;
  FrameEncoder enc(options(dir.path() / "file" / "shown.mp4", events));
  for (int i = 0; i < 3; ++i) {
    while (!enc.ready()) std::this_thread::sleep_for(1ms);
    enc.offer(picture(320, 240, i, mono_now()));
  }
  enc.stop();
  std::lock_guard g(events.m);
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].kind, RecorderEvent::Kind::failed);
  EXPECT_EQ(events.list[0].error, "Not a directory");
}

}  // namespace
}  // namespace orvella::record
