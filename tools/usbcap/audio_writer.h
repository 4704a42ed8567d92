#pragma once

// The stream command's sound: every audio sample buffer of the device, converted to
// interleaved s16le stereo at 48 kHz (pcm.h), written to a descriptor the caller gave
// (--audio-fd) with nothing around it. The video must never wait for the sound's reader, so
// the descriptor is written without blocking: while it is full, whole sample buffers are
// dropped and counted; once it is closed, sound ends and the video goes on.
//
// The format comes from the device's AFMT request or from a sample buffer's own format
// description, the newer one winning. A format we cannot play, sound without any format, and
// sample buffers whose size does not fit their format or sample count are logged (once, or
// rarely when they repeat) and never written: a wrong guess would reach the audience as noise.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "screencapture/samplebufconsumer.h"
#include "tools/usbcap/pcm.h"

namespace usbcap {

class AudioWriter final : public screencapture::CmSampleBufConsumer {
 public:
  // What happened to the sound so far, in sample buffers and frames (one sample per channel).
  struct Counters {
    std::uint64_t writtenBuffers = 0;
    std::uint64_t writtenFrames = 0;
    std::uint64_t droppedBuffers = 0;  // the descriptor was full
    std::uint64_t droppedFrames = 0;
    std::uint64_t rejectedBuffers = 0;  // no playable format, or not whole frames as declared
  };

  // fd is written, never closed; it is switched to non-blocking writes here. Called on the
  // thread that then runs the processor.
  explicit AudioWriter(int fd);

  // Audio samples only; anything else is ignored. Always succeeds: what cannot be played is
  // logged here, at the rate a listener needs, instead of once per sample buffer.
  screencapture::common::Error Consume(
      const screencapture::coremedia::CMSampleBuffer& sample) override;
  void SetAudioFormat(const screencapture::coremedia::AudioStreamBasicDescription& format) override;
  void Stop() override {}

  // Logs what was written and dropped. Call after the reader thread has ended.
  void LogSummary() const;

  const Counters& counters() const { return _counters; }

 private:
  void reject(std::string_view why, const screencapture::coremedia::CMSampleBuffer& sample);
  void write(std::uint64_t frames);
  bool finishPending();
  void closeOutput(int error);

  int _fd;
  bool _closed = false;  // a write failed for good: no more sound
  std::optional<screencapture::coremedia::AudioStreamBasicDescription> _format;
  screencapture::common::Result<PcmLayout> _layout;  // of _format
  bool _warnedNoFormat = false;
  bool _dropping = false;  // inside a run of buffers dropped on a full descriptor
  std::uint64_t _droppedInRun = 0;
  std::uint64_t _droppedFramesInRun = 0;
  std::vector<std::uint8_t> _pcm;      // the converted buffer; reused, never shrunk
  std::vector<std::uint8_t> _pending;  // the unwritten rest of a partly written buffer
  std::size_t _pendingAt = 0;
  Counters _counters;
};

}  // namespace usbcap
