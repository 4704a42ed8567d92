// What recording costs the running program: ovl1-phone streams a phone-sized picture at 60
// frames per second into the real main window in this process, and the main view's paints are
// counted in rounds of three windows: without recording, while "As shown" records, while
// "Phone stream" records. Prints the GUI's frame rate in each, what "As shown" rendered and
// skipped, and the length of a five-second recording of each kind as ffprobe reads it.
//
//   bench_recording [--size 390x844] [--fps 60]
//
// Run it with QT_QPA_PLATFORM=offscreen, or under xvfb-run.

#include <nlohmann/json.hpp>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvella/capture/network.h"
#include "orvella/decoder/child.h"
#include "orvella/ui/capture_tools.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/main_window.h"
#include "orvella/ui/view_recorder.h"
#include "tests/support/local_pc.h"
#include "tests/support/phone_runner.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace orvella;

// 5 rounds × 3 windows × 3 s is 45 s. With the 1 s warm-up and two 5 s recordings, that is 56 s
// after the first picture, inside the phone's 62 s run.
constexpr int ROUNDS = 5;
constexpr int ROUND_MS = 3000;

// Returns false so that the view still handles every paint it counts.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A nested event loop rather than a sleep, so the window keeps receiving frames and painting
// during the wait.
void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Divides by the measured time, not the requested time, since the loop can overrun. For example,
// 180 paints in 3 000 ms gives 60.0.
double paint_rate(PaintCounter& counter, int ms) {
  const int before = counter.paints;
  QElapsedTimer t;
  t.start();
  wait_ms(ms);
  return (counter.paints - before) * 1000.0 / static_cast<double>(t.elapsed());
}

// Picks index size/2, which is index 2 of five values; gives 0 for an empty vector.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Returns -1 when the output is not JSON or has no "format" object. ffprobe's JSON gives duration
// as a string, hence stod.
double ffprobe_duration(const QString& file) {
  const auto run = testing_support::run_program(
      "ffprobe",
      {"-v", "error", "-show_entries", "format=duration", "-of", "json", file.toStdString()});
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  if (j.is_discarded() || !j.contains("format")) return -1;
  return std::stod(j["format"].value("duration", "-1"));
}

// QDir::Time sorts newest first; returns an empty QString when nothing matches.
QString newest(const QString& folder, const QString& pattern) {
  const QStringList names = QDir(folder).entryList({pattern}, QDir::Files, QDir::Time);
  return names.isEmpty() ? QString() : QDir(folder).filePath(names.front());
}

}  // namespace

int main(int argc, char** argv) {
  // When this returns a code, the process was launched as the decoder child and exits with that
  // code before any GUI starts.
  if (auto rc = decoder::run_child_if_requested(argc, argv)) return *rc;
  std::string size = "390x844", fps = "60";
  // Options are read in pairs; unknown flags are skipped, and a final flag without a value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) size = argv[i + 1];
    if (std::strcmp(argv[i], "--fps") == 0) fps = argv[i + 1];
  }
  testing_support::TempDir dir("orvella-bench-rec");
  qputenv("ORVELLA_DATA_DIR", QByteArray::fromStdString(dir.path().string()));
  QApplication app(argc, argv);

  const int port = testing_support::free_port();
  ui::SourceFactory sources;
  // The USB factory yields an empty pointer, so no USB device source is made.
  sources.usb = [] { return std::unique_ptr<capture::DeviceSource>(); };
  ui::MainWindow window(sources, true, port);
  window.show();
  ui::CaptureTools* tools = window.tools();
  tools->videos_folder = QString::fromStdString((dir.path() / "Videos").string());
  PaintCounter counter;
  window.view()->installEventFilter(&counter);

  auto phone = receiver::test::start_phone(
      {"--data-dir", dir.path().string(), "--port", std::to_string(port), "--size", size, "--fps",
       fps, "--seconds", "62"},
      Seconds(90.0));
  QElapsedTimer waited;
  waited.start();
  while (!window.view()->frame() && waited.elapsed() < 20000) wait_ms(20);
  if (!window.view()->frame()) {
    std::fprintf(stderr, "no picture from the phone\n");
    return 1;
  }
  wait_ms(1000);  // warm-up

  // Rounds of three windows each, so that load from elsewhere on the machine touches all three
  // alike; a render of the view for the recording is a paint too and is not counted.
  std::vector<double> plain, shown, streamed;
  std::uint64_t captured = 0, skipped = 0, renders = 0;
  QSize shown_size;
  for (int round = 0; round < ROUNDS; ++round) {
    plain.push_back(paint_rate(counter, ROUND_MS));
    tools->as_shown_action()->setChecked(true);
    tools->record_action()->trigger();
    ui::ViewRecorder* rec = tools->view_recorder();
    shown_size = rec->size();
    const int before = counter.paints;
    QElapsedTimer t;
    t.start();
    wait_ms(ROUND_MS);
    const auto rendered = rec->rendered();
    // The recorder's own renders of the view are taken out of the count. For example, 200 paints
    // with 20 renders over 3 000 ms gives 60.0.
    shown.push_back((counter.paints - before - static_cast<int>(rendered)) * 1000.0 /
                    static_cast<double>(t.elapsed()));
    captured += rec->captured();
    renders += rendered;
    skipped += rec->skipped();
    // The second trigger stops the recording; the mode changes only while nothing records.
    tools->record_action()->trigger();
    tools->phone_stream_action()->setChecked(true);
    tools->record_action()->trigger();
    streamed.push_back(paint_rate(counter, ROUND_MS));
    // Stops the "Phone stream" recording, so the next round's first window measures with no
    // recording.
    tools->record_action()->trigger();
  }

  // One five-second recording of each kind, for the files' lengths.
  QDir(tools->videos_folder).removeRecursively();
  tools->as_shown_action()->setChecked(true);
  tools->record_action()->trigger();
  QElapsedTimer shown_clock;
  shown_clock.start();
  wait_ms(5000);
  tools->record_action()->trigger();
  const double shown_s = shown_clock.elapsed() / 1000.0;
  const QString shown_file = newest(tools->videos_folder, "* as shown.mp4");
  tools->phone_stream_action()->setChecked(true);
  tools->record_action()->trigger();
  QElapsedTimer phone_clock;
  phone_clock.start();
  wait_ms(5000);
  tools->record_action()->trigger();
  const double phone_s = phone_clock.elapsed() / 1000.0;
  QString phone_file;
  // Takes any .mp4 not named "as shown"; if several match, the last one listed wins.
  for (const QString& f : QDir(tools->videos_folder).entryList({"*.mp4"}, QDir::Files)) {
    if (!f.endsWith(" as shown.mp4")) phone_file = QDir(tools->videos_folder).filePath(f);
  }

  const double p = median(plain), a = median(shown), b = median(streamed);
  std::printf("stream %s at %s fps into the main window (view %dx%d)\n", size.c_str(), fps.c_str(),
              window.view()->width(), window.view()->height());
  std::printf(
      "GUI paints per second, median of %d windows of %.0f s: no recording %.1f, "
      "\"As shown\" %.1f (%+.1f %%), \"Phone stream\" %.1f (%+.1f %%)\n",
      ROUNDS, ROUND_MS / 1000.0, p, a, 100.0 * (a - p) / p, b, 100.0 * (b - p) / p);
  std::printf("  each window: no recording");
  for (double v : plain) std::printf(" %.1f", v);
  std::printf("; as shown");
  for (double v : shown) std::printf(" %.1f", v);
  std::printf("; phone stream");
  for (double v : streamed) std::printf(" %.1f", v);
  std::printf(
      "\n\"As shown\" at %dx%d: %llu pictures to the encoder (%llu of them painted "
      "again), %llu skipped while it was busy\n",
      shown_size.width(), shown_size.height(), static_cast<unsigned long long>(captured),
      static_cast<unsigned long long>(renders), static_cast<unsigned long long>(skipped));
  std::printf("\"As shown\" recorded for %.2f s: ffprobe duration %.2f s\n", shown_s,
              ffprobe_duration(shown_file));
  std::printf(
      "\"Phone stream\" recorded for %.2f s: ffprobe duration %.2f s (the file starts "
      "at the first IDR)\n",
      phone_s, ffprobe_duration(phone_file));
  // Waits for the phone process to finish its run before the window closes.
  phone.wait();
  window.close();
  return 0;
}
