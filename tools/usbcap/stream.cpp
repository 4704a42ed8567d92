#include "tools/usbcap/stream.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "screencapture/activator.h"
#include "screencapture/channel.h"
#include "screencapture/common/magic.h"
#include "screencapture/messageprocessor.h"
#include "screencapture/usbadapter.h"
#include "tools/usbcap/annexb_writer.h"
#include "tools/usbcap/audio_writer.h"
#include "tools/usbcap/cli.h"

namespace usbcap {

namespace {

// How often the helper threads look up from their waits to see whether they may end.
constexpr int PollMillis = 250;

// The once-only stop action: the first call leaves one stop request on the channel for
// StartReading to take; later calls do nothing. Never blocks, callable from any thread.
class StopAction {
 public:
  explicit StopAction(std::shared_ptr<screencapture::Channel> channel)
      : _channel(std::move(channel)) {}
  void operator()() {
    std::call_once(_once, [this] { _channel->Post(); });
  }

 private:
  std::shared_ptr<screencapture::Channel> _channel;
  std::once_flag _once;
};

// Waits for the first SIGINT or SIGTERM (blocked in every thread, so only this one sees them).
void waitForSignal(std::stop_token stop, sigset_t signals, std::shared_ptr<StopAction> stopAction) {
  timespec limit{0, PollMillis * 1000000L};
  while (!stop.stop_requested()) {
    if (sigtimedwait(&signals, nullptr, &limit) > 0) {
      (*stopAction)();
      return;
    }
  }
}

// Reads stdin to its end, discarding it: the parent stops the stream by closing this pipe.
void drainStdin(std::stop_token stop, std::shared_ptr<StopAction> stopAction) {
  std::array<char, 4096> buf;
  while (!stop.stop_requested()) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&pfd, 1, PollMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ready < 0 ? -1 : ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      (*stopAction)();
      return;
    }
  }
}

// Sends video to the Annex-B writer and sound to the audio writer.
class MediaSplitter final : public screencapture::CmSampleBufConsumer {
 public:
  MediaSplitter(std::shared_ptr<AnnexBWriter> video, std::shared_ptr<AudioWriter> audio)
      : _video(std::move(video)), _audio(std::move(audio)) {}
  screencapture::common::Error Consume(
      const screencapture::coremedia::CMSampleBuffer& sample) override {
    if (sample.MediaType == screencapture::common::SounMagic) return _audio->Consume(sample);
    return _video->Consume(sample);
  }
  void SetAudioFormat(const screencapture::coremedia::AudioStreamBasicDescription& f) override {
    _audio->SetAudioFormat(f);
  }
  void Stop() override {}

 private:
  std::shared_ptr<AnnexBWriter> _video;
  std::shared_ptr<AudioWriter> _audio;
};

}  // namespace

bool stream(const screencapture::IosDevice& record, const Timing& timing, int audioFd) {
  auto activated = screencapture::EnableQTConfig(record, timing.activation);
  if (!activated) fail(activated.err, "Error enabling QT config");

  auto stopChannel = std::make_shared<screencapture::Channel>();
  auto stopAction = std::make_shared<StopAction>(stopChannel);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked here, before any thread starts, so that every later thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::jthread signalThread(waitForSignal, signals, stopAction);
  std::jthread stdinThread(drainStdin, stopAction);

  auto writer = std::make_shared<AnnexBWriter>(STDOUT_FILENO);
  std::shared_ptr<AudioWriter> audio;
  std::shared_ptr<screencapture::CmSampleBufConsumer> consumer = writer;
  if (audioFd >= 0) {
    audio = std::make_shared<AudioWriter>(audioFd);
    consumer = std::make_shared<MediaSplitter>(writer, audio);
  }
  auto adapter = std::make_shared<screencapture::UsbAdapter>(timing.adapter);
  auto processor = std::make_shared<screencapture::MessageProcessor>(
      adapter, stopChannel, consumer, std::make_shared<screencapture::Channel>(), false,
      timing.processor);
  if (auto err = adapter->StartReading(processor, stopChannel, activated.value); !err.empty()) {
    fail(err, "failed connecting to usb");
  }
  const bool readerEnded = !adapter->ReaderLeftRunning();
  // The audio writer belongs to the reader thread until that has ended.
  if (audio && readerEnded) audio->LogSummary();
  // The signal and stdin threads look up from their waits every PollMillis: leaving this
  // scope stops and joins them.
  return readerEnded;
}

}  // namespace usbcap
