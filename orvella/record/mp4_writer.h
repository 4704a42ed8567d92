#pragma once

// Mp4Writer, one H.264 track written without re-encoding into a fragmented MP4, with an AAC
// track beside it when the recording has sound: the header (with an empty moov) goes out
// first, then a fragment about every second, so a file cut off by a crash or a full disk still
// plays up to its last fragment. The picture's turn is the track's display matrix, which
// players apply when they show it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace orvella::record {

// Timestamps given to write() count ticks of this clock.
inline constexpr int TIMESCALE = 90000;

// A file could not be created or written; what() is the system's reason ("No space left on
// device").
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TrackInfo {
  int width = 0;
  int height = 0;
  int rotation = 0;  // clockwise turn the player applies: 0, 90, 180 or 270
  // The parameter sets, Annex-B: a start code before each SPS and PPS.
  std::vector<std::uint8_t> parameter_sets;
};

// An AAC track; its timestamps count samples.
struct SoundTrackInfo {
  int sample_rate = 0;
  int channels = 0;
  int frame_size = 0;  // samples per AAC frame
  int bit_rate = 0;
  // The encoder's AudioSpecificConfig.
  std::vector<std::uint8_t> config;
};

class Mp4Writer {
 public:
  // Creates (or truncates) the file and writes the header. Throws WriteError.
  Mp4Writer(const std::filesystem::path& path, const TrackInfo& track,
            const SoundTrackInfo* sound = nullptr);
  // Finishes the file if finish() was not called, swallowing errors (the file then ends at
  // its last whole fragment).
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // One access unit (Annex-B) shown at `pts` TIMESCALE ticks from the file's start for
  // `duration` ticks; pts must grow. Without a duration (0) the last interval stands in: a
  // unit's own is known only when the next one arrives, and the muxer needs one for the last
  // sample of each fragment. Throws WriteError.
  void write(std::span<const std::uint8_t> au, std::int64_t pts, bool key,
             std::int64_t duration = 0);
  // One AAC frame at `pts` samples from the file's start (negative for the encoder's priming,
  // which players skip), lasting `duration` samples. Only with a sound track. Throws
  // WriteError.
  void write_sound(std::span<const std::uint8_t> frame, std::int64_t pts, std::int64_t duration);
  // Writes the last fragment and the index. Throws WriteError; the file is closed either way.
  void finish();

  std::int64_t frames() const { return _frames; }
  // Where the pictures written so far end, in TIMESCALE ticks: the last one's start plus its
  // duration; 0 before the first.
  std::int64_t video_end() const { return _last_pts < 0 ? 0 : _last_pts + _last_duration; }
  const std::filesystem::path& path() const { return _path; }

 private:
  struct Context;
  std::filesystem::path _path;
  std::unique_ptr<Context> _ctx;
  std::int64_t _frames = 0;
  std::int64_t _last_pts = -1;
  std::int64_t _last_duration = 0;
};

}  // namespace orvella::record
