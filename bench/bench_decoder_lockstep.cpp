// What the isolated decoder costs per picture when every picture must be shown: the next access
// unit goes in once the previous picture reached on_frame. The bare libavcodec + libswscale
// loop (the decoder child's thread settings and conversion, into a private buffer) alternates
// in one process with the whole pipeline: DecoderHost, the decoder child and the source's
// hand-off to the GUI thread (Source::make_decoder, a Qt event loop on the main thread, and a
// view that keeps the last picture as a frame view does).
//
//   bench_decoder_lockstep [--rounds R] [--only NAME] [--mode both|bare|pipeline]
//                          [--cache DIR]
//
// Streams, made at run time: FFmpeg's mandelbrot zoom encoded by libx264 (high profile,
// veryfast, zerolatency, 8 Mbit/s, an IDR every 120, no B-frames, two slices from -threads 2)
// at 1170x2532 60 fps for 10 s ("m1170"), 1920x1080 60 fps for 10 s ("m1920") and 2064x2752
// 30 fps for 5 s ("m2064"), made by the ffmpeg command-line tool; and the heavier test-pattern
// stream of bench_decoder, 1170x2532 with four slices ("pattern"). Making the mandelbrot
// streams takes minutes; --cache DIR keeps them for the next run, otherwise they live in a
// temporary folder removed at the end.
//
// Prints per stream and round, then the medians: pictures per second of both and their ratio,
// CPU time per picture (the pipeline's is this process plus the decoder child) and its ratio,
// and the latency from submission to on_frame (median, 99th percentile) with the added latency
// paired per picture.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvella/capture/source.h"
#include "orvella/decoder/child.h"
#include "orvella/decoder/ffmpeg.h"
#include "orvella/decoder/host.h"
#include "orvella/sys/process.h"
#include "tests/support/h264_test_stream.h"

namespace {

using orvella::mono_now;
using orvella::MonoTime;
using orvella::Seconds;
using Bytes = std::vector<std::uint8_t>;
namespace dec = orvella::decoder;
namespace fs = std::filesystem;

struct Options {
  int rounds = 3;
  std::string only;
  std::string mode = "both";
  std::string cache;
};

struct Stream {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<Bytes> aus;
  std::vector<bool> idr;
};

double ms_between(MonoTime a, MonoTime b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

double seconds_of(const timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of this whole process (every thread), in seconds.
double self_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return seconds_of(ts);
}

// CPU time of another process of ours (every thread), in seconds; NAN when it cannot be read.
double process_cpu(pid_t pid) {
  clockid_t id;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &id) != 0 || ::clock_gettime(id, &ts) != 0) return NAN;
  return seconds_of(ts);
}

// A cheap fingerprint of a picture: a few sampled rows. Every picture of the streams differs.
std::uint64_t fingerprint(const std::uint8_t* px, int width, int height, std::size_t stride) {
  std::uint64_t h = 1469598103934665603ULL;
  for (int k = 1; k <= 16; ++k) {
    const std::uint8_t* row = px + static_cast<std::size_t>(height * k / 17) * stride;
    for (int x = 0; x < std::min(width * 4, 512); ++x) h = (h ^ row[x]) * 1099511628211ULL;
  }
  return h;
}

std::string find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  throw std::runtime_error(program + " not found in PATH");
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits an Annex-B stream into access units with FFmpeg's H.264 parser.
void split_access_units(const Bytes& annexb, Stream& out) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  dec::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  dec::ParserPtr parser(av_parser_init(AV_CODEC_ID_H264));
  if (!ctx || !parser) throw std::runtime_error("no H.264 parser");
  Bytes padded = annexb;
  padded.resize(annexb.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const std::uint8_t* in = padded.data();
  int left = static_cast<int>(annexb.size());
  for (;;) {
    std::uint8_t* au = nullptr;
    int au_size = 0;
    int used = av_parser_parse2(parser.get(), ctx.get(), &au, &au_size, in, left, AV_NOPTS_VALUE,
                                AV_NOPTS_VALUE, 0);
    if (used < 0) throw std::runtime_error("H.264 parser failed");
    in += used;
    left -= used;
    if (au_size > 0) {
      out.aus.emplace_back(au, au + au_size);
      out.idr.push_back(parser->key_frame == 1);
    }
    if (left == 0 && au_size == 0 && used == 0) break;  // flushed
  }
}

// The mandelbrot zoom at width x height, `rate` fps for `seconds`, as the ffmpeg command line
// makes it. Reuses a stream kept in `dir` by an earlier run.
Stream mandelbrot(const std::string& name, int width, int height, int rate, int seconds,
                  const fs::path& dir) {
  const fs::path path = dir / (name + ".h264");
  if (!fs::exists(path)) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::printf("making %s (%s at %d fps for %d s) with ffmpeg ...\n", name.c_str(), size.c_str(),
                rate, seconds);
    std::fflush(stdout);
    const fs::path partial = dir / (name + ".part.h264");
    orvella::sys::SpawnOptions o;
    o.exe = find_in_path("ffmpeg");
    o.argv = {"ffmpeg",
              "-hide_banner",
              "-loglevel",
              "error",
              "-nostdin",
              "-f",
              "lavfi",
              "-i",
              "mandelbrot=size=" + size + ":rate=" + std::to_string(rate) +
                  ":start_scale=3:end_scale=0.3",
              "-t",
              std::to_string(seconds),
              "-pix_fmt",
              "yuv420p",
              "-c:v",
              "libx264",
              "-profile:v",
              "high",
              "-preset",
              "veryfast",
              "-tune",
              "zerolatency",
              "-b:v",
              "8M",
              "-g",
              "120",
              "-bf",
              "0",
              "-threads",
              "2",
              "-f",
              "h264",
              "-y",
              partial.string()};
    auto ffmpeg = orvella::sys::ChildProcess::spawn(o);
    if (!ffmpeg->wait_for(Seconds(3600)) || ffmpeg->exit_code() != 0) {
      fs::remove(partial);
      throw std::runtime_error("ffmpeg could not make " + name);
    }
    fs::rename(partial, path);
  }
  Stream s{name, width, height, {}, {}};
  split_access_units(read_file(path), s);
  return s;
}

Stream test_pattern() {
  orvella::test::EncodedStream e = orvella::test::encode_stream(
      1170, 2532, 300, {.fps = 60, .gop = 60, .slices = 4, .preset = "veryfast"});
  return Stream{"pattern", e.width, e.height, std::move(e.aus), std::move(e.idr)};
}

// One round's figures.
struct Round {
  double fps = NAN;
  double cpu_ms = NAN;        // per picture
  double cpu_self_ms = NAN;   // per picture, this process
  double cpu_child_ms = NAN;  // per picture, the decoder child
  std::vector<double> latency_ms;
  int replaced = 0;      // pictures the hand-off skipped (none expected)
  int out_of_order = 0;  // pictures the view got that were not the next one
};

// The bare loop: decode one unit, convert each picture into a private buffer.
class Bare {
 public:
  Bare() : _ctx(dec::open_h264_decoder(dec::decoder_threads())) {
    if (!_ctx) throw std::runtime_error("no H.264 decoder");
    _pkt = dec::make_packet();
    _frame = dec::make_frame();
  }
  // Returns the fingerprint of the last picture of the unit (0 when none came out).
  std::uint64_t decode(const Bytes& au, bool want_fingerprint = false) {
    std::uint64_t fp = 0;
    _pkt->data = const_cast<std::uint8_t*>(au.data());
    _pkt->size = static_cast<int>(au.size());
    avcodec_send_packet(_ctx.get(), _pkt.get());
    while (avcodec_receive_frame(_ctx.get(), _frame.get()) == 0) {
      const int stride = dec::bgra_stride(_frame->width);
      _out.resize(static_cast<std::size_t>(stride) * _frame->height);
      _conv.convert(*_frame, _out.data(), stride);
      if (want_fingerprint)
        fp = fingerprint(_out.data(), _frame->width, _frame->height,
                         static_cast<std::size_t>(stride));
      av_frame_unref(_frame.get());
      ++_pictures;
    }
    return fp;
  }
  long pictures() const { return _pictures; }

 private:
  dec::CodecContextPtr _ctx;
  dec::PacketPtr _pkt;
  dec::FramePtr _frame;
  dec::BgraConverter _conv;
  Bytes _out;
  long _pictures = 0;
};

Round run_bare(const Stream& s) {
  Round r;
  Bare bare;
  const double cpu0 = self_cpu();
  const MonoTime t0 = mono_now();
  for (const Bytes& au : s.aus) {
    const MonoTime a = mono_now();
    bare.decode(au);
    r.latency_ms.push_back(ms_between(a, mono_now()));
  }
  const double wall = ms_between(t0, mono_now()) / 1000;
  const double n = static_cast<double>(s.aus.size());
  r.fps = n / wall;
  r.cpu_ms = r.cpu_self_ms = (self_cpu() - cpu0) * 1000 / n;
  if (bare.pictures() != static_cast<long>(s.aus.size()))
    std::printf("warning: the bare loop made %ld pictures of %zu units\n", bare.pictures(),
                s.aus.size());
  return r;
}

// A source with nothing to start: its decoder host is driven by the bench.
class BenchSource : public orvella::capture::Source {
 public:
  void start() override {}
  void stop() override {}
};

// What the GUI thread sees: every frame_ready, the last image kept as a frame view keeps it.
struct View {
  std::mutex mutex;
  std::vector<std::uint64_t> shown;  // guarded by mutex: fingerprints in arrival order
  QImage last;                       // GUI thread only
};

// Counts pictures put into the source's slot, stamped on the reader thread inside on_frame.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable cv;
  long puts = 0;       // guarded by mutex
  MonoTime last_time;  // guarded by mutex
};

class Pipeline {
 public:
  Pipeline(BenchSource& source, View& view, Arrivals& arrivals)
      : _source(source), _view(view), _arrivals(arrivals), _host(source.make_decoder()) {}
  ~Pipeline() { _host->stop(); }

  // The child starts and takes its first picture outside the measurement.
  void warm_up(const Stream& s) {
    _host->configure(&_owner, s.width, s.height);
    long before = puts();
    _host->submit_au(&_owner, s.aus[0], true);
    wait_puts(before + 1);
  }

  Round run(const Stream& s, const std::unordered_map<std::uint64_t, int>& index) {
    Round r;
    _host->configure(&_owner, s.width, s.height);
    {
      std::lock_guard lock(_view.mutex);
      _view.shown.clear();
    }
    const long replaced0 = _source.slot->replaced();
    const pid_t child = _host->child_pid().value_or(-1);
    const double self0 = self_cpu();
    const double child0 = process_cpu(child);
    const MonoTime t0 = mono_now();
    long target = puts();
    MonoTime end = t0;
    for (std::size_t i = 0; i < s.aus.size(); ++i) {
      const MonoTime a = mono_now();
      if (!_host->submit_au(&_owner, s.aus[i], s.idr[i])) std::printf("warning: refused\n");
      ++target;
      end = wait_puts(target);
      r.latency_ms.push_back(ms_between(a, end));
    }
    const double n = static_cast<double>(s.aus.size());
    r.fps = n / (ms_between(t0, end) / 1000);
    r.cpu_self_ms = (self_cpu() - self0) * 1000 / n;
    r.cpu_child_ms = (process_cpu(child) - child0) * 1000 / n;
    if (_host->child_pid().value_or(-1) != child) std::printf("warning: the child restarted\n");
    r.cpu_ms = r.cpu_self_ms + r.cpu_child_ms;
    r.replaced = static_cast<int>(_source.slot->replaced() - replaced0);
    // Let the GUI thread catch up with the last picture, then check what it showed.
    for (int tries = 0; tries < 200; ++tries) {
      {
        std::lock_guard lock(_view.mutex);
        if (!_view.shown.empty() && index.count(_view.shown.back()) &&
            index.at(_view.shown.back()) == static_cast<int>(s.aus.size()) - 1)
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(_view.mutex);
    int expected = 0;
    for (std::uint64_t fp : _view.shown) {
      auto it = index.find(fp);
      if (it == index.end() || it->second != expected) ++r.out_of_order;
      expected = (it == index.end() ? expected : it->second) + 1;
    }
    if (static_cast<std::size_t>(expected) != s.aus.size()) ++r.out_of_order;
    return r;
  }

 private:
  long puts() {
    std::lock_guard lock(_arrivals.mutex);
    return _arrivals.puts + _source.slot->replaced();
  }
  // A put that replaced an image not yet taken emits nothing; the GUI thread's delivery of the
  // image that replaced it wakes the waiter then, and the time it was seen stands for it.
  MonoTime wait_puts(long target) {
    std::unique_lock lock(_arrivals.mutex);
    auto arrived = [&] { return _arrivals.puts + _source.slot->replaced() >= target; };
    if (!_arrivals.cv.wait_for(lock, std::chrono::seconds(30), arrived)) {
      std::printf("warning: a picture never arrived\n");
      return mono_now();
    }
    return _arrivals.puts >= target ? _arrivals.last_time : mono_now();
  }

  BenchSource& _source;
  View& _view;
  Arrivals& _arrivals;
  std::shared_ptr<dec::DecoderHost> _host;
  int _owner = 0;
};

void print_round(const char* what, int round, const Round& r) {
  std::printf("  round %d %-8s %7.1f pictures/s  CPU %6.3f ms/picture", round, what, r.fps,
              r.cpu_ms);
  if (!std::isnan(r.cpu_child_ms))
    std::printf(" (this process %.3f + child %.3f)", r.cpu_self_ms, r.cpu_child_ms);
  std::printf("  latency median %.3f ms p99 %.3f ms", median(r.latency_ms),
              percentile(r.latency_ms, 0.99));
  if (r.replaced || r.out_of_order)
    std::printf("  [%d replaced, %d out of order]", r.replaced, r.out_of_order);
  std::printf("\n");
  std::fflush(stdout);
}

void bench_stream(const Stream& s, const Options& opt, BenchSource& source, View& view,
                  Arrivals& arrivals) {
  std::size_t bytes = 0;
  for (const Bytes& au : s.aus) bytes += au.size();
  std::printf("\n== %s: %dx%d, %zu pictures, %.0f kB per unit on average ==\n", s.name.c_str(),
              s.width, s.height, s.aus.size(), bytes / 1000.0 / s.aus.size());
  std::unordered_map<std::uint64_t, int> index;
  {
    Bare bare;
    for (std::size_t i = 0; i < s.aus.size(); ++i)
      index[bare.decode(s.aus[i], true)] = static_cast<int>(i);
    if (index.size() != s.aus.size())
      std::printf("warning: %zu distinct pictures of %zu\n", index.size(), s.aus.size());
  }
  const bool bare_on = opt.mode != "pipeline";
  const bool pipe_on = opt.mode != "bare";
  std::optional<Pipeline> pipeline;
  if (pipe_on) {
    pipeline.emplace(source, view, arrivals);
    pipeline->warm_up(s);
  }
  std::vector<Round> bare_rounds, pipe_rounds;
  for (int round = 1; round <= opt.rounds; ++round) {
    if (bare_on) {
      bare_rounds.push_back(run_bare(s));
      print_round("bare", round, bare_rounds.back());
    }
    if (pipe_on) {
      pipe_rounds.push_back(pipeline->run(s, index));
      print_round("pipeline", round, pipe_rounds.back());
    }
  }
  pipeline.reset();

  auto med = [](const std::vector<Round>& rounds, double Round::*field) {
    std::vector<double> v;
    for (const Round& r : rounds) v.push_back(r.*field);
    return median(v);
  };
  auto all_latencies = [](const std::vector<Round>& rounds) {
    std::vector<double> v;
    for (const Round& r : rounds) v.insert(v.end(), r.latency_ms.begin(), r.latency_ms.end());
    return v;
  };
  std::printf("  median of %d rounds:\n", opt.rounds);
  if (bare_on) {
    std::vector<double> lat = all_latencies(bare_rounds);
    std::printf(
        "    bare      %7.1f pictures/s  CPU %.3f ms/picture  latency median %.3f ms "
        "p99 %.3f ms\n",
        med(bare_rounds, &Round::fps), med(bare_rounds, &Round::cpu_ms), median(lat),
        percentile(lat, 0.99));
  }
  if (pipe_on) {
    std::vector<double> lat = all_latencies(pipe_rounds);
    std::printf(
        "    pipeline  %7.1f pictures/s  CPU %.3f ms/picture (this process %.3f + child "
        "%.3f)  latency median %.3f ms p99 %.3f ms\n",
        med(pipe_rounds, &Round::fps), med(pipe_rounds, &Round::cpu_ms),
        med(pipe_rounds, &Round::cpu_self_ms), med(pipe_rounds, &Round::cpu_child_ms), median(lat),
        percentile(lat, 0.99));
  }
  if (bare_on && pipe_on) {
    std::vector<double> added;
    for (std::size_t r = 0; r < bare_rounds.size(); ++r) {
      for (std::size_t i = 0; i < s.aus.size(); ++i)
        added.push_back(pipe_rounds[r].latency_ms[i] - bare_rounds[r].latency_ms[i]);
    }
    std::printf(
        "    ratio     throughput %.3f  CPU per picture %.3f  added latency median %.3f "
        "ms p99 %.3f ms\n",
        med(pipe_rounds, &Round::fps) / med(bare_rounds, &Round::fps),
        med(pipe_rounds, &Round::cpu_ms) / med(bare_rounds, &Round::cpu_ms), median(added),
        percentile(added, 0.99));
  }
  std::fflush(stdout);
}

int run(const Options& opt, BenchSource& source, View& view, Arrivals& arrivals) {
  std::optional<fs::path> temp;
  fs::path dir;
  if (!opt.cache.empty()) {
    dir = opt.cache;
    fs::create_directories(dir);
  } else {
    std::string pattern = (fs::temp_directory_path() / "orvella-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    temp = dir;
  }
  struct Remove {
    std::optional<fs::path>& path;
    ~Remove() {
      std::error_code ec;
      if (path) fs::remove_all(*path, ec);
    }
  } remove{temp};

  std::printf("decoder threads %d (slice threading), %u logical processors\n",
              dec::decoder_threads(), std::thread::hardware_concurrency());
  struct Spec {
    const char* name;
    int width, height, rate, seconds;
  };
  for (const Spec& m : {Spec{"m1170", 1170, 2532, 60, 10}, Spec{"m1920", 1920, 1080, 60, 10},
                        Spec{"m2064", 2064, 2752, 30, 5}}) {
    if (!opt.only.empty() && opt.only != m.name) continue;
    bench_stream(mandelbrot(m.name, m.width, m.height, m.rate, m.seconds, dir), opt, source, view,
                 arrivals);
  }
  if (opt.only.empty() || opt.only == "pattern")
    bench_stream(test_pattern(), opt, source, view, arrivals);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = dec::run_child_if_requested(argc, argv)) return *rc;
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--rounds") {
      opt.rounds = std::max(1, std::atoi(v.c_str()));
    } else if (k == "--only") {
      opt.only = v;
    } else if (k == "--mode") {
      opt.mode = v;
    } else if (k == "--cache") {
      opt.cache = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  QCoreApplication app(argc, argv);
  BenchSource source;
  View view;
  Arrivals arrivals;
  // On the reader thread, inside on_frame: the moment the picture reached the hand-off.
  QObject::connect(source.slot.get(), &orvella::capture::FrameSlot::frame_available, [&] {
    std::lock_guard lock(arrivals.mutex);
    ++arrivals.puts;
    arrivals.last_time = mono_now();
    arrivals.cv.notify_all();
  });
  QObject::connect(&source, &orvella::capture::Source::frame_ready, &app, [&](const QImage& img) {
    view.last = img;
    const std::uint64_t fp = fingerprint(img.constBits(), img.width(), img.height(),
                                         static_cast<std::size_t>(img.bytesPerLine()));
    {
      std::lock_guard lock(view.mutex);
      view.shown.push_back(fp);
    }
    // After a put that replaced an untaken image, this is the only wake-up the producer gets.
    std::lock_guard lock(arrivals.mutex);
    arrivals.cv.notify_all();
  });
  int rc = 0;
  std::thread worker([&] {
    try {
      rc = run(opt, source, view, arrivals);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_decoder_lockstep: %s\n", e.what());
      rc = 1;
    }
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  worker.join();
  return rc;
}
