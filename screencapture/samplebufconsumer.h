#pragma once

#include "screencapture/common/result.h"
#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/coremedia/cmsamplebuf.h"

namespace screencapture {

// Where the message processor hands every video and audio sample. Consume runs on the USB
// reader thread, one sample at a time; the sample (and the message it views) lives only for
// the call. A video sample that cannot be consumed ends the process.
class CmSampleBufConsumer {
 public:
  virtual ~CmSampleBufConsumer() = default;
  virtual common::Error Consume(const coremedia::CMSampleBuffer& sample) = 0;
  // The audio format the device announced in its AFMT request, on the reader thread before
  // the audio samples it describes. A consumer without sound ignores it.
  virtual void SetAudioFormat(const coremedia::AudioStreamBasicDescription& format) {
    (void)format;
  }
  // Declared for consumers that hold resources; the processor never calls it.
  virtual void Stop() = 0;
};

}  // namespace screencapture
