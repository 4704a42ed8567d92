/*
 * Finds iOS devices on the USB bus through libusb and reads their descriptors into plain records.
 * findIosDevices lists the bus, copies each device's descriptors with readDescriptor and opens
 * those that pass a filter. mapToIosDevice then reads serial and product strings through the open
 * handles and closes each handle once its record is built. A UsbContext, made by createContext,
 * owns the libusb context and an event thread. Every handle must be closed before that context is
 * destroyed, and the public entry points keep this by closing handles inside mapToIosDevice or by
 * returning them to the caller.
 */
#include "screencapture/discovery.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <optional>

#include "screencapture/log.h"

namespace screencapture {

namespace {

// The string descriptor buffer size in bytes; libusb writes at most this much.
constexpr int StringDescriptorBufferSize = 200;

using DeviceFilter = std::function<bool(const DeviceDescriptor&)>;

// The libusb device list, released with the references it holds.
struct DeviceListFree {
  // The second argument 1 makes libusb drop the list's reference on each device as well.
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListFree>;

struct ConfigDescriptorFree {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};

// The interface number is taken from alternate setting 0. Every alternate setting is kept with its
// class codes and endpoints, because the subclass tests look at each one.
ConfigInfo toConfigInfo(const libusb_config_descriptor& config) {
  ConfigInfo info;
  info.value = config.bConfigurationValue;
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& iface = config.interface[i];
    InterfaceInfo interfaceInfo;
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = iface.altsetting[a];
      if (a == 0) interfaceInfo.number = alt.bInterfaceNumber;
      AltSettingInfo setting{alt.bAlternateSetting,
                             alt.bInterfaceClass,
                             alt.bInterfaceSubClass,
                             alt.bInterfaceProtocol,
                             {}};
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        setting.endpoints.push_back(
            {alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
      }
      interfaceInfo.settings.push_back(std::move(setting));
    }
    info.interfaces.push_back(std::move(interfaceInfo));
  }
  return info;
}

Result<DeviceDescriptor> readDescriptor(libusb_device* device) {
  libusb_device_descriptor raw{};
  if (int rc = libusb_get_device_descriptor(device, &raw); rc < 0) {
    return common::Fail<DeviceDescriptor>(
        fmt::format("reading the device descriptor failed: {}", usbErrorText(rc)));
  }
  DeviceDescriptor desc;
  desc.bus = libusb_get_bus_number(device);
  desc.address = libusb_get_device_address(device);
  desc.port = libusb_get_port_number(device);
  desc.speed = libusb_get_device_speed(device);
  desc.vid = raw.idVendor;
  desc.pid = raw.idProduct;
  desc.serialIndex = raw.iSerialNumber;
  desc.productIndex = raw.iProduct;
  // Configuration indices run from 0, but configs is keyed by bConfigurationValue. A later
  // configuration with the same value replaces an earlier one.
  for (int i = 0; i < raw.bNumConfigurations; ++i) {
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_config_descriptor(device, static_cast<std::uint8_t>(i), &config);
        rc < 0) {
      return common::Fail<DeviceDescriptor>(
          fmt::format("reading configuration descriptor {} of {} failed: {}", i, desc.usbInfo(),
                      usbErrorText(rc)));
    }
    // Frees the libusb descriptor on scope exit, including after toConfigInfo has copied it out.
    std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree> owned(config);
    ConfigInfo info = toConfigInfo(*owned);
    desc.configs[info.value] = std::move(info);
  }
  return common::Ok(std::move(desc));
}

struct Enumeration {
  std::vector<OpenedDevice> devices;
  Error lastError;  // the last descriptor or open failure; the other devices are still there
};

// Opens every device on the bus that passes the filter.
Enumeration findIosDevices(UsbContext& context, const DeviceFilter& filter) {
  Enumeration result;
  libusb_device** raw = nullptr;
  ssize_t count = libusb_get_device_list(context.get(), &raw);
  if (count < 0) {
    result.lastError =
        fmt::format("listing usb devices failed: {}", usbErrorText(static_cast<int>(count)));
    return result;
  }
  DeviceList list(raw);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = raw[i];
    auto desc = readDescriptor(device);
    if (!desc) {
      result.lastError = desc.err;
      continue;
    }
    // The filter runs on descriptors alone, so devices that fail it are never opened.
    if (!filter(desc.value)) continue;
    libusb_device_handle* handle = nullptr;
    if (int rc = libusb_open(device, &handle); rc < 0) {
      result.lastError =
          fmt::format("opening {} failed: {}", desc.value.usbInfo(), usbErrorText(rc));
      continue;
    }
    // The handle holds its own reference to the device, so the list may release its one.
    result.devices.push_back({DeviceHandle(handle), std::move(desc.value)});
  }
  return result;
}

Result<std::string> readStringDescriptor(libusb_device_handle* handle, std::uint8_t index) {
  // Index 0 means the device has no such string, so it yields an empty text without a request.
  if (index == 0) return common::Ok(std::string());
  std::array<unsigned char, StringDescriptorBufferSize> buf{};
  // A non-negative result is the number of bytes written, which becomes the string's length.
  int n = libusb_get_string_descriptor_ascii(handle, index, buf.data(), buf.size());
  if (n < 0) {
    return common::Fail<std::string>(
        fmt::format("reading string descriptor {} failed: {}", index, usbErrorText(n)));
  }
  return common::Ok(
      std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n)));
}

// One failed string read fails the whole list. The handles still held in devices are then closed
// when the vector is destroyed.
Result<std::vector<IosDevice>> mapToIosDevice(std::vector<OpenedDevice> devices) {
  std::vector<IosDevice> records;
  for (OpenedDevice& device : devices) {
    const DeviceDescriptor& desc = device.descriptor;
    std::string usbInfo = desc.usbInfo();
    spdlog::debug("Getting serial for: {}", usbInfo);
    auto serial = readStringDescriptor(device.handle.get(), desc.serialIndex);
    if (!serial) return common::Fail<std::vector<IosDevice>>(serial.err);
    spdlog::debug("Got serial{}", serial.value);
    auto product = readStringDescriptor(device.handle.get(), desc.productIndex);
    if (!product) return common::Fail<std::vector<IosDevice>>(product.err);
    auto [muxConfig, qtConfig] = findConfigurations(desc);
    records.push_back(IosDevice{std::move(serial.value), std::move(product.value), muxConfig,
                                qtConfig, desc.vid, desc.pid, std::move(usbInfo)});
    // Closes the handle as soon as the record is built, so no handle outlives this call.
    device.handle.reset();
  }
  return common::Ok(std::move(records));
}

Result<std::vector<IosDevice>> listIosDevices(UsbContext& context) {
  Enumeration found = findIosDevices(context, isValidIosDevice);
  // Any device error on the bus, even for a device that is not an iOS device, fails the whole
  // listing.
  if (!found.lastError.empty()) return common::Fail<std::vector<IosDevice>>(found.lastError);
  return mapToIosDevice(std::move(found.devices));
}

}  // namespace

std::string usbErrorText(int code) {
  return fmt::format("{} ({})", libusb_error_name(code), libusb_strerror(code));
}

std::string EndpointInfo::String() const {
  return fmt::format("ep #{} {} (address 0x{:02x}) {}", number(), isIn() ? "IN" : "OUT", address,
                     (attributes & 3) == LIBUSB_TRANSFER_TYPE_BULK ? "bulk" : "non-bulk");
}

std::string InterfaceInfo::String() const {
  return fmt::format("Interface {} ({} alternate settings)", number, settings.size());
}

bool ConfigInfo::hasInterface(std::uint8_t subclass) const {
  for (const InterfaceInfo& iface : interfaces) {
    for (const AltSettingInfo& setting : iface.settings) {
      if (setting.interfaceClass == VendorInterfaceClass && setting.subclass == subclass) {
        return true;
      }
    }
  }
  return false;
}

std::string ConfigInfo::String() const {
  return fmt::format("Configuration {} ({} interfaces)", value, interfaces.size());
}

std::string DeviceDescriptor::usbInfo() const {
  return fmt::format("vid={:04x},pid={:04x},bus={},addr={}", vid, pid, bus, address);
}

std::string DeviceDescriptor::String() const {
  return fmt::format("{}:{}.{} {:04x}:{:04x} ({} configurations)", bus, port, address, vid, pid,
                     configs.size());
}

void DeviceHandleCloser::operator()(libusb_device_handle* handle) const {
  libusb_close(handle);
}

UsbContext::UsbContext(libusb_context* context) : _context(context) {
  // The 100 ms limit bounds each wait, so a stop request is seen within about that time.
  _events = std::jthread([context](std::stop_token stop) {
    while (!stop.stop_requested()) {
      timeval limit{0, 100 * 1000};
      libusb_handle_events_timeout_completed(context, &limit, nullptr);
    }
  });
}

UsbContext::~UsbContext() {
  // The thread is stopped and joined before libusb_exit because it still uses the context; the
  // jthread member itself would only be joined after this body runs.
  _events.request_stop();
  _events.join();
  libusb_exit(_context);
}

Result<std::shared_ptr<UsbContext>> createContext() {
  libusb_context* context = nullptr;
  if (int rc = libusb_init(&context); rc < 0) {
    return common::Fail<std::shared_ptr<UsbContext>>(
        fmt::format("libusb_init failed: {}", usbErrorText(rc)));
  }
  spdlog::debug("Opened usbcontext:{}", static_cast<const void*>(context));
  // Building the UsbContext starts its event thread.
  return common::Ok(std::make_shared<UsbContext>(context));
}

nlohmann::json IosDevice::DetailsMap() const {
  return nlohmann::json{{"deviceName", ProductName},
                        {"usb_device_info", UsbInfo},
                        {"udid", Correct24CharacterSerial(SerialNumber)},
                        {"screen_mirroring_enabled", QTConfigIndex != -1}};
}

std::string IosDevice::String() const {
  return fmt::format(
      "{{SerialNumber:{} ProductName:{} UsbMuxConfigIndex:{} QTConfigIndex:{} VID:{:04x} "
      "PID:{:04x} UsbInfo:{}}}",
      SerialNumber, ProductName, UsbMuxConfigIndex, QTConfigIndex, VID, PID, UsbInfo);
}

std::vector<nlohmann::json> PrintDeviceDetails(const std::vector<IosDevice>& devices) {
  std::vector<nlohmann::json> details;
  details.reserve(devices.size());
  for (const IosDevice& device : devices) details.push_back(device.DetailsMap());
  return details;
}

// The context lives only for this call; the records hold no handles, so it can be destroyed on
// return.
Result<std::vector<IosDevice>> FindIosDevices() {
  auto context = createContext();
  if (!context) return common::Fail<std::vector<IosDevice>>(context.err);
  return listIosDevices(*context.value);
}

Result<IosDevice> FindIosDevice(const std::string& serial) {
  auto context = createContext();
  if (!context) return common::Fail<IosDevice>(context.err);
  auto devices = listIosDevices(*context.value);
  if (!devices) return common::Fail<IosDevice>(devices.err);
  if (devices.value.empty()) {
    return common::Fail<IosDevice>("no iOS devices are connected to this host");
  }
  if (serial.empty()) {
    spdlog::info("no usbSerial specified, using '{}'", devices.value.front().SerialNumber);
    // Returns a copy of the first device in bus list order.
    return common::Ok(devices.value.front());
  }
  for (IosDevice& device : devices.value) {
    if (device.SerialNumber == serial) return common::Ok(std::move(device));
  }
  return common::Fail<IosDevice>(fmt::format("device with usbSerial:'{}' not found", serial));
}

Result<std::string> ValidateUdid(const std::string& udid) {
  // A 40-character id is taken as the serial unchanged.
  if (udid.size() == 40) return common::Ok(udid);
  if (udid.size() == 25) {
    if (udid.find('-') != 8) {
      return common::Fail<std::string>(fmt::format(
          "Invalid format for udid:{} 25 char UDIDs must contain a dash at position 8", udid));
    }
    // Drops the hyphen and pads with 16 NULs. 8 and 16 characters make 24, and the padding brings
    // the serial to 40.
    std::string serial = udid.substr(0, 8) + udid.substr(9);
    serial.append(16, '\0');
    return common::Ok(std::move(serial));
  }
  return common::Fail<std::string>(
      fmt::format("Invalid length for udid:{} UDIDs must have 25 or 40 characters", udid));
}

std::string Correct24CharacterSerial(const std::string& serial) {
  std::size_t first = serial.find_first_not_of('\0');
  // A serial of only NULs, or an empty one, yields an empty text.
  if (first == std::string::npos) return "";
  std::size_t last = serial.find_last_not_of('\0');
  std::string trimmed = serial.substr(first, last - first + 1);
  // A 24-character serial gets a hyphen after its eighth character, the display form that
  // ValidateUdid accepts back.
  if (trimmed.size() == 24) return fmt::format("{}-{}", trimmed.substr(0, 8), trimmed.substr(8));
  return trimmed;
}

Result<OpenedDevice> OpenDevice(UsbContext& context, const IosDevice& record) {
  // Opens every device on the bus, because the match is by serial, which can only be read through
  // an open handle. Errors are only logged.
  Enumeration found = findIosDevices(context, [](const DeviceDescriptor&) { return true; });
  if (!found.lastError.empty()) {
    spdlog::warn(WithField("Error opening usb devices", "error", found.lastError));
  }
  std::optional<OpenedDevice> match;
  for (OpenedDevice& device : found.devices) {
    auto serial = readStringDescriptor(device.handle.get(), device.descriptor.serialIndex);
    // A failed serial read is logged, and that device cannot match.
    if (!serial) {
      spdlog::warn(WithField("Error retrieving Serialnumber", "error", serial.err));
      serial.value.clear();
    }
    // When several devices match, the last one wins; the others are closed here.
    if (serial && serial.value == record.SerialNumber) match = std::move(device);
  }
  if (!match) {
    return common::Fail<OpenedDevice>(fmt::format("Unable to find device:{}", record.String()));
  }
  return common::Ok(std::move(*match));
}

Result<IosDevice> ReOpen(UsbContext& context, const IosDevice& record) {
  auto opened = OpenDevice(context, record);
  if (!opened) return common::Fail<IosDevice>(opened.err);
  std::vector<OpenedDevice> one;
  one.push_back(std::move(opened.value));
  auto records = mapToIosDevice(std::move(one));
  if (!records) return common::Fail<IosDevice>(records.err);
  // mapToIosDevice has closed the handle, so only the record is returned.
  return common::Ok(std::move(records.value.front()));
}

// configs is ordered by configuration value, so the highest matching value wins for each role. A
// configuration that has both a usbmux and a QuickTime interface counts only as the QuickTime one.
std::pair<std::int64_t, std::int64_t> findConfigurations(const DeviceDescriptor& descriptor) {
  std::int64_t muxConfig = -1;
  std::int64_t qtConfig = -1;
  for (const auto& [value, config] : descriptor.configs) {
    bool hasQt = config.hasInterface(QuickTimeSubclass);
    if (config.hasInterface(UsbMuxSubclass) && !hasQt) {
      muxConfig = value;
      spdlog::debug("Found MuxConfig {} for Device {}", value, descriptor.String());
    }
    if (hasQt) {
      qtConfig = value;
      spdlog::debug("Found QTConfig {} for Device {}", value, descriptor.String());
    }
  }
  return {muxConfig, qtConfig};
}

std::pair<bool, int> findInterfaceForSubclass(const ConfigInfo& config, std::uint8_t subclass) {
  for (const InterfaceInfo& iface : config.interfaces) {
    for (const AltSettingInfo& setting : iface.settings) {
      bool isVendor = setting.interfaceClass == VendorInterfaceClass;
      bool isSubclass = setting.subclass == subclass;
      spdlog::debug("iface:{} altsettings:{} isvendor:{} isub:{}", iface.String(),
                    iface.settings.size(), isVendor, isSubclass);
      // The first vendor-specific setting with that subclass wins; alternate settings are searched
      // as well as setting 0.
      if (isVendor && isSubclass) return {true, iface.number};
    }
  }
  return {false, -1};
}

bool isValidIosDevice(const DeviceDescriptor& descriptor) {
  // A device counts only when some configuration has a usbmux interface and no QuickTime
  // interface.
  return findConfigurations(descriptor).first != -1;
}

}  // namespace screencapture
