// What `usbcap devices` printed, as the USB source reads it on the GUI thread. Only a broken or
// substituted helper prints something odd, but the program must outlive any helper: whatever
// it reads, every device it lists has a valid id and a name of at most 64 characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "orvella/capture/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvella::capture;
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  for (const DeviceSource::Device& device : detail::parse_device_list(listing)) {
    if (!valid_udid(device.id) || device.name.isEmpty()) __builtin_trap();
    if (device.name.toStdU32String().size() > 64) __builtin_trap();
  }
  return 0;
}
