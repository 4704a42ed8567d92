// Sound and picture in step: how far the phone's sound is from its pictures when both reach
// the presenter, and how steady the jitter buffer holds while the phone's clock drifts.
//
//   bench_av_sync [--seconds N] [--ppm P] [--offset-seconds M] [--target-ms T] [--sink-ms S]
//
// The real main window plays the USB source in this process: the real usbcap on the simulated
// phone of the usbcap tests, the decoder child, the player, and a PulseAudio server of its own
// whose null output's monitor this program records. The phone sends a 60 fps clip in which
// every 60th picture is white all over, and a 1 kHz tone at -6 dBFS that a 3 kHz beep
// replaces from the presentation time of each white picture; its clock runs P ppm fast
// against the host's (default 300).
//
// Printed: the offset of each beep on the monitor against the paint of its white picture
// (positive: the sound is late), as median, mean and 95th percentile of |offset| over the
// first M seconds (default 60) and over the whole run (default 600 s), and the buffer's fill
// (ours and the sound output's, averaged) every 30 s with its range after the first two
// minutes. Every timestamp is on this process's monotonic clock. Run it on the offscreen
// platform (QT_QPA_PLATFORM=offscreen).

#include <nlohmann/json.hpp>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvella/capture/usb.h"
#include "orvella/decoder/child.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/main_window.h"
#include "orvella/ui/sound_controls.h"
#include "tests/support/h264_test_stream.h"
#include "tests/support/local_pc.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "usbcap_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace orvella;
using namespace std::chrono_literals;

constexpr int RATE = 48000;
constexpr int WIDTH = 360;
constexpr int HEIGHT = 640;

// ---------------------------------------------------------------------------------------------
// The measuring side

double ms_between(MonoTime a, MonoTime b) {
  return std::chrono::duration<double, std::milli>(a - b).count();
}

bool white(const QImage& img) {
  if (img.isNull()) return false;
  for (const QPoint p : {QPoint(1, 1), QPoint(img.width() / 2, img.height() / 2),
                         QPoint(img.width() - 2, img.height() - 2)}) {
    if (qGray(img.pixel(p)) < 200) return false;
  }
  return true;
}

// Notes when the view starts painting a white picture after a dark one.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(ui::FrameView* view) : _view(view) { view->installEventFilter(this); }
  std::vector<MonoTime> white_paints;
  long paints = 0;        // paints with a picture
  long darkest_gray = 0;  // the lightest centre seen, for a marking that is not recognised

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _view && event->type() == QEvent::Paint) {
      const bool w = _view->frame() && white(*_view->frame());
      if (_view->frame()) {
        ++paints;
        const QImage& img = *_view->frame();
        darkest_gray =
            std::max<long>(darkest_gray, qGray(img.pixel(img.width() / 2, img.height() / 2)));
      }
      if (w && !_was_white) white_paints.push_back(mono_now());
      _was_white = w;
    }
    return false;
  }

 private:
  ui::FrameView* _view;
  bool _was_white = false;
};

// The start of each beep in the recording: where the 3 kHz energy in a 4 ms window first
// passes half its height in a beep, at 0.5 ms steps.
std::vector<MonoTime> beeps(const testing_support::SinkMonitor::Recording& r) {
  constexpr int WINDOW = 192, HOP = 24;
  const double w = 2 * M_PI * 3000.0 / RATE, c = 2 * std::cos(w);
  std::vector<double> level;
  for (std::size_t at = 0; at + WINDOW <= r.left.size(); at += HOP) {
    double s1 = 0, s2 = 0;
    for (int i = 0; i < WINDOW; ++i) {
      const double s0 = r.left[at + static_cast<std::size_t>(i)] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    level.push_back(std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / WINDOW * 2);
  }
  std::vector<MonoTime> found;
  // Half the beep's amplitude (-6 dBFS) at the volume the window is set to (a quarter).
  const double threshold = 16384.0 * 0.25 * 0.5;
  for (std::size_t i = 1; i < level.size(); ++i) {
    if (level[i] >= threshold && level[i - 1] < threshold) {
      // The window is half in the beep when its level is half: the onset is its middle.
      const MonoTime t = r.time_of(i * HOP + WINDOW / 2);
      if (found.empty() || t - found.back() > 500ms) found.push_back(t);
    }
  }
  return found;
}

struct Summary {
  std::size_t count = 0;
  double median = 0, p95 = 0, mean = 0;
};

Summary summarize(std::vector<double> offsets) {
  Summary s;
  s.count = offsets.size();
  if (offsets.empty()) return s;
  std::vector<double> abs;
  for (double o : offsets) {
    s.mean += o / static_cast<double>(offsets.size());
    abs.push_back(std::abs(o));
  }
  std::sort(offsets.begin(), offsets.end());
  std::sort(abs.begin(), abs.end());
  s.median = offsets[offsets.size() / 2];
  s.p95 = abs[std::min(abs.size() - 1, abs.size() * 95 / 100)];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = decoder::run_child_if_requested(argc, argv)) return *rc;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  int seconds = 600, offset_seconds = 60;
  double ppm = 300;
  audio::PlayerOptions sound;  // the program's own unless --target-ms or --sink-ms
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (flag == "--ppm") ppm = std::atof(argv[i + 1]);
    if (flag == "--offset-seconds") offset_seconds = std::atoi(argv[i + 1]);
    if (flag == "--target-ms") sound.playout.target = Seconds(std::atof(argv[i + 1]) / 1000);
    if (flag == "--sink-ms") sound.sink_buffer = Seconds(std::atof(argv[i + 1]) / 1000);
  }

  testing_support::TempDir work("bench-av-sync");
  const fs::path clip = work.path() / "phone.h264";
  {
    test::StreamOptions options;
    options.gop = 60;
    const test::Bytes bytes = test::annexb(test::encode_stream(WIDTH, HEIGHT, 60, options));
    std::ofstream(clip, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  const nlohmann::json device = {{"serial", "00008030001A2B3C4D5E6F70"},
                                 {"serial_nul_padding", 16},
                                 {"product", "iPhone"},
                                 {"session",
                                  {{"h264", clip.string()},
                                   {"width", WIDTH},
                                   {"height", HEIGHT},
                                   {"fps", 60},
                                   {"clock_ppm", ppm},
                                   {"audio", nlohmann::json::object()}}}};
  usbcap_test::Scenario scenario(
      nlohmann::json{{"transcript_messages", false}, {"devices", {device}}});
  ::setenv("ORVELLA_DATA_DIR", (work.path() / "data").c_str(), 1);

  testing_support::SoundServer server;
  server.use_in_this_process();
  testing_support::SinkMonitor monitor(server);

  QApplication app(argc, argv);
  ui::SourceFactory sources;
  sources.usb = [&] {
    capture::Capture::Options o;
    o.layout.program_dir = fs::path(USBCAP_BIN).parent_path();
    o.helper_env = scenario.environment();
    return std::make_unique<capture::Capture>(QString(), nullptr, o);
  };
  ui::MainWindow window(std::move(sources), true, testing_support::free_port(), nullptr, sound);
  window.show();
  auto* source_box = window.findChild<QComboBox*>(QStringLiteral("source_box"));
  source_box->setCurrentIndex(source_box->findData(QStringLiteral("usb")));
  // A quarter of full volume: what a presenter sets, and room for the beep over the tone.
  window.sound()->volume_slider()->setValue(63);
  PaintWatch watch(window.view());
  // When each white picture reached the GUI thread: a paint may be skipped on a starved
  // machine, and then this says whether the picture came at all.
  std::vector<MonoTime> white_arrivals;
  long arrivals = 0;
  QObject::connect(window.capture(), &capture::Source::frame_ready, &app, [&](const QImage& img) {
    ++arrivals;
    if (white(img)) white_arrivals.push_back(mono_now());
  });
  window.findChild<QPushButton*>(QStringLiteral("start_btn"))->click();

  std::printf(
      "phone clock %+.0f ppm, %d s, target %.0f ms, sound output buffer %.0f ms; load "
      "average at start: ",
      ppm, seconds, sound.playout.target.count() * 1000, sound.sink_buffer.count() * 1000);
  {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    std::printf("%s\n", line.c_str());
  }

  const MonoTime start = mono_now();
  std::vector<std::pair<double, double>> fills;  // (seconds since start, fill in ms)
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    const double t = std::chrono::duration<double>(mono_now() - start).count();
    const audio::PlayoutStats s = window.sound()->player().stats();
    fills.emplace_back(t, s.fill * 1000);
    if (static_cast<int>(t) % 30 == 0 && t - static_cast<int>(t) < 1.0) {
      std::printf("  t=%4.0f s  fill %.2f ms  ratio %+.0f ppm  underruns %llu\n", t, s.fill * 1000,
                  (s.ratio - 1) * 1e6, static_cast<unsigned long long>(s.underruns));
    }
    if (t >= seconds) app.quit();
  });
  sampler.start(1000);
  app.exec();

  // Each white paint against the beep nearest to it.
  const std::vector<MonoTime> heard = beeps(monitor.since(start));
  std::vector<double> first, all;
  const auto pair_up = [&](const std::vector<MonoTime>& marks, std::vector<double>& first,
                           std::vector<double>& all) {
    for (const MonoTime paint : marks) {
      const auto nearest =
          std::min_element(heard.begin(), heard.end(), [&](MonoTime a, MonoTime b) {
            return std::abs(ms_between(a, paint)) < std::abs(ms_between(b, paint));
          });
      if (nearest == heard.end() || std::abs(ms_between(*nearest, paint)) > 400) continue;
      const double offset = ms_between(*nearest, paint);
      all.push_back(offset);
      if (paint - start < std::chrono::seconds(offset_seconds)) first.push_back(offset);
    }
  };
  pair_up(watch.white_paints, first, all);
  std::vector<double> first_arrived, all_arrived;
  pair_up(white_arrivals, first_arrived, all_arrived);
  const auto line = [](const char* what, const Summary& s) {
    std::printf("%s: %zu pairs, offset median %+.1f ms, mean %+.1f ms, p95 of |offset| %.1f ms\n",
                what, s.count, s.median, s.mean, s.p95);
  };
  std::printf(
      "paints with a picture: %ld (lightest centre %ld), white pictures painted: %zu, "
      "beeps heard: %zu\n",
      watch.paints, watch.darkest_gray, watch.white_paints.size(), heard.size());
  line(("against the paint, first " + std::to_string(offset_seconds) + " s").c_str(),
       summarize(first));
  line("against the paint, whole run", summarize(all));
  std::printf("pictures that reached the GUI thread: %ld, white ones: %zu\n", arrivals,
              white_arrivals.size());
  line(("against the arrival, first " + std::to_string(offset_seconds) + " s").c_str(),
       summarize(first_arrived));
  line("against the arrival, whole run", summarize(all_arrived));

  double lo = 1e9, hi = -1e9;
  for (const auto& [t, fill] : fills) {
    if (t < 120) continue;
    lo = std::min(lo, fill);
    hi = std::max(hi, fill);
  }
  if (hi >= lo) {
    std::printf("fill after the first 2 min: %.2f to %.2f ms, wandering %.2f ms\n", lo, hi,
                hi - lo);
  }
  const audio::PlayoutStats s = window.sound()->player().stats();
  std::printf("underruns %llu, frames dropped %llu, final ratio %+.0f ppm\n",
              static_cast<unsigned long long>(s.underruns),
              static_cast<unsigned long long>(s.dropped_frames), (s.ratio - 1) * 1e6);
  window.close();
  return 0;
}
