#pragma once

// The parts of the macOS capture probe (AVFoundationCapture, avfoundation.h) that need no
// macOS: reading FFmpeg's listing of the "avfoundation" input's devices, choosing the device a
// run opens, and the state each run of the capture thread has of its own. Compiled and tested
// on every system; only avfoundation.cpp is macOS's.

#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvella/capture/device_source.h"

namespace orvella::capture {

// What the window and the probe tell the user when no device can be opened over USB on macOS.
inline constexpr std::string_view USB_UNAVAILABLE_MAC =
    "USB screen capture isn't available on modern macOS — Apple restricts the iPhone screen "
    "stream to QuickTime Player. Use the “Network (iOS app)” source instead (it's what this app "
    "is built around), or open QuickTime Player ▸ File ▸ New Movie Recording and pick your "
    "iPhone for a plain, unframed mirror.";

// The devices in FFmpeg's log messages from listing the "avfoundation" input, in order: the
// video section's "[index] label" lines whose index is a number and whose label names none of
// a camera, a desk view or a screen capture (the Mac's own cameras and screens, and a phone
// offered as a camera, which shows its camera rather than its screen). The id is the index.
std::vector<DeviceSource::Device> parse_avf_listing(const std::vector<std::string>& messages);

// The index a run opens: the chosen one while a fresh listing still offers it, else the
// listing's first entry; none when the listing is empty. Never a plain "0", which is usually
// the Mac's own camera or screen that the listing leaves out.
std::optional<QString> device_to_open(const QString& udid,
                                      const std::vector<DeviceSource::Device>& listing);

// One run of the capture thread. Each run has its own stop flag, so that a thread still stuck
// inside FFmpeg after its stop never takes up the next run's, and hands over its pictures and
// texts only through deliver(), which stop cannot interleave with: once request_stop() has
// returned, the run delivers nothing more.
class ProbeRun {
 public:
  explicit ProbeRun(std::uint64_t id) : id(id) {}

  const std::uint64_t id;

  // Asks the run to end: FFmpeg's blocking calls give up at their next interrupt check.
  void request_stop();
  bool stopping() const { return _stop.load(std::memory_order_acquire); }

  // Runs `hand_over` unless the run was asked to stop; true when it ran.
  template <class HandOver>
  bool deliver(HandOver&& hand_over) {
    std::lock_guard lock(_deliver_lock);
    if (stopping()) return false;
    hand_over();
    return true;
  }

  // For FFmpeg's AVIOInterruptCB, with the run as its opaque pointer: nonzero once the run was
  // asked to stop.
  static int interrupted(void* run);

 private:
  std::mutex _deliver_lock;  // held across the check and the hand-over, and while stopping
  std::atomic<bool> _stop{false};
};

}  // namespace orvella::capture
