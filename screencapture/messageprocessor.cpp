/*
 * Runs the host's side of the capture protocol, one USB message at a time on the reader thread.
 * ReceiveData sorts each message by the magic at offset 0 and the type word at offset 12, and the
 * handlers parse it and write their answers through usbWriter. Handlers leave state for later
 * ones: CWPA builds the local audio clock, CLOK the clock read by TIME, CVRP the cached NEED sent
 * after each FEED, and EAT the timestamps read by SKEW. CloseSession runs on another thread: it
 * sends HPA0 and HPD0, then waits for the two RELS notices that handleRels posts.
 */
#include "screencapture/messageprocessor.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "screencapture/common/magic.h"
#include "screencapture/common/parserutil.h"
#include "screencapture/log.h"
#include "screencapture/packet/asyn.h"
#include "screencapture/packet/asyn_feed.h"
#include "screencapture/packet/asyn_rels.h"
#include "screencapture/packet/asyn_sprp.h"
#include "screencapture/packet/asyn_srat.h"
#include "screencapture/packet/asyn_tbas.h"
#include "screencapture/packet/asyn_tjmp.h"
#include "screencapture/packet/ping.h"
#include "screencapture/packet/sync_afmt.h"
#include "screencapture/packet/sync_clok.h"
#include "screencapture/packet/sync_cvrp.h"
#include "screencapture/packet/sync_cwpa.h"
#include "screencapture/packet/sync_og.h"
#include "screencapture/packet/sync_skew.h"
#include "screencapture/packet/sync_stop.h"
#include "screencapture/packet/sync_time.h"

namespace screencapture {

namespace {

using namespace common;

// The host's answers to the device's clock references are these offsets from them.
constexpr std::uint64_t AudioClockOffset = 1000;
// Example: a CVRP with device clock ref 0x100 is answered with host ref 0x100 + 0x1000AF =
// 0x1001AF.
constexpr std::uint64_t VideoClockOffset = 0x1000AF;
constexpr std::uint64_t HostClockOffset = 0x10000;

// Progress logs at every this many samples.
constexpr std::int64_t VideoLogInterval = 500;
constexpr std::int64_t AudioLogInterval = 100;

// Magic at 0, clock reference at 4, type at 12: what dispatch needs of sync and async packets.
constexpr std::size_t DispatchHeaderLength = 16;

}  // namespace

MessageProcessor::MessageProcessor(std::shared_ptr<UsbWriter> usbWriter,
                                   std::shared_ptr<Channel> stopSignal,
                                   std::shared_ptr<CmSampleBufConsumer> cmSampleBufConsumer,
                                   std::shared_ptr<Channel> releaseWaiter, bool audioOnly,
                                   Options options)
    : usbWriter(std::move(usbWriter)),
      stopSignal(std::move(stopSignal)),
      cmSampleBufConsumer(std::move(cmSampleBufConsumer)),
      releaseWaiter(std::move(releaseWaiter)),
      audioOnly(audioOnly),
      options(std::move(options)) {}

void MessageProcessor::ReceiveData(std::vector<std::uint8_t> data) {
  ByteView message(std::move(data));
  // Fewer than four bytes cannot even hold a magic, so the session is asked to stop.
  if (message.size() < 4) {
    spdlog::warn("received unknown packet type: {}", HexString(message));
    stopSignal->Send();
    return;
  }
  std::uint32_t magic = ReadU32LE(message.data());
  // Pings get an answer and change no state.
  if (magic == PingMagic) {
    spdlog::info("PING received");
    usbWriter->WriteDataToUsb(packet::NewPingPacketAsBytes());
    return;
  }
  // An unknown magic is treated as a broken stream: the session is asked to stop through
  // stopSignal, and only the four magic bytes are logged.
  if (magic != SyncMagic && magic != AsynMagic) {
    spdlog::warn("received unknown packet type: {}", HexString(message.span().first(4)));
    stopSignal->Send();
    return;
  }
  // Unlike an unknown magic, a sync or async packet that is too short is only dropped, and the
  // session goes on.
  if (message.size() < DispatchHeaderLength) {
    // Too short to name its type: nothing in it can be answered.
    spdlog::error("dropping a {} packet of only {} bytes: {}", MagicWireText(magic), message.size(),
                  HexString(message));
    return;
  }
  if (magic == SyncMagic) {
    handleSyncPacket(message);
  } else {
    handleAsyncPacket(message);
  }
}

void MessageProcessor::handleSyncPacket(const ByteView& message) {
  // The type word sits at offset 12, after the magic at 0 and the 8-byte clock ref at 4; the
  // length check in ReceiveData guarantees these bytes exist.
  switch (ReadU32LE(message.data() + 12)) {
    case CwpaMagic:
      return handleCwpa(message);
    case CvrpMagic:
      return handleCvrp(message);
    case ClokMagic:
      return handleClok(message);
    case TimeMagic:
      return handleTime(message);
    case AfmtMagic:
      return handleAfmt(message);
    case SkewMagic:
      return handleSkew(message);
    case OgMagic:
      return handleOg(message);
    case StopMagic:
      return handleStop(message);
    default:
      spdlog::warn("received unknown sync packet type: {}", HexString(message));
      stopSignal->Send();
  }
}

void MessageProcessor::handleCwpa(const ByteView& message) {
  auto parsed = packet::NewSyncCwpaPacketFromBytes(message);
  if (!parsed) {
    spdlog::error(WithField("failed parsing cwpa packet", "error", parsed.err));
    return;
  }
  const auto& cwpa = parsed.value;
  spdlog::debug("Rcv:{}", cwpa.String());
  // Example: device clock ref 0x7F00 gives host ref 0x7F00 + 1000 = 0x82E8, which goes both into
  // the local audio clock and into the reply.
  std::uint64_t hostClockRef = cwpa.DeviceClockRef + AudioClockOffset;
  localAudioClock = coremedia::NewCMClockWithHostTime(hostClockRef, options.now);
  // This is kept for HPA0 in CloseSession, which runs on another thread, hence the atomic field.
  deviceAudioClockRef = cwpa.DeviceClockRef;
  if (!audioOnly) {
    // In audio-only mode the display description is never announced.
    auto hpd1 = packet::NewAsynHpd1Packet(packet::CreateHpd1DeviceInfoDict());
    // The device expects the display info twice.
    for (int i = 0; i < 2; ++i) {
      spdlog::debug("Sending ASYN HPD1");
      usbWriter->WriteDataToUsb(hpd1);
    }
  }
  spdlog::debug("Send CWPA-RPLY {{correlation:{:x}, clockRef:{:x}}}", cwpa.CorrelationID,
                hostClockRef);
  usbWriter->WriteDataToUsb(cwpa.NewReply(hostClockRef));
  // HPA1 carries the device's own clock ref, not the host ref sent in the reply.
  auto hpa1 = packet::NewAsynHpa1Packet(packet::CreateHpa1DeviceInfoDict(), cwpa.DeviceClockRef);
  spdlog::debug("Sending ASYN HPA1");
  usbWriter->WriteDataToUsb(hpa1);
}

void MessageProcessor::handleCvrp(const ByteView& message) {
  auto parsed = packet::NewSyncCvrpPacketFromBytes(message);
  if (!parsed) {
    spdlog::error(WithField("Error parsing CVRP packet", "error", parsed.err));
    return;
  }
  const auto& cvrp = parsed.value;
  spdlog::debug("Rcv:{}", cvrp.String());
  needClockRef = cvrp.DeviceClockRef;
  // The NEED is built once here and resent unchanged after every FEED, so each video sample is
  // asked for with this CVRP's clock ref.
  needMessage = packet::AsynNeedPacketBytes(needClockRef);
  // The first NEED goes out before the reply.
  spdlog::debug("Send NEED {:x}", needClockRef);
  usbWriter->WriteDataToUsb(needMessage);
  std::uint64_t hostClockRef = cvrp.DeviceClockRef + VideoClockOffset;
  spdlog::debug("Send CVRP-RPLY {{correlation:{:x}, clockRef:{:x}}}", cvrp.CorrelationID,
                hostClockRef);
  usbWriter->WriteDataToUsb(cvrp.NewReply(hostClockRef));
}

void MessageProcessor::handleClok(const ByteView& message) {
  auto parsed = packet::NewSyncClokPacketFromBytes(message);
  if (!parsed) spdlog::error(WithField("Failed parsing Clok Packet", "error", parsed.err));
  const auto& clok = parsed.value;
  spdlog::debug("Rcv:{}", clok.String());
  std::uint64_t clockRef = clok.ClockRef + HostClockOffset;
  // TIME replies read this clock from now on, and a later CLOK replaces it.
  clock = coremedia::NewCMClockWithHostTime(clockRef, options.now);
  spdlog::debug("Send CLOK-RPLY {{correlation:{:x}, clockRef:{:x}}}", clok.CorrelationID, clockRef);
  usbWriter->WriteDataToUsb(clok.NewReply(clockRef));
}

void MessageProcessor::handleTime(const ByteView& message) {
  auto parsed = packet::NewSyncTimePacketFromBytes(message);
  if (!parsed) spdlog::error(WithField("Error parsing TIME SYNC packet", "error", parsed.err));
  const auto& timePacket = parsed.value;
  spdlog::debug("Rcv:{}", timePacket.String());
  // Before any CLOK there is only the zero clock: value 0 at scale 0.
  coremedia::CMTime now =
      clock ? clock->GetTime() : coremedia::CMTime{0, 0, coremedia::KCMTimeFlagsHasBeenRounded, 0};
  // The reply carries the host clock's current time, so the device can set its own clock against
  // it.
  auto reply = timePacket.NewReply(now);
  if (!reply) spdlog::error(WithField("Could not create SYNC TIME REPLY", "error", reply.err));
  spdlog::debug("Send TIME-REPLY {{correlation:{:x}, time:{}}}", timePacket.CorrelationID,
                now.String());
  usbWriter->WriteDataToUsb(reply.value);
}

void MessageProcessor::handleAfmt(const ByteView& message) {
  auto parsed = packet::NewSyncAfmtPacketFromBytes(message);
  if (!parsed) spdlog::error(WithField("Error parsing SYNC AFMT packet", "error", parsed.err));
  const auto& afmt = parsed.value;
  spdlog::debug("Rcv:{}", afmt.String());
  spdlog::debug("Send AFMT-REPLY {{correlation:{:x}}}", afmt.CorrelationID);
  usbWriter->WriteDataToUsb(afmt.NewReply());
  // A format that did not parse describes nothing; the sound then goes without one.
  if (parsed) cmSampleBufConsumer->SetAudioFormat(afmt.AudioStreamBasicDescription);
}

void MessageProcessor::handleSkew(const ByteView& message) {
  auto parsed = packet::NewSyncSkewPacketFromBytes(message);
  if (!parsed) spdlog::error(WithField("Error parsing SYNC SKEW packet", "error", parsed.err));
  const auto& skewPacket = parsed.value;
  // Host audio clock against the device's audio sample times, as recorded by the EAT handler.
  double skew =
      coremedia::CalculateSkew(startTimeLocalAudioClock, lastEatFrameReceivedLocalAudioClockTime,
                               startTimeDeviceAudioClock, lastEatFrameReceivedDeviceAudioClockTime);
  spdlog::debug("Rcv:{} Reply:{:f}", skewPacket.String(), skew);
  usbWriter->WriteDataToUsb(skewPacket.NewReply(skew));
}

void MessageProcessor::handleOg(const ByteView& message) {
  auto parsed = packet::NewSyncOgPacketFromBytes(message);
  if (!parsed) spdlog::error(WithField("Error parsing OG packet", "error", parsed.err));
  const auto& og = parsed.value;
  spdlog::debug("Rcv:{}", og.String());
  spdlog::debug("Send OG-REPLY {{correlation:{:x}}}", og.CorrelationID);
  usbWriter->WriteDataToUsb(og.NewReply());
}

void MessageProcessor::handleStop(const ByteView& message) {
  auto parsed = packet::NewSyncStopPacketFromBytes(message);
  if (!parsed) spdlog::error(WithField("Error parsing SYNC STOP packet", "error", parsed.err));
  spdlog::debug("Rcv:{}", parsed.value.String());
  // Answered only: a STOP from the device does not end the session.
  usbWriter->WriteDataToUsb(parsed.value.NewReply());
}

void MessageProcessor::handleAsyncPacket(const ByteView& message) {
  switch (ReadU32LE(message.data() + 12)) {
    case FeedMagic:
      return handleFeed(message);
    case EatMagic:
      return handleEat(message);
    case RelsMagic:
      return handleRels(message);
    // SPRP, SRAT, TBAS and TJMP are only parsed and logged, with no reply and no state change.
    case SprpMagic: {
      auto parsed = packet::NewAsynSprpPacketFromBytes(message);
      if (!parsed) {
        spdlog::error(WithField("Error parsing SPRP packet", "error", parsed.err));
      } else {
        spdlog::debug("Rcv:{}", parsed.value.String());
      }
      return;
    }
    case SratMagic: {
      auto parsed = packet::NewAsynSratPacketFromBytes(message);
      if (!parsed) {
        spdlog::error(WithField("Error parsing srat packet", "error", parsed.err));
      } else {
        spdlog::debug("Rcv:{}", parsed.value.String());
      }
      return;
    }
    case TbasMagic: {
      auto parsed = packet::NewAsynTbasPacketFromBytes(message);
      if (!parsed) {
        spdlog::error(WithField("Error parsing tbas packet", "error", parsed.err));
      } else {
        spdlog::debug("Rcv:{}", parsed.value.String());
      }
      return;
    }
    case TjmpMagic: {
      auto parsed = packet::NewAsynTjmpPacketFromBytes(message);
      if (!parsed) {
        spdlog::error(WithField("Error parsing tjmp packet", "error", parsed.err));
      } else {
        spdlog::debug("Rcv:{}", parsed.value.String());
      }
      return;
    }
    default:
      spdlog::warn("received unknown async packet type: {}", HexString(message));
      // As with sync, an unknown async type ends the session.
      stopSignal->Send();
  }
}

void MessageProcessor::sendNeed() {
  // A FEED before any CVRP has no clock to ask on; an empty bulk message would be worse.
  if (needMessage.empty()) {
    spdlog::debug("FEED before CVRP, no NEED to send");
    return;
  }
  // The same bytes built at CVRP are resent for each FEED.
  usbWriter->WriteDataToUsb(needMessage);
}

void MessageProcessor::handleFeed(const ByteView& message) {
  auto parsed = packet::NewAsynCmSampleBufPacketFromBytes(message);
  if (!parsed) {
    spdlog::error("Error parsing FEED packet: {} {}", HexString(message), parsed.err);
    // The video keeps flowing: the device waits for the NEED either way.
    sendNeed();
    return;
  }
  ++videoSamplesReceived;
  // A sample the consumer refuses ends the whole process with status 1 through LogFatal; no NEED
  // follows it.
  if (Error err = cmSampleBufConsumer->Consume(parsed.value.sBuf); !err.empty()) {
    LogFatal(WithField("Failed writing sample data to Consumer", "error", err));
  }
  if (videoSamplesReceived % VideoLogInterval == 0) {
    spdlog::debug("Rcv'd({}) last:{}", videoSamplesReceived, parsed.value.String());
    // Resetting at 500 keeps the counter small; it then counts only since the last progress line.
    videoSamplesReceived = 0;
  }
  sendNeed();
}

void MessageProcessor::handleEat(const ByteView& message) {
  // The counter goes up before parsing, so EATs that fail to parse still count toward the progress
  // line.
  ++audioSamplesReceived;
  auto parsed = packet::NewAsynCmSampleBufPacketFromBytes(message);
  if (!parsed) {
    spdlog::warn(WithField("unknown eat", "error", parsed.err));
    return;
  }
  const coremedia::CMSampleBuffer& sample = parsed.value.sBuf;
  // Read from the clock built at CWPA; an EAT before any CWPA reads the default-constructed clock.
  coremedia::CMTime localNow = localAudioClock.GetTime();
  // Only the first parsed EAT fixes the start pair; each EAT after it moves the last pair, which
  // SKEW then measures against.
  if (!firstAudioTimeTaken) {
    startTimeDeviceAudioClock = sample.OutputPresentationTimestamp;
    startTimeLocalAudioClock = localNow;
    firstAudioTimeTaken = true;
  }
  lastEatFrameReceivedDeviceAudioClockTime = sample.OutputPresentationTimestamp;
  lastEatFrameReceivedLocalAudioClockTime = localNow;
  if (Error err = cmSampleBufConsumer->Consume(sample); !err.empty()) {
    spdlog::warn(WithField("failed consuming audio buf", "error", err));
  } else if (audioSamplesReceived % AudioLogInterval == 0) {
    spdlog::debug("RCV Audio Samples:{}", audioSamplesReceived);
  }
}

void MessageProcessor::handleRels(const ByteView& message) {
  auto parsed = packet::NewAsynRelsPacketFromBytes(message);
  if (!parsed) {
    spdlog::error(WithField("Error parsing RELS packet", "error", parsed.err));
    return;
  }
  spdlog::debug("Rcv:{}", parsed.value.String());
  // Never blocks the reader: a RELS that no close waits for yet is kept for the close.
  releaseWaiter->Post();
}

void MessageProcessor::CloseSession() {
  spdlog::info("Telling device to stop streaming..");
  // HPA0 carries the device audio clock ref stored by CWPA, or 0 if no CWPA arrived.
  usbWriter->WriteDataToUsb(packet::NewAsynHPA0(deviceAudioClockRef));
  usbWriter->WriteDataToUsb(packet::NewAsynHPD0());
  spdlog::info("Waiting for device to tell us to stop..");
  // Each RELS is awaited up to options.releaseWait (three seconds by default); a timeout returns
  // at once, without the second HPD0.
  for (int i = 0; i < 2; ++i) {
    if (!releaseWaiter->ReceiveFor(options.releaseWait)) {
      spdlog::warn("Timed out waiting for device closing");
      return;
    }
  }
  // After both notices the device gets HPD0 a second time before the USB device is released.
  usbWriter->WriteDataToUsb(packet::NewAsynHPD0());
  spdlog::info("OK. Ready to release USB Device.");
}

}  // namespace screencapture
