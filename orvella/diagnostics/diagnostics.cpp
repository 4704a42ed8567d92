#include "orvella/diagnostics/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>

#include "orvella/diagnostics/platform.h"
#include "orvella/sys/socket.h"

namespace orvella::diagnostics {

namespace {

using receiver::StreamStats;

// Keeps the port check's local port registered with the receiver's counters for as long as
// its connection may still be looked at.
class ProbeRegistration {
 public:
  ProbeRegistration(StreamStats& stats, int port) : _stats(stats), _port(port) {
    _stats.add_probe(_port);
  }
  ~ProbeRegistration() { _stats.remove_probe(_port); }
  ProbeRegistration(const ProbeRegistration&) = delete;
  ProbeRegistration& operator=(const ProbeRegistration&) = delete;

 private:
  StreamStats& _stats;
  const int _port;
};

std::optional<netinfo::AdapterSnapshot> adapters_of(const Options& options) {
  if (!options.adapters) return std::nullopt;
  try {
    return options.adapters();
  } catch (...) {
    return std::nullopt;  // an enumeration failure reads as no network at all
  }
}

void add_network_checks(Report& report, const std::vector<netinfo::LanInterface>& lans,
                        const std::optional<netinfo::AdapterSnapshot>& adapters) {
  if (lans.empty()) {
    report.add("Local network", FAIL, "No active Wi-Fi/Ethernet network with a private address.",
               "Connect this computer to the same Wi-Fi as the iPhone (VPN adapters don't "
               "count).");
  } else {
    std::vector<std::string> labels;
    for (const auto& lan : lans) labels.push_back(lan.label());
    report.add("Phone can connect via", INFO, join(labels, ", "));
  }

  std::set<std::string> vpn;  // distinct, in code-point order
  if (adapters) {
    for (const LocalAddress& a : detail::local_ipv4(*adapters)) {
      if (netinfo::is_vpn_name(a.adapter)) vpn.insert(a.adapter);
    }
  }
  if (!vpn.empty()) {
    // Admission goes by the peer's address, not by the adapter: a VPN handing out 10/8
    // addresses is admitted, one on the carrier-grade NAT range is not.
    report.add("VPN adapter", WARN,
               "VPN/virtual adapter present: " + join({vpn.begin(), vpn.end()}, ", ") +
                   " (it is not offered for pairing; a phone reaching this PC through it is "
                   "admitted only from a private or link-local address).",
               "If the phone can't connect, a VPN may be routing local traffic \u2014 disconnect "
               "it and retry.");
  }
}

}  // namespace

namespace detail {

std::vector<LocalAddress> local_ipv4(const netinfo::AdapterSnapshot& snapshot) {
  std::vector<LocalAddress> out;
  for (const netinfo::Adapter& adapter : snapshot.adapters) {
    const auto state = snapshot.is_up.find(adapter.name);
    if (state != snapshot.is_up.end() && !state->second) continue;  // unknown counts as up
    for (const netinfo::AdapterAddress& a : adapter.addresses) {
      if (a.family != netinfo::AddressFamily::ipv4 || a.address.empty()) continue;
      if (a.address.starts_with("127.")) continue;
      out.push_back(LocalAddress{a.address, adapter.name});
    }
  }
  return out;
}

Check port_check(int port, StreamStats* stats, Seconds limit) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const MonoTime deadline = mono_now() + std::chrono::duration_cast<MonoClock::duration>(limit);
  try {
    const UniqueFd sock = sys::bind_tcp4("127.0.0.1");
    std::optional<ProbeRegistration> registration;
    if (stats) registration.emplace(*stats, sys::local_port(sock.get()));
    sys::connect_bound_tcp4(sock.get(), "127.0.0.1", port, limit);
    // Our receiver closes a registered connection as soon as it takes it; until then the
    // registration must stay. Another program on the port would keep it open: the limit ends
    // that wait, and the port accepted connections either way.
    if (registration) sys::wait_fd(sock.get(), false, deadline);
    return {"Port check", std::string(OK), where + " accepts connections.", {}};
  } catch (const std::system_error& e) {
    return {"Port check", std::string(FAIL),
            "Could not connect to " + where + " (" + e.code().message() + ").",
            "Something is wrong with the listener; press Stop then Start."};
  } catch (const std::exception& e) {
    return {"Port check", std::string(FAIL),
            "Could not connect to " + where + " (" + e.what() + ").",
            "Something is wrong with the listener; press Stop then Start."};
  }
}

void add_counter_checks(Report& report, const StreamStats::Snapshot& s) {
  // With a phone streaming now, refusals, failed handshakes and errors are things that went
  // wrong before it came: kept for the record, but neither warnings nor the headline.
  if (!s.current_peer.empty() && s.frames > 0) {
    report.streaming = Streaming{s.current_phone, s.current_peer, s.frames};
  }
  const bool earlier = report.streaming.has_value();
  const auto history = [&](std::string name, std::string_view state, std::string detail) {
    if (earlier) {
      report.add(name + " (earlier)", INFO, std::move(detail));
    } else {
      report.add(std::move(name), state, std::move(detail));
    }
  };

  if (s.connections == 0) {
    report.add("Phone connection", WARN, "No phone has connected yet since Start.",
               "Pair the phone (Pair iPhone \u25b8 scan the QR code), then on the iPhone start "
               "the broadcast. The phone must be on the same Wi-Fi, not cellular.");
  } else {
    report.add("Phone connection", s.authenticated > 0 ? OK : WARN,
               std::to_string(s.connections) + " connection(s), " +
                   std::to_string(s.authenticated) + " paired; most recent phone: " +
                   (s.last_phone.empty() ? std::string("none") : s.last_phone) + " (" +
                   (s.last_peer.empty() ? std::string("-") : s.last_peer) + ").",
               "Connections arrived but none was paired \u2014 scan the QR code again (Pair "
               "iPhone).");
    if (s.auth_failures > 0) {
      history("Rejected handshakes", INFO,
              std::to_string(s.auth_failures) + " (wrong key, timeout or not Orvella).");
    }
    if (s.authenticated > 0 && s.bytes_in == 0) {
      report.add("Video data", FAIL, "Paired, but no video was received.",
                 "Restart the broadcast on the phone.");
    } else if (s.authenticated > 0 && s.frames == 0) {
      const long long kb = std::llround(static_cast<double>(s.bytes_in) / 1024.0);
      report.add("Video data", WARN, std::to_string(kb) + " KB received but no frame decoded yet.",
                 "Give it a second; if it persists, restart the broadcast.");
    } else if (s.frames > 0) {
      char mb[32];
      std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(s.bytes_in) / 1048576.0);
      report.add("Video data", OK,
                 std::to_string(s.frames) + " frames decoded, " + mb + " MB received.");
    }
  }
  if (s.decoder_sandbox == 1) {
    report.add("Decoder sandbox", OK,
               "The video decoder runs confined: it can open no file, socket or program.");
  } else if (s.decoder_sandbox == 0) {
    report.add("Decoder sandbox", WARN,
               "The video decoder runs without its sandbox: this system offers no system-call "
               "filter.",
               "The decoder still runs in a process of its own. A Linux kernel with seccomp "
               "filters (the usual ones have them) confines it as well.");
  }
  if (s.rejected > 0) {
    history("Refused peers", s.last_rejected.empty() ? INFO : WARN,
            std::to_string(s.rejected) + " connection(s) refused. Last: " +
                (s.last_rejected.empty() ? std::string("unknown") : s.last_rejected));
  }
  if (!s.last_error.empty()) history("Last error", WARN, s.last_error);
}

}  // namespace detail

std::vector<LocalAddress> local_ipv4() {
  const std::optional<netinfo::AdapterSnapshot> snapshot = netinfo::enumerate_adapters();
  return snapshot ? detail::local_ipv4(*snapshot) : std::vector<LocalAddress>{};
}

Report run_diagnostics(int port, bool listening, const std::shared_ptr<StreamStats>& stats,
                       const Options& options) {
  // Before the port check connects: the report shows the counters as they were when asked.
  std::optional<StreamStats::Snapshot> counters;
  if (stats) counters = stats->snapshot();

  Report report;
  if (listening) {
    report.add(
        "Listener", OK,
        "Orvella is listening on port " + std::to_string(port) + " (TLS 1.3, paired phones only).");
    report.add(detail::port_check(port, stats.get(), options.port_check_limit));
  } else {
    report.add("Listener", FAIL, "Not started \u2014 the phone has nothing to connect to.",
               "Set Source to 'Network (iOS app)' and press Start.");
  }

  const std::optional<netinfo::AdapterSnapshot> adapters = adapters_of(options);
  const std::vector<netinfo::LanInterface> lans =
      adapters ? netinfo::lan_interfaces(*adapters) : std::vector<netinfo::LanInterface>{};
  add_network_checks(report, lans, adapters);

  try {
    detail::add_platform_checks(report, port, lans, options);
  } catch (...) {
    // Each command already turns its failures into empty output; anything else that goes
    // wrong here leaves the firewall unreported rather than the whole report lost.
  }

  if (counters) detail::add_counter_checks(report, *counters);
  return report;
}

}  // namespace orvella::diagnostics
