// The Windows checks: the firewall rules for this program or port, and the category Windows
// gives each connected network. Both through PowerShell, started by its full path so that no
// powershell.exe elsewhere on the search path is run.

#include <string>
#include <vector>

#include "orvella/base/windows.h"
#include "orvella/diagnostics/platform.h"
#include "orvella/diagnostics/windows_firewall.h"

namespace orvella::diagnostics {

namespace {

std::string powershell_exe() {
  std::wstring dir(MAX_PATH, L'\0');
  const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n == 0 || n >= dir.size()) return {};
  dir.resize(n);
  return utf8_of(dir + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace

namespace detail {

void add_platform_checks(Report& report, int port,
                         const std::vector<netinfo::LanInterface>& /*lans*/,
                         const Options& options) {
  const std::string exe = app_program_path();
  const std::string rules =
      run_powershell(firewall_query_script(exe, port), options.firewall_query_limit, options.run);
  add_firewall_rule_checks(report, rules, exe, port);
  add_network_category_check(report, run_powershell(std::string(NETWORK_CATEGORY_SCRIPT),
                                                    options.command_limit, options.run));
}

}  // namespace detail

std::string app_program_path() {
  // Paths may be longer than MAX_PATH; grow until the whole path fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return utf8_of(path);
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::string run_powershell(const std::string& script, Seconds limit, const CommandRunner& run) {
  const std::string exe = powershell_exe();
  if (exe.empty()) return {};
  return run({exe, "-NoProfile", "-Command", script}, limit);
}

}  // namespace orvella::diagnostics
