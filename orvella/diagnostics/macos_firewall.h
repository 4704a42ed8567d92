#pragma once

// The macOS application-firewall check, as a pure function over the tool's output, so that it
// is compiled and tested on every system; platform_mac.cpp runs the tool.

#include <string_view>

#include "orvella/diagnostics/report.h"
#include "orvella/diagnostics/runner.h"

namespace orvella::diagnostics {

inline constexpr std::string_view SOCKETFILTERFW =
    "/usr/libexec/ApplicationFirewall/socketfilterfw";

// The "Firewall" line from the output of `socketfilterfw --getglobalstate` (empty output, a
// failed or timed-out run, reads as unknown).
Check macos_firewall_check(std::string_view global_state);

}  // namespace orvella::diagnostics
