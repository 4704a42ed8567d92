// The jitter buffer on simulated time: a producer at the phone's rate and a consumer at the
// sound card's, with a sound card that holds what it was given until it has played it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvella/audio/playout.h"

namespace orvella::audio {
namespace {

constexpr double RATE = SAMPLE_RATE;

// Interleaved stereo frames whose left and right channels count up from `first` (and its
// negation), so every frame says which one it is.
std::vector<std::int16_t> counting(int first, int frames) {
  std::vector<std::int16_t> pcm;
  for (int f = 0; f < frames; ++f) {
    pcm.push_back(static_cast<std::int16_t>(first + f));
    pcm.push_back(static_cast<std::int16_t>(-(first + f)));
  }
  return pcm;
}

// A 1 kHz sine at -6 dBFS, continuing from frame `first` of a source running at `rate`.
std::vector<std::int16_t> tone(std::int64_t first, int frames, double rate = RATE) {
  std::vector<std::int16_t> pcm;
  for (int f = 0; f < frames; ++f) {
    const double v = 16384.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(first + f) / rate);
    pcm.push_back(static_cast<std::int16_t>(std::lround(v)));
    pcm.push_back(static_cast<std::int16_t>(std::lround(v)));
  }
  return pcm;
}

std::vector<std::int16_t> pull(Playout& p, int frames, std::size_t sink_queued = 0) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * CHANNELS);
  p.pull(out, sink_queued);
  return out;
}

bool silent(const std::vector<std::int16_t>& pcm) {
  return std::all_of(pcm.begin(), pcm.end(), [](std::int16_t s) { return s == 0; });
}

int frames(double seconds) {
  return static_cast<int>(std::lround(seconds * RATE));
}

TEST(Playout, WaitsForTheTargetThenPassesTheSoundUnchanged) {
  Playout p;  // 50 ms target
  p.push(counting(1, frames(0.03)));
  // 30 ms queued and 10 ms in the sound card: not enough yet, and nothing is consumed.
  EXPECT_TRUE(silent(pull(p, 240, frames(0.01))));
  EXPECT_EQ(p.buffered(), static_cast<std::size_t>(frames(0.03)));
  p.push(counting(1 + frames(0.03), frames(0.03)));
  // 60 ms queued, 10 ms in the card: the oldest 20 ms are cut, so the sound starts exactly
  // the target behind the newest.
  const std::vector<std::int16_t> out = pull(p, 480, frames(0.01));
  const int first = 1 + frames(0.02);
  EXPECT_EQ(out, counting(first, 480));
  EXPECT_EQ(p.stats().dropped_frames, static_cast<std::uint64_t>(frames(0.02)));
}

// Without drift correction, so that the sound passes sample for sample.
PlayoutOptions steady() {
  PlayoutOptions o;
  o.kp = 0;
  o.ki = 0;
  return o;
}

TEST(Playout, RunningDryGivesSilenceAndWaitsForTheTargetAgain) {
  Playout p(steady());
  p.push(counting(1, frames(0.05)));
  EXPECT_EQ(pull(p, 1000), counting(1, 1000));
  // More asked than held: what is there, then silence (the last two frames wait for the
  // neighbours their interpolation needs).
  const std::vector<std::int16_t> dry = pull(p, frames(0.05));
  const std::size_t played = frames(0.05) - 1000 - 2;
  EXPECT_EQ(std::vector<std::int16_t>(dry.begin(), dry.begin() + 2 * played),
            counting(1001, static_cast<int>(played)));
  EXPECT_TRUE(silent(std::vector<std::int16_t>(dry.begin() + 2 * played, dry.end())));
  EXPECT_EQ(p.stats().underruns, 1u);
  p.push(counting(5000, 100));
  EXPECT_TRUE(silent(pull(p, 100)));  // below the target again
}

TEST(Playout, KeepsTheNewestWhenFullAndCutsABacklogToTheTarget) {
  PlayoutOptions o;
  o.capacity = Seconds(0.1);
  Playout p(o);
  p.push(counting(1, frames(0.25)));
  EXPECT_EQ(p.buffered(), static_cast<std::size_t>(frames(0.1)));
  // Playing: a stalled sound card let 200 ms pile up; it plays on from the target.
  Playout q;
  q.push(counting(1, frames(0.05)));
  pull(q, 240);
  q.push(counting(10000, frames(0.2)));
  const std::vector<std::int16_t> out = pull(q, 240);
  const int newest = 10000 + frames(0.2) - 1;
  EXPECT_EQ(out.front(), newest - frames(0.05) + 1);
  EXPECT_GT(q.stats().dropped_frames, 0u);
}

TEST(Playout, GainRampsWithoutAStep) {
  PlayoutOptions o;
  o.target = Seconds(0.01);
  Playout p(o);
  // Constant sound arriving as fast as it plays, 5 ms at a time.
  const auto play = [&p](int n) {
    std::vector<std::int16_t> out;
    for (int done = 0; done < n; done += 240) {
      p.push(std::vector<std::int16_t>(240 * CHANNELS, 20000));
      const std::vector<std::int16_t> piece = pull(p, 240);
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  };
  play(frames(0.01));
  p.set_gain(0.0f);
  const std::vector<std::int16_t> fading = play(frames(0.02));
  for (std::size_t i = 2; i < fading.size(); i += 2) {
    EXPECT_LE(std::abs(fading[i] - fading[i - 2]), 20000 / frames(0.01) + 1) << i;
  }
  EXPECT_EQ(fading.back(), 0);
  EXPECT_TRUE(silent(play(480)));  // muted, and still consuming in step
  p.set_gain(0.5f);
  const std::vector<std::int16_t> back = play(frames(0.02));
  EXPECT_EQ(back.back(), 10000);
}

// The phone's clock runs fast or slow against the sound card's; the queue must hold its target
// and the sound must stay smooth. Simulated: the sound card plays 240 frames every 5 ms and
// holds 20 ms; the phone delivers 1024-frame blocks when its clock says they are complete.
struct DriftCase {
  double ppm;
};
class PlayoutDrift : public testing::TestWithParam<DriftCase> {};

TEST_P(PlayoutDrift, HoldsTheTargetWithoutJumps) {
  const double ppm = GetParam().ppm;
  Playout p;
  const double source_rate = RATE * (1.0 + ppm * 1e-6);
  constexpr int BLOCK = 1024, PERIOD = 240, CARD = 960;
  std::int64_t sent = 0;
  std::size_t card = 0;  // frames the simulated card holds
  double lo = 1, hi = 0, max_step = 0;
  std::int16_t prev = 0;
  std::uint64_t dropped_at_start = 0;  // cut down to the target as playing began
  const int periods = 300 * 200;       // five minutes
  for (int k = 0; k < periods; ++k) {
    const double now = k * (PERIOD / RATE);
    while (static_cast<double>(sent + BLOCK) / source_rate <= now) {
      p.push(tone(sent, BLOCK, source_rate));
      sent += BLOCK;
    }
    card = card > PERIOD ? card - PERIOD : 0;
    const auto out = pull(p, static_cast<int>(CARD - card), card);
    card = CARD;
    const PlayoutStats s = p.stats();
    if (k == 200) dropped_at_start = s.dropped_frames;
    if (now > 120) {  // settled
      lo = std::min(lo, s.fill);
      hi = std::max(hi, s.fill);
      for (std::size_t i = 0; i < out.size(); i += 2) {
        max_step = std::max(max_step, std::abs(static_cast<double>(out[i]) - prev));
        prev = out[i];
      }
    } else if (!out.empty()) {
      prev = out[out.size() - 2];
    }
  }
  const PlayoutStats s = p.stats();
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_EQ(s.dropped_frames, dropped_at_start);
  EXPECT_NEAR(s.ratio, 1.0 + ppm * 1e-6, 20e-6);
  EXPECT_NEAR(lo, 0.05, 0.004);
  EXPECT_NEAR(hi, 0.05, 0.004);
  EXPECT_LT(hi - lo, 0.005);
  // A 1 kHz sine at 16384 moves at most 2 pi 1000 / 48000 * 16384 = 2145 per sample; a
  // dropped or repeated stretch would jump further.
  EXPECT_LT(max_step, 2200);
}

INSTANTIATE_TEST_SUITE_P(Clocks, PlayoutDrift,
                         testing::Values(DriftCase{300}, DriftCase{-300}, DriftCase{0},
                                         DriftCase{900}),
                         [](const testing::TestParamInfo<DriftCase>& info) {
                           const int ppm = static_cast<int>(info.param.ppm);
                           return (ppm < 0 ? "slow" : "fast") + std::to_string(std::abs(ppm)) +
                                  "ppm";
                         });

}  // namespace
}  // namespace orvella::audio
