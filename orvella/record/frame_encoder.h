#pragma once

// FrameEncoder turns BGRA pictures into an H.264 MP4 with libx264 on a thread of its own,
// "shown-rec", for recordings of what the audience sees. The GUI thread hands over one
// picture at a time and never waits: while the thread is still busy with the last one, a new
// picture replaces the one waiting and the replaced one is counted as dropped. Timestamps are
// the capture times, so the file keeps real time whatever was dropped.
//
// With sound, the source's PCM comes through pcm_tap() and goes into the file as an AAC track
// on the same clock as the pictures, from the first picture to the end of the last.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "orvella/audio/pcm.h"
#include "orvella/base/clock.h"
#include "orvella/record/event.h"

namespace orvella::record {

// One picture of `width` x `height` pixels: `height` rows of `stride` bytes, BGRA, top row
// first. `keep` holds whatever owns the bytes until the encoder is done with them. A picture
// of another size than the file's is scaled on the encoder's thread.
struct BgraPicture {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  MonoTime when{};
  std::shared_ptr<const void> keep;
};

struct FrameEncoderOptions {
  std::filesystem::path path;
  int width = 0;   // even
  int height = 0;  // even
  int fps = 60;    // the expected rate, for the encoder's rate control and key-frame spacing
  // The file gets a sound track, fed through pcm_tap(); silent where no sound arrives.
  bool sound = false;
  // Sound waiting for the thread beyond this is dropped.
  std::size_t max_queued_sound_bytes = 4u << 20;
  // Called on the encoder's thread; must not call back into the encoder.
  std::function<void(const RecorderEvent&)> on_event;
};

class FrameEncoder {
 public:
  // Starts the thread; the file is created with the first picture.
  explicit FrameEncoder(FrameEncoderOptions options);
  ~FrameEncoder();  // stop()
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // The thread is idle: a picture offered now is encoded at once. The GUI asks before it
  // renders one, so that it spends no time on pictures that would be dropped. Takes a lock
  // held only for a flag or a pointer swap.
  bool ready() const;
  // Hands over a picture. Never waits beyond that lock.
  void offer(BgraPicture picture);
  // Encodes what is waiting, finishes the file and ends the thread. Blocks up to `limit`; a
  // thread still busy then is left to finish on its own.
  void stop(Seconds limit = Seconds(3.0));
  // stop() with `last` as the file's last picture (replacing one waiting): it lasts a frame
  // period, so the file ends when the recording did.
  void stop_with(BgraPicture last, Seconds limit = Seconds(3.0));

  // Where the source hands its sound (with `sound` set; ignored otherwise). Copies each block
  // into a bounded queue and returns; holds the encoder's state, not the encoder, and takes
  // nothing once the encoder has stopped.
  std::shared_ptr<audio::PcmTap> pcm_tap() const;

  std::uint64_t dropped() const;
  std::uint64_t encoded() const;

 private:
  struct State;
  std::shared_ptr<State> _s;
};

}  // namespace orvella::record
