// The GUI process cut down to its USB source, for the tests that kill it: runs Capture on a
// scenario's simulated bus (the helper's folder and environment on the command line), prints
// "helper <pid>" once the first picture has arrived, and then runs until it is killed. It doubles
// as its own decoder child, as the program does.
//
//   usb_gui_standin HELPER_DIR [NAME=VALUE]...

#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "orvella/capture/usb.h"
#include "orvella/decoder/child.h"

int main(int argc, char** argv) {
  if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;
  if (argc < 2) {
    std::fprintf(stderr, "usage: usb_gui_standin HELPER_DIR [NAME=VALUE]...\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  orvella::capture::Capture::Options options;
  options.layout = orvella::capture::HelperLayout{};
  options.layout.program_dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string pair = argv[i];
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) return 2;
    options.helper_env.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  orvella::capture::Capture capture({}, nullptr, std::move(options));
  bool told = false;
  QObject::connect(&capture, &orvella::capture::Capture::frame_ready, [&] {
    if (std::exchange(told, true)) return;
    std::printf("helper %ld\n", capture.helper_pid());
    std::fflush(stdout);
  });
  capture.start();
  return app.exec();
}
