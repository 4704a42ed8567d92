#pragma once

// Finding iOS devices on the USB bus through libusb 1.0, and the records that describe them.
// A device counts as an iOS device by its interfaces alone: one of its configurations holds a
// vendor-specific (0xFF) interface of the usbmux subclass 0xFE. Its screen-capture
// ("QuickTime") configuration, when switched on, holds one of subclass 0x2A.

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "screencapture/common/result.h"

namespace screencapture {

using common::Error;
using common::Result;

constexpr std::uint8_t VendorInterfaceClass = 0xFF;
constexpr std::uint8_t UsbMuxSubclass = 0xFE;
constexpr std::uint8_t QuickTimeSubclass = 0x2A;

// One discovered device; a plain value.
struct IosDevice {
  std::string SerialNumber;  // the serial string descriptor exactly as read, NULs included
  std::string ProductName;
  std::int64_t UsbMuxConfigIndex = -1;  // bConfigurationValue, -1 when absent
  std::int64_t QTConfigIndex = -1;      // bConfigurationValue, -1 when not activated
  std::uint16_t VID = 0;
  std::uint16_t PID = 0;
  std::string UsbInfo;  // "vid=05ac,pid=12a8,bus=1,addr=5"

  // The object that `devices` and `activate` print: keys "deviceName",
  // "screen_mirroring_enabled", "udid" (display form), "usb_device_info".
  nlohmann::json DetailsMap() const;
  // {SerialNumber:… ProductName:… UsbMuxConfigIndex:… …}, as error texts show a record.
  std::string String() const;
};

std::vector<nlohmann::json> PrintDeviceDetails(const std::vector<IosDevice>& devices);

// The descriptors of one device as far as discovery and the adapter use them.
struct EndpointInfo {
  std::uint8_t address = 0;  // bit 7 set for IN
  std::uint8_t attributes = 0;
  bool isIn() const { return (address & LIBUSB_ENDPOINT_IN) != 0; }
  std::uint8_t number() const { return address & 0x0F; }
  std::string String() const;
};

struct AltSettingInfo {
  int number = 0;
  std::uint8_t interfaceClass = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<EndpointInfo> endpoints;
};

struct InterfaceInfo {
  int number = 0;
  std::vector<AltSettingInfo> settings;
  std::string String() const;
};

struct ConfigInfo {
  int value = 0;  // bConfigurationValue
  std::vector<InterfaceInfo> interfaces;
  bool hasInterface(std::uint8_t subclass) const;
  std::string String() const;
};

struct DeviceDescriptor {
  int bus = 0;
  int address = 0;
  int port = 0;
  int speed = 0;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint8_t serialIndex = 0;
  std::uint8_t productIndex = 0;
  std::map<int, ConfigInfo> configs;  // keyed by configuration value
  std::string usbInfo() const;
  std::string String() const;
};

// Closes a device handle with libusb_close.
struct DeviceHandleCloser {
  void operator()(libusb_device_handle* handle) const;
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, DeviceHandleCloser>;

struct OpenedDevice {
  DeviceHandle handle;
  DeviceDescriptor descriptor;
};

// A libusb context with the thread that runs its events: it calls
// libusb_handle_events_timeout_completed with a 100 ms limit until the context is closed.
// Closing stops that thread first and then calls libusb_exit. Every handle opened in the
// context must be closed before.
class UsbContext {
 public:
  explicit UsbContext(libusb_context* context);
  ~UsbContext();
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;

  libusb_context* get() const { return _context; }

 private:
  libusb_context* _context;
  std::jthread _events;  // joined (after a stop request) before libusb_exit
};

// A new context with its event thread, or the libusb_init error.
Result<std::shared_ptr<UsbContext>> createContext();

// "LIBUSB_ERROR_NO_DEVICE (No such device (it may have been disconnected))".
std::string usbErrorText(int code);

Result<std::vector<IosDevice>> FindIosDevices();
// An empty serial selects the first device found.
Result<IosDevice> FindIosDevice(const std::string& serial);

// The device id as the user gives it (25 characters with a hyphen after the eighth, or 40)
// turned into the USB serial number to look for.
Result<std::string> ValidateUdid(const std::string& udid);
// The USB serial in display form: NULs trimmed from both ends, 24 characters split 8-16.
std::string Correct24CharacterSerial(const std::string& serial);

// The device with the record's serial number, opened, with its descriptors as read now.
Result<OpenedDevice> OpenDevice(UsbContext& context, const IosDevice& record);
// A fresh record for the device with the record's serial number.
Result<IosDevice> ReOpen(UsbContext& context, const IosDevice& record);

// (usbmux configuration value, QuickTime configuration value), each -1 when absent.
std::pair<std::int64_t, std::int64_t> findConfigurations(const DeviceDescriptor& descriptor);
// (found, interface number) of the first vendor-specific setting with that subclass.
std::pair<bool, int> findInterfaceForSubclass(const ConfigInfo& config, std::uint8_t subclass);
bool isValidIosDevice(const DeviceDescriptor& descriptor);

}  // namespace screencapture
