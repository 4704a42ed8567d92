#pragma once

// The checks only one system has, one file per system (platform_linux.cpp, platform_mac.cpp,
// platform_win.cpp), chosen by CMake. Their parsing lives in files compiled everywhere.

#include <vector>

#include "orvella/diagnostics/diagnostics.h"

namespace orvella::diagnostics::detail {

// The system firewall (firewalld or ufw on Linux, the application firewall on macOS, the
// firewall rules on Windows) and, on Windows, the network category.
void add_platform_checks(Report& report, int port, const std::vector<netinfo::LanInterface>& lans,
                         const Options& options);

}  // namespace orvella::diagnostics::detail
