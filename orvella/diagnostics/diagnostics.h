#pragma once

// Connection diagnostics: why no picture arrives from the phone. run_diagnostics runs a fixed
// series of checks on the PC's side of the network path (listener, port, local networks, VPN
// adapters, the system firewall, the Windows network category, the receiver's counters) and
// returns a Report in which every check that can fail carries a fix.
//
// A run blocks for seconds (at worst the sum of its time limits), so it belongs on a worker
// thread, never on the GUI thread. It only reads the counters (atomically) and runs commands,
// and it never throws.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/diagnostics/report.h"
#include "orvella/diagnostics/runner.h"
#include "orvella/diagnostics/windows_firewall.h"
#include "orvella/netinfo/lan.h"
#include "orvella/receiver/stream_stats.h"

namespace orvella::diagnostics {

inline constexpr Seconds PORT_CHECK_LIMIT{3.0};

// How a run reaches the system. Production uses the defaults; tests replace them to play
// recorded outputs, adapters and files, or a command that hangs.
struct Options {
  CommandRunner run = run_command;
  FileReader read_file = read_config_file;
  std::function<std::optional<netinfo::AdapterSnapshot>()> adapters = netinfo::enumerate_adapters;
  Seconds port_check_limit = PORT_CHECK_LIMIT;
  // The Windows firewall query; on Linux all firewall commands together.
  Seconds firewall_query_limit = FIREWALL_QUERY_LIMIT;
  Seconds command_limit = COMMAND_LIMIT;
};

// `port` is the receiver's port, `listening` whether the network source listens, `stats` its
// counters or null. The counters are read first, before the port check connects: the report
// shows them as they were when it was asked for. The port check registers its connection with
// `stats`, so that the receiver does not count or record it.
Report run_diagnostics(int port, bool listening,
                       const std::shared_ptr<receiver::StreamStats>& stats,
                       const Options& options = {});

struct LocalAddress {
  std::string address;  // dotted decimal
  std::string adapter;
  friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};
// Every IPv4 address of every adapter that is up (or whose state is unknown), except those
// beginning with "127."; VPN adapters included. Empty when the enumeration fails.
std::vector<LocalAddress> local_ipv4();

// The path of this program's executable, as the Windows firewall sees it; empty when unknown.
std::string app_program_path();

// `powershell -NoProfile -Command script` through `run`, on Windows; empty text elsewhere.
std::string run_powershell(const std::string& script, Seconds limit,
                           const CommandRunner& run = run_command);

namespace detail {
std::vector<LocalAddress> local_ipv4(const netinfo::AdapterSnapshot& snapshot);
// The receiver-counter lines, from counters read earlier.
void add_counter_checks(Report& report, const receiver::StreamStats::Snapshot& counters);
// Connects to 127.0.0.1:port within `limit` and closes again.
Check port_check(int port, receiver::StreamStats* stats, Seconds limit);
}  // namespace detail

}  // namespace orvella::diagnostics
