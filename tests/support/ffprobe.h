#pragma once

// What ffprobe (FFmpeg's command-line tool) reads from a video file's first video stream, for
// tests that check the files they made with a reader other than our own.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "tests/support/run_program.h"

namespace orvella::testing_support {

struct Probe {
  int frames = -1;  // decoded frames counted; -1 when ffprobe could not read the file
  int width = 0, height = 0;
  int rotation = 0;  // the display matrix as ffprobe reports it (counter-clockwise)
  double duration = 0;
};

inline Probe probe(const std::filesystem::path& file) {
  const auto run = run_program("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_streams", "-of", "json", file.string()});
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  Probe p;
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return p;
  const auto& s = j["streams"][0];
  p.frames = std::stoi(s.value("nb_read_frames", "-1"));
  p.width = s.value("width", 0);
  p.height = s.value("height", 0);
  p.duration = std::stod(s.value("duration", "0"));
  for (const auto& sd : s.value("side_data_list", nlohmann::json::array())) {
    if (sd.contains("rotation")) p.rotation = sd["rotation"].get<int>();
  }
  return p;
}

}  // namespace orvella::testing_support
