// End-to-end latency of the running program: ovl1-phone streams a phone-sized H.264 clip at
// a phone's frame rate into the real main window (network source, receiver, decoder child,
// frame slot, frame view) in this process, and every picture is followed from its arrival on
// the connection thread to the end of the main view's paint that first shows it.
//
//   bench_main_window [--size 1170x2532] [--fps 60] [--seconds 15] [--window 1920x1080]
//                     [--orientation 0]
//
// --window sizes the main window (the view below the toolbar fills what is left), as a window
// made as large as the screen would be; --orientation is the phone's orientation code (0 to 3)
// in its CONFIG. Run it on a display as large as the window
// (`xvfb-run -s "-screen 0 3840x2160x24" build/bin/bench_main_window --window 3840x2160`) or
// with QT_QPA_PLATFORM=offscreen. Prints, after a warm-up second:
// - latency from arrival to paint, median, 99th percentile and worst;
// - where pictures went: sent, arrived, refused, decoded, replaced in the frame slot,
//   delivered to the view, painted, and whether the painted ones kept their order;
// - the GUI thread: paint times, and the longest time it did not run a 5 ms timer;
// - CPU: this process (without the benchmark's own arrival poller), its GUI thread, and the
//   decoder child, as a share of one core, and both together per picture shown.
//
// How a picture is recognised: every frame of the clip carries its index as a row of black and
// white blocks, read back from the picture the view paints. Arrival: the receiver counts each
// access unit on the connection thread right after reading it (StreamStats::aus); a thread of
// this benchmark polls that counter every 0.2 ms, so an arrival is known to 0.2 ms.

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "orvella/base/clock.h"
#include "orvella/capture/frame_slot.h"
#include "orvella/capture/network.h"
#include "orvella/decoder/child.h"
#include "orvella/sys/process.h"
#include "orvella/sys/thread_name.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/main_window.h"
#include "tests/support/local_pc.h"

namespace {

namespace fs = std::filesystem;
using orvella::mono_now;
using orvella::MonoTime;
using orvella::Seconds;

constexpr int CODE_BITS = 20;  // up to a million pictures
constexpr int CODE_TOP = 96;   // below where a status bar would be
constexpr int CODE_HEIGHT = 64;
constexpr auto POLL = std::chrono::microseconds(200);

struct Options {
  int width = 1170;
  int height = 2532;
  int fps = 60;
  double seconds = 15;
  int window_width = 0;  // 0: the window's own size
  int window_height = 0;
  int orientation = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--size") {
      std::sscanf(value.c_str(), "%dx%d", &o.width, &o.height);
    } else if (flag == "--fps") {
      o.fps = std::stoi(value);
    } else if (flag == "--seconds") {
      o.seconds = std::stod(value);
    } else if (flag == "--window") {
      std::sscanf(value.c_str(), "%dx%d", &o.window_width, &o.window_height);
    } else if (flag == "--orientation") {
      o.orientation = std::stoi(value);
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  return o;
}

double ms(MonoTime::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ---- the clip -------------------------------------------------------------------------------

// Draws picture `index`: moving diagonal bands and colour (so the encoder has real work, as
// with a busy phone screen) and the index as CODE_BITS blocks, white for 1, black for 0.
void draw(AVFrame* f, int index) {
  const int w = f->width, h = f->height;
  const int block = w / CODE_BITS;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    const bool code_row = y >= CODE_TOP && y < CODE_TOP + CODE_HEIGHT;
    for (int x = 0; x < w; ++x) {
      if (code_row && x < block * CODE_BITS) {
        row[x] = ((index >> (x / block)) & 1) ? 235 : 16;
      } else {
        row[x] = static_cast<std::uint8_t>(40 + ((x + y + 6 * index) & 0x7F));
      }
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    std::uint8_t* u = f->data[1] + static_cast<std::ptrdiff_t>(y) * f->linesize[1];
    std::uint8_t* v = f->data[2] + static_cast<std::ptrdiff_t>(y) * f->linesize[2];
    const bool code_row = 2 * y >= CODE_TOP && 2 * y < CODE_TOP + CODE_HEIGHT;
    for (int x = 0; x < w / 2; ++x) {
      u[x] = code_row ? 128 : static_cast<std::uint8_t>(64 + ((y / 24 + index) & 0x7F));
      v[x] = code_row ? 128 : static_cast<std::uint8_t>(64 + ((x / 24) & 0x7F));
    }
  }
}

// The index a picture carries, or -1. A picture the decoder turned carries its turn; the code
// is read where the turn took it.
int read_index(const QImage& img) {
  const int turn =
      orvella::capture::picture_turn_of(img).value_or(orvella::capture::PictureTurn{}).turn;
  const bool quarter = turn == 90 || turn == 270;
  const int w = quarter ? img.height() : img.width();
  const int h = quarter ? img.width() : img.height();
  const int block = w / CODE_BITS;
  if (block < 4 || h < CODE_TOP + CODE_HEIGHT) return -1;
  // Pixel (x, y) of the picture as decoded, in the turned one.
  const auto at = [&](int x, int y) {
    switch (turn) {
      case 90:
        return img.pixel(h - 1 - y, x);
      case 180:
        return img.pixel(w - 1 - x, h - 1 - y);
      case 270:
        return img.pixel(y, w - 1 - x);
      default:
        return img.pixel(x, y);
    }
  };
  int index = 0;
  for (int bit = 0; bit < CODE_BITS; ++bit) {
    const QRgb px = at(bit * block + block / 2, CODE_TOP + CODE_HEIGHT / 2);
    if (qGray(px) > 128) index |= 1 << bit;
  }
  return index;
}

// Encodes `count` pictures with libx264 as a phone streams them (no B-frames, zero latency,
// an IDR every second, 10 Mbit/s) into an Annex-B file.
void make_clip(const Options& o, int count, const fs::path& out) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) throw std::runtime_error("no libx264 in this FFmpeg");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = o.width;
  c->height = o.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, o.fps};
  c->framerate = AVRational{o.fps, 1};
  c->gop_size = o.fps;
  c->max_b_frames = 0;
  c->bit_rate = 10'000'000;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("cannot open libx264");
  AVFrame* frame = av_frame_alloc();
  frame->format = c->pix_fmt;
  frame->width = c->width;
  frame->height = c->height;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  std::ofstream file(out, std::ios::binary);
  const auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      file.write(reinterpret_cast<const char*>(pkt->data), pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(frame);
    draw(frame, i);
    frame->pts = i;
    avcodec_send_frame(c, frame);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&c);
}

// ---- measuring ------------------------------------------------------------------------------

// CPU time of a process or of one of its threads, in seconds.
double cpu_seconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct CpuSample {
  double process = 0, poller = 0, gui = 0, decoder = 0;
};

// Paints of the main view: which picture each showed first, and how long painting took.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(orvella::ui::FrameView* view) : _view(view) {}

  struct Shown {
    int index;
    MonoTime painted;
  };
  std::vector<Shown> shown;
  std::vector<double> paint_ms;

 protected:
  bool eventFilter(QObject* obj, QEvent* event) override {
    if (obj != _view || event->type() != QEvent::Paint) return false;
    const MonoTime start = mono_now();
    static_cast<QObject*>(_view)->event(event);  // the view's own paint, timed
    const MonoTime end = mono_now();
    paint_ms.push_back(ms(end - start));
    if (_view->frame()) {
      const int index = read_index(*_view->frame());
      if (index >= 0 && index != _last) shown.push_back({index, end});
      _last = index;
    }
    return true;
  }

 private:
  orvella::ui::FrameView* _view;
  int _last = -1;
};

// Never chosen here; the window wants a USB maker.
class NoUsb final : public orvella::capture::DeviceSource {
 public:
  std::vector<Device> list_devices() override { return {}; }
  void start() override {}
  void stop() override {}
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;
  const Options o = parse(argc, argv);
  const int count = static_cast<int>(o.seconds * o.fps);

  char pattern[] = "/tmp/bench-main-window-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path work = pattern;
  struct RemoveWork {
    fs::path path;
    ~RemoveWork() { fs::remove_all(path); }
  } remove_work{work};
  ::setenv("ORVELLA_DATA_DIR", (work / "data").c_str(), 1);

  std::printf("encoding %d pictures of %dx%d ...\n", count, o.width, o.height);
  std::fflush(stdout);
  make_clip(o, count, work / "clip.h264");
  std::printf("clip: %.1f MB, %.1f Mbit/s\n", fs::file_size(work / "clip.h264") / 1e6,
              fs::file_size(work / "clip.h264") * 8.0 / 1e6 / o.seconds);

  QApplication app(argc, argv);
  orvella::ui::SourceFactory sources;
  sources.usb = [] { return std::make_unique<NoUsb>(); };
  const int port = orvella::testing_support::free_port();
  orvella::ui::MainWindow window(sources, true, port);
  if (o.window_width > 0 && o.window_height > 0) {
    window.move(0, 0);
    window.resize(o.window_width, o.window_height);
  }
  window.show();
  orvella::capture::NetworkCapture* net = window.network();
  if (net == nullptr || !net->listening()) {
    std::fprintf(stderr, "the window does not listen on %d\n", port);
    return 1;
  }

  PaintWatch watch(window.view());
  window.view()->installEventFilter(&watch);
  // When each picture reached the GUI thread (the source's frame_ready).
  long delivered = 0;
  std::vector<MonoTime> delivered_at(static_cast<std::size_t>(count), MonoTime{});
  QObject::connect(net, &orvella::capture::Source::frame_ready, &app, [&](const QImage& img) {
    ++delivered;
    const int index = read_index(img);
    if (index >= 0 && index < count) delivered_at[static_cast<std::size_t>(index)] = mono_now();
  });

  // The GUI thread's responsiveness: the longest gap between ticks of a 5 ms timer.
  double worst_gap_ms = 0;
  QElapsedTimer since_tick;
  QTimer ticker;
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (since_tick.isValid())
      worst_gap_ms = std::max(worst_gap_ms, since_tick.nsecsElapsed() / 1e6);
    since_tick.start();
  });

  // Arrival of each access unit on the connection thread, from the receiver's own counter.
  std::vector<MonoTime> arrived(static_cast<std::size_t>(count), MonoTime{});
  std::atomic<bool> polling{true};
  std::atomic<pid_t> poller_tid{0};
  const std::shared_ptr<orvella::receiver::StreamStats> stats = net->stats();
  std::thread poller([&] {
    orvella::sys::set_thread_name("bench-arrivals");
    poller_tid = static_cast<pid_t>(::gettid());
    std::int64_t seen = 0;
    while (polling) {
      const std::int64_t now_count = stats->aus.load();
      if (now_count > seen) {
        const MonoTime now = mono_now();
        for (std::int64_t i = seen; i < now_count && i < count; ++i) {
          arrived[static_cast<std::size_t>(i)] = now;
        }
        seen = now_count;
      }
      std::this_thread::sleep_for(POLL);
    }
  });

  orvella::sys::SpawnOptions phone;
  phone.exe = ORVELLA_PHONE_BIN;
  phone.argv = {"ovl1-phone",          "--data-dir",    (work / "data").string(),      "--port",
                std::to_string(port),  "--input",       (work / "clip.h264").string(), "--fps",
                std::to_string(o.fps), "--seconds",     std::to_string(o.seconds + 1), "--name",
                "Bench iPhone",        "--orientation", std::to_string(o.orientation)};
  phone.stdout_fd = orvella::sys::DEV_NULL;
  phone.stderr_fd = orvella::sys::DEV_NULL;
  const auto phone_proc = orvella::sys::ChildProcess::spawn(phone);

  // Measure from the end of the warm-up second to the end of the stream.
  CpuSample begin, end;
  MonoTime begin_at{}, end_at{};
  const std::string self = "/proc/" + std::to_string(::getpid());
  const auto sample = [&] {
    CpuSample s;
    s.process = cpu_seconds(self + "/stat");
    s.gui = cpu_seconds(self + "/task/" + std::to_string(::getpid()) + "/stat");
    s.poller = cpu_seconds(self + "/task/" + std::to_string(poller_tid.load()) + "/stat");
    if (auto child = net->decoder()->child_pid()) {
      s.decoder = cpu_seconds("/proc/" + std::to_string(*child) + "/stat");
    }
    return s;
  };
  QTimer control;
  control.setInterval(50);
  bool warm = false;
  QObject::connect(&control, &QTimer::timeout, [&] {
    if (!warm && !watch.shown.empty() && stats->aus.load() >= o.fps) {
      warm = true;
      begin = sample();
      begin_at = mono_now();
      ticker.start();
    }
    if (warm && !phone_proc->running() && end_at == MonoTime{}) {
      end = sample();
      end_at = mono_now();
      ticker.stop();
      QTimer::singleShot(500, &app, &QApplication::quit);
    }
  });
  control.start();
  QTimer::singleShot(std::chrono::milliseconds(static_cast<int>((o.seconds + 60) * 1000)), &app,
                     &QApplication::quit);
  QApplication::exec();
  polling = false;
  poller.join();

  // What each stage did with the pictures.
  const auto snap = stats->snapshot();
  std::vector<double> latency, to_gui, gui_to_paint;
  int out_of_order = 0, last = -1;
  for (const auto& s : watch.shown) {
    if (s.index <= last) ++out_of_order;
    last = s.index;
    if (s.index < o.fps || s.index >= count) continue;  // the warm-up second
    const MonoTime a = arrived[static_cast<std::size_t>(s.index)];
    const MonoTime d = delivered_at[static_cast<std::size_t>(s.index)];
    if (a == MonoTime{}) continue;
    latency.push_back(ms(s.painted - a));
    if (d != MonoTime{}) {
      to_gui.push_back(ms(d - a));
      gui_to_paint.push_back(ms(s.painted - d));
    }
  }
  // After the warm-up second: of the pictures that arrived, how many a paint showed.
  int arrived_after = 0, painted_after = 0;
  {
    std::vector<bool> painted(static_cast<std::size_t>(count), false);
    for (const auto& s : watch.shown) {
      if (s.index >= 0 && s.index < count) painted[static_cast<std::size_t>(s.index)] = true;
    }
    for (int i = o.fps; i < count; ++i) {
      if (arrived[static_cast<std::size_t>(i)] == MonoTime{}) continue;
      ++arrived_after;
      painted_after += painted[static_cast<std::size_t>(i)] ? 1 : 0;
    }
  }
  // Pictures shown while the CPU was measured.
  long shown_measured = 0;
  for (const auto& s : watch.shown) {
    if (s.painted >= begin_at && s.painted <= end_at) ++shown_measured;
  }
  // A picture that never showed although no later one did either was lost, not replaced.
  int lost = 0;
  {
    std::vector<bool> painted(static_cast<std::size_t>(count), false);
    for (const auto& s : watch.shown) {
      if (s.index >= 0 && s.index < count) painted[static_cast<std::size_t>(s.index)] = true;
    }
    const int newest = watch.shown.empty() ? -1 : watch.shown.back().index;
    for (int i = newest + 1; i < count; ++i) lost += painted[static_cast<std::size_t>(i)] ? 0 : 1;
  }
  const double wall = Seconds(end_at - begin_at).count();
  std::printf("\n%dx%d at %d fps, %d pictures, orientation %d, platform %s\n", o.width, o.height,
              o.fps, count, o.orientation, qPrintable(QGuiApplication::platformName()));
  std::printf("window %dx%d, view %dx%d\n", window.width(), window.height(), window.view()->width(),
              window.view()->height());
  std::printf("painted %d of %d arrived after the first second (%.1f%%)\n", painted_after,
              arrived_after, arrived_after ? 100.0 * painted_after / arrived_after : 0.0);
  std::printf(
      "arrival on the connection thread -> end of the paint that shows it (%zu pictures):\n",
      latency.size());
  std::printf("  median %.2f ms, p99 %.2f ms, worst %.2f ms (one frame: %.2f ms)\n",
              percentile(latency, 0.5), percentile(latency, 0.99), percentile(latency, 1.0),
              1000.0 / o.fps);
  std::printf(
      "  of which to the GUI thread (frame_ready): median %.2f ms, p99 %.2f ms; from "
      "there to painted: median %.2f ms, p99 %.2f ms\n",
      percentile(to_gui, 0.5), percentile(to_gui, 0.99), percentile(gui_to_paint, 0.5),
      percentile(gui_to_paint, 0.99));
  std::printf(
      "pictures: sent %d, arrived %lld, refused %lld, decoded %lld, replaced in the slot "
      "%lld, delivered %ld, painted %zu (last painted #%d of #%d), out of order %d\n",
      count, static_cast<long long>(snap.aus), static_cast<long long>(snap.aus_dropped),
      static_cast<long long>(snap.frames), static_cast<long long>(net->slot->replaced()), delivered,
      watch.shown.size(), watch.shown.empty() ? -1 : watch.shown.back().index, count - 1,
      out_of_order);
  std::printf("  not shown and not replaced by a later picture that showed: %d\n", lost);
  std::printf(
      "GUI thread: paint median %.2f ms, p99 %.2f ms; longest gap of a 5 ms timer %.1f ms\n",
      percentile(watch.paint_ms, 0.5), percentile(watch.paint_ms, 0.99), worst_gap_ms);
  std::printf(
      "CPU over %.1f s, share of one core: process %.0f%% (GUI thread %.0f%%), decoder "
      "child %.0f%%\n",
      wall, 100 * ((end.process - begin.process) - (end.poller - begin.poller)) / wall,
      100 * (end.gui - begin.gui) / wall, 100 * (end.decoder - begin.decoder) / wall);
  const double both =
      (end.process - begin.process) - (end.poller - begin.poller) + (end.decoder - begin.decoder);
  std::printf("CPU of both processes per picture shown: %.2f ms (%ld shown)\n",
              shown_measured ? 1000 * both / static_cast<double>(shown_measured) : 0.0,
              shown_measured);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) std::printf("load average: %.2f\n", load[0]);
  return 0;
}
