// End to end: the real usbcap binary on the simulated USB bus (the stand-in libusb), checked
// through its outputs, its exit status and the bus's transcript of what it did.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/h264_writer.h"
#include "tools/usbcap/cli.h"
#include "usbcap_runner.h"

namespace usbcap_test {
namespace {

using nlohmann::json;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string Usage =
    "usage: usbcap devices | activate [--udid=X] | stream --pipe - [--udid=X]";
const std::string IphoneSerial = "00008030001A2B3C4D5E6F70";  // padded with 16 NULs on the bus
const std::string IphoneUdid = "00008030-001A2B3C4D5E6F70";
const std::string IpadSerial = "0123456789abcdef0123456789abcdef01234567";

json iphone() {
  return {{"serial", IphoneSerial},
          {"serial_nul_padding", 16},
          {"product", "iPhone & <Co>"},
          {"bus", 1},
          {"address", 5},
          {"vid", 0x05ac},
          {"pid", 0x12a8}};
}
json ipad() {
  return {{"serial", IpadSerial}, {"product", "iPad"}, {"bus", 2},          {"address", 7},
          {"vid", 0x05ac},        {"pid", 0x12ab},     {"activated", true}, {"active_config", 4}};
}

std::string errorObject(const std::string& message, const std::string& original) {
  return usbcap::EncodeJSON({{"error_message", message}, {"original_error", original}}).value +
         "\n";
}

// The libusb_ symbols of one `nm -D` listing (undefined or defined ones), sorted.
std::vector<std::string> libusbSymbols(const std::string& kind, const std::string& file) {
  orvella::testing_support::ProgramRun listing = run("nm", {"-D", kind, file});
  EXPECT_EQ(listing.status, 0) << listing.err;
  std::vector<std::string> symbols;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string last;
    for (std::string word; words >> word;) last = word;
    if (last.rfind("libusb_", 0) == 0) symbols.push_back(last);
  }
  std::sort(symbols.begin(), symbols.end());
  return symbols;
}

// The stand-in must cover every libusb function usbcap calls, and nothing beyond them: a new
// call in usbcap shows up here before it fails at run time.
TEST(FakeUsb, ExportsExactlyTheLibusbFunctionsUsbcapImports) {
  const std::vector<std::string> imported = libusbSymbols("--undefined-only", USBCAP_BIN);
  const std::vector<std::string> exported = libusbSymbols("--defined-only", FAKEUSB_LIB);
  EXPECT_THAT(imported, ::testing::Contains("libusb_submit_transfer"));
  EXPECT_EQ(imported, exported);
}

// ---------------------------------------------------------------------------------------------
// Listing and activation

TEST(UsbcapDevices, ListsEveryIosDeviceInBusOrder) {
  json vendorFe = {{"serial", "ABCDEF0123456789ABCDEF01"},
                   {"product", "Gadget"},
                   {"kind", "vendor_fe"},
                   {"vid", 0x1234},
                   {"pid", 0x5678},
                   {"bus", 3},
                   {"address", 9}};
  json keyboard = {{"serial", "KB1"}, {"product", "Keyboard"}, {"kind", "other"}};
  Scenario scenario(json{{"devices", {iphone(), keyboard, ipad(), vendorFe}}});
  RunResult run = runUsbcap(scenario, {"devices"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
      run.out,
      "{\"devices\":["
      "{\"deviceName\":\"iPhone \\u0026 \\u003cCo\\u003e\",\"screen_mirroring_enabled\":false,"
      "\"udid\":\"00008030-001A2B3C4D5E6F70\",\"usb_device_info\":\"vid=05ac,pid=12a8,bus=1,addr="
      "5\"},"
      "{\"deviceName\":\"iPad\",\"screen_mirroring_enabled\":true,"
      "\"udid\":\"0123456789abcdef0123456789abcdef01234567\",\"usb_device_info\":\"vid=05ac,pid="
      "12ab,bus=2,addr=7\"},"
      "{\"deviceName\":\"Gadget\",\"screen_mirroring_enabled\":false,"
      "\"udid\":\"ABCDEF01-23456789ABCDEF01\",\"usb_device_info\":\"vid=1234,pid=5678,bus=3,addr="
      "9\"}"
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
  for (std::vector<std::string> args : {std::vector<std::string>{"devices", "--udid", IphoneSerial},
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
  // Always json::array(...): a braced single json ({iphone()}) is a one-element array to GCC but
  // a copy of the element to Clang.
  json devices;
  std::vector<std::string> args;
  std::string message;
  std::string original;
  bool flagListFirst = false;  // the flag parser's diagnostics come before the object
  Program program = Program::Shipped;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbcapFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UsbcapFailure, PrintsTheErrorObjectAndExitsWithOne) {
  const FailureCase& c = GetParam();
  Scenario scenario(json{{"devices", c.devices}});
  RunResult run = runUsbcap(scenario, c.args, c.program);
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
json neverReturns() {
  json d = iphone();
  d["never_returns"] = true;
  return d;
}
std::string iphoneRecord() {
  return "{SerialNumber:" + IphoneSerial + std::string(16, '\0') +
         " ProductName:iPhone & <Co> UsbMuxConfigIndex:4 QTConfigIndex:-1 VID:05ac PID:12a8 "
         "UsbInfo:vid=05ac,pid=12a8,bus=1,addr=5}";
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
        FailureCase{"UnknownFlag",
                    json::array(),
                    {"devices", "--bogus"},
                    Usage,
                    "flag provided but not defined: -bogus",
                    true},
        FailureCase{
            "HelpRequest", json::array(), {"devices", "-h"}, Usage, "flag: help requested", true},
        FailureCase{"FlagWithoutValue",
                    json::array(),
                    {"stream", "--pipe"},
                    Usage,
                    "flag needs an argument: -pipe",
                    true},
        FailureCase{"BadSwitchValue",
                    json::array(),
                    {"devices", "-v=maybe"},
                    Usage,
                    "invalid boolean value \"maybe\" for -v: parse error",
                    true},
        FailureCase{"UdidPattern",
                    json::array(),
                    {"devices", "--udid", "abc"},
                    "udid must match ^[0-9A-Fa-f-]{24,40}$",
                    "invalid udid \"abc\""},
        FailureCase{"UdidPatternQuoting",
                    json::array(),
                    {"devices", "--udid=a\"b\\c\n"},
                    "udid must match ^[0-9A-Fa-f-]{24,40}$",
                    "invalid udid \"a\\\"b\\\\c\\n\""},
        FailureCase{"SwitchBeforeCommand",
                    json::array(),
                    {"-v", "devices"},
                    Usage,
                    "unknown command \"-v\""},
        FailureCase{
            "UnknownCommand", json::array(), {"Devices"}, Usage, "unknown command \"Devices\""},
        FailureCase{"StreamWithoutPipe",
                    json::array({iphone()}),
                    {"stream"},
                    "stream needs --pipe -",
                    Usage},
        FailureCase{"StreamToFile",
                    json::array({iphone()}),
                    {"stream", "--pipe", "out.h264"},
                    "stream needs --pipe -",
                    Usage},
        FailureCase{
            "UdidOf24",
            json::array({iphone()}),
            {"activate", "--udid", IphoneSerial},
            "invalid udid",
            "Invalid length for udid:" + IphoneSerial + " UDIDs must have 25 or 40 characters"},
        FailureCase{"UdidHyphenMisplaced",
                    json::array({iphone()}),
                    {"stream", "--pipe", "-", "--udid", "0000803-0001A2B3C4D5E6F70"},
                    "invalid udid",
                    "Invalid format for udid:0000803-0001A2B3C4D5E6F70 25 char UDIDs must "
                    "contain a dash at position 8"},
        FailureCase{"NoDevice",
                    json::array(),
                    {"activate"},
                    "no device found to use",
                    "no iOS devices are connected to this host"},
        FailureCase{"NoDeviceWithSerial",
                    json::array({iphone()}),
                    {"activate", "--udid", "ffffffffffffffffffffffffffffffffffffffff"},
                    "no device found to use",
                    "device with usbSerial:'ffffffffffffffffffffffffffffffffffffffff' not found"},
        FailureCase{"ListingFailed",
                    {iphone(), unreadable()},
                    {"devices"},
                    "Error finding iOS devices",
                    "reading configuration descriptor 0 of vid=05ac,pid=12a8,bus=1,addr=5 failed: "
                    "LIBUSB_ERROR_IO (Input/Output Error)"},
        FailureCase{"ActivationFailed",
                    json::array({vanishing()}),
                    {"activate"},
                    "Error enabling QT config",
                    "Unable to find device:{SerialNumber:" + IphoneSerial + std::string(16, '\0') +
                        " ProductName:iPhone & <Co> UsbMuxConfigIndex:4 QTConfigIndex:-1 "
                        "VID:05ac PID:12a8 UsbInfo:vid=05ac,pid=12a8,bus=1,addr=5}"},
        // The device never comes back after the enable request: the poll gives up after its
        // 60 attempts instead of waiting for ever (20 ms apart here, 500 ms in the program).
        FailureCase{"ActivationNeverComesBack",
                    json::array({neverReturns()}),
                    {"activate"},
                    "Error enabling QT config",
                    "device 00008030-001A2B3C4D5E6F70 did not come back within 60 attempts "
                    "(20 ms apart) after enabling the QT config: Unable to find device:" +
                        iphoneRecord(),
                    false,
                    Program::ShortWaits},
        FailureCase{"AudioFdNotANumber",
                    json::array({iphone()}),
                    {"stream", "--pipe", "-", "--audio-fd", "3x"},
                    Usage,
                    "invalid value \"3x\" for flag -audio-fd: parse error",
                    true},
        FailureCase{"AudioFdIsStandardOutput",
                    json::array({iphone()}),
                    {"stream", "--pipe", "-", "--audio-fd=1"},
                    "invalid audio-fd",
                    "audio-fd 1 is standard output"},
        FailureCase{"AudioFdNotOpen",
                    json::array({iphone()}),
                    {"stream", "--pipe", "-", "-audio-fd", "77"},
                    "invalid audio-fd",
                    "audio-fd 77: Bad file descriptor"},
        FailureCase{"UsbSetupFailed",
                    json::array({clearHaltFails()}),
                    {"stream", "--pipe", "-"},
                    "failed connecting to usb",
                    "clear feature failed: LIBUSB_ERROR_PIPE (Pipe error)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Streaming: real H.264 from the simulated phone, Annex-B on stdout, the close sequence.

constexpr int Width = 828;  // an iPhone 11's screen
constexpr int Height = 1792;
constexpr int Frames = 30;

class UsbcapStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "usbcap-h264-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    _dir = new std::string(pattern);
    // What the simulated phone sends: short GOPs and no B-frames, like a real one.
    const std::vector<std::uint8_t> stream = orvella::testing_support::x264_stream(
        Width, Height, Frames, "-bf 0 -g 15 -crf 10 -pix_fmt yuv420p");
    std::ofstream(source(), std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(*_dir, ignored);
    delete _dir;
  }
  static std::string source() { return *_dir + "/source.h264"; }

  static json phone(json session = json::object()) {
    json d = iphone();
    session["h264"] = source();
    session["width"] = Width;
    session["height"] = Height;
    d["session"] = session;
    return d;
  }

  // Transcript "out" events as "type" or "type@clock".
  static std::vector<std::string> hostMessages(const Scenario& scenario) {
    std::vector<std::string> types;
    for (const json& e : scenario.events("out")) types.push_back(e.value("type", "?"));
    return types;
  }

  static std::string framemd5(const std::string& file) {
    orvella::testing_support::ProgramRun decoded =
        run("ffmpeg", {"-v", "error", "-i", file, "-f", "framemd5", "-"});
    std::string out = decoded.out + decoded.err;
    std::string frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') frames += line + "\n";
    }
    return frames;
  }

  // The session's end after a close: HPA0, HPD0, HPD0 again after two RELS, the interface
  // released, the disable request, back to the usbmux configuration.
  static void expectOrderlyClose(const Scenario& scenario) {
    auto events = scenario.transcript();
    std::vector<std::string> tail;
    for (const json& e : events) {
      std::string ev = e["ev"];
      if (ev == "out" && (e["type"] == "hpa0" || e["type"] == "hpd0")) tail.push_back(e["type"]);
      if (ev == "release") tail.push_back("release");
      if (ev == "control" && e["index"] == 0 && e["type"] == 0x40) tail.push_back("disable");
      if (ev == "set_configuration") tail.push_back("config " + e["value"].dump());
    }
    EXPECT_THAT(tail, ::testing::ElementsAre("config 5", "hpa0", "hpd0", "hpd0", "release",
                                             "disable", "config 4"));
  }

  static void expectNoViolations(const Scenario& scenario) {
    for (const json& v : scenario.events("violation")) ADD_FAILURE() << v.dump();
  }

  static std::string* _dir;
};
std::string* UsbcapStream::_dir = nullptr;

TEST_F(UsbcapStream, WritesTheFramesAsAnnexBAndClosesWhenStdinEnds) {
  Scenario scenario(json{{"devices", {phone()}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-"});
  ASSERT_TRUE(waitForEvent(scenario, "frames_done")) << process.stderrText();
  process.closeStdin();
  EXPECT_EQ(process.wait(), 0) << process.stderrText();
  EXPECT_EQ(process.stderrText(), "");

  std::string probe =
      run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height", "-of", "csv=p=0", process.stdoutPath()})
          .out;
  EXPECT_EQ(probe, "h264," + std::to_string(Width) + "," + std::to_string(Height) + "\n");
  std::string sent = framemd5(source());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), Frames);
  EXPECT_EQ(framemd5(process.stdoutPath()), sent);

  expectOrderlyClose(scenario);
  expectNoViolations(scenario);
  auto messages = hostMessages(scenario);
  ASSERT_GE(messages.size(), 6u);
  // Ping reply, then CWPA's HPD1, HPD1, reply, HPA1; then AFMT's reply, NEED before CVRP's reply.
  EXPECT_THAT(
      std::vector<std::string>(messages.begin(), messages.begin() + 8),
      ::testing::ElementsAre("ping", "hpd1", "hpd1", "rply", "hpa1", "rply", "need", "rply"));
  auto end = scenario.events("session_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["feeds"], Frames);
  EXPECT_EQ(end[0]["needs"], Frames + 1);  // the first at CVRP, then one per FEED
  auto packing = scenario.events("packing");
  ASSERT_EQ(packing.size(), 1u);
  EXPECT_GE(packing[0]["multi_message_transfers"], 1);
  EXPECT_GE(packing[0]["split_length_prefixes"], 1);
  EXPECT_GE(packing[0]["max_transfers_per_message"], 25);
  // Skew after audio is a rate near 48000; how near depends on scheduling, so only its kind
  // is checked here (the arithmetic is checked in the processor's tests).
  auto skews = scenario.events("skew");
  EXPECT_FALSE(skews.empty());
  for (const json& skew : skews) {
    ASSERT_TRUE(skew["value"].is_number()) << skew.dump();
    EXPECT_GT(skew["value"].get<double>(), 0.0);
  }
}

TEST_F(UsbcapStream, SigtermOrSigintClosesTheSession) {
  for (int sig : {SIGTERM, SIGINT}) {
    Scenario scenario(json{{"devices", {phone()}}});
    UsbcapProcess process(scenario, {"stream", "--pipe", "-"});
    ASSERT_TRUE(waitForEvent(scenario, "frames_done")) << process.stderrText();
    process.signal(sig);
    EXPECT_EQ(process.wait(), 0) << process.stderrText();
    expectOrderlyClose(scenario);
    expectNoViolations(scenario);
  }
}

// The consumer has read nothing when the close comes, so the reader is stuck in the middle of
// a sample (every frame is larger than the pipe). It starts reading again only once the
// session's libusb context is gone: usbcap still waits for its reader, and the consumer gets
// every sample the device sent, whole, none cut off by the end of the process.
TEST_F(UsbcapStream, AConsumerThatFellBehindStillGetsEverySample) {
  Scenario scenario(json{{"devices", {phone()}}});
  // The blocked reader cannot take the device's release notices: the close waits one out.
  UsbcapProcess process(scenario, {"stream", "--pipe", "-"}, StdoutMode::Pipe, StdinMode::Pipe,
                        Program::ShortWaits);
  ASSERT_TRUE(waitForEvent(scenario, "feed")) << process.stderrText();
  process.closeStdin();
  auto contextClosedAfterRelease = [&] {
    bool released = false;
    for (const json& e : scenario.transcript()) {
      released = released || e["ev"] == "release";
      if (released && e["ev"] == "exit") return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!contextClosedAfterRelease() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(contextClosedAfterRelease()) << process.stderrText();
  ASSERT_TRUE(process.drainStdout());
  EXPECT_EQ(process.wait(), 0) << process.stderrText();
  EXPECT_THAT(process.stderrText(), Not(HasSubstr("leaving it behind")));

  auto end = scenario.events("session_end");
  ASSERT_EQ(end.size(), 1u);
  const int feeds = end[0]["feeds"];
  ASSERT_GE(feeds, 1);
  std::istringstream sentLines(framemd5(source()));
  std::string expected;
  std::string line;
  for (int i = 0; i < feeds && std::getline(sentLines, line); ++i) expected += line + "\n";
  EXPECT_EQ(framemd5(process.stdoutPath()), expected);
}

TEST_F(UsbcapStream, StdinAtItsEndClosesRightAfterSetUp) {
  Scenario scenario(json{{"devices", {phone()}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-", "-v"}, StdoutMode::File,
                        StdinMode::Null);
  EXPECT_EQ(process.wait(), 0) << process.stderrText();
  expectOrderlyClose(scenario);
  std::string err = process.stderrText();
  // The teardown steps in their order.
  std::size_t ready = err.find("USB connection ready, waiting for ping..");
  std::size_t stream = err.find("Closing usb stream");
  std::size_t iface = err.find("Closing usb interface");
  std::size_t disabled = err.find("Disabled QT config RC:0");
  std::size_t reset = err.find("Resetting device config");
  ASSERT_NE(ready, std::string::npos) << err;
  EXPECT_LT(ready, stream);
  EXPECT_LT(stream, iface);
  EXPECT_LT(iface, disabled);
  EXPECT_LT(disabled, reset);
  EXPECT_NE(reset, std::string::npos);
}

TEST_F(UsbcapStream, AnActiveQuickTimeConfigurationIsNotSetAgain) {
  json device = phone();
  device["activated"] = true;
  device["active_config"] = 5;
  Scenario scenario(json{{"devices", {device}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-"});
  ASSERT_TRUE(waitForEvent(scenario, "frames_done")) << process.stderrText();
  process.closeStdin();
  EXPECT_EQ(process.wait(), 0) << process.stderrText();
  auto configs = scenario.events("set_configuration");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]["value"], 4);
  std::vector<int> indexes;
  for (const json& control : scenario.events("control")) indexes.push_back(control["index"]);
  // Clear halt on both endpoints and the disable request; no enable request.
  EXPECT_THAT(indexes, ::testing::ElementsAre(0x86, 0x05, 0));
}

// A consumer that went away (the GUI ended, say) leaves stdout broken while stdin may still be
// open. The session still closes in order, so that the device gets its usual configuration back,
// and only then does the program end with the error object.
TEST_F(UsbcapStream, AClosedStdoutClosesTheSessionAndEndsWithStatusOne) {
  for (bool midStream : {false, true}) {
    SCOPED_TRACE(midStream ? "closed mid-stream" : "closed from the start");
    Scenario scenario(json{{"devices", {phone()}}});
    UsbcapProcess process(scenario, {"stream", "--pipe", "-"},
                          midStream ? StdoutMode::Pipe : StdoutMode::ClosedPipe);
    if (midStream) {
      ASSERT_TRUE(waitForEvent(scenario, "feed")) << process.stderrText();
      process.closeStdout();
    }
    EXPECT_EQ(process.wait(), 1) << process.stderrText();
    EXPECT_THAT(process.stderrText(),
                HasSubstr("error Failed writing sample data to Consumer error=\"write "
                          "/dev/stdout: Broken pipe\""));
    EXPECT_THAT(process.stderrText(),
                HasSubstr(errorObject("Failed writing sample data to Consumer",
                                      "write /dev/stdout: Broken pipe")));
    expectOrderlyClose(scenario);
    expectNoViolations(scenario);
  }
}

struct CloseCase {
  const char* name;
  int releases;
  std::vector<std::string> closeMessages;
  Program program;
  std::chrono::seconds releaseWait;  // the program's, when a wait runs out; 0 when none does
};
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbcapRelease : public UsbcapStream, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(UsbcapRelease, WaitsForTwoReleasesOrUntilAWaitRunsOut) {
  const CloseCase& c = GetParam();
  Scenario scenario(json{{"devices", {phone({{"releases", c.releases}})}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-"}, StdoutMode::File, StdinMode::Pipe,
                        c.program);
  ASSERT_TRUE(waitForEvent(scenario, "frames_done")) << process.stderrText();
  auto start = std::chrono::steady_clock::now();
  process.closeStdin();
  EXPECT_EQ(process.wait(), 0) << process.stderrText();
  auto took = std::chrono::steady_clock::now() - start;
  std::vector<std::string> closing;
  for (const std::string& type : hostMessages(scenario)) {
    if (type == "hpa0" || type == "hpd0") closing.push_back(type);
  }
  EXPECT_EQ(closing, c.closeMessages);
  if (c.releaseWait.count() > 0) {
    EXPECT_THAT(process.stderrText(), HasSubstr("warning Timed out waiting for device closing"));
    EXPECT_GE(took, c.releaseWait);
  } else {
    EXPECT_EQ(process.stderrText(), "");
  }
  EXPECT_EQ(scenario.events("release").size(), 1u);
}

// The shipped helper waits 3 s per release; the test build 1 s.
INSTANTIATE_TEST_SUITE_P(
    Releases, UsbcapRelease,
    ::testing::Values(
        CloseCase{"Two", 2, {"hpa0", "hpd0", "hpd0"}, Program::Shipped, std::chrono::seconds(0)},
        CloseCase{"One", 1, {"hpa0", "hpd0"}, Program::ShortWaits, std::chrono::seconds(1)},
        CloseCase{"Never", 0, {"hpa0", "hpd0"}, Program::ShortWaits, std::chrono::seconds(1)},
        CloseCase{"OneInTheShippedHelper",
                  1,
                  {"hpa0", "hpd0"},
                  Program::Shipped,
                  std::chrono::seconds(3)}),
    [](const auto& info) { return std::string(info.param.name); });

struct MisbehaviourCase {
  const char* name;
  json misbehave;
  int status;
  std::string log;
  bool closeMessages;  // HPA0 and HPD0 reach the device
};
void PrintTo(const MisbehaviourCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbcapMisbehaviour : public UsbcapStream,
                           public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(UsbcapMisbehaviour, EndsAsDescribed) {
  const MisbehaviourCase& c = GetParam();
  Scenario scenario(json{{"devices", {phone({{"misbehave", c.misbehave}})}}});
  // The sessions that close wait out a release wait: the test build's, not 3 s.
  UsbcapProcess process(scenario, {"stream", "--pipe", "-"}, StdoutMode::File, StdinMode::Pipe,
                        Program::ShortWaits);
  // Nothing but the device ends these runs: stdin stays open.
  EXPECT_EQ(process.wait(std::chrono::seconds(15)), c.status) << process.stderrText();
  // An unplug shows either on a transfer in flight (LIBUSB_TRANSFER_NO_DEVICE) or on the
  // resubmission that follows it (LIBUSB_ERROR_NO_DEVICE), whichever the reader meets first.
  std::string alternative = c.log;
  if (const auto at = alternative.find("LIBUSB_TRANSFER_NO_DEVICE"); at != std::string::npos) {
    alternative.replace(at, std::strlen("LIBUSB_TRANSFER_NO_DEVICE"), "LIBUSB_ERROR_NO_DEVICE");
  }
  EXPECT_THAT(process.stderrText(), AnyOf(HasSubstr(c.log), HasSubstr(alternative)));
  auto messages = hostMessages(scenario);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "hpa0"), c.closeMessages ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Device, UsbcapMisbehaviour,
    ::testing::Values(
        MisbehaviourCase{"UnknownMagic",
                         {{"unknown_magic_after_feeds", 3}},
                         0,
                         "warning received unknown packet type: 64636261",
                         true},
        MisbehaviourCase{"UnknownSyncType",
                         {{"unknown_sync_after_feeds", 3}},
                         0,
                         "warning received unknown sync packet type: ",
                         true},
        MisbehaviourCase{"UnknownAsyncType",
                         {{"unknown_async_after_feeds", 3}},
                         0,
                         "warning received unknown async packet type: ",
                         true},
        MisbehaviourCase{"LengthBelowEight",
                         {{"short_length_after_feeds", 3}},
                         0,
                         "error Invalid message length 5",
                         true},
        MisbehaviourCase{"ZeroNalLength",
                         {{"zero_nal_at", 2}},
                         1,
                         "malformed AVCC sample (nal length 0, 4 bytes left)",
                         true},
        MisbehaviourCase{"OverrunningNalLength",
                         {{"overrun_nal_at", 2}},
                         1,
                         "malformed AVCC sample (nal length 4096, 4 bytes left)",
                         true},
        MisbehaviourCase{"UnpluggedBetweenMessages",
                         {{"unplug_after_feeds", 5}},
                         0,
                         "error Failed reading 4bytes length with err:LIBUSB_TRANSFER_NO_DEVICE",
                         false},
        MisbehaviourCase{"UnpluggedInsideAMessage",
                         {{"unplug_inside_message_after_feeds", 5}},
                         0,
                         "error Failed reading payload with err:LIBUSB_TRANSFER_NO_DEVICE",
                         false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbcapStream, AMalformedFeedIsLoggedAndStillAnsweredWithNeed) {
  Scenario scenario(json{{"devices", {phone({{"misbehave", {{"malformed_feed_at", 4}}}})}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-"});
  ASSERT_TRUE(waitForEvent(scenario, "frames_done")) << process.stderrText();
  process.closeStdin();
  EXPECT_EQ(process.wait(), 0);
  EXPECT_THAT(process.stderrText(), HasSubstr("error Error parsing FEED packet: "));
  auto end = scenario.events("session_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["needs"], Frames + 1);
  expectOrderlyClose(scenario);
}

// ---------------------------------------------------------------------------------------------
// Sound: the device's audio on --audio-fd 3 beside the video.

// One channel's samples [from, from + count) of s16le stereo PCM (0 left, 1 right).
std::vector<double> channel(const std::string& pcm, std::size_t from, std::size_t count,
                            std::size_t which = 0) {
  std::vector<double> samples;
  for (std::size_t i = from; i < from + count && 4 * i + 3 < pcm.size(); ++i) {
    auto lo = static_cast<std::uint8_t>(pcm[4 * i + 2 * which]);
    auto hi = static_cast<std::uint8_t>(pcm[4 * i + 2 * which + 1]);
    samples.push_back(static_cast<std::int16_t>(lo | hi << 8));
  }
  return samples;
}

// The frequency with the most energy in the samples, to the resolution of their length (a
// plain DFT: 10 Hz for 0.1 s at 48 kHz).
double dominantHz(const std::vector<double>& samples) {
  const std::size_t n = samples.size();
  double best = 0;
  std::size_t bestBin = 0;
  for (std::size_t k = 1; k < n / 2; ++k) {
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double phase = 2 * M_PI * double(k) * double(i) / double(n);
      re += samples[i] * std::cos(phase);
      im -= samples[i] * std::sin(phase);
    }
    if (re * re + im * im > best) {
      best = re * re + im * im;
      bestBin = k;
    }
  }
  return double(bestBin) * 48000.0 / double(n);
}

double rms(const std::vector<double>& samples) {
  double sum = 0;
  for (double v : samples) sum += v * v;
  return std::sqrt(sum / double(samples.size()));
}

// 16 x 16 RGB pictures of an Annex-B file, one string of 768 bytes each.
std::vector<std::string> thumbnails(const std::string& file) {
  orvella::testing_support::ProgramRun decoded =
      run("ffmpeg", {"-v", "error", "-i", file, "-vf", "scale=16:16", "-pix_fmt", "rgb24", "-f",
                     "rawvideo", "-"});
  EXPECT_EQ(decoded.err, "");
  std::vector<std::string> pictures;
  for (std::size_t at = 0; at + 768 <= decoded.out.size(); at += 768) {
    pictures.push_back(decoded.out.substr(at, 768));
  }
  return pictures;
}

bool allWhite(const std::string& picture) {
  return std::all_of(picture.begin(), picture.end(),
                     [](char c) { return static_cast<std::uint8_t>(c) >= 250; });
}

constexpr int SoundFrames = 60;  // one second of pictures at 60 fps: the 60th is marked

class UsbcapSound : public UsbcapStream {
 protected:
  static json soundPhone(json audio) {
    return phone({{"fps", 60}, {"frames", SoundFrames}, {"audio", std::move(audio)}});
  }

  // Streams until the device has sent its pictures, then closes; the exit status is checked.
  static void streamAndClose(const Scenario& scenario, UsbcapProcess& process) {
    ASSERT_TRUE(waitForEvent(scenario, "frames_done")) << process.stderrText();
    process.closeStdin();
    EXPECT_EQ(process.wait(), 0) << process.stderrText();
  }

  // What usbcap writes on stdout for soundPhone without --audio-fd: made once, shared.
  static const std::string& videoWithoutSoundOption() {
    static const std::string video = [] {
      Scenario scenario(json{{"devices", {soundPhone(json::object())}}});
      UsbcapProcess process(scenario, {"stream", "--pipe", "-"});
      streamAndClose(scenario, process);
      return process.stdoutText();
    }();
    return video;
  }

  // Waits until the sound file holds at least that many frames.
  static bool waitForSound(const UsbcapProcess& process, std::uintmax_t frames) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::file_size(process.audioPath()) >= 4 * frames) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static std::uint64_t deviceFrames(const Scenario& scenario) {
    auto end = scenario.events("session_end");
    EXPECT_EQ(end.size(), 1u);
    return end.empty() ? 0 : end[0]["audio_frames"].get<std::uint64_t>();
  }
};

struct SoundCase {
  const char* name;
  json audio;
};
void PrintTo(const SoundCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbcapSoundFormat : public UsbcapSound, public ::testing::WithParamInterface<SoundCase> {};

// The device's samples, every one of them, as s16 stereo: a 1 kHz tone at -6 dBFS with the
// 3 kHz beep where the device put it, while stdout carries exactly the video it carries
// without the option.
TEST_P(UsbcapSoundFormat, WritesEverySampleBesideTheUnchangedVideo) {
  Scenario scenario(json{{"devices", {soundPhone(GetParam().audio)}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-", "--audio-fd", "3"}, StdoutMode::File,
                        StdinMode::Pipe, Program::Shipped, AudioOut::File);
  // The sound runs on the device's clock, not with the pictures: wait for the first beep's
  // end (picture 59 presents at 59 / 60 s, sample 47200; the beep lasts 2400).
  ASSERT_TRUE(waitForSound(process, 49600)) << process.stderrText();
  streamAndClose(scenario, process);
  EXPECT_EQ(process.stderrText(), "");
  expectNoViolations(scenario);

  const std::string pcm = readFile(process.audioPath());
  const std::uint64_t frames = deviceFrames(scenario);
  EXPECT_GE(frames, 49600u);
  EXPECT_EQ(pcm.size(), frames * 4);
  const std::vector<double> tone = channel(pcm, 0, 4800);
  EXPECT_EQ(dominantHz(tone), 1000.0);
  EXPECT_NEAR(rms(tone), 16384 / std::sqrt(2.0), 50);  // -6 dBFS
  EXPECT_EQ(channel(pcm, 0, 4800, 1), tone);           // on both channels

  auto beeps = scenario.events("beep");
  ASSERT_FALSE(beeps.empty());
  EXPECT_EQ(beeps[0]["picture"], SoundFrames - 1);
  const std::size_t beep = beeps[0]["sample"];
  EXPECT_EQ(beep, (SoundFrames - 1) * 800u);  // picture 59 presents at 59 / 60 s
  EXPECT_EQ(dominantHz(channel(pcm, beep, 2400)), 3000.0);
  EXPECT_EQ(dominantHz(channel(pcm, beep - 2400, 2400)), 1000.0);

  EXPECT_EQ(process.stdoutText(), videoWithoutSoundOption());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, UsbcapSoundFormat,
    ::testing::Values(SoundCase{"S16Stereo", json::object()},
                      SoundCase{"F32Mono", {{"format", "f32"}, {"channels", 1}}},
                      SoundCase{
                          "S24BigEndianNonInterleaved",
                          {{"format", "s24"}, {"big_endian", true}, {"non_interleaved", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The marked picture: white all over in the decoded video, at the index of the first beep,
// and the pictures around it decode as before.
TEST_F(UsbcapSound, TheMarkedPictureDecodesWhite) {
  Scenario scenario(json{{"devices", {soundPhone(json::object())}}});
  const std::string& video = videoWithoutSoundOption();
  const std::string file = scenario.dir() + "/video.h264";
  std::ofstream(file, std::ios::binary) << video;
  const std::vector<std::string> pictures = thumbnails(file);
  ASSERT_EQ(pictures.size(), std::size_t(SoundFrames));
  for (int i = 0; i < SoundFrames; ++i) {
    EXPECT_EQ(allWhite(pictures[std::size_t(i)]), i == SoundFrames - 1) << i;
  }
}

struct StalledCase {
  const char* name;
  AudioOut audio;
  std::string log;
};
void PrintTo(const StalledCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbcapStalledSound : public UsbcapSound, public ::testing::WithParamInterface<StalledCase> {};

// Nobody reads the sound, or its reader is gone: the video still arrives whole, every picture,
// and the session closes as usual.
TEST_P(UsbcapStalledSound, NeverHoldsUpTheVideo) {
  Scenario scenario(json{{"devices", {soundPhone(json::object())}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-", "--audio-fd", "3"}, StdoutMode::File,
                        StdinMode::Pipe, Program::Shipped, GetParam().audio);
  streamAndClose(scenario, process);
  EXPECT_EQ(process.stdoutText(), videoWithoutSoundOption());
  const std::string err = process.stderrText();
  EXPECT_THAT(err, HasSubstr(GetParam().log));
  EXPECT_EQ(err.find(GetParam().log), err.rfind(GetParam().log)) << "logged more than once";
  expectOrderlyClose(scenario);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, UsbcapStalledSound,
    ::testing::Values(
        StalledCase{"FullPipe", AudioOut::Pipe,
                    "warning audio output is full: dropping sound until its reader catches up"},
        StalledCase{"ClosedPipe", AudioOut::ClosedPipe,
                    "warning audio output closed (Broken pipe): no more sound, the video goes on"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadSoundCase {
  const char* name;
  json audio;
  std::string log;
  bool someSound;  // the well-formed sample buffers still play
};
void PrintTo(const BadSoundCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbcapBadSound : public UsbcapSound, public ::testing::WithParamInterface<BadSoundCase> {};

// Sound we cannot play: one clear line on stderr, the sound that can be played still plays, and
// the video is what it always is.
TEST_P(UsbcapBadSound, IsLoggedOnceAndLeavesTheVideoAlone) {
  const BadSoundCase& c = GetParam();
  Scenario scenario(json{{"devices", {soundPhone(c.audio)}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-", "--audio-fd", "3"}, StdoutMode::File,
                        StdinMode::Pipe, Program::Shipped, AudioOut::File);
  streamAndClose(scenario, process);
  EXPECT_EQ(process.stdoutText(), videoWithoutSoundOption());
  const std::string err = process.stderrText();
  EXPECT_THAT(err, HasSubstr(c.log));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  const std::string pcm = readFile(process.audioPath());
  if (c.someSound) {
    EXPECT_GT(pcm.size(), 0u);
    EXPECT_EQ(pcm.size(), deviceFrames(scenario) * 4);
    auto end = scenario.events("session_end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_GE(end[0]["audio_bad_buffers"], 5);
  } else {
    EXPECT_EQ(pcm.size(), 0u);
  }
  expectOrderlyClose(scenario);
}

INSTANTIATE_TEST_SUITE_P(
    Device, UsbcapBadSound,
    ::testing::Values(
        BadSoundCase{"UnplayableFormat",
                     {{"afmt", "unplayable"}},
                     "warning audio format cannot be played, no sound: format 'aac ' is not "
                     "linear PCM",
                     false},
        BadSoundCase{"NoFormat",
                     {{"afmt", "none"}},
                     "warning sound without an audio format from the device: no sound",
                     false},
        BadSoundCase{"WrongSize",
                     {{"bad_buffers", "wrong_size"}},
                     "warning dropping an audio sample buffer that does not fit its format: 1919 "
                     "bytes are not whole frames of 4 bytes",
                     true},
        BadSoundCase{"AbsurdSampleCount",
                     {{"bad_buffers", "absurd_count"}},
                     "warning dropping an audio sample buffer that does not fit its format: 1920 "
                     "bytes hold 480 frames, the sample buffer says 4294967295",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that sends sound and no pictures: nothing on stdout, the sound whole on fd 3.
TEST_F(UsbcapSound, AudioOnlyDeviceStillPlays) {
  json device = iphone();
  device["session"] = {{"audio", json::object()}};
  Scenario scenario(json{{"devices", {device}}});
  UsbcapProcess process(scenario, {"stream", "--pipe", "-", "--audio-fd", "3"}, StdoutMode::File,
                        StdinMode::Pipe, Program::Shipped, AudioOut::File);
  ASSERT_TRUE(waitForSound(process, 12000)) << process.stderrText();
  process.closeStdin();
  EXPECT_EQ(process.wait(), 0) << process.stderrText();
  EXPECT_EQ(process.stderrText(), "");
  EXPECT_EQ(process.stdoutText(), "");
  const std::string pcm = readFile(process.audioPath());
  EXPECT_GE(pcm.size(), 48000u);  // the quarter of a second waited for
  EXPECT_EQ(pcm.size(), deviceFrames(scenario) * 4);
  EXPECT_EQ(dominantHz(channel(pcm, 0, 4800)), 1000.0);
  expectOrderlyClose(scenario);
}

}  // namespace
}  // namespace usbcap_test
