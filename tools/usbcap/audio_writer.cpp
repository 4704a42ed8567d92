#include "tools/usbcap/audio_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "screencapture/common/magic.h"

namespace usbcap {

namespace {

// Sample buffers that do not fit their format are logged at the first and then at every this
// many more: a device that sends nothing else would otherwise write a line every 10 ms.
constexpr std::uint64_t RejectLogInterval = 500;

}  // namespace

AudioWriter::AudioWriter(int fd) : _fd(fd) {
  // A full pipe must fail the write with EAGAIN instead of holding up the video behind it. A
  // descriptor that fcntl refuses fails its first write, which ends the sound there.
  if (int flags = ::fcntl(_fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK)) {
    ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
  }
  _layout.err = "no audio format yet";
}

void AudioWriter::SetAudioFormat(const screencapture::coremedia::AudioStreamBasicDescription& f) {
  // Every sample buffer may repeat its format: only a change is worth a look, and a format we
  // cannot play is reported once.
  if (_format && *_format == f) return;
  _format = f;
  _layout = PcmLayoutFor(f);
  if (!_layout) {
    spdlog::warn("audio format cannot be played, no sound: {} {}", _layout.err, f.String());
  } else {
    spdlog::debug("audio format {}", f.String());
  }
}

screencapture::common::Error AudioWriter::Consume(
    const screencapture::coremedia::CMSampleBuffer& sample) {
  if (sample.MediaType != screencapture::common::SounMagic) return {};
  if (sample.HasFormatDescription &&
      sample.FormatDescription.MediaType == screencapture::common::SounMagic) {
    SetAudioFormat(sample.FormatDescription.AudioStreamBasicDescription);
  }
  if (!_format) {
    if (!_warnedNoFormat) {
      spdlog::warn("sound without an audio format from the device: no sound");
      _warnedNoFormat = true;
    }
    ++_counters.rejectedBuffers;
    return {};
  }
  if (!_layout) {
    ++_counters.rejectedBuffers;  // reported when the format came
    return {};
  }
  if (_closed) return {};
  const PcmLayout& layout = _layout.value;
  const std::size_t size = sample.SampleData.size();
  if (size % layout.frameBytes() != 0) {
    reject(fmt::format("{} bytes are not whole frames of {} bytes", size, layout.frameBytes()),
           sample);
    return {};
  }
  const std::uint64_t frames = size / layout.frameBytes();
  // A count of 0 is taken as none given; any other must agree with the bytes, or neither can
  // be trusted.
  if (sample.NumSamples != 0 && sample.NumSamples != frames) {
    reject(fmt::format("{} bytes hold {} frames, the sample buffer says {}", size, frames,
                       sample.NumSamples),
           sample);
    return {};
  }
  if (frames == 0) return {};
  _pcm.clear();
  ConvertToS16Stereo(layout, sample.SampleData.span(), _pcm);
  write(frames);
  return {};
}

void AudioWriter::reject(std::string_view why,
                         const screencapture::coremedia::CMSampleBuffer& sample) {
  ++_counters.rejectedBuffers;
  if (_counters.rejectedBuffers == 1) {
    spdlog::warn("dropping an audio sample buffer that does not fit its format: {} {}", why,
                 sample.String());
  } else if (_counters.rejectedBuffers % RejectLogInterval == 0) {
    spdlog::warn("dropped {} audio sample buffers that do not fit their format, the latest: {}",
                 _counters.rejectedBuffers, why);
  }
}

void AudioWriter::write(std::uint64_t frames) {
  auto drop = [&] {
    if (!_dropping) {
      spdlog::warn("audio output is full: dropping sound until its reader catches up");
      _dropping = true;
    }
    ++_droppedInRun;
    _droppedFramesInRun += frames;
    ++_counters.droppedBuffers;
    _counters.droppedFrames += frames;
  };
  // The rest of a buffer that went out in part comes first, so the reader never sees half a
  // frame followed by another buffer.
  if (!finishPending()) {
    if (!_closed) drop();
    return;
  }
  for (;;) {
    ssize_t n = ::write(_fd, _pcm.data(), _pcm.size());
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < _pcm.size()) {
        _pending.assign(_pcm.begin() + n, _pcm.end());
        _pendingAt = 0;
      }
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drop();
      return;
    }
    closeOutput(errno);
    return;
  }
  if (_dropping) {
    spdlog::warn("audio output drained: {} sample buffers ({} frames) of sound were dropped",
                 _droppedInRun, _droppedFramesInRun);
    _dropping = false;
    _droppedInRun = 0;
    _droppedFramesInRun = 0;
  }
  ++_counters.writtenBuffers;
  _counters.writtenFrames += frames;
}

bool AudioWriter::finishPending() {
  while (_pendingAt < _pending.size()) {
    ssize_t n = ::write(_fd, _pending.data() + _pendingAt, _pending.size() - _pendingAt);
    if (n >= 0) {
      _pendingAt += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) closeOutput(errno);
    return false;
  }
  _pending.clear();
  _pendingAt = 0;
  return true;
}

void AudioWriter::closeOutput(int error) {
  // SIGPIPE is ignored, so a reader that went away shows up here as EPIPE.
  spdlog::warn("audio output closed ({}): no more sound, the video goes on", std::strerror(error));
  _closed = true;
  _pending.clear();
  _pendingAt = 0;
}

void AudioWriter::LogSummary() const {
  spdlog::info(
      "sound: {} frames in {} sample buffers written, {} buffers ({} frames) dropped on a full "
      "output, {} buffers rejected",
      _counters.writtenFrames, _counters.writtenBuffers, _counters.droppedBuffers,
      _counters.droppedFrames, _counters.rejectedBuffers);
}

}  // namespace usbcap
