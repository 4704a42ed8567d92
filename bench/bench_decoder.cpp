// Decoder benchmark: the bare decode + BGRA conversion that the ffmpeg command line does with
// `-thread_type slice -threads 2 -pix_fmt bgra -f null -`, against the same stream through
// DecoderHost end to end to on_frame, on the same machine in one run.
//
//   bench_decoder [--frames N] [--rounds R] [--memory-seconds S] [--slices K]
//                 [--dump DIR] [--only 1170|1920]
//
// Prints, per stream: throughput of both and their ratio, latency from submission to picture
// of both and the added latency (median, 99th percentile), picture copies, and the parent's
// and child's memory over a paced stream of S seconds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvella/decoder/child.h"
#include "orvella/decoder/ffmpeg.h"
#include "orvella/decoder/host.h"
#include "tests/support/h264_test_stream.h"

namespace {

using orvella::mono_now;
using orvella::MonoTime;
using orvella::Seconds;
using orvella::test::EncodedStream;
namespace dec = orvella::decoder;

// Returns b minus a in milliseconds, so a later b gives a positive value; callers pass the start
// first.
double ms(MonoTime a, MonoTime b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Defaults used when a flag is absent; rounds of 0 skip the speed and latency part and
// memory_seconds of 0 skip the memory part (see bench_stream).
struct Options {
  int frames = 300;
  int rounds = 3;
  int slices = 4;
  double memory_seconds = 60.0;
  std::string dump;
  std::string only;
};

// A cheap fingerprint of a picture: a few sampled rows. The test pattern scrolls every
// picture, so it tells the pictures of one stream apart.
std::uint64_t fingerprint(const std::uint8_t* px, int width, int height, int stride) {
  // FNV-1a over 16 rows at height*k/17, which never samples the first or the last row, and over at
  // most the first 512 bytes of each row (128 BGRA pixels).
  std::uint64_t h = 1469598103934665603ULL;
  for (int k = 1; k <= 16; ++k) {
    const std::uint8_t* row = px + static_cast<std::size_t>(height * k / 17) * stride;
    for (int x = 0; x < std::min(width * 4, 512); ++x) h = (h ^ row[x]) * 1099511628211ULL;
  }
  return h;
}

// Nearest rank with rounding on a sorted copy, so the caller's vector stays unsorted; e.g. 300
// values at p 0.99 give 0.99*299+0.5 = 296.51, index 296. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// For an even count this picks the upper middle: four values give 0.5*3+0.5 = 2, the third
// smallest.
double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

// Finds the first line that starts with `field` and reads the number after it; atol skips the
// spaces and stops at the unit, so "VmRSS:   1234 kB" gives 1234. Gives -1 when the line is absent
// or the file cannot be read.
long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

int open_fds() {
  int n = 0;
  // Counts descriptors 0 to 4095 that F_GETFD accepts; higher ones are not counted.
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// The bare path: one decoder with the child's settings, conversion into a private buffer.
class Bare {
 public:
  Bare() : _ctx(dec::open_h264_decoder(dec::decoder_threads())) {
    _pkt = dec::make_packet();
    _frame = dec::make_frame();
  }
  // Decodes one unit; calls `done(fingerprint)` for each picture after its conversion.
  template <class F>
  void decode(const std::vector<std::uint8_t>& au, F done) {
    // The packet borrows the unit's bytes without owning them, so `au` must outlive this call; the
    // send's result is not checked.
    _pkt->data = const_cast<std::uint8_t*>(au.data());
    _pkt->size = static_cast<int>(au.size());
    avcodec_send_packet(_ctx.get(), _pkt.get());
    // Drains every picture the decoder has ready for this unit; any nonzero return ends the loop.
    while (avcodec_receive_frame(_ctx.get(), _frame.get()) == 0) {
      int stride = dec::bgra_stride(_frame->width);
      // Resizing reuses the buffer's capacity, so after the first picture of a size no new
      // allocation is made.
      _out.resize(static_cast<std::size_t>(stride) * _frame->height);
      _conv.convert(*_frame, _out.data(), stride);
      done(fingerprint(_out.data(), _frame->width, _frame->height, stride));
      // Releases the picture's buffers so the next receive can fill the same frame.
      av_frame_unref(_frame.get());
    }
  }

 private:
  dec::CodecContextPtr _ctx;
  dec::PacketPtr _pkt;
  dec::FramePtr _frame;
  dec::BgraConverter _conv;
  std::vector<std::uint8_t> _out;
};

// What the GUI side does with each picture: one copy out of the segment, as
// qimage_from_buffer makes it.
class Receiver {
 public:
  // Keeps a reference to `index`, which must outlive the receiver and every callback it hands out.
  explicit Receiver(const std::unordered_map<std::uint64_t, int>& index) : _index(index) {}

  dec::FrameCallback callback() {
    return [this](const dec::Frame& f) {
      // Stamped before the copy, so latencies end when on_frame began, not when the copy finished.
      MonoTime t = mono_now();
      const std::span<const std::uint8_t> view = f.view;
      const int w = f.width;
      const int h = f.height;
      const int stride = f.stride;
      _copy.resize(static_cast<std::size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y) {
        std::memcpy(_copy.data() + static_cast<std::size_t>(y) * w * 4,
                    view.data() + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(w) * 4);
      }
      ++_copies;
      // The fingerprint comes from the segment itself, not from the copy; the copy only stands for
      // the GUI side's work.
      auto it = _index.find(fingerprint(view.data(), w, h, stride));
      std::lock_guard lock(_mutex);
      // A picture that is not in the index records -1, which matches no waiter.
      _last_index = it == _index.end() ? -1 : it->second;
      _last_time = t;
      ++_shown;
      _cv.notify_all();
    };
  }

  // Waits for picture `index`; returns when on_frame began for it.
  bool wait_for(int index, MonoTime& when) {
    std::unique_lock lock(_mutex);
    // Only the most recent picture is checked, so the wait succeeds if `index` is the last one
    // shown when the waiter looks; it gives up after 30 s.
    bool ok = _cv.wait_for(lock, std::chrono::seconds(30), [&] { return _last_index == index; });
    // Set even on timeout, to the time of whatever picture came last.
    when = _last_time;
    return ok;
  }
  int shown() {
    std::lock_guard lock(_mutex);
    return _shown;
  }
  void forget_last() {
    std::lock_guard lock(_mutex);
    // Needed after the warm-up, which already showed picture 0: without it a wait for picture 0
    // would return at once with the warm-up's time.
    _last_index = -1;
  }
  long copies() const { return _copies; }

 private:
  const std::unordered_map<std::uint64_t, int>& _index;
  std::vector<std::uint8_t> _copy;  // only touched on the reader thread
  // Atomic because the reader thread counts while the bench thread reads copies().
  std::atomic<long> _copies{0};
  std::mutex _mutex;
  std::condition_variable _cv;
  int _last_index = -1;  // guarded by _mutex
  MonoTime _last_time;   // guarded by _mutex
  int _shown = 0;        // guarded by _mutex
};

// Declared ahead so that bench_stream, which calls both, can come first.
void measure_speed(const EncodedStream& stream, const std::unordered_map<std::uint64_t, int>& index,
                   const Options& opt);
void measure_memory(const EncodedStream& stream,
                    const std::unordered_map<std::uint64_t, int>& index, const Options& opt);

void bench_stream(int width, int height, const Options& opt) {
  std::printf("\n== %dx%d, %d pictures at 60 fps, %d slices per picture, libx264 veryfast ==\n",
              width, height, opt.frames, opt.slices);
  MonoTime t0 = mono_now();
  const EncodedStream stream = orvella::test::encode_stream(
      width, height, opt.frames,
      {.fps = 60, .gop = 60, .slices = opt.slices, .preset = "veryfast"});
  std::size_t bytes = 0;
  for (const auto& au : stream.aus) bytes += au.size();
  // Average bytes per unit times 60 units a second; e.g. 15 MB over 300 units gives
  // 15e6*8*60/300/1e6 = 24 Mbit/s.
  std::printf("encoded in %.1f s, %.2f Mbit/s\n", ms(t0, mono_now()) / 1000,
              bytes * 8.0 * 60 / stream.aus.size() / 1e6);
  if (!opt.dump.empty()) {
    std::string path =
        opt.dump + "/stream_" + std::to_string(width) + "x" + std::to_string(height) + ".h264";
    std::ofstream out(path, std::ios::binary);
    auto all = orvella::test::annexb(stream);
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    std::printf("wrote %s\n", path.c_str());
  }
  const int n = static_cast<int>(stream.aus.size());

  // Fingerprints of every picture, from a first bare pass.
  std::unordered_map<std::uint64_t, int> index;
  {
    Bare bare;
    int i = 0;
    // `i` counts pictures as they come out, not units; colliding fingerprints overwrite an earlier
    // entry and shrink the map, hence the warning.
    for (const auto& au : stream.aus) bare.decode(au, [&](std::uint64_t fp) { index[fp] = i++; });
    if (static_cast<int>(index.size()) != n)
      std::printf("warning: %zu distinct fingerprints for %d pictures\n", index.size(), n);
  }

  if (opt.rounds > 0) measure_speed(stream, index, opt);
  if (opt.memory_seconds > 0) measure_memory(stream, index, opt);
}

void measure_speed(const EncodedStream& stream, const std::unordered_map<std::uint64_t, int>& index,
                   const Options& opt) {
  const int n = static_cast<int>(stream.aus.size());
  const int width = stream.width;
  const int height = stream.height;
  int owner = 0;
  std::vector<double> bare_fps, host_fps, shown_share;
  for (int r = 0; r < opt.rounds; ++r) {
    {
      Bare bare;
      MonoTime a = mono_now();
      for (const auto& au : stream.aus) bare.decode(au, [](std::uint64_t) {});
      // Wall time of the whole loop, fingerprinting included, since every picture is
      // fingerprinted.
      bare_fps.push_back(n / (ms(a, mono_now()) / 1000));
    }
    {
      Receiver rx(index);
      dec::DecoderHost host(rx.callback());
      host.configure(&owner, width, height);
      MonoTime when;
      // Warm the child up (process start, first IDR) outside the measurement.
      host.submit_au(&owner, stream.aus[0], true);
      rx.wait_for(0, when);
      // Configured again after the warm-up so the measured run starts from the same call as the
      // run it follows.
      host.configure(&owner, width, height);
      rx.forget_last();
      MonoTime a = mono_now();
      // Every unit goes in without waiting, so the host may skip pictures; the time ends at
      // on_frame of the last one.
      for (int i = 0; i < n; ++i) host.submit_au(&owner, stream.aus[i], stream.idr[i]);
      if (!rx.wait_for(n - 1, when)) std::printf("warning: last picture not shown\n");
      host_fps.push_back(n / (ms(a, when) / 1000));
      // The minus one removes the warm-up picture from the count; e.g. 301 shown for 300 units
      // gives 100%.
      shown_share.push_back(100.0 * (rx.shown() - 1) / n);
      host.stop();
    }
  }
  std::printf(
      "throughput  bare decode+convert: %.1f fps   DecoderHost to on_frame: %.1f fps"
      "   ratio %.3f   (median of %d rounds; %.0f%% of pictures reached on_frame)\n",
      median(bare_fps), median(host_fps), median(host_fps) / median(bare_fps), opt.rounds,
      median(shown_share));

  // Latency, one unit at a time, paired by picture.
  std::vector<double> lat_bare(n), lat_host(n), added;
  for (int r = 0; r < opt.rounds; ++r) {
    std::vector<double> lb(n), lh(n);
    {
      Bare bare;
      for (int i = 0; i < n; ++i) {
        MonoTime a = mono_now();
        MonoTime b = a;
        // When no picture comes out `b` stays at `a` and the latency is 0 ms.
        bare.decode(stream.aus[i], [&](std::uint64_t) { b = mono_now(); });
        lb[i] = ms(a, b);
      }
    }
    long copies;
    int shown;
    {
      Receiver rx(index);
      dec::DecoderHost host(rx.callback());
      host.configure(&owner, width, height);
      MonoTime when;
      host.submit_au(&owner, stream.aus[0], true);
      rx.wait_for(0, when);
      host.configure(&owner, width, height);
      rx.forget_last();
      for (int i = 0; i < n; ++i) {
        MonoTime a = mono_now();
        host.submit_au(&owner, stream.aus[i], stream.idr[i]);
        // Waits for each picture before the next unit, so only one unit is in flight.
        if (!rx.wait_for(i, when)) std::printf("warning: picture %d not shown\n", i);
        lh[i] = ms(a, when);
      }
      copies = rx.copies();
      shown = rx.shown();
      host.stop();
    }
    // Paired per picture across every round, so `added` holds rounds times n samples.
    for (int i = 0; i < n; ++i) added.push_back(lh[i] - lb[i]);
    // Only the first round's latencies feed the bare and host figures printed below, and the copy
    // count is printed once.
    if (r == 0) {
      lat_bare = lb;
      lat_host = lh;
      std::printf(
          "copies per shown picture: 1 conversion straight into the segment (child) + "
          "%.2f copies out in on_frame (%ld copies / %d pictures)\n",
          static_cast<double>(copies) / shown, copies, shown);
    }
  }
  std::printf(
      "latency     bare: median %.2f ms p99 %.2f ms   DecoderHost: median %.2f ms p99 %.2f ms\n",
      median(lat_bare), percentile(lat_bare, 0.99), median(lat_host), percentile(lat_host, 0.99));
  std::printf("added latency (paired per picture, %zu samples): median %.3f ms   p99 %.3f ms\n",
              added.size(), median(added), percentile(added, 0.99));
  // One unit at a time every picture is converted and copied out, so this ratio has no
  // help from newest-only skipping.
  double sum_bare = 0;
  double sum_host = 0;
  // Summed lockstep latencies give time per picture; sum_bare/sum_host equals host fps over bare
  // fps.
  for (int i = 0; i < n; ++i) {
    sum_bare += lat_bare[i];
    sum_host += lat_host[i];
  }
  std::printf(
      "lockstep throughput (every picture shown)  bare: %.1f fps   DecoderHost: %.1f fps"
      "   ratio %.3f\n",
      n / (sum_bare / 1000), n / (sum_host / 1000), sum_bare / sum_host);
}

void measure_memory(const EncodedStream& stream,
                    const std::unordered_map<std::uint64_t, int>& index, const Options& opt) {
  const int n = static_cast<int>(stream.aus.size());
  int owner = 0;
  // Memory over a stream paced at 60 fps, the stream looped (it starts with an IDR).
  Receiver rx(index);
  dec::DecoderHost host(rx.callback());
  host.configure(&owner, stream.width, stream.height);
  const pid_t self = ::getpid();
  MonoTime start = mono_now();
  MonoTime next_sample = start;
  long first_rss = -1;
  long max_rss = 0;
  int first_fds = open_fds();
  std::printf("memory      t(s)  parent RSS(kB)  child RSS(kB)  open fds\n");
  for (long k = 0;; ++k) {
    // Integer microseconds: k = 1 is due at 1000000/60 = 16666 us; a 60 s run submits 3600 units.
    MonoTime due = start + std::chrono::microseconds(k * 1000000 / 60);
    if (ms(start, due) / 1000 >= opt.memory_seconds) break;
    // Sleeps until the due time even when the previous submission ran late, so a late loop catches
    // up without sleeping.
    std::this_thread::sleep_until(due);
    int i = static_cast<int>(k % n);
    host.submit_au(&owner, stream.aus[i], stream.idr[i]);
    if (mono_now() >= next_sample) {
      long rss = status_kb(self, "VmRSS:");
      // -1 for the child when the host reports no child process.
      long child = host.child_pid() ? status_kb(*host.child_pid(), "VmRSS:") : -1;
      if (first_rss < 0) first_rss = rss;
      max_rss = std::max(max_rss, rss);
      std::printf("            %5.0f  %14ld  %13ld  %8d\n", ms(start, mono_now()) / 1000, rss,
                  child, open_fds());
      std::fflush(stdout);
      // Advances from the last scheduled sample rather than from now: 60 s gives one every 5 s,
      // and anything under 24 s gives one a second.
      next_sample += std::chrono::seconds(std::max(1, static_cast<int>(opt.memory_seconds / 12)));
    }
  }
  long last_rss = status_kb(self, "VmRSS:");
  std::printf("parent RSS first %ld kB, last %ld kB, max %ld kB; fds %d -> %d; %d pictures shown\n",
              first_rss, last_rss, max_rss, first_fds, open_fds(), rx.shown());
  host.stop();
}

}  // namespace

int main(int argc, char** argv) {
  // When this call yields a code, main returns it at once and runs no benchmark.
  if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;
  Options opt;
  // Flags come in pairs; a last flag without a value is ignored, and an unknown one ends with exit
  // code 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--frames")
      opt.frames = std::atoi(v.c_str());
    else if (k == "--rounds")
      opt.rounds = std::atoi(v.c_str());
    else if (k == "--slices")
      opt.slices = std::atoi(v.c_str());
    else if (k == "--memory-seconds")
      opt.memory_seconds = std::atof(v.c_str());
    else if (k == "--dump")
      opt.dump = v;
    else if (k == "--only")
      opt.only = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::printf("decoder threads %d (slice threading), %u logical processors\n",
              orvella::decoder::decoder_threads(), std::thread::hardware_concurrency());
  // Any --only value other than the two sizes runs neither stream.
  if (opt.only.empty() || opt.only == "1170") bench_stream(1170, 2532, opt);
  if (opt.only.empty() || opt.only == "1920") bench_stream(1920, 1080, opt);
  return 0;
}
