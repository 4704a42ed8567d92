#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "orvella/decoder/host.h"
#include "orvella/decoder/pipe.h"
#include "orvella/decoder/segment.h"
#include "orvella/sys/process.h"
#include "orvella/sys/sandbox.h"
#include "orvella/sys/socket.h"
#include "tests/orvella/decoder/puppet.h"
#include "tests/orvella/decoder/support.h"
#include "tests/support/temp_dir.h"

#ifndef ORVELLA_HOST_RUNNER
#error "ORVELLA_HOST_RUNNER must name the host_runner executable"
#endif

namespace orvella::decoder {
namespace {

using namespace testkit;
using testing::ElementsAre;

constexpr const char* HOST_RUNNER = ORVELLA_HOST_RUNNER;
constexpr const char* DECODER_PUPPET = ORVELLA_DECODER_PUPPET;

// Every test process ends with no segment mapped and nothing of its own in /dev/shm.
class NoSegmentsLeft : public testing::Environment {
 public:
  void TearDown() override {
    EXPECT_THAT(mapped_segments(), testing::IsEmpty());
    EXPECT_THAT(shm_entries_of(::getpid()), testing::IsEmpty());
  }
};
const auto* const no_segments_left = testing::AddGlobalTestEnvironment(new NoSegmentsLeft);

// Collects what a host reports. `hook` runs inside on_frame with the packed picture; set it
// before the host starts. Keeps the last KEEP pictures (a soak shows far more than fit in
// memory) and counts them all.
class Collector {
 public:
  static constexpr std::size_t KEEP = 256;
  std::function<void(const Picture&)> hook;
  // Set before the host starts: every Frame is kept, with its hold, until release_kept().
  bool keep_frames = false;

  FrameCallback frame_callback() {
    return [this](const Frame& f) {
      Picture p = test::pack(f.view, f.width, f.height, f.stride);
      if (hook) hook(p);
      std::lock_guard lock(_mutex);
      if (keep_frames) _kept.push_back(f);
      _recent.push_back(std::move(p));
      _turns.push_back({f.orientation, f.turn});
      if (_recent.size() > KEEP) _recent.pop_front();
      if (_turns.size() > KEEP) _turns.pop_front();
      ++_count;
      _strides.push_back(f.stride);
      _cv.notify_all();
    };
  }
  ErrorCallback error_callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(_mutex);
      _errors.push_back(text);
      _cv.notify_all();
    };
  }

  bool wait_pictures(std::size_t n) {
    return wait([&] { return _count >= n; });
  }
  // Waits for a picture after the first `skip` that differs from one of `refs` by at most
  // `max_diff` per byte on average.
  bool wait_close_to_any(std::size_t skip, const std::vector<Picture>& refs, double max_diff) {
    std::size_t checked = skip;
    return wait([&] {
      checked = std::max(checked, _count - _recent.size());
      for (; checked < _count; ++checked) {
        const Picture& p = _recent[checked - (_count - _recent.size())];
        for (const Picture& ref : refs) {
          if (mean_difference(p, ref) <= max_diff) return true;
        }
      }
      return false;
    });
  }
  bool wait_errors(std::size_t n) {
    return wait([&] { return _errors.size() >= n; });
  }
  // Waits for a picture equal to `p` (after any others).
  bool wait_for_picture(const Picture& p) {
    return wait([&] { return !_recent.empty() && _recent.back() == p; });
  }

  std::size_t count() {
    std::lock_guard lock(_mutex);
    return _count;
  }
  // The last KEEP pictures at most.
  std::vector<Picture> pictures() {
    std::lock_guard lock(_mutex);
    return {_recent.begin(), _recent.end()};
  }
  // (orientation, turn) of each of pictures().
  std::vector<std::pair<int, int>> turns() {
    std::lock_guard lock(_mutex);
    return {_turns.begin(), _turns.end()};
  }
  std::vector<int> strides() {
    std::lock_guard lock(_mutex);
    return _strides;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(_mutex);
    return _errors;
  }
  std::vector<Frame> kept() {
    std::lock_guard lock(_mutex);
    return _kept;
  }
  void release_kept() {
    std::lock_guard lock(_mutex);
    _kept.clear();
  }
  std::vector<int> indices(const std::vector<Picture>& refs) {
    std::vector<int> out;
    for (const Picture& p : pictures()) out.push_back(index_in(p, refs));
    return out;
  }

 private:
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, WAIT, pred);
  }
  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<Picture> _recent;             // guarded by _mutex
  std::deque<std::pair<int, int>> _turns;  // guarded by _mutex
  std::size_t _count = 0;                  // guarded by _mutex
  std::vector<int> _strides;               // guarded by _mutex; small: only shape tests read it
  std::vector<std::string> _errors;        // guarded by _mutex
  std::vector<Frame> _kept;                // guarded by _mutex
};

// A clock the test moves by hand, for the restart window.
class FakeClock {
 public:
  ClockFn fn() {
    return [this] { return _start + dur(Seconds(_offset.load())); };
  }
  void advance(Seconds s) { _offset = _offset.load() + s.count(); }

 private:
  const MonoTime _start = mono_now();
  std::atomic<double> _offset{0.0};
};

class DecoderHostTest : public testing::Test {
 protected:
  // Lockstep: submits AU i and waits for its picture.
  void show(int i, bool expect_shown = true) {
    const Streams& s = streams();
    std::size_t before = col.count();
    ASSERT_TRUE(host.submit_au(&owner, s.small.aus[i], s.small.idr[i]));
    if (expect_shown) {
      ASSERT_TRUE(col.wait_pictures(before + 1)) << "picture " << i;
      EXPECT_EQ(col.pictures().back(), s.small_ref[i]) << "picture " << i;
    }
  }
  pid_t pid() { return host.child_pid().value_or(-1); }
  void kill_child_and_wait(std::size_t errors_before) {
    ASSERT_EQ(::kill(pid(), SIGKILL), 0);
    ASSERT_TRUE(col.wait_errors(errors_before + 1));
  }

  Collector col;
  FakeClock clock;
  int owner = 0;
  int other = 0;
  DecoderHost host{col.frame_callback(), col.error_callback(), clock.fn()};
};

TEST(DecoderHostAcceptance, StreamsDecodeToTheReferencePictures) {
  // One slice a picture, and several, on small and phone-sized pictures.
  for (test::SharedStream which : {test::SharedStream::three_320, test::SharedStream::three_1170,
                                   test::SharedStream::three_1920}) {
    const EncodedStream& stream = test::shared_stream(which);
    SCOPED_TRACE(std::to_string(stream.width) + "x" + std::to_string(stream.height));
    const std::vector<Picture> ref = test::reference_decode(stream.aus);
    ASSERT_EQ(ref.size(), stream.aus.size());
    Collector col;
    DecoderHost host(col.frame_callback(), col.error_callback());
    int owner = 0;
    ASSERT_TRUE(host.configure(&owner, stream.width, stream.height));
    for (std::size_t i = 0; i < stream.aus.size(); ++i) {
      ASSERT_TRUE(host.submit_au(&owner, stream.aus[i], stream.idr[i]));
      ASSERT_TRUE(col.wait_pictures(i + 1));
    }
    std::vector<Picture> got = col.pictures();
    ASSERT_EQ(got.size(), ref.size());
    // Every picture came from a child under its system-call filter.
    EXPECT_EQ(host.sandboxed(), sys::sandbox_available());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].width, stream.width);
      EXPECT_EQ(got[i].height, stream.height);
      EXPECT_TRUE(got[i] == ref[i]) << "picture " << i << " differs from the reference";
    }
    for (int stride : col.strides()) EXPECT_GE(stride, stream.width * 4);
    // The colours arrive in BGRA order: the bars at the top are red, green, blue.
    const Picture& p = got[0];
    auto px = [&](int x, int y) {
      return &p.bgra[(static_cast<std::size_t>(y) * p.width + x) * 4];
    };
    const int y = stream.height / 32;
    const std::uint8_t* red = px(stream.width / 6, y);
    const std::uint8_t* green = px(stream.width / 2, y);
    const std::uint8_t* blue = px(stream.width * 5 / 6, y);
    EXPECT_GT(red[2], 200);
    EXPECT_LT(red[0], 60);
    EXPECT_GT(green[1], 200);
    EXPECT_LT(green[2], 60);
    EXPECT_GT(blue[0], 200);
    EXPECT_LT(blue[1], 60);
    host.stop();
    EXPECT_THAT(col.errors(), testing::IsEmpty());
  }
}

TEST(DecoderHostAcceptance, LimitsAllowThePadAndNoMore) {
  const EncodedStream& at_limit = test::shared_stream(test::SharedStream::at_limit);
  const EncodedStream& too_wide = test::shared_stream(test::SharedStream::too_wide);
  const EncodedStream& nominal = test::shared_stream(test::SharedStream::nominal);
  Collector col;
  DecoderHost host(col.frame_callback(), col.error_callback());
  int owner = 0;
  ASSERT_TRUE(host.configure(&owner, 1170, 2532));
  ASSERT_TRUE(host.submit_au(&owner, at_limit.aus[0], true));
  ASSERT_TRUE(col.wait_pictures(1));
  ASSERT_TRUE(host.submit_au(&owner, too_wide.aus[0], true));
  ASSERT_TRUE(host.submit_au(&owner, nominal.aus[0], true));
  ASSERT_TRUE(col.wait_pictures(2));
  std::vector<Picture> got = col.pictures();
  EXPECT_EQ(got[0], test::reference_decode(at_limit.aus)[0]);
  EXPECT_EQ(got[1].width, 1170);
  EXPECT_EQ(got[1].height, 2532);
}

TEST(DecoderHostAcceptance, RawPiecesDecodeToTheLastPicture) {
  const Streams& s = streams();
  Collector col;
  DecoderHost host(col.frame_callback(), col.error_callback());
  int owner = 0;
  ASSERT_TRUE(host.configure(&owner, DEFAULT_LIMIT, DEFAULT_LIMIT));
  Bytes stream = test::annexb(s.small);
  Bytes aud = test::access_unit_delimiter();
  stream.insert(stream.end(), aud.begin(), aud.end());
  std::mt19937 rng(11);
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 65536);
    ASSERT_TRUE(host.submit_raw(&owner, ByteView(stream).subspan(at, n)));
    at += n;
  }
  ASSERT_TRUE(col.wait_for_picture(s.small_ref.back()));
  std::vector<int> idx = col.indices(s.small_ref);
  EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
  EXPECT_THAT(idx, testing::Each(testing::Ge(0)));
}

TEST_F(DecoderHostTest, StartsOnlyOnConfigureAndRefusesBadArguments) {
  EXPECT_FALSE(host.alive());
  EXPECT_FALSE(host.child_pid());
  EXPECT_EQ(host.segment_size(), 0u);
  EXPECT_FALSE(host.submit_au(&owner, streams().small.aus[0], true));
  EXPECT_THROW(host.configure(nullptr, 320, 640), std::invalid_argument);
  EXPECT_THROW(host.configure(&owner, 0, 640), std::invalid_argument);
  EXPECT_THROW(host.configure(&owner, 320, MAX_CONFIGURE_DIM + 1), std::invalid_argument);
  EXPECT_FALSE(host.alive());
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  EXPECT_TRUE(host.alive());
  EXPECT_EQ(mapped_segments().size(), 1u);
  EXPECT_GE(host.segment_size(), segment_bytes(320, 640));
  EXPECT_EQ(host.last_failure(), "");
  EXPECT_FALSE(host.submit_au(&owner, {}, true));
  show(0);
}

TEST_F(DecoderHostTest, TheLargestUnitGoesThroughAndOneByteMoreIsRefused) {
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  // An IDR unit followed by zero bytes up to the limit: a valid unit of exactly that size, so
  // its picture shows that every byte reached the decoder.
  Bytes largest = streams().small.aus[0];
  ASSERT_LT(largest.size(), MAX_DATA_BYTES);
  largest.resize(MAX_DATA_BYTES, 0);
  Bytes over = largest;
  over.push_back(0);
  EXPECT_FALSE(host.submit_au(&owner, over, true));
  EXPECT_FALSE(host.submit_raw(&owner, over));
  ASSERT_TRUE(host.submit_au(&owner, largest, true));
  ASSERT_TRUE(col.wait_pictures(1));
  EXPECT_EQ(col.pictures().back(), streams().small_ref[0]);
  // The same as a piece of a byte stream, with the next unit to end it.
  ASSERT_TRUE(host.submit_raw(&owner, largest));
  ASSERT_TRUE(host.submit_raw(&owner, streams().small.aus[1]));
  ASSERT_TRUE(host.submit_raw(&owner, test::access_unit_delimiter()));
  EXPECT_TRUE(col.wait_for_picture(streams().small_ref[1]));
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

TEST_F(DecoderHostTest, OnlyTheOwnerIsForwarded) {
  const Bytes& idr = streams().small.aus[0];
  struct Step {
    const char* what;
    std::function<void()> act;
    bool owner_ok;
    bool other_ok;
  };
  const Step steps[] = {
      {"configured by owner", [&] { ASSERT_TRUE(host.configure(&owner, 320, 640)); }, true, false},
      {"taken over by other", [&] { ASSERT_TRUE(host.configure(&other, 320, 640)); }, false, true},
      {"release by a non-owner", [&] { host.release(&owner); }, false, true},
      {"released by its owner", [&] { host.release(&other); }, false, false},
      {"configured again", [&] { ASSERT_TRUE(host.configure(&owner, 320, 640)); }, true, false},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(host.submit_au(&owner, idr, true), step.owner_ok) << step.what;
    EXPECT_EQ(host.submit_raw(&owner, idr), step.owner_ok) << step.what;
    EXPECT_EQ(host.submit_au(&other, idr, true), step.other_ok) << step.what;
    EXPECT_EQ(host.submit_raw(&other, idr), step.other_ok) << step.what;
  }
}

// A tap sees what was sent and the owner's turns, in the order the producer made them, and it
// learns the orientation of the moment it is set; a turn from anyone but the owner is ignored.
TEST_F(DecoderHostTest, TheTapSeesTheOwnersUnitsAndTurnsInOrder) {
  class LogTap final : public UnitTap {
   public:
    void on_au(std::span<const std::uint8_t>, bool is_idr) override {
      log.push_back(is_idr ? "au idr" : "au");
    }
    void on_raw(std::span<const std::uint8_t>) override { log.push_back("raw"); }
    void on_orientation(int orientation) override {
      log.push_back("turn " + std::to_string(orientation));
    }
    std::vector<std::string> log;  // one producer thread here: the test's
  };
  const Streams& s = streams();
  auto tap = std::make_shared<LogTap>();
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  host.set_orientation(&owner, 3);
  host.set_tap(tap);
  ASSERT_TRUE(host.submit_au(&owner, s.small.aus[0], true));
  host.set_orientation(&other, 2);
  EXPECT_FALSE(host.submit_au(&other, s.small.aus[1], false));
  host.set_orientation(&owner, 1);
  ASSERT_TRUE(host.submit_au(&owner, s.small.aus[1], false));
  ASSERT_TRUE(host.submit_raw(&owner, s.small.aus[2]));
  host.set_tap(nullptr);
  host.set_orientation(&owner, 0);
  ASSERT_TRUE(host.submit_au(&owner, s.small.aus[3], false));
  EXPECT_THAT(tap->log, ElementsAre("turn 3", "au idr", "turn 1", "au", "raw"));
}

// The phone turns between units faster than pictures are shown: whichever pictures come, each
// comes with the code of its own unit and turned for that code, never for another.
TEST_F(DecoderHostTest, EachPictureComesWithTheTurnOfItsOwnUnits) {
  const Streams& s = streams();
  const int codes[] = {0, 1, 1, 2, 3, 0, 2, 1};
  auto turn_of = [](int code) { return code == 1 ? 270 : code == 2 ? 90 : code == 3 ? 180 : 0; };
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  for (int i = 0; i < 8; ++i) {
    host.set_orientation(&owner, codes[i]);
    ASSERT_TRUE(host.submit_au(&owner, s.small.aus[i], s.small.idr[i]));
  }
  ASSERT_TRUE(col.wait_for_picture(turned(s.small_ref[7], 270)));
  const std::vector<Picture> got = col.pictures();
  const std::vector<std::pair<int, int>> turns = col.turns();
  ASSERT_EQ(got.size(), turns.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    const auto [code, turn] = turns[k];
    EXPECT_EQ(turn, turn_of(code));
    bool found = false;
    for (int i = 0; i < 8; ++i)
      found = found || (codes[i] == code && got[k] == turned(s.small_ref[i], turn));
    EXPECT_TRUE(found) << "picture " << k << " with code " << code;
  }
  // A child started later turns for the code it is told at its start.
  const std::size_t errors = col.errors().size();
  kill_child_and_wait(errors);
  ASSERT_TRUE(host.submit_au(&owner, s.small.aus[8], true));
  ASSERT_TRUE(col.wait_for_picture(turned(s.small_ref[8], 270)));
}

TEST_F(DecoderHostTest, SegmentsGrowNeverShrinkAndAllGoOnStop) {
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  const std::set<std::string> first = mapped_segments();
  const std::size_t first_size = host.segment_size();
  EXPECT_EQ(host.generation(), 1);
  EXPECT_EQ(host.epoch(), 1);
  ASSERT_TRUE(host.configure(&owner, 200, 300));
  EXPECT_EQ(mapped_segments(), first);
  EXPECT_EQ(host.segment_size(), first_size);
  EXPECT_EQ(host.generation(), 1);
  EXPECT_EQ(host.epoch(), 2);
  ASSERT_TRUE(host.configure(&owner, 640, 1280));
  EXPECT_GT(host.segment_size(), first_size);
  EXPECT_EQ(host.generation(), 2);
  EXPECT_EQ(host.epoch(), 3);
  // The retired one stays mapped until stop.
  EXPECT_EQ(mapped_segments().size(), 2u);
  show(0);  // a smaller stream in the larger segment
  host.stop();
  EXPECT_THAT(mapped_segments(), testing::IsEmpty());
  EXPECT_FALSE(host.alive());
  EXPECT_EQ(host.generation(), 2);  // generations and epochs keep counting
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  EXPECT_EQ(host.generation(), 3);
  EXPECT_EQ(host.epoch(), 4);
  show(0);
}

TEST_F(DecoderHostTest, PicturesOfAnEarlierStreamAreAcknowledgedButNotShown) {
  struct Case {
    const char* what;
    int width;
    int height;
    bool new_generation;
  };
  for (const Case& c : {Case{"larger: new segment", 640, 1280, true},
                        Case{"same size: new epoch only", 320, 640, false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host.configure(&owner, 320, 640));
    std::int64_t gen = host.generation();
    show(0);
    std::size_t shown = col.count();
    // Picture 1 is written by the child (into the segment it has mapped, for the epoch it
    // knows) only after the host has moved on to the next stream.
    ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
    ASSERT_TRUE(host.submit_au(&owner, streams().small.aus[1], false));
    ASSERT_TRUE(host.configure(&owner, c.width, c.height));
    EXPECT_EQ(host.generation() != gen, c.new_generation);
    ASSERT_EQ(::kill(pid(), SIGCONT), 0);
    show(8);
    EXPECT_EQ(col.count(), shown + 1);  // picture 1 never reached on_frame
    host.stop();
  }
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

TEST_F(DecoderHostTest, KilledChildIsReportedOnceAndRestartedLazily) {
  const Streams& s = streams();
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  for (int i = 0; i < 4; ++i) show(i);
  const pid_t first = pid();
  const std::set<std::string> segment = mapped_segments();
  const std::int64_t gen = host.generation();
  const std::int64_t epoch = host.epoch();

  kill_child_and_wait(0);
  EXPECT_THAT(col.errors(), ElementsAre(std::string(CRASH_TEXT)));
  EXPECT_FALSE(host.alive());
  EXPECT_FALSE(host.need_idr);

  // The submission that finds the child dead still goes to its successor...
  EXPECT_TRUE(host.submit_au(&owner, s.small.aus[4], false));
  EXPECT_TRUE(host.alive());
  EXPECT_NE(pid(), first);
  EXPECT_EQ(mapped_segments(), segment);
  EXPECT_EQ(host.generation(), gen);
  EXPECT_EQ(host.epoch(), epoch);
  // ...but from then on only an IDR unit is taken.
  EXPECT_TRUE(host.need_idr);
  EXPECT_FALSE(host.submit_au(&owner, s.small.aus[5], false));
  EXPECT_TRUE(host.submit_raw(&owner, s.small.aus[5]));  // raw data is not held back
  show(8);
  EXPECT_FALSE(host.need_idr);
  show(9);
  // The new child kept the limits: a picture over them is dropped.
  ASSERT_TRUE(host.submit_au(&owner, s.wide.aus[0], true));
  show(16);
  for (const Picture& p : col.pictures()) EXPECT_EQ(p.width, 320);
  EXPECT_EQ(col.errors().size(), 1u);
}

TEST_F(DecoderHostTest, AtMostThreeStartsInThirtySecondsUntilStop) {
  const Bytes& idr = streams().small.aus[0];
  ASSERT_TRUE(host.configure(&owner, 320, 640));  // start 1
  kill_child_and_wait(0);
  ASSERT_TRUE(host.submit_au(&owner, idr, true));  // start 2
  kill_child_and_wait(1);
  ASSERT_TRUE(host.submit_au(&owner, idr, true));  // start 3
  kill_child_and_wait(2);
  EXPECT_FALSE(host.submit_au(&owner, idr, true));
  EXPECT_FALSE(host.submit_raw(&owner, idr));
  EXPECT_FALSE(host.configure(&owner, 320, 640));
  // With why the last child ended.
  EXPECT_EQ(host.last_failure(),
            std::string(failure_text(Failure::restart_limit)) + " (decoder ended by signal 9)");
  clock.advance(Seconds(29.9));
  EXPECT_FALSE(host.submit_au(&owner, idr, true));
  clock.advance(Seconds(0.1));
  ASSERT_TRUE(host.submit_au(&owner, idr, true));  // 30 s after the first start
  ASSERT_TRUE(col.wait_pictures(1));

  kill_child_and_wait(3);
  ASSERT_TRUE(host.submit_au(&owner, idr, true));
  kill_child_and_wait(4);
  ASSERT_TRUE(host.submit_au(&owner, idr, true));
  kill_child_and_wait(5);
  EXPECT_FALSE(host.submit_au(&owner, idr, true));
  host.stop();  // a fresh allowance
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  show(0);
}

TEST_F(DecoderHostTest, SlowCallbackGetsTheNewestPictureNext) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  col.hook = [&](const Picture&) {
    std::unique_lock lock(m);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  ASSERT_TRUE(host.submit_au(&owner, streams().small.aus[0], true));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, WAIT, [&] { return entered; }));
  }
  // The acknowledgement of picture 0 is queued behind these, so the child has decoded them all
  // when it publishes again.
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(host.submit_au(&owner, streams().small.aus[i], false));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(col.wait_pictures(2));
  EXPECT_THAT(col.indices(streams().small_ref), ElementsAre(0, 7));
}

// Pictures kept by the GUI side (a view keeps its last one) stay where they are, unchanged,
// while decoding goes on: the host hands out holds on all slots but one, which the child
// always has to convert into, and the pictures after that come to be copied.
TEST_F(DecoderHostTest, KeptPicturesStayUnchangedAndDecodingGoesOn) {
  col.keep_frames = true;
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  for (int i = 0; i < 6; ++i) show(i);
  std::vector<Frame> kept = col.kept();
  ASSERT_EQ(kept.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(kept[i].hold != nullptr, i < PICTURE_SLOTS - 1) << i;
  for (int i = 0; i < PICTURE_SLOTS - 1; ++i) {
    EXPECT_EQ(test::pack(kept[i].view, kept[i].width, kept[i].height, kept[i].stride),
              streams().small_ref[i]);
  }
  // Let go of them, and pictures come with holds again.
  kept.clear();
  col.release_kept();
  show(6);
  show(7);
  kept = col.kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].hold && kept[1].hold);
  // The held memory outlives the host.
  host.stop();
  EXPECT_EQ(test::pack(kept[1].view, kept[1].width, kept[1].height, kept[1].stride),
            streams().small_ref[7]);
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

TEST_F(DecoderHostTest, ARestartedChildLeavesPicturesStillShownAlone) {
  col.keep_frames = true;
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  show(0);
  const Frame first = col.kept().at(0);
  ASSERT_TRUE(first.hold);
  kill_child_and_wait(0);
  for (int i = 8; i < 14; ++i) show(i);  // an IDR first, for the new child
  EXPECT_EQ(test::pack(first.view, first.width, first.height, first.stride),
            streams().small_ref[0]);
}

TEST_F(DecoderHostTest, FailingCallbackIsSwallowedAndTheStreamGoesOn) {
  std::atomic<bool> thrown{false};
  col.hook = [&](const Picture&) {
    if (!thrown.exchange(true)) throw std::runtime_error("callback failed");
  };
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  ASSERT_TRUE(host.submit_au(&owner, streams().small.aus[0], true));
  show(1);
  EXPECT_TRUE(thrown);
  EXPECT_THAT(col.indices(streams().small_ref), ElementsAre(1));
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

TEST_F(DecoderHostTest, StopEndsAStoppedChild) {
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  show(0);
  const pid_t child = pid();
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  const MonoTime t0 = mono_now();
  host.stop();
  EXPECT_LT(Seconds(mono_now() - t0).count(), 5.0) << "stop hung";
  EXPECT_FALSE(host.alive());
  EXPECT_FALSE(host.child_pid());
  EXPECT_EQ(::kill(child, 0), -1);  // reaped, not left as a zombie
  EXPECT_THAT(mapped_segments(), testing::IsEmpty());
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

TEST_F(DecoderHostTest, StopFreesAProducerBlockedOnAFullPipe) {
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
  std::atomic<int> calls{0};
  std::atomic<bool> refused{false};
  std::jthread producer([&] {
    const Bytes piece(64 * 1024, 0);
    do {
      ++calls;
    } while (host.submit_raw(&owner, piece));
    refused = true;
  });
  // A stopped child reads nothing: the pipe is full after about one piece.
  while (calls < 1 && !refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const MonoTime t0 = mono_now();
  host.stop();
  const double took = Seconds(mono_now() - t0).count();
  producer.join();
  EXPECT_TRUE(refused);
  // Freed by the child's death, not by the write limit running out.
  EXPECT_LT(took, WRITE_LIMIT.count());
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

TEST_F(DecoderHostTest, StopFromInsideTheCallback) {
  std::atomic<bool> stopped{false};
  col.hook = [&](const Picture&) {
    if (!stopped.exchange(true)) host.stop();
  };
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  ASSERT_TRUE(host.submit_au(&owner, streams().small.aus[0], true));
  ASSERT_TRUE(col.wait_pictures(1));
  EXPECT_FALSE(host.alive());
  EXPECT_EQ(host.segment_size(), 0u);  // its mapping goes once the callback returns
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  show(8);
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

TEST_F(DecoderHostTest, BrokenPipeNeverKillsTheProcess) {
  const Bytes& idr = streams().small.aus[0];
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  const sigset_t before = signal_mask();
  ASSERT_EQ(::kill(pid(), SIGKILL), 0);
  // Some of these write into the dead child's pipe before the host notices it is gone.
  for (int i = 0; i < 50; ++i) {
    host.submit_au(&owner, idr, true);
    host.submit_raw(&owner, idr);
  }
  expect_no_sigpipe_left(before);
  ASSERT_TRUE(col.wait_errors(1));
}

// A GUI process killed while its decoder streams (SIGKILL, a crash) runs no clean-up of its
// own: once its child has ended too, nothing of the pair may be left in /dev/shm.
TEST(DecoderHostKilled, LeavesNoSharedMemoryOnceItsChildEnded) {
  sys::Pipe out = sys::make_pipe();
  sys::SpawnOptions options;
  options.exe = HOST_RUNNER;
  options.argv = {"host_runner"};
  options.stdout_fd = out.write.get();
  auto runner = sys::ChildProcess::spawn(options);
  out.write.reset();
  // "streaming <pid of its decoder child>" once its first picture came back.
  std::string line;
  const MonoTime end = mono_now() + dur(WAIT);
  while (!line.ends_with("\n") && mono_now() < end) {
    pollfd p{out.read.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(out.read.get(), &c, 1) != 1) break;
    line.push_back(c);
  }
  int child = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "streaming %d", &child), 1) << line;
  ASSERT_GT(child, 0);
  UniqueFd child_fd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ASSERT_TRUE(child_fd) << "no decoder child " << child;

  runner->kill();
  ASSERT_TRUE(runner->wait_for(WAIT));
  // The child sees its command pipe end and ends by itself.
  pollfd p{child_fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(WAIT.count() * 1000)), 1) << "the child lives on";
  const std::vector<std::string> left = shm_entries_of(runner->pid());
  EXPECT_THAT(left, testing::IsEmpty());
  for (const std::string& name : left) ::shm_unlink(("/" + name).c_str());
}

TEST(DecoderHostStart, NoChildMeansFalseNotAnException) {
  Collector col;
  DecoderHost host(col.frame_callback(), col.error_callback(), mono_now,
                   "/nonexistent/orvella-decoder");
  int owner = 0;
  EXPECT_FALSE(host.configure(&owner, 320, 640));
  EXPECT_EQ(host.last_failure(), failure_text(Failure::start_failed));
  EXPECT_FALSE(host.alive());
  EXPECT_FALSE(host.submit_au(&owner, streams().small.aus[0], true));
  host.stop();
  EXPECT_THAT(mapped_segments(), testing::IsEmpty());
}

TEST(DecoderHostStart, NoSharedMemoryMeansFalseWithItsReason) {
  Collector col;
  DecoderHost host(col.frame_callback(), col.error_callback());
  int owner = 0;
  // A file-size limit below one segment makes the system refuse it (with SIGXFSZ, ignored).
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const rlimit small{4096, old_limit.rlim_max};
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool configured = host.configure(&owner, 320, 640);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(configured);
  EXPECT_EQ(host.last_failure(), failure_text(Failure::no_segment));
  EXPECT_FALSE(host.alive());
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  EXPECT_EQ(host.last_failure(), "");
}

// What a running child keeps: no new privileges, the filter on, and of its descriptors only
// the standard ones and its two channels (the segment's is closed once it is mapped).
TEST_F(DecoderHostTest, TheDecodingChildIsConfined) {
  if (!sys::sandbox_available()) GTEST_SKIP() << "this kernel offers no seccomp filters";
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  show(0);
  EXPECT_EQ(host.sandboxed(), true);
  const std::string proc = "/proc/" + std::to_string(pid());
  std::ifstream status_file(proc + "/status");
  std::map<std::string, std::string> status;
  for (std::string line; std::getline(status_file, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    status[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  EXPECT_EQ(status["Seccomp"], "2");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  EXPECT_THAT(fds, ElementsAre(0, 1, 2, 3, 4));
  // A confined child still decodes a stream that starts afresh (new decoder threads).
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  show(8);
  show(9);
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------
// The host alone: a puppet child (puppet.h) reports what the test tells it to.

class PuppetHostTest : public testing::Test {
 protected:
  // A report of a whole 320 x 640 picture in `slot`; -1 for the child's epoch and generation.
  static FrameMsg picture(int slot, std::int64_t epoch = -1, std::int64_t generation = -1) {
    return {generation, epoch, slot, 320, 640, 1280, 1280 * 640};
  }
  void step(const FrameMsg& report, std::uint8_t fill) {
    ASSERT_TRUE(host.submit_au(&owner, encode_step({report, fill}), true));
  }
  // The fill value of each picture shown.
  std::vector<int> fills() {
    std::vector<int> out;
    for (const Picture& p : col.pictures()) out.push_back(p.bgra.at(0));
    return out;
  }

  Collector col;
  int owner = 0;
  DecoderHost host{col.frame_callback(), col.error_callback(), mono_now, DECODER_PUPPET};
};

// The real child already drops a picture of an earlier stream, so only a stand-in can show
// that the host does too.
TEST_F(PuppetHostTest, APictureOfAnEarlierStreamIsNotShown) {
  struct Case {
    const char* what;
    int next_width;  // of the next stream; a larger one gets a new segment
    bool old_epoch;
    bool old_generation;
  };
  for (const Case& c : {Case{"same segment, earlier epoch", 320, true, false},
                        Case{"earlier segment and epoch", 640, true, true},
                        Case{"earlier segment, current epoch", 640, false, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host.configure(&owner, 320, 640));
    step(picture(0), 0x11);
    ASSERT_TRUE(col.wait_pictures(col.count() + 1));
    const std::int64_t old_epoch = host.epoch();
    const std::int64_t old_generation = host.generation();
    ASSERT_TRUE(host.configure(&owner, c.next_width, 640));
    // Written by the child before it heard of the new stream, read after configure().
    step(picture(1, c.old_epoch ? old_epoch : -1, c.old_generation ? old_generation : -1), 0x22);
    step(picture(2), 0x33);
    ASSERT_TRUE(col.wait_pictures(col.count() + 1));
    const std::vector<int> shown = fills();
    EXPECT_EQ(shown.back(), 0x33);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 0x22), 0);
    host.stop();
  }
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

// The child parses hostile input, so a report of it may lie; the host must never read where a
// lying report points, and ends that child like a crashed one.
TEST_F(PuppetHostTest, AReportThatDoesNotFitEndsTheChildUnread) {
  const std::size_t slot = slot_bytes_of(segment_total_bytes(320, 640));
  const int rows = static_cast<int>(slot / 1280) + 1;  // one row more than a slot holds
  struct Case {
    const char* what;
    FrameMsg report;
  };
  const Case cases[] = {
      {"no such slot", {-1, -1, PICTURE_SLOTS, 320, 640, 1280, 1280 * 640}},
      {"negative slot", {-1, -1, -1, 320, 640, 1280, 1280 * 640}},
      {"larger than its slot", {-1, -1, 0, 320, rows, 1280, 1280LL * rows}},
      {"last slot, larger than it", {-1, -1, PICTURE_SLOTS - 1, 320, rows, 1280, 1280LL * rows}},
      {"rows shorter than the width", {-1, -1, 0, 320, 640, 1276, 1276 * 640}},
      {"size not rows times stride", {-1, -1, 0, 320, 640, 1280, 1280 * 640 + 4}},
      {"no such orientation", {-1, -1, 0, 320, 640, 1280, 1280 * 640, 4, 0}},
      {"turn not a quarter", {-1, -1, 0, 320, 640, 1280, 1280 * 640, 1, 45}},
  };
  std::size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host.configure(&owner, 320, 640));
    step(c.report, 0x44);
    ASSERT_TRUE(col.wait_errors(++errors));
    EXPECT_EQ(col.count(), 0u);
    host.stop();  // a fresh restart allowance for the next case
  }
  EXPECT_THAT(col.errors(), testing::Each(std::string(CRASH_TEXT)));
}

TEST_F(PuppetHostTest, AReportIntoASlotStillShownEndsTheChild) {
  col.keep_frames = true;
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  step(picture(0), 0x11);
  ASSERT_TRUE(col.wait_pictures(1));
  step(picture(0), 0x22);  // the slot the test still shows
  ASSERT_TRUE(col.wait_errors(1));
  EXPECT_EQ(col.count(), 1u);
  // The next child is started, told that slot 0 is still shown, and streams on.
  step(picture(1), 0x33);
  ASSERT_TRUE(col.wait_pictures(2));
  EXPECT_THAT(fills(), ElementsAre(0x11, 0x33));
}

// Code smuggled into the child through a stream gets nothing: each forbidden action ends the
// confined puppet by its filter, which the host reports like any crash, naming the call, and
// the next unit starts a new child.
TEST_F(PuppetHostTest, ForbiddenActionsEndTheChildByItsFilter) {
  if (!sys::sandbox_available()) GTEST_SKIP() << "this kernel offers no seccomp filters";
  testing_support::TempDir data{"orvella-sandbox-test"};
  const std::filesystem::path identity = data.path() / "identity.pem";
  std::ofstream(identity) << "-----BEGIN PRIVATE KEY-----\n";
  const UniqueFd listener = sys::listen_tcp4(0, 4);
  const int port = sys::local_port(listener.get());
  struct Case {
    const char* what;
    Forbidden action;
    long call;
  };
  const Case cases[] = {
      {"open the identity", {Forbidden::open_file, identity.string()}, SYS_openat},
      {"make a socket", {Forbidden::make_socket, ""}, SYS_socket},
      {"connect to a listening port", {Forbidden::connect_port, std::to_string(port)}, SYS_connect},
      {"run a program", {Forbidden::run_program, "/bin/true"}, SYS_execve},
      {"signal the parent", {Forbidden::signal_parent, ""}, SYS_kill},
      {"trace the parent", {Forbidden::trace_parent, ""}, SYS_ptrace},
      {"start a process", {Forbidden::start_process, ""}, SYS_clone},
      {"map executable memory", {Forbidden::map_executable, ""}, SYS_mmap},
  };
  std::size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host.configure(&owner, 320, 640));
    ASSERT_TRUE(host.submit_au(&owner, encode_forbidden(c.action), true));
    ASSERT_TRUE(col.wait_errors(++errors));
    EXPECT_EQ(host.last_crash(),
              "decoder stopped by its sandbox: system call " + std::to_string(c.call));
    // Restarted like any crashed child: the next unit is decoded by a new, confined one.
    step(picture(0), 0x11);
    ASSERT_TRUE(col.wait_pictures(col.count() + 1));
    EXPECT_EQ(host.sandboxed(), true);
    host.stop();  // a fresh restart allowance for the next case
  }
  EXPECT_THAT(col.errors(), testing::Each(std::string(CRASH_TEXT)));
  // Nobody knocked at the port.
  EXPECT_FALSE(sys::accept_within(listener.get(), Seconds(0)).socket);
}

TEST(DecoderCrashText, SaysHowTheChildEnded) {
  struct Case {
    int term_signal;
    std::optional<int> exit_code;
    std::optional<std::int64_t> denied;
    const char* text;
  };
  for (const Case& c : {
           Case{SIGSYS, std::nullopt, 41, "decoder stopped by its sandbox: system call 41"},
           Case{SIGSYS, std::nullopt, std::nullopt, "decoder stopped by its sandbox"},
           Case{SIGSEGV, std::nullopt, std::nullopt, "decoder ended by signal 11"},
           // A call named by a child that then died otherwise is no sandbox's doing.
           Case{SIGKILL, std::nullopt, 41, "decoder ended by signal 9"},
           Case{0, 1, std::nullopt, "decoder exited with status 1"},
           Case{0, std::nullopt, std::nullopt, "decoder closed its channel"},
       }) {
    EXPECT_EQ(crash_text(c.term_signal, c.exit_code, c.denied), c.text);
  }
}

// Corrupted and random access units and random raw bytes: the child decodes on or dies and is
// restarted; the host never suffers; pictures come back after the next IDR.
// ORVELLA_DECODER_SOAK_SECONDS makes this a soak of that length.
TEST_F(DecoderHostTest, HostileInputNeverHurtsTheHost) {
  const Streams& s = streams();
  double seconds = 1.0;
  if (const char* env = std::getenv("ORVELLA_DECODER_SOAK_SECONDS")) seconds = std::atof(env);
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  std::mt19937 rng(1234);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
  };
  auto corrupt = [&](Bytes b) {
    int flips = 1 + static_cast<int>(rng() % 32);
    for (int i = 0; i < flips; ++i)
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    if (rng() % 4 == 0) b.resize(1 + rng() % b.size());
    return b;
  };
  const MonoTime end = mono_now() + dur(Seconds(seconds));
  std::size_t rounds = 0;
  std::size_t crashes = 0;
  do {
    for (int i = 0; i < 50; ++i) {
      const int pick = static_cast<int>(rng() % s.small.aus.size());
      switch (rng() % 5) {
        case 0:
          host.submit_au(&owner, random_bytes(1 + rng() % 20000), rng() % 2 == 0);
          break;
        case 1:
          host.submit_au(&owner, corrupt(s.small.aus[pick]), s.small.idr[pick]);
          break;
        case 2:
          host.submit_raw(&owner, random_bytes(1 + rng() % 65536));
          break;
        case 3:
          host.submit_raw(&owner, corrupt(s.small.aus[pick]));
          break;
        default:
          host.submit_au(&owner, s.small.aus[pick], s.small.idr[pick]);
          break;
      }
    }
    ++rounds;
    // A crash now and then is allowed; keep the restart window from refusing the next one.
    if (col.errors().size() > crashes) {
      crashes = col.errors().size();
      clock.advance(RESTART_WINDOW);
    }
  } while (mono_now() < end);
  std::cout << "[ soak     ] " << rounds * 50 << " submissions, " << crashes << " child restarts\n";
  // Pictures come back with the next IDR. They match the reference closely rather than
  // exactly: a garbage SPS that signalled another colour matrix leaves it in the decoder's
  // context until the next reset, and garbage may have deepened its reorder delay.
  clock.advance(RESTART_WINDOW);
  const std::size_t before = col.count();
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = round == 0 ? 8 : 0; i < s.small.aus.size(); ++i) {
      ASSERT_TRUE(host.submit_au(&owner, s.small.aus[i], s.small.idr[i])) << i;
    }
  }
  EXPECT_TRUE(col.wait_close_to_any(before, s.small_ref, 16.0));
  // And a new stream decodes exactly from its first picture. A picture of the old stream that
  // the reader had already judged fresh may still arrive after configure() returns.
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  for (int i : {0, 1}) {
    ASSERT_TRUE(host.submit_au(&owner, s.small.aus[i], s.small.idr[i]));
    EXPECT_TRUE(col.wait_for_picture(s.small_ref[i])) << i;
  }
}

}  // namespace
}  // namespace orvella::decoder
