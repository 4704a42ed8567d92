/*
 * Turns a device's hidden QuickTime configuration on or off with one vendor control request.
 * Enabling also waits for the device to come back. EnableQTConfig returns at once when the
 * configuration is already there. Otherwise it sends the enable request and polls: on each attempt
 * it drops the handle and context, sleeps, and lists the bus anew until ReOpen finds the device.
 */
#include "screencapture/activator.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "screencapture/log.h"

namespace screencapture {

namespace {

// Host to device, vendor request, device recipient; no data stage.
constexpr std::uint8_t QTRequestType = 0x40;
constexpr std::uint8_t QTRequest = 0x52;
constexpr std::uint16_t QTEnableIndex = 0x0002;
constexpr std::uint16_t QTDisableIndex = 0x0000;
// The device may take its time to answer a configuration switch; no limit.
constexpr unsigned ControlTimeout = 0;

// The index alone tells enabling from disabling; with no data stage, success returns 0 and failure
// a negative libusb code.
int sendQTRequest(libusb_device_handle* handle, std::uint16_t index) {
  return libusb_control_transfer(handle, QTRequestType, QTRequest, 0, index, nullptr, 0,
                                 ControlTimeout);
}

}  // namespace

void sendQTConfigControlRequest(libusb_device_handle* handle) {
  int rc = sendQTRequest(handle, QTEnableIndex);
  // A failed request is only logged, since the caller polls for the device either way.
  if (rc < 0) {
    spdlog::warn(
        "Failed sending control transfer for enabling hidden QT config. Seems like this happens "
        "sometimes but it still works usually: {}",
        usbErrorText(rc));
  }
  spdlog::debug("Enabling QT config RC:{}", rc);
}

void sendQTDisableConfigControlRequest(libusb_device_handle* handle) {
  int rc = sendQTRequest(handle, QTDisableIndex);
  if (rc < 0) {
    spdlog::warn("Failed sending control transfer for disabling hidden QT config:{}",
                 usbErrorText(rc));
  }
  spdlog::debug("Disabled QT config RC:{}", rc);
}

Result<IosDevice> EnableQTConfig(const IosDevice& record, const ActivationPoll& poll) {
  auto context = createContext();
  if (!context) return common::Fail<IosDevice>(context.err);
  auto opened = OpenDevice(*context.value, record);
  if (!opened) return common::Fail<IosDevice>(opened.err);
  // A second value other than -1 is taken as the configuration being present, so no request is
  // sent.
  if (findConfigurations(opened.value.descriptor).second != -1) {
    spdlog::debug("Skipping {} because it already has an active QT config", record.SerialNumber);
    return common::Ok(record);
  }
  sendQTConfigControlRequest(opened.value.handle.get());

  // The device drops off the bus and re-enumerates with the extra configuration, so every
  // attempt lists the bus in a fresh context.
  std::string lastError;
  for (int attempt = 0; attempt < poll.attempts; ++attempt) {
    spdlog::debug("Checking for active QT config for {}", record.SerialNumber);
    // The handle goes before the context it came from; after the first attempt only the previous
    // context is left to drop.
    opened.value.handle.reset();
    context.value.reset();
    // With the default poll this allows up to 60 pauses of 500 ms, about 30 s, before giving up.
    std::this_thread::sleep_for(poll.pause);
    spdlog::debug("Reopening Context");
    context = createContext();
    if (!context) {
      lastError = context.err;
      spdlog::debug("device not found:{}", lastError);
      continue;
    }
    auto fresh = ReOpen(*context.value, record);
    if (fresh) {
      spdlog::debug("QTConfig for {} activated", record.SerialNumber);
      return fresh;
    }
    lastError = fresh.err;
    spdlog::debug("device not found:{}", lastError);
  }
  // Reached after every attempt failed, or at once when attempts is zero or less, though the
  // request was already sent.
  return common::Fail<IosDevice>(fmt::format(
      "device {} did not come back within {} attempts ({} ms apart) after enabling the QT "
      "config: {}",
      Correct24CharacterSerial(record.SerialNumber), poll.attempts, poll.pause.count(), lastError));
}

}  // namespace screencapture
