#pragma once

// The host's side of the device's screen-capture protocol: answers pings and sync requests
// (clocks, time, audio format, skew), asks for video one sample at a time with NEED, hands
// every sample to the consumer, and closes the session with HPA0/HPD0 and the device's two
// release notices.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvella/base/clock.h"
#include "screencapture/channel.h"
#include "screencapture/common/bytes.h"
#include "screencapture/coremedia/cmclock.h"
#include "screencapture/coremedia/cmtime.h"
#include "screencapture/samplebufconsumer.h"
#include "screencapture/usbadapter.h"

namespace screencapture {

struct MessageProcessorOptions {
  // How long CloseSession waits for each of the device's two release notices.
  std::chrono::steady_clock::duration releaseWait = std::chrono::seconds(3);
  // The monotonic clock behind the host clocks.
  orvella::ClockFn now = orvella::mono_now;
};

class MessageProcessor final : public UsbDataReceiver {
 public:
  using Options = MessageProcessorOptions;

  MessageProcessor(std::shared_ptr<UsbWriter> usbWriter, std::shared_ptr<Channel> stopSignal,
                   std::shared_ptr<CmSampleBufConsumer> cmSampleBufConsumer,
                   std::shared_ptr<Channel> releaseWaiter, bool audioOnly,
                   Options options = Options());

  void ReceiveData(std::vector<std::uint8_t> message) override;
  void CloseSession() override;

  // The first error of a video sample the consumer could not take (standard output gone, a
  // malformed sample), or empty. Such a sample ends the session the orderly way: it is a stop
  // request, because only the close gives the device back its usual configuration; the caller
  // reports the error once the session is closed. Any thread.
  Error ConsumerError() const;

 private:
  void handleSyncPacket(const common::ByteView& message);
  void handleAsyncPacket(const common::ByteView& message);
  void handleCwpa(const common::ByteView& message);
  void handleCvrp(const common::ByteView& message);
  void handleClok(const common::ByteView& message);
  void handleTime(const common::ByteView& message);
  void handleAfmt(const common::ByteView& message);
  void handleSkew(const common::ByteView& message);
  void handleOg(const common::ByteView& message);
  void handleStop(const common::ByteView& message);
  void handleFeed(const common::ByteView& message);
  void handleEat(const common::ByteView& message);
  void handleRels(const common::ByteView& message);
  void sendNeed();

  // Set at construction, then only read.
  const std::shared_ptr<UsbWriter> usbWriter;
  const std::shared_ptr<Channel> stopSignal;
  const std::shared_ptr<CmSampleBufConsumer> cmSampleBufConsumer;
  const std::shared_ptr<Channel> releaseWaiter;
  const bool audioOnly;
  const Options options;

  // Reader thread only: the handlers run there one message at a time.
  std::optional<coremedia::CMClock> clock;  // made by CLOK; none before
  coremedia::CMClock localAudioClock;       // made by CWPA
  std::uint64_t needClockRef = 0;
  std::vector<std::uint8_t> needMessage;  // built at CVRP; empty before
  std::int64_t audioSamplesReceived = 0;
  std::int64_t videoSamplesReceived = 0;
  bool firstAudioTimeTaken = false;
  coremedia::CMTime startTimeDeviceAudioClock;
  coremedia::CMTime startTimeLocalAudioClock;
  coremedia::CMTime lastEatFrameReceivedDeviceAudioClockTime;
  coremedia::CMTime lastEatFrameReceivedLocalAudioClockTime;

  // Written by CWPA on the reader thread, read by CloseSession on the closing thread.
  std::atomic<std::uint64_t> deviceAudioClockRef{0};

  // Set once by the reader thread, read by whoever ran the session.
  mutable std::mutex consumerErrorMutex;
  Error consumerError;  // guarded by consumerErrorMutex
};

}  // namespace screencapture
