// The Linux checks: firewalld or ufw. Linux has no network category, and no per-program
// firewall rules to look for.

#include <algorithm>
#include <filesystem>

#include "orvella/diagnostics/linux_firewall.h"
#include "orvella/diagnostics/platform.h"

namespace orvella::diagnostics {

namespace detail {

void add_platform_checks(Report& report, int port, const std::vector<netinfo::LanInterface>& lans,
                         const Options& options) {
  std::vector<std::string> adapters;
  for (const auto& lan : lans) {
    if (std::find(adapters.begin(), adapters.end(), lan.name) == adapters.end()) {
      adapters.push_back(lan.name);
    }
  }
  add_linux_firewall_checks(report, port, adapters, options.run, options.read_file,
                            options.command_limit, options.firewall_query_limit);
}

}  // namespace detail

std::string app_program_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string run_powershell(const std::string& /*script*/, Seconds /*limit*/,
                           const CommandRunner& /*run*/) {
  return {};
}

}  // namespace orvella::diagnostics
