// ovl1-phone: a stand-in for the Orvella phone app on the wire, for tests and demos. Prints one
// JSON summary on standard output; exit status 0 when the script ran to its end, 1 when it did
// not (the summary says why), 2 for a bad command line.

#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/ovl1-phone/flood.h"
#include "tools/ovl1-phone/options.h"
#include "tools/ovl1-phone/pairing_link.h"
#include "tools/ovl1-phone/phone.h"

using namespace orvella;
using namespace orvella::phone;

int main(int argc, char** argv) {
  // libx264's statistics would only clutter the summary's neighbourhood on the terminal.
  av_log_set_level(AV_LOG_ERROR);
  Options options;
  PairingInfo pairing;
  try {
    options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      std::cout << USAGE;
      return 0;
    }
    if (options.link) {
      pairing = parse_pairing_link(*options.link);
    } else {
      pairing = read_data_dir(*options.data_dir, "127.0.0.1", DEFAULT_PORT);
    }
    if (options.host) pairing.host = *options.host;
    if (options.port) pairing.port = *options.port;
  } catch (const std::exception& e) {
    std::cerr << "ovl1-phone: " << e.what() << "\nRun ovl1-phone --help for the options.\n";
    return 2;
  }

  const double bound = run_bound(options);
  const MonoTime deadline =
      mono_now() + std::chrono::duration_cast<MonoClock::duration>(Seconds(bound));
  // Every wait is bounded by `deadline`; the alarm is the last resort should one not be.
  ::alarm(static_cast<unsigned>(std::ceil(bound)) + 10);

  if (options.connect_flood > 0) {
    FloodSettings f{pairing.host,         pairing.port, options.source, options.connect_flood,
                    options.connect_rate, options.hold, options.garbage};
    const FloodSummary summary = run_connect_flood(f, deadline);
    std::cout << summary.to_json().dump(2) << std::endl;
    return summary.attempted == options.connect_flood ? 0 : 1;
  }

  const Summary summary = run_phone(options, pairing, deadline);
  std::cout << summary.to_json().dump(2) << std::endl;
  return summary.ok ? 0 : 1;
}
