// The macOS check: the application firewall. macOS has no network category here, and its
// firewall allows or blocks by application, not by port.

#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "orvella/diagnostics/macos_firewall.h"
#include "orvella/diagnostics/platform.h"

namespace orvella::diagnostics {

namespace detail {

void add_platform_checks(Report& report, int /*port*/,
                         const std::vector<netinfo::LanInterface>& /*lans*/,
                         const Options& options) {
  const std::string state =
      options.run({std::string(SOCKETFILTERFW), "--getglobalstate"}, options.command_limit);
  report.add(macos_firewall_check(state));
}

}  // namespace detail

std::string app_program_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // only asks for the size
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

std::string run_powershell(const std::string& /*script*/, Seconds /*limit*/,
                           const CommandRunner& /*run*/) {
  return {};
}

}  // namespace orvella::diagnostics
