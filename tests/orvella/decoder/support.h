#pragma once

// What the decoder tests share: time limits, the H.264 streams every test process uses, pipe
// pairs and record writing, picture comparisons and the segments a process left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"
#include "orvella/decoder/pipe.h"
#include "orvella/sys/process.h"
#include "orvella/sys/shm.h"
#include "tests/support/h264_test_stream.h"
#include "tests/support/segments.h"
#include "tests/support/shared_streams.h"

namespace orvella::test {
inline void PrintTo(const Picture& p, std::ostream* os) {
  *os << p.width << "x" << p.height << " picture";
}
}  // namespace orvella::test

namespace orvella::decoder::testkit {

using orvella::test::EncodedStream;
using orvella::test::Picture;

// How long a test waits for something that should happen. Generous for sanitizer builds on
// two shared cores: running out of it means a hang, not slowness.
inline constexpr Seconds WAIT{30.0};

inline MonoClock::duration dur(Seconds s) {
  return std::chrono::duration_cast<MonoClock::duration>(s);
}

using testing_support::mapped_segments;
using testing_support::shm_entries_of;

// The streams most tests use, with the reference pictures of the small one.
struct Streams {
  EncodedStream small;  // 320 x 640, 24 pictures, an IDR every 8
  std::vector<Picture> small_ref;
  EncodedStream wide;  // 640 x 1280, one IDR: over the limits of a 320 x 640 stream
};

inline const Streams& streams() {
  static const Streams s = [] {
    Streams out;
    out.small = orvella::test::shared_stream(orvella::test::SharedStream::small);
    out.small_ref = orvella::test::reference_decode(out.small.aus);
    out.wide = orvella::test::shared_stream(orvella::test::SharedStream::wide);
    return out;
  }();
  return s;
}

// `p` turned `turn` degrees clockwise (0, 90, 180 or 270), whole pixels moved.
inline Picture turned(const Picture& p, int turn) {
  const bool quarter = turn == 90 || turn == 270;
  Picture out{quarter ? p.height : p.width, quarter ? p.width : p.height, Bytes(p.bgra.size())};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      int tx = x, ty = y;
      if (turn == 90) tx = p.height - 1 - y, ty = x;
      if (turn == 180) tx = p.width - 1 - x, ty = p.height - 1 - y;
      if (turn == 270) tx = y, ty = p.width - 1 - x;
      std::copy_n(&p.bgra[(static_cast<std::size_t>(y) * p.width + x) * 4], 4,
                  &out.bgra[(static_cast<std::size_t>(ty) * out.width + tx) * 4]);
    }
  }
  return out;
}

// Mean absolute difference per byte over a sample of the bytes; infinite for other sizes.
inline double mean_difference(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return INFINITY;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.bgra.size(); i += 97, ++n)
    sum += std::abs(int{a.bgra[i]} - int{b.bgra[i]});
  return n ? sum / n : 0;
}

inline int index_in(const Picture& p, const std::vector<Picture>& refs) {
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (refs[i] == p) return static_cast<int>(i);
  }
  return -1;
}

// A channel like the ones between a host and its child.
struct PipePair {
  UniqueFd r;
  UniqueFd w;
  static PipePair make() {
    sys::Pipe p = sys::make_socket_pipe();
    return {std::move(p.read), std::move(p.write)};
  }
};

inline void write_record(int fd, const Bytes& head, ByteView data = {}) {
  ByteView parts[2] = {head, data};
  ASSERT_EQ(write_all(fd, parts, mono_now() + dur(WAIT)), WriteStatus::ok);
}

// The calling thread's signal mask, to compare with after a write into a broken pipe.
inline sigset_t signal_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

// A write into a broken pipe was a value and not a signal: SIGPIPE is blocked or not exactly as
// in `before`, and none is pending.
inline void expect_no_sigpipe_left(const sigset_t& before) {
  const sigset_t after = signal_mask();
  EXPECT_EQ(sigismember(&before, SIGPIPE), sigismember(&after, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace orvella::decoder::testkit
