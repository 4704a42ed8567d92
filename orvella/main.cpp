// Orvella, the GUI program. The same executable is also the decoder child that every video
// source starts (DecoderHost runs /proc/self/exe in decoder-child mode), so the first thing
// main() does is find out which of the two it is.

#include <QApplication>
#include <QSocketNotifier>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvella/build_info.h"
#include "orvella/capture/usb.h"
#include "orvella/decoder/child.h"
#include "orvella/selftest/selftest.h"
#if defined(__APPLE__)
#include "orvella/capture/avfoundation.h"
#endif
#include "orvella/sys/program.h"
#include "orvella/ui/app_icon.h"
#include "orvella/ui/command_line.h"
#include "orvella/ui/main_window.h"

namespace {

// The program's own sources: the network source (the default maker), and the USB source.
// USB runs hand the helper's orderly close to `closings`, which main() waits for on the way out.
orvella::ui::SourceFactory program_sources(
    const std::shared_ptr<orvella::capture::HelperClosings>& closings);

}  // namespace

int main(int argc, char** argv) {
  // 1. The decoder child, before Qt starts and before the command line is read: it must run
  //    without any GUI library and whatever arguments the GUI would take.
  if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;

  // 2. The build self-test runs instead of the GUI, before any other option is read, and ends
  //    the program with its status.
  if (auto rc = orvella::selftest::run_selftest_if_requested(argc, argv)) return *rc;

  const std::vector<std::string> args(argv, argv + argc);

  // 3. The program's own options; the rest goes to Qt.
  orvella::ui::CommandLine options;
  try {
    options = orvella::ui::parse_command_line(args, orvella::build_info::PACKAGED);
  } catch (const std::invalid_argument& e) {
    std::cerr << "Orvella: " << e.what() << "\n";
    return 2;
  }

  // Ctrl-C or a terminating signal closes the main window like its close button, so the
  // decoder child ends and the shared memory is removed. Set up before any thread exists.
  orvella::UniqueFd quit_requests = orvella::sys::catch_quit_signals();

  std::vector<char*> qt_argv;
  for (std::string& arg : options.rest) qt_argv.push_back(arg.data());
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(options.rest.size());
  QApplication app(qt_argc, qt_argv.data());
  QApplication::setApplicationName(QStringLiteral("Orvella"));
  QApplication::setApplicationVersion(
      QString::fromUtf8(orvella::build_info::VERSION.data(), orvella::build_info::VERSION.size()));
  QApplication::setWindowIcon(orvella::ui::app_icon());

  const auto usb_closings = std::make_shared<orvella::capture::HelperClosings>();
  std::unique_ptr<orvella::ui::MainWindow> window;
  try {
    window = std::make_unique<orvella::ui::MainWindow>(program_sources(usb_closings),
                                                       options.allow_loopback, options.port);
  } catch (const std::exception& e) {
    // Only the identity can fail here: a data folder that cannot be read or written.
    std::cerr << "Orvella: cannot start: " << e.what() << "\n";
    return 1;
  }
  QSocketNotifier on_quit(quit_requests.get(), QSocketNotifier::Read);
  QObject::connect(&on_quit, &QSocketNotifier::activated, window.get(), [&] {
    on_quit.setEnabled(false);
    window->close();
  });
  window->show();
  const int status = QApplication::exec();
  window.reset();
  // A USB helper that Stop or the window's close just asked to quit may still be taking the
  // phone out of its capture configuration; it is given the time for that, then killed, so
  // that none outlives the program.
  usb_closings->wait(orvella::capture::EXIT_WAIT);
  return status;
}

namespace {

orvella::ui::SourceFactory program_sources(
    const std::shared_ptr<orvella::capture::HelperClosings>& closings) {
  orvella::ui::SourceFactory sources;
#if defined(__APPLE__)
  sources.usb = [] { return std::make_unique<orvella::capture::AVFoundationCapture>(); };
#else
  sources.usb = [closings] {
    return std::make_unique<orvella::capture::Capture>(QString(), closings);
  };
#endif
  return sources;
}

}  // namespace
