// End to end: the real usbcap binary on the simulated USB bus (the stand-in libusb), checked
// through its outputs, its exit status and the bus's transcript of what it did.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "tools/usbcap/cli.h"
#include "usbcap_runner.h"

namespace usbcap_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string Usage = "usage: usbcap devices | activate [--udid=X] | stream --pipe - [--udid=X]";
const std::string IphoneSerial = "00008030001A2B3C4D5E6F70";  // padded with 16 NULs on the bus
const std::string IphoneUdid = "00008030-001A2B3C4D5E6F70";
const std::string IpadSerial = "0123456789abcdef0123456789abcdef01234567";

json iphone() {
  return {{"serial", IphoneSerial}, {"serial_nul_padding", 16}, {"product", "iPhone & <Co>"},
          {"bus", 1},   {"address", 5},        {"vid", 0x05ac},
          {"pid", 0x12a8}};
}
json ipad() {
  return {{"serial", IpadSerial}, {"product", "iPad"}, {"bus", 2},   {"address", 7},
          {"vid", 0x05ac},        {"pid", 0x12ab},     {"activated", true}, {"active_config", 4}};
}

std::string errorObject(const std::string& message, const std::string& original) {
  return usbcap::EncodeJSON({{"error_message", message}, {"original_error", original}}).value +
         "\n";
}

// ---------------------------------------------------------------------------------------------
// Listing and activation

TEST(UsbcapDevices, ListsEveryIosDeviceInBusOrder) {
  json vendorFe = {{"serial", "ABCDEF0123456789ABCDEF01"}, {"product", "Gadget"}, {"kind", "vendor_fe"},
                   {"vid", 0x1234}, {"pid", 0x5678}, {"bus", 3}, {"address", 9}};
  json keyboard = {{"serial", "KB1"}, {"product", "Keyboard"}, {"kind", "other"}};
  Scenario scenario(json{{"devices", {iphone(), keyboard, ipad(), vendorFe}}});
  RunResult run = runUsbcap(scenario, {"devices"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "{\"devices\":["
            "{\"deviceName\":\"iPhone \\u0026 \\u003cCo\\u003e\",\"screen_mirroring_enabled\":false,"
            "\"udid\":\"00008030-001A2B3C4D5E6F70\",\"usb_device_info\":\"vid=05ac,pid=12a8,bus=1,addr=5\"},"
            "{\"deviceName\":\"iPad\",\"screen_mirroring_enabled\":true,"
            "\"udid\":\"0123456789abcdef0123456789abcdef01234567\",\"usb_device_info\":\"vid=05ac,pid=12ab,bus=2,addr=7\"},"
            "{\"deviceName\":\"Gadget\",\"screen_mirroring_enabled\":false,"
            "\"udid\":\"ABCDEF01-23456789ABCDEF01\",\"usb_device_info\":\"vid=1234,pid=5678,bus=3,addr=9\"}"
            "]}\n");
}

TEST(UsbcapDevices, EmptyBusListsNothing) {
  Scenario scenario(json{{"devices", json::array()}});
  RunResult run = runUsbcap(scenario, {"devices"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"devices\":[]}\n");
  EXPECT_EQ(run.err, "");
}

TEST(UsbcapDevices, FlagsAndFurtherWordsAreAcceptedAsDescribed) {
  Scenario scenario(json{{"devices", {iphone()}}});
  // A 24-character id passes the pattern; devices does not use it. Words after the first
  // non-flag are ignored; the switch takes =false.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"devices", "--udid", IphoneSerial},
        {"devices", "-udid=" + IphoneSerial, "extra", "-bogus"},
        {"devices", "--v=false"}}) {
    RunResult run = runUsbcap(scenario, args);
    EXPECT_EQ(run.status, 0) << args.back();
    EXPECT_THAT(run.out, HasSubstr(IphoneUdid));
    EXPECT_EQ(run.err, "") << args.back();
  }
  RunResult verbose = runUsbcap(scenario, {"devices", "-v"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_THAT(verbose.err, HasSubstr("debug Opened usbcontext:"));
  EXPECT_THAT(verbose.err, HasSubstr("Found MuxConfig 4 for Device"));
}

TEST(UsbcapActivate, SwitchesTheDeviceAndPrintsItsFreshRecord) {
  Scenario scenario(json{{"devices", {iphone(), ipad()}}});
  RunResult run = runUsbcap(scenario, {"activate", "--udid", IphoneUdid});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"device_activated\":{\"deviceName\":\"iPhone \\u0026 \\u003cCo\\u003e\","
            "\"screen_mirroring_enabled\":true,\"udid\":\"00008030-001A2B3C4D5E6F70\","
            "\"usb_device_info\":\"vid=05ac,pid=12a8,bus=1,addr=5\"}}\n");
  auto controls = scenario.events("control");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0]["type"], 0x40);
  EXPECT_EQ(controls[0]["request"], 0x52);
  EXPECT_EQ(controls[0]["value"], 0);
  EXPECT_EQ(controls[0]["index"], 2);
  EXPECT_EQ(scenario.events("reenumerated").size(), 1u);
}

TEST(UsbcapActivate, AnAlreadyActivatedDeviceIsLeftAlone) {
  Scenario scenario(json{{"devices", {iphone(), ipad()}}});
  RunResult run = runUsbcap(scenario, {"activate", "--udid", IpadSerial});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"screen_mirroring_enabled\":true"));
  EXPECT_TRUE(scenario.events("control").empty());
}

// ---------------------------------------------------------------------------------------------
// The failure table: exact error object on stderr, status 1, nothing on stdout.

struct FailureCase {
  const char* name;
  json devices;
  std::vector<std::string> args;
  std::string message;
  std::string original;
  bool flagListFirst = false;  // the flag parser's diagnostics come before the object
};

class UsbcapFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UsbcapFailure, PrintsTheErrorObjectAndExitsWithOne) {
  const FailureCase& c = GetParam();
  Scenario scenario(json{{"devices", c.devices}});
  RunResult run = runUsbcap(scenario, c.args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  std::string object = errorObject(c.message, c.original);
  if (c.flagListFirst) {
    EXPECT_THAT(run.err, HasSubstr("Usage of "));
    ASSERT_GE(run.err.size(), object.size());
    EXPECT_EQ(run.err.substr(run.err.size() - object.size()), object);
  } else {
    EXPECT_EQ(run.err, object);
  }
}

json unreadable() {
  json d = iphone();
  d["unreadable"] = true;
  return d;
}
json vanishing() {
  json d = iphone();
  d["vanish_after_listings"] = 1;
  return d;
}
json clearHaltFails() {
  json d = ipad();
  d["clear_halt_fails"] = true;
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbcapFailure,
    ::testing::Values(
        FailureCase{"NoCommand", json::array(), {}, "missing command", Usage},
        FailureCase{"UnknownFlag", json::array(), {"devices", "--bogus"}, Usage,
                    "flag provided but not defined: -bogus", true},
        FailureCase{"HelpRequest", json::array(), {"devices", "-h"}, Usage,
                    "flag: help requested", true},
        FailureCase{"FlagWithoutValue", json::array(), {"stream", "--pipe"}, Usage,
                    "flag needs an argument: -pipe", true},
        FailureCase{"BadSwitchValue", json::array(), {"devices", "-v=maybe"}, Usage,
                    "invalid boolean value \"maybe\" for -v: parse error", true},
        FailureCase{"UdidPattern", json::array(), {"devices", "--udid", "abc"},
                    "udid must match ^[0-9A-Fa-f-]{24,40}$", "invalid udid \"abc\""},
        FailureCase{"UdidPatternQuoting", json::array(), {"devices", "--udid=a\"b\\c\n"},
                    "udid must match ^[0-9A-Fa-f-]{24,40}$", "invalid udid \"a\\\"b\\\\c\\n\""},
        FailureCase{"SwitchBeforeCommand", json::array(), {"-v", "devices"}, Usage,
                    "unknown command \"-v\""},
        FailureCase{"UnknownCommand", json::array(), {"Devices"}, Usage,
                    "unknown command \"Devices\""},
        FailureCase{"StreamWithoutPipe", {iphone()}, {"stream"}, "stream needs --pipe -", Usage},
        FailureCase{"StreamToFile", {iphone()}, {"stream", "--pipe", "out.h264"},
                    "stream needs --pipe -", Usage},
        FailureCase{"UdidOf24", {iphone()}, {"activate", "--udid", IphoneSerial}, "invalid udid",
                    "Invalid length for udid:" + IphoneSerial +
                        " UDIDs must have 25 or 40 characters"},
        FailureCase{"UdidHyphenMisplaced", {iphone()},
                    {"stream", "--pipe", "-", "--udid", "0000803-0001A2B3C4D5E6F70"},
                    "invalid udid",
                    "Invalid format for udid:0000803-0001A2B3C4D5E6F70 25 char UDIDs must "
                    "contain a dash at position 8"},
        FailureCase{"NoDevice", json::array(), {"activate"}, "no device found to use",
                    "no iOS devices are connected to this host"},
        FailureCase{"NoDeviceWithSerial", {iphone()},
                    {"activate", "--udid", "ffffffffffffffffffffffffffffffffffffffff"},
                    "no device found to use",
                    "device with usbSerial:'ffffffffffffffffffffffffffffffffffffffff' not found"},
        FailureCase{"ListingFailed", {iphone(), unreadable()}, {"devices"},
                    "Error finding iOS devices",
                    "reading configuration descriptor 0 of vid=05ac,pid=12a8,bus=1,addr=5 failed: "
                    "LIBUSB_ERROR_IO (Input/Output Error)"},
        FailureCase{"ActivationFailed", {vanishing()}, {"activate"}, "Error enabling QT config",
                    "Unable to find device:{SerialNumber:" + IphoneSerial +
                        std::string(16, '\0') +
                        " ProductName:iPhone & <Co> UsbMuxConfigIndex:4 QTConfigIndex:-1 "
                        "VID:05ac PID:12a8 UsbInfo:vid=05ac,pid=12a8,bus=1,addr=5}"},
        FailureCase{"UsbSetupFailed", {clearHaltFails()}, {"stream", "--pipe", "-"},
                    "failed connecting to usb",
                    "clear feature failed: LIBUSB_ERROR_PIPE (Pipe error)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbcap_test
