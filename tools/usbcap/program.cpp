#include "tools/usbcap/program.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "screencapture/activator.h"
#include "screencapture/discovery.h"
#include "screencapture/log.h"
#include "tools/usbcap/cli.h"
#include "tools/usbcap/stream.h"

namespace usbcap {
namespace {

void devices() {
  auto found = screencapture::FindIosDevices();
  if (!found) fail(found.err, "Error finding iOS devices");
  printJSON({{"devices", screencapture::PrintDeviceDetails(found.value)}});
}

screencapture::IosDevice findDevice(const std::string& udid) {
  std::string serial;
  if (!udid.empty()) {
    auto validated = screencapture::ValidateUdid(udid);
    if (!validated) fail(validated.err, "invalid udid");
    serial = validated.value;
  }
  auto device = screencapture::FindIosDevice(serial);
  if (!device) fail(device.err, "no device found to use");
  return device.value;
}

// The sound's descriptor must be one the parent opened for us to write, apart from the three
// standard ones: stdout carries the video, stderr the log, stdin the stop request.
screencapture::common::Error checkAudioFd(int fd) {
  constexpr const char* Standard[] = {"standard input", "standard output", "standard error"};
  if (fd <= 2) return fmt::format("audio-fd {} is {}", fd, Standard[fd]);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fmt::format("audio-fd {}: {}", fd, std::strerror(errno));
  if ((flags & O_ACCMODE) == O_RDONLY)
    return fmt::format("audio-fd {} is not open for writing", fd);
  return {};
}

}  // namespace

int Run(int argc, char** argv, const Timing& timing) {
  screencapture::SetupLogging();
  // A closed stdout must come back from write() as EPIPE so it can be reported, instead of
  // killing the process silently.
  ::signal(SIGPIPE, SIG_IGN);

  if (argc < 2) fail(Usage, "missing command");
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  auto flags = ParseFlags(command, args, stderr);
  if (!flags) fail(flags.err, Usage);
  if (flags.value.v) screencapture::EnableDebugLogging();
  const std::string& udid = flags.value.udid;
  if (!udid.empty() && !UdidMatchesPattern(udid)) {
    fail("invalid udid " + screencapture::Quote(udid),
         std::string("udid must match ") + std::string(UdidPatternText));
  }

  if (command == "devices") {
    devices();
  } else if (command == "activate") {
    auto device = findDevice(udid);
    auto activated = screencapture::EnableQTConfig(device, timing.activation);
    if (!activated) fail(activated.err, "Error enabling QT config");
    printJSON({{"device_activated", activated.value.DetailsMap()}});
  } else if (command == "stream") {
    if (flags.value.pipe != "-") fail(Usage, "stream needs --pipe -");
    if (flags.value.audioFd >= 0) {
      if (auto err = checkAudioFd(flags.value.audioFd); !err.empty()) fail(err, "invalid audio-fd");
    }
    if (!stream(findDevice(udid), timing, flags.value.audioFd)) {
      // Its USB reader thread still runs: end without static destructors, which it could
      // still trip over.
      exitProcess(0);
    }
  } else {
    fail("unknown command " + screencapture::Quote(command), Usage);
  }
  return 0;
}

}  // namespace usbcap
