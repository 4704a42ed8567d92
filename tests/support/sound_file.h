#pragma once

// The sound of a recording as tests see it: a test tone to record, and what ffprobe and ffmpeg
// read back from a file's first audio stream (its codec and length, and the samples decoded).

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace orvella::testing_support {

inline constexpr int TONE_RATE = 48000;

// Interleaved stereo 16-bit samples of a sine of `hz` at `amplitude` (1.0 is full scale), for
// the `count` sample frames from frame `first` on: consecutive calls continue the wave.
inline std::vector<std::int16_t> tone(double hz, double amplitude, std::int64_t first,
                                      std::int64_t count) {
  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(count) * 2);
  for (std::int64_t i = first; i < first + count; ++i) {
    const double v =
        amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / TONE_RATE);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    out.push_back(s);
    out.push_back(s);
  }
  return out;
}

struct SoundProbe {
  bool present = false;  // the file has an audio stream
  std::string codec;
  int sample_rate = 0;
  int channels = 0;
  // Seconds on the file's time line, where the pictures start at 0. The AAC encoder's priming
  // lies before 0 (players skip it), so `start` is negative.
  double start = 0;
  double end = 0;
};

inline SoundProbe probe_sound(const std::filesystem::path& file) {
  const auto run = run_program("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_streams",
                                           "-of", "json", file.string()});
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  SoundProbe p;
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return p;
  const auto& s = j["streams"][0];
  p.present = true;
  p.codec = s.value("codec_name", "");
  p.sample_rate = std::stoi(s.value("sample_rate", "0"));
  p.channels = s.value("channels", 0);
  p.start = std::stod(s.value("start_time", "0"));
  p.end = p.start + std::stod(s.value("duration", "0"));
  return p;
}

// The file's first audio stream decoded by ffmpeg to mono floats at TONE_RATE (the left
// channel), from the file's time 0 to the track's end, as a player plays it beside the
// pictures: the encoder's priming before 0 and the padding of its last frame left out.
inline std::vector<float> decode_sound(const std::filesystem::path& file) {
  const SoundProbe p = probe_sound(file);
  const auto run = run_program(
      "ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-af", "pan=mono|c0=c0",
                 "-ar", std::to_string(TONE_RATE), "-f", "f32le", "-"});
  std::vector<float> out(run.out.size() / sizeof(float));
  std::memcpy(out.data(), run.out.data(), out.size() * sizeof(float));
  const auto before = static_cast<std::size_t>(std::lround(std::max(0.0, -p.start) * TONE_RATE));
  const auto length = static_cast<std::size_t>(std::lround(std::max(0.0, p.end) * TONE_RATE));
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(before, out.size())));
  if (out.size() > length) out.resize(length);
  return out;
}

// The power of `hz` in samples [from, from + count) (Goertzel).
inline double power_at(const std::vector<float>& s, double hz, std::size_t from,
                       std::size_t count) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / TONE_RATE);
  double a = 0, b = 0;
  for (std::size_t i = from; i < from + count && i < s.size(); ++i) {
    const double c = s[i] + k * a - b;
    b = a;
    a = c;
  }
  return a * a + b * b - k * a * b;
}

// The frequency, in steps of 10 Hz from 50 Hz to 10 kHz, with the most power in the samples.
inline double dominant_frequency(const std::vector<float>& s) {
  double best = 0, best_power = -1;
  for (double hz = 50; hz <= 10000; hz += 10) {
    const double p = power_at(s, hz, 0, s.size());
    if (p > best_power) {
      best_power = p;
      best = hz;
    }
  }
  return best;
}

// The root mean square of samples [from, from + count).
inline double rms(const std::vector<float>& s, std::size_t from, std::size_t count) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = from; i < from + count && i < s.size(); ++i, ++n) sum += s[i] * s[i];
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

// Where the first stretch of silence at least `min_length` samples long starts, looking from
// sample `from` on; -1 when there is none. Silence: every sample below `level`.
inline std::int64_t silence_start(const std::vector<float>& s, std::size_t from,
                                  std::size_t min_length, float level = 0.05f) {
  std::size_t run = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    run = std::abs(s[i]) < level ? run + 1 : 0;
    if (run >= min_length) return static_cast<std::int64_t>(i + 1 - run);
  }
  return -1;
}

}  // namespace orvella::testing_support
