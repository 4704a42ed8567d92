/*
 * Checks the device discovery helpers. One pair converts a UDID between its dashed display form
 * and its padded 40-character form. Others pick the usbmux and QuickTime configurations from a
 * device descriptor, find a vendor interface by subclass, and give the text forms of a found
 * device. config builds a configuration whose interfaces are numbered from 0, each with one
 * vendor-class setting of the given subclass.
 */
#include <gtest/gtest.h>

#include "screencapture/discovery.h"

namespace screencapture {
namespace {

TEST(ValidateUdid, TwentyFiveOrFortyCharacters) {
  std::string padded = "00008030001A2B3C4D5E6F70" + std::string(16, '\0');
  auto ok25 = ValidateUdid("00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(ok25.err, "");
  // The 25-character form loses its dash at position 8 and is padded with 16 NUL bytes to 40
  // characters.
  EXPECT_EQ(ok25.value, padded);
  EXPECT_EQ(ValidateUdid(std::string(40, 'a')).value, std::string(40, 'a'));
  for (std::string bad :
       {"0000803-0001A2B3C4D5E6F70", "000080300-01A2B3C4D5E6F70", "00008030001A2B3C4D5E6F70A"}) {
    EXPECT_EQ(ValidateUdid(bad).err, "Invalid format for udid:" + bad +
                                         " 25 char UDIDs must contain a dash at position 8");
  }
  EXPECT_EQ(ValidateUdid("00008030001A2B3C4D5E6F70").err,
            "Invalid length for udid:00008030001A2B3C4D5E6F70 UDIDs must have 25 or 40 characters");
}

TEST(Correct24CharacterSerial, DisplayForm) {
  std::string serial24 = "00008030001A2B3C4D5E6F70";
  EXPECT_EQ(Correct24CharacterSerial(serial24 + std::string(16, '\0')),
            "00008030-001A2B3C4D5E6F70");
  // NUL bytes are stripped wherever they sit, before the dash goes back after the eighth
  // character.
  EXPECT_EQ(Correct24CharacterSerial(std::string(2, '\0') + serial24), "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(Correct24CharacterSerial(std::string(40, 'b')), std::string(40, 'b'));
  EXPECT_EQ(Correct24CharacterSerial(""), "");
  // The two conversions are inverse for 24-character serials.
  EXPECT_EQ(ValidateUdid(Correct24CharacterSerial(serial24 + std::string(16, '\0'))).value,
            serial24 + std::string(16, '\0'));
}

ConfigInfo config(int value, std::vector<std::uint8_t> subclasses) {
  ConfigInfo c{value, {}};
  int number = 0;
  for (std::uint8_t subclass : subclasses) {
    c.interfaces.push_back({number++, {{0, VendorInterfaceClass, subclass, 0, {}}}});
  }
  return c;
}

TEST(FindConfigurations, MuxAndQuickTime) {
  struct Case {
    std::vector<ConfigInfo> configs;
    std::int64_t mux;
    std::int64_t qt;
  };
  // Subclass 0xFE marks a usbmux configuration and 0x2A a QuickTime one. A configuration holding
  // both counts only as QuickTime. The device is valid in each case exactly when a usbmux
  // configuration was found.
  const Case cases[] = {
      {{config(1, {0x01}), config(4, {0xFE})}, 4, -1},
      {{config(4, {0xFE}), config(5, {0xFE, 0x2A})}, 4, 5},  // both kinds: QuickTime only
      {{config(2, {0xFE}), config(3, {0xFE})}, 3, -1},       // the last visited wins
      {{config(5, {0x2A})}, -1, 5},
      {{}, -1, -1},
  };
  for (const Case& c : cases) {
    DeviceDescriptor desc;
    for (const ConfigInfo& info : c.configs) desc.configs[info.value] = info;
    auto [mux, qt] = findConfigurations(desc);
    EXPECT_EQ(mux, c.mux);
    EXPECT_EQ(qt, c.qt);
    EXPECT_EQ(isValidIosDevice(desc), c.mux != -1);
  }
}

TEST(FindInterfaceForSubclass, FirstVendorSettingWithTheSubclass) {
  ConfigInfo c = config(5, {0xFE, 0x2A});
  c.interfaces[1].number = 7;
  // This interface has subclass 0x2A but class 0x02 rather than the vendor class, so the lookup
  // must pass over it and return 7.
  c.interfaces.insert(c.interfaces.begin(), InterfaceInfo{3, {{0, 0x02, 0x2A, 0, {}}}});
  EXPECT_EQ(findInterfaceForSubclass(c, QuickTimeSubclass), std::make_pair(true, 7));
  EXPECT_EQ(findInterfaceForSubclass(c, 0x10), std::make_pair(false, -1));
}

TEST(IosDevice, DetailsAndRecordText) {
  IosDevice device{"00008030001A2B3C4D5E6F70" + std::string(16, '\0'),
                   "iPhone",
                   4,
                   -1,
                   0x05ac,
                   0x12a8,
                   "vid=05ac,pid=12a8,bus=1,addr=5"};
  // DetailsMap gives the udid in its dashed display form, not as the padded serial.
  EXPECT_EQ(device.DetailsMap().dump(),
            "{\"deviceName\":\"iPhone\",\"screen_mirroring_enabled\":false,"
            "\"udid\":\"00008030-001A2B3C4D5E6F70\",\"usb_device_info\":\"vid=05ac,pid=12a8,bus=1,"
            "addr=5\"}");
  device.QTConfigIndex = 5;
  // screen_mirroring_enabled follows from QTConfigIndex no longer being -1.
  EXPECT_EQ(device.DetailsMap()["screen_mirroring_enabled"], true);
  device.SerialNumber = "S";
  EXPECT_EQ(device.String(),
            "{SerialNumber:S ProductName:iPhone UsbMuxConfigIndex:4 QTConfigIndex:5 VID:05ac "
            "PID:12a8 UsbInfo:vid=05ac,pid=12a8,bus=1,addr=5}");
}

}  // namespace
}  // namespace screencapture
