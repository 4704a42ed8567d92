#pragma once

// StreamRecorder writes the phone's H.264 exactly as it arrives into MP4 files, without
// re-encoding. It sits on the decoder host as its UnitTap: producers (network connection
// threads, the USB reader) only copy each unit into a bounded queue, and the recorder's own
// thread "stream-rec" does the writing, so a slow disk costs the receiving path nothing; when
// the queue is full the unit is dropped and counted, and the file waits for the next IDR.
//
// Every file plays upright: it starts at an IDR, carries the phone's turn as its display
// matrix, and a new file begins when the orientation or the picture size changes. The host
// hands the orientation over on the producer's thread in order with the units, so the split
// falls exactly at the turn. The units between the turn and the next IDR are left out, since
// they cannot start a file.
//
// A recording with sound takes the source's PCM through pcm_tap() into the same queue, and
// each file carries it as an AAC track on the pictures' clock: a file's sound starts and ends
// with its pictures, so a split at a turn keeps both parts in step.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvella/audio/pcm.h"
#include "orvella/base/clock.h"
#include "orvella/decoder/host.h"
#include "orvella/record/event.h"

namespace orvella::record {

struct StreamRecorderOptions {
  std::filesystem::path folder;
  // File names: "{stem}.mp4", then "{stem} (2).mp4", "{stem} (3).mp4" for the parts after a
  // split.
  std::string stem;
  // Clockwise turn that shows a width x height picture upright for an orientation code.
  std::function<int(int width, int height, int orientation)> rotation;
  // Called on the recorder's thread; must not call back into the recorder.
  std::function<void(const RecorderEvent&)> on_event;
  // Each file gets a sound track, fed through pcm_tap(); silent where no sound arrives.
  bool sound = false;
  std::size_t max_queued_bytes = 64u << 20;
  std::size_t max_queued_units = 1024;
  ClockFn clock = mono_now;
};

class StreamRecorder final : public decoder::UnitTap {
 public:
  // Starts the recorder's thread; the first file is created at the first IDR. `orientation`
  // holds until on_orientation() says otherwise (DecoderHost::set_tap does at once).
  StreamRecorder(StreamRecorderOptions options, int orientation);
  // stop().
  ~StreamRecorder() override;
  StreamRecorder(const StreamRecorder&) = delete;
  StreamRecorder& operator=(const StreamRecorder&) = delete;

  // Producer threads: never wait beyond the queue's lock, held for a move.
  void on_au(std::span<const std::uint8_t> au, bool is_idr) override;
  void on_raw(std::span<const std::uint8_t> data) override;

  // The phone's orientation code from now on, in order with the units. Never dropped.
  void on_orientation(int orientation) override;

  // Where the source hands its sound (with `sound` set; ignored otherwise). The tap copies each
  // block into the queue and returns; it holds the recorder's state, not the recorder, and
  // takes nothing once the recorder has stopped.
  std::shared_ptr<audio::PcmTap> pcm_tap() const;

  // Writes what is queued, finishes the file and ends the thread. Blocks up to `limit`; a
  // thread still writing then (a stalled disk) is left to finish on its own.
  void stop(Seconds limit = Seconds(3.0));

  // Units dropped because the queue was full.
  std::uint64_t dropped() const;
  // Blocks of sound dropped because the queue was full.
  std::uint64_t dropped_sound() const;

 private:
  struct State;
  std::shared_ptr<State> _s;
};

}  // namespace orvella::record
