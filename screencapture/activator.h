#pragma once

// Switching a device's hidden QuickTime screen-capture configuration on and off with the
// vendor-specific control request, and waiting for the device to come back after it.

#include <chrono>

#include "screencapture/discovery.h"

namespace screencapture {

// How long EnableQTConfig waits for the device to re-enumerate: attempts of one enumeration
// each, a pause between them. Unbounded, a device that never comes back would hold `activate`
// and `stream` for ever, so the poll ends with an error instead. Tests shorten the pause; the
// program keeps these values.
struct ActivationPoll {
  int attempts = 60;
  std::chrono::milliseconds pause{500};
};

// Makes sure the device is in its QuickTime configuration; returns the record as found
// afterwards (the given one when the configuration was there already).
Result<IosDevice> EnableQTConfig(const IosDevice& record, const ActivationPoll& poll = {});

// The two control requests; failures are logged, not returned.
void sendQTConfigControlRequest(libusb_device_handle* handle);
void sendQTDisableConfigControlRequest(libusb_device_handle* handle);

}  // namespace screencapture
