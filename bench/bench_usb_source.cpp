// USB source benchmark: how fast and how late pictures get from the helper's output to the
// views, and what the pump between them adds.
//
//   bench_usb_source [--frames N] [--size WxH] [--latency-size WxH]
//
// 1. The simulated phone (usbcap on the stand-in libusb of the usbcap tests) at 60 frames per
//    second through Capture: pictures shown per second, pictures the newest-only hand-off
//    skipped.
// 2. The pump against no pump: the same stream written to Capture by a stand-in helper (this
//    program, started as "usbcap") and submitted by a thread of this process straight to a
//    decoder host, each measured from the moment an access unit is written to the moment its
//    picture reaches frame_ready. Paced at 60 fps (on a smaller stream, whose reference
//    pictures are kept to tell which unit a shown picture came from): the latency the pump
//    adds, median and 95th percentile. Unpaced, at full size: how long all units take until
//    the last picture shows, so that a pump slower than the decoder would show.

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvella/capture/usb.h"
#include "orvella/decoder/child.h"
#include "tests/support/h264_test_stream.h"
#include "tests/support/temp_dir.h"
#include "usbcap_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace orvella;
using capture::Capture;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for both processes

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The stream file: each access unit as a 4-byte length and its bytes.
void save_stream(const fs::path& file, const std::vector<test::Bytes>& aus) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const test::Bytes& au : aus) {
    const std::uint32_t n = static_cast<std::uint32_t>(au.size());
    out.write(reinterpret_cast<const char*>(&n), 4);
    out.write(reinterpret_cast<const char*>(au.data()), n);
  }
}

std::vector<test::Bytes> load_stream(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<test::Bytes> aus;
  std::uint32_t n = 0;
  while (in.read(reinterpret_cast<char*>(&n), 4)) {
    test::Bytes au(n);
    in.read(reinterpret_cast<char*>(au.data()), n);
    aus.push_back(std::move(au));
  }
  return aus;
}

bool write_all(int fd, const test::Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `aus` at `fps` (0: as fast as they are taken), noting when each send began, then an
// access unit delimiter so the decoder's parser lets go of the last unit.
std::vector<std::int64_t> play(const std::vector<test::Bytes>& aus, int fps,
                               const std::function<bool(const test::Bytes&)>& send) {
  std::vector<std::int64_t> written;
  const Clock::time_point start = Clock::now();
  for (std::size_t k = 0; k < aus.size(); ++k) {
    if (fps > 0) {
      std::this_thread::sleep_until(start + k * std::chrono::nanoseconds(1000000000 / fps));
    }
    written.push_back(now_ns());
    if (!send(aus[k])) break;
  }
  send(test::access_unit_delimiter());
  return written;
}

// This program started as "usbcap stream --pipe -" by Capture: plays the stream on standard
// output, then, like the helper, runs until its standard input ends.
int stand_in_helper() {
  const std::vector<test::Bytes> aus = load_stream(std::getenv("BENCH_STREAM"));
  const std::vector<std::int64_t> written =
      play(aus, std::atoi(std::getenv("BENCH_FPS")),
           [](const test::Bytes& b) { return write_all(STDOUT_FILENO, b); });
  std::ofstream(std::getenv("BENCH_STAMPS"), std::ios::binary)
      .write(reinterpret_cast<const char*>(written.data()),
             static_cast<std::streamsize>(written.size() * sizeof(std::int64_t)));
  char sink[256];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  return 0;
}

// Which access unit a shown picture came from. The decoder child's pictures are bit for bit
// those of the reference decode, so a hash of the picture names its unit; pictures the
// hand-offs skipped then leave no doubt about the pairing of the others.
class PictureIndex {
 public:
  PictureIndex() = default;
  explicit PictureIndex(const std::vector<test::Bytes>& aus) {
    const std::vector<test::Picture> pictures = test::reference_decode(aus);
    for (std::size_t k = 0; k < pictures.size(); ++k) {
      _units.emplace(hash(pictures[k].bgra.data(), pictures[k].bgra.size()), k);
    }
  }
  // The first unit after `after` (-1: any) whose picture this is; -1 when none is.
  std::ptrdiff_t find(const QImage& img, std::ptrdiff_t after) const {
    if (_units.empty() || img.bytesPerLine() != img.width() * 4) return -1;
    const auto [from, to] =
        _units.equal_range(hash(img.constBits(), static_cast<std::size_t>(img.sizeInBytes())));
    std::ptrdiff_t best = -1;
    for (auto it = from; it != to; ++it) {
      const auto k = static_cast<std::ptrdiff_t>(it->second);
      if (k > after && (best < 0 || k < best)) best = k;
    }
    return best;
  }

 private:
  // FNV-1a over the pixels' 32-bit words, the fourth byte (alpha, ignored by the image
  // format) set, so that only colour counts.
  static std::uint64_t hash(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      std::uint32_t word;
      std::memcpy(&word, bytes + i, 4);
      h = (h ^ (word | 0xff000000u)) * 1099511628211ull;
    }
    return h;
  }

  std::unordered_multimap<std::uint64_t, std::size_t> _units;
};

struct Shown {
  std::vector<std::int64_t> at;      // when each picture reached frame_ready
  std::vector<std::ptrdiff_t> unit;  // its access unit, -1 when not known
  std::int64_t skipped = 0;          // by the GUI hand-off
};

// Runs the event loop until `count` pictures were shown or skipped, a second passed without
// one (the decoder child may drop a picture while one is in flight), or `limit_ms` passed.
void show(capture::Source& source, std::size_t count, Shown& shown, int limit_ms,
          const std::function<void()>& begin, const PictureIndex& index = {}) {
  QObject ctx;
  QObject::connect(&source, &capture::Source::frame_ready, &ctx, [&](const QImage& img) {
    shown.at.push_back(now_ns());
    shown.unit.push_back(index.find(img, shown.unit.empty() ? -1 : shown.unit.back()));
  });
  begin();
  QElapsedTimer timer;
  timer.start();
  while (shown.at.size() + static_cast<std::size_t>(source.slot->replaced()) < count &&
         timer.elapsed() < limit_ms &&
         (shown.at.empty() || now_ns() - shown.at.back() < 1000000000)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  shown.skipped = source.slot->replaced();
}

double fps_of(const Shown& shown) {
  if (shown.at.size() < 2) return 0;
  return double(shown.at.size() - 1) * 1e9 / double(shown.at.back() - shown.at.front());
}

struct Latency {
  double median_ms = 0, p95_ms = 0;
  std::size_t samples = 0;
};

// From the write of each shown picture's unit to the picture in frame_ready.
Latency latency_of(const std::vector<std::int64_t>& written, const Shown& shown) {
  Latency l;
  std::vector<double> ms;
  for (std::size_t k = 0; k < shown.at.size(); ++k) {
    const std::ptrdiff_t unit = shown.unit[k];
    if (unit < 0 || static_cast<std::size_t>(unit) >= written.size()) continue;
    ms.push_back(double(shown.at[k] - written[static_cast<std::size_t>(unit)]) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  l.samples = ms.size();
  if (ms.empty()) return l;
  l.median_ms = ms[ms.size() / 2];
  l.p95_ms = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  return l;
}

// A source with no input of its own: the bench feeds its decoder directly.
class DirectSource : public capture::Source {
 public:
  void start() override {}
  void stop() override {}
};

struct Result {
  Shown shown;
  std::vector<std::int64_t> written;
};

capture::HelperLayout development_layout(const fs::path& program_dir) {
  capture::HelperLayout layout;
  layout.program_dir = program_dir;
  return layout;
}

Result through_capture(const fs::path& work, std::size_t count, int fps,
                       const PictureIndex& index = {}) {
  const fs::path stamps = work / "stamps";
  fs::remove(stamps);
  Capture::Options options;
  options.layout = development_layout(work / "helper");
  options.helper_env = {{"BENCH_STREAM", (work / "stream").string()},
                        {"BENCH_FPS", std::to_string(fps)},
                        {"BENCH_STAMPS", stamps.string()}};
  auto closings = std::make_shared<capture::HelperClosings>();
  Result r;
  {
    Capture source({}, closings, options);
    show(
        source, count, r.shown, 60000, [&] { source.start(); }, index);
    source.stop();
  }
  closings->wait(capture::EXIT_WAIT);
  std::ifstream in(stamps, std::ios::binary);
  std::int64_t t = 0;
  while (in.read(reinterpret_cast<char*>(&t), sizeof t)) r.written.push_back(t);
  return r;
}

Result direct(const std::vector<test::Bytes>& aus, int fps, const PictureIndex& index = {}) {
  DirectSource source;
  const auto decoder = source.make_decoder();
  const int owner = 0;
  decoder->configure(&owner, 4096, 4096);
  Result r;
  std::thread feeder([&] {
    r.written =
        play(aus, fps, [&](const test::Bytes& b) { return decoder->submit_raw(&owner, b); });
  });
  show(
      source, aus.size(), r.shown, 60000, [] {}, index);
  feeder.join();
  decoder->stop();
  return r;
}

void simulated_phone(const fs::path& work, const test::EncodedStream& stream) {
  const fs::path h264 = work / "phone.h264";
  const test::Bytes bytes = test::annexb(stream);
  std::ofstream(h264, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const nlohmann::json device = {
      {"serial", "00008030001A2B3C4D5E6F70"},
      {"serial_nul_padding", 16},
      {"product", "iPhone"},
      {"session",
       {{"h264", h264.string()}, {"width", stream.width}, {"height", stream.height}, {"fps", 60}}}};
  usbcap_test::Scenario scenario(
      nlohmann::json{{"transcript_messages", false}, {"devices", {device}}});
  Capture::Options options;
  options.layout = development_layout(fs::path(USBCAP_BIN).parent_path());
  options.helper_env = scenario.environment();
  auto closings = std::make_shared<capture::HelperClosings>();
  Shown shown;
  {
    Capture source({}, closings, options);
    show(source, stream.aus.size(), shown, 60000, [&] { source.start(); });
    source.stop();
  }
  closings->wait(capture::EXIT_WAIT);
  std::printf("simulated phone at 60 fps, %dx%d, %zu pictures sent:\n", stream.width, stream.height,
              stream.aus.size());
  // Pictures reach the source's slot unless the decoder child drops one while the previous
  // is still in flight; the GUI's hand-off then skips those the event loop was too late for.
  std::printf(
      "  %zu reached the source, %zu shown at %.1f pictures/s, %lld skipped by the "
      "hand-off\n",
      shown.at.size() + static_cast<std::size_t>(shown.skipped), shown.at.size(), fps_of(shown),
      static_cast<long long>(shown.skipped));
}

void latency(const fs::path& work, const test::EncodedStream& stream) {
  save_stream(work / "stream", stream.aus);
  const PictureIndex index(stream.aus);
  const Result pumped = through_capture(work, stream.aus.size(), 60, index);
  const Result straight = direct(stream.aus, 60, index);
  std::printf("\npaced at 60 fps, %dx%d, from the write of a unit to its picture in frame_ready:\n",
              stream.width, stream.height);
  const Latency lp = latency_of(pumped.written, pumped.shown);
  const Latency ls = latency_of(straight.written, straight.shown);
  const auto line = [](const char* what, const Result& r, const Latency& l) {
    std::printf("  %s: %zu shown, %lld skipped", what, r.shown.at.size(),
                static_cast<long long>(r.shown.skipped));
    if (l.samples) {
      std::printf(", median %.2f ms, p95 %.2f ms over %zu", l.median_ms, l.p95_ms, l.samples);
    }
    std::printf("\n");
  };
  line("through the pump", pumped, lp);
  line("straight to the decoder", straight, ls);
  if (lp.samples && ls.samples) {
    std::printf("  added by the pump: median %+.2f ms, p95 %+.2f ms\n", lp.median_ms - ls.median_ms,
                lp.p95_ms - ls.p95_ms);
  }
}

void throughput(const fs::path& work, const test::EncodedStream& stream) {
  save_stream(work / "stream", stream.aus);
  const Result pumped = through_capture(work, stream.aus.size(), 0);
  const Result straight = direct(stream.aus, 0);
  std::printf(
      "\nunpaced, %dx%d, %zu units as fast as the decoder takes them, until the last "
      "picture shows:\n",
      stream.width, stream.height, stream.aus.size());
  const auto line = [&](const char* what, const Result& r) {
    if (r.shown.at.empty() || r.written.empty()) {
      std::printf("  %s: nothing shown\n", what);
      return;
    }
    const double seconds = double(r.shown.at.back() - r.written.front()) / 1e9;
    std::printf("  %s: %.2f s, %.1f pictures/s decoded\n", what, seconds,
                double(stream.aus.size()) / seconds);
  };
  line("through the pump", pumped);
  line("straight to the decoder", straight);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = decoder::run_child_if_requested(argc, argv)) return *rc;
  if (fs::path(argv[0]).filename() == "usbcap") return stand_in_helper();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  int frames = 240, width = 828, height = 1792, latency_width = 360, latency_height = 640;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--frames") frames = std::atoi(argv[i + 1]);
    if (flag == "--size") std::sscanf(argv[i + 1], "%dx%d", &width, &height);
    if (flag == "--latency-size") {
      std::sscanf(argv[i + 1], "%dx%d", &latency_width, &latency_height);
    }
  }
  QCoreApplication app(argc, argv);
  testing_support::TempDir work("bench-usb-source");
  fs::create_directories(work.path() / "helper");
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), work.path() / "helper" / "usbcap");

  test::StreamOptions options;
  options.gop = 60;
  const test::EncodedStream phone = test::encode_stream(width, height, frames, options);
  // Latency keeps the reference pictures of its stream (PictureIndex), which at a phone's full
  // size would take gigabytes: it is measured on a smaller stream.
  const test::EncodedStream small =
      test::encode_stream(latency_width, latency_height, frames, options);
  std::size_t bytes = 0;
  for (const test::Bytes& au : phone.aus) bytes += au.size();
  std::printf("stream: %dx%d, %d pictures, %.1f KB per picture\n\n", width, height, frames,
              double(bytes) / frames / 1024);

  simulated_phone(work.path(), phone);
  latency(work.path(), small);
  throughput(work.path(), phone);
  return 0;
}
