#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "orvella/base/unique_fd.h"
#include "orvella/decoder/child.h"
#include "orvella/decoder/host.h"
#include "orvella/decoder/pipe.h"
#include "orvella/sys/shm.h"
#include "tests/support/h264_test_stream.h"

namespace orvella::test {
void PrintTo(const Picture& p, std::ostream* os) {
  *os << p.width << "x" << p.height << " picture";
}
}  // namespace orvella::test

namespace orvella::decoder {
namespace {

using test::EncodedStream;
using test::Picture;
using testing::ElementsAre;

// How long a test waits for something that should happen. Generous for sanitizer builds on
// two shared cores: running out of it means a hang, not slowness.
constexpr Seconds WAIT{30.0};

MonoClock::duration dur(Seconds s) {
  return std::chrono::duration_cast<MonoClock::duration>(s);
}

// Segments of this process still present in /dev/shm.
std::vector<std::string> our_segments() {
  std::vector<std::string> names;
  const std::string prefix = sys::shared_memory_prefix().substr(1);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back("/" + name);
  }
  return names;
}

bool segment_exists(const std::string& name) {
  return std::filesystem::exists("/dev/shm" + name);
}

// Every test of this file leaves /dev/shm as it found it.
class NoSegmentsLeft : public testing::Environment {
 public:
  void TearDown() override { EXPECT_THAT(our_segments(), testing::IsEmpty()); }
};
const auto* const no_segments_left = testing::AddGlobalTestEnvironment(new NoSegmentsLeft);

// The streams the tests share, encoded once.
struct Streams {
  EncodedStream small;  // 320 x 640, 24 pictures, an IDR every 8
  std::vector<Picture> small_ref;
  EncodedStream wide;  // 640 x 1280, one IDR: over the limits of a 320 x 640 stream
};

const Streams& streams() {
  static const Streams s = [] {
    Streams out;
    out.small = test::encode_stream(320, 640, 24, {.gop = 8});
    out.small_ref = test::reference_decode(out.small.aus);
    out.wide = test::encode_stream(640, 1280, 1);
    return out;
  }();
  return s;
}

// Mean absolute difference per byte over a sample of the bytes; infinite for other sizes.
double mean_difference(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return INFINITY;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.bgra.size(); i += 97, ++n)
    sum += std::abs(int{a.bgra[i]} - int{b.bgra[i]});
  return n ? sum / n : 0;
}

int index_in(const Picture& p, const std::vector<Picture>& refs) {
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (refs[i] == p) return static_cast<int>(i);
  }
  return -1;
}

struct PipePair {
  UniqueFd r;
  UniqueFd w;
  static PipePair make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
};

void write_record(int fd, const Bytes& head, ByteView data = {}) {
  ByteView parts[2] = {head, data};
  ASSERT_EQ(write_all(fd, parts, mono_now() + dur(WAIT)), WriteStatus::ok);
}

// ---------------------------------------------------------------------------------------
// Pipe records

TEST(DecoderPipe, CommandsRoundTrip) {
  auto shm = decode_command(ByteView(encode_shm("/orvella-1-ab", 42)).subspan(RECORD_HEADER));
  ASSERT_TRUE(shm);
  EXPECT_EQ(std::get<ShmCmd>(*shm).name, "/orvella-1-ab");
  EXPECT_EQ(std::get<ShmCmd>(*shm).generation, 42);

  auto limits = decode_command(ByteView(encode_limits(1170, 2532)).subspan(RECORD_HEADER));
  ASSERT_TRUE(limits);
  EXPECT_EQ(std::get<LimitsCmd>(*limits).width, 1170);
  EXPECT_EQ(std::get<LimitsCmd>(*limits).height, 2532);

  auto reset = decode_command(ByteView(encode_reset(-3)).subspan(RECORD_HEADER));
  ASSERT_TRUE(reset);
  EXPECT_EQ(std::get<ResetCmd>(*reset).epoch, -3);

  EXPECT_TRUE(std::holds_alternative<AckCmd>(
      *decode_command(ByteView(encode_ack()).subspan(RECORD_HEADER))));

  for (bool raw : {false, true}) {
    const Bytes payload = {0, 0, 0, 1, 0x65, 0x88};
    Bytes rec = encode_data_head(raw, payload.size());
    rec.insert(rec.end(), payload.begin(), payload.end());
    EXPECT_THAT(std::span(rec).first(4), ElementsAre(rec.size() - 4, 0, 0, 0));
    auto data = decode_command(ByteView(rec).subspan(RECORD_HEADER));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::get<DataCmd>(*data).raw, raw);
    EXPECT_THAT(std::get<DataCmd>(*data).bytes, testing::ElementsAreArray(payload));
  }
}

TEST(DecoderPipe, ResultsRoundTrip) {
  auto ready = decode_result(ByteView(encode_ready(1234)).subspan(RECORD_HEADER));
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::get<ReadyMsg>(*ready).pid, 1234);
  const FrameMsg f{7, 9, 1186, 2548, 4800, 4800LL * 2548};
  auto frame = decode_result(ByteView(encode_frame(f)).subspan(RECORD_HEADER));
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<FrameMsg>(*frame), f);
}

TEST(DecoderPipe, MalformedBodiesAreRefusedAndUnknownKindsPassed) {
  auto body = [](Bytes rec) { return Bytes(rec.begin() + RECORD_HEADER, rec.end()); };
  auto cut = [&](Bytes rec, std::size_t n) {
    Bytes b = body(std::move(rec));
    return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(n));
  };
  auto grow = [&](Bytes rec) {
    Bytes b = body(std::move(rec));
    b.push_back(0);
    return b;
  };
  const std::vector<std::pair<const char*, Bytes>> bad_commands = {
      {"empty body", {}},
      {"empty kind", {0}},
      {"kind longer than body", {5, 'r', 'e'}},
      {"truncated shm", cut(encode_shm("/x", 1), 1)},
      {"truncated limits", cut(encode_limits(1, 2), 1)},
      {"truncated reset", cut(encode_reset(1), 1)},
      {"limits with trailing byte", grow(encode_limits(1, 2))},
      {"ack with trailing byte", grow(encode_ack())},
      {"name without slash", body(encode_shm("orvella", 1))},
      {"name with a second slash", body(encode_shm("/a/b", 1))},
      {"bare slash", body(encode_shm("/", 1))},
  };
  for (const auto& [what, b] : bad_commands) {
    EXPECT_FALSE(decode_command(b)) << what;
  }
  EXPECT_FALSE(decode_result(cut(encode_frame({1, 1, 1, 1, 4, 4}), 1)));
  EXPECT_FALSE(decode_result(grow(encode_ready(1))));

  const Bytes other = {3, 'z', 'z', 'z', 1, 2, 3};
  EXPECT_TRUE(std::holds_alternative<OtherCmd>(*decode_command(other)));
  EXPECT_TRUE(std::holds_alternative<OtherMsg>(*decode_result(other)));
}

TEST(DecoderPipe, FrameFitsChecksEveryField) {
  struct Case {
    const char* what;
    FrameMsg f;
    std::size_t segment;
    bool fits;
  };
  const Case cases[] = {
      {"exact fit", {1, 1, 320, 640, 1280, 1280 * 640}, 1280 * 640, true},
      {"padded rows", {1, 1, 320, 640, 1344, 1344 * 640}, 881664, true},
      {"one byte over", {1, 1, 320, 640, 1280, 1280 * 640}, 1280 * 640 - 1, false},
      {"row shorter than width", {1, 1, 320, 640, 1276, 1276 * 640}, 881664, false},
      {"size not stride x height", {1, 1, 320, 640, 1280, 1280 * 639}, 881664, false},
      {"zero width", {1, 1, 0, 640, 1280, 1280 * 640}, 881664, false},
      {"negative height", {1, 1, 320, -640, 1280, -1280 * 640}, 881664, false},
      {"negative stride", {1, 1, 320, 640, -1280, -1280 * 640}, 881664, false},
      {"huge width", {1, 1, 0x7fffffff, 1, 0x7fffffff, 0x7fffffff}, SIZE_MAX, false},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_fits(c.f, c.segment), c.fits) << c.what;
}

TEST(DecoderPipe, ReaderReassemblesRecordsFromSingleBytes) {
  PipePair p = PipePair::make();
  Bytes stream = encode_limits(5, 6);
  Bytes second = encode_reset(77);
  stream.insert(stream.end(), second.begin(), second.end());
  std::jthread writer([&] {
    for (std::uint8_t b : stream) {
      ASSERT_EQ(::write(p.w.get(), &b, 1), 1);
    }
    p.w.reset();
  });
  RecordReader reader(p.r.get(), 64);
  ByteView body;
  ASSERT_EQ(reader.next(body, WAIT), RecordReader::Status::record);
  EXPECT_EQ(std::get<LimitsCmd>(*decode_command(body)).height, 6);
  ASSERT_EQ(reader.next(body, WAIT), RecordReader::Status::record);
  EXPECT_EQ(std::get<ResetCmd>(*decode_command(body)).epoch, 77);
  EXPECT_EQ(reader.next(body, WAIT), RecordReader::Status::end);
}

TEST(DecoderPipe, ReaderRefusesOversizedAndTruncatedRecordsAndTimesOut) {
  {
    PipePair p = PipePair::make();
    const std::uint8_t huge[] = {0xff, 0xff, 0xff, 0x7f, 1, 'x'};
    ASSERT_EQ(::write(p.w.get(), huge, sizeof huge), static_cast<ssize_t>(sizeof huge));
    RecordReader reader(p.r.get(), MAX_COMMAND_BODY);
    ByteView body;
    EXPECT_EQ(reader.next(body, WAIT), RecordReader::Status::error);
  }
  {
    PipePair p = PipePair::make();
    Bytes rec = encode_reset(1);
    ASSERT_EQ(::write(p.w.get(), rec.data(), rec.size() - 1), static_cast<ssize_t>(rec.size() - 1));
    RecordReader reader(p.r.get(), 64);
    ByteView body;
    EXPECT_EQ(reader.next(body, Seconds(0.01)), RecordReader::Status::timeout);
    p.w.reset();
    EXPECT_EQ(reader.next(body, WAIT), RecordReader::Status::error);
  }
}

TEST(DecoderPipe, BrokenPipeIsAValueAndLeavesNoSignalBehind) {
  PipePair p = PipePair::make();
  p.r.reset();
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  Bytes rec = encode_ack();
  ByteView part(rec);
  EXPECT_EQ(write_all(p.w.get(), std::span(&part, 1), mono_now() + dur(WAIT)), WriteStatus::broken);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGPIPE), sigismember(&after, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(DecoderPipe, FullPipeTimesOut) {
  PipePair p = PipePair::make();
  ASSERT_EQ(::fcntl(p.w.get(), F_SETFL, O_NONBLOCK), 0);
  const Bytes big(1 << 20, 0x5a);
  ByteView part(big);
  EXPECT_EQ(write_all(p.w.get(), std::span(&part, 1), mono_now() + dur(Seconds(0.05))),
            WriteStatus::timeout);
}

// ---------------------------------------------------------------------------------------
// Shared segments

TEST(DecoderSegment, SizesFollowTheConfiguredPicturePlusPad) {
  EXPECT_EQ(segment_row_bytes(4096), 16448u);
  EXPECT_EQ(segment_bytes(4096, 4096), 67634176u);
  EXPECT_EQ(segment_row_bytes(320), 1344u);
  EXPECT_EQ(segment_bytes(320, 640), 881664u);
  EXPECT_EQ(segment_row_bytes(1170), 4800u);  // (1170 + 16) * 4 = 4744, rounded up to 64
  EXPECT_EQ(segment_bytes(1170, 2532), 4800u * 2548u);
}

TEST(DecoderSegment, IsPrivateUniqueAndGoneAfterRemove) {
  auto a = sys::SharedMemory::create(segment_bytes(320, 640));
  auto b = sys::SharedMemory::create(segment_bytes(320, 640));
  EXPECT_NE(a->name(), b->name());
  EXPECT_THAT(a->name(), testing::MatchesRegex("/orvella-[0-9]+-[0-9a-f]{32}"));
  EXPECT_GE(a->size(), 881664u);
  EXPECT_EQ(a->size() % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 0u);

  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm" + a->name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), a->size());

  // What the child writes through its own mapping, the host reads through the segment.
  sys::Mapping child = sys::map_shared_memory(a->name());
  child.data()[0] = 0xab;
  child.data()[child.size() - 1] = 0xcd;
  EXPECT_EQ(a->data()[0], 0xab);
  EXPECT_EQ(a->data()[a->size() - 1], 0xcd);

  std::string name = a->name();
  a->remove();
  EXPECT_FALSE(segment_exists(name));
  EXPECT_EQ(a->data()[0], 0xab);  // still mapped after its name is gone
  EXPECT_THROW(sys::map_shared_memory(name), std::system_error);
  b.reset();
  EXPECT_THAT(our_segments(), testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------
// The child's loop, run on a thread of this process over two pipes

class ChildHarness {
 public:
  ChildHarness() : _cmd(PipePair::make()), _res(PipePair::make()), _reader(_res.r.get(), 256) {
    _thread = std::jthread([this] { _exit_code = child_main(_cmd.r.get(), _res.w.get()); });
    std::optional<Result> ready = next_result();
    EXPECT_TRUE(ready && std::holds_alternative<ReadyMsg>(*ready));
  }
  ~ChildHarness() { finish(); }

  void send(const Bytes& record) { write_record(_cmd.w.get(), record); }
  void send_au(const Bytes& au) {
    write_record(_cmd.w.get(), encode_data_head(false, au.size()), au);
  }
  void send_raw(ByteView data) {
    write_record(_cmd.w.get(), encode_data_head(true, data.size()), data);
  }
  void ack() { send(encode_ack()); }

  std::optional<Result> next_result() {
    ByteView body;
    if (_reader.next(body, WAIT) != RecordReader::Status::record) return std::nullopt;
    return decode_result(body);
  }
  FrameMsg next_frame() {
    std::optional<Result> r = next_result();
    if (!r || !std::holds_alternative<FrameMsg>(*r)) {
      ADD_FAILURE() << "no frame report";
      return {};
    }
    return std::get<FrameMsg>(*r);
  }
  // Ends the command pipe and returns the child's exit status.
  int finish() {
    _cmd.w.reset();
    if (_thread.joinable()) _thread.join();
    return _exit_code;
  }

 private:
  PipePair _cmd;
  PipePair _res;
  RecordReader _reader;
  int _exit_code = -1;
  std::jthread _thread;
};

Picture picture_in(const sys::SharedMemory& seg, const FrameMsg& f) {
  EXPECT_TRUE(frame_fits(f, seg.size()));
  return test::pack(std::span(seg.data(), f.size), f.width, f.height, f.stride);
}

TEST(DecoderChild, PublishesWithinLimitsPlusPadAndDropsBeyond) {
  const EncodedStream at_limit = test::encode_stream(1186, 2548, 1);
  const EncodedStream too_wide = test::encode_stream(1187, 2532, 1, {.yuv444 = true});
  const EncodedStream nominal = test::encode_stream(1170, 2532, 1);
  auto seg = sys::SharedMemory::create(segment_bytes(1170, 2532));
  ChildHarness child;
  child.send(encode_shm(seg->name(), 7));
  child.send(encode_limits(1170, 2532));
  child.send(encode_reset(3));

  child.send_au(at_limit.aus[0]);
  FrameMsg f = child.next_frame();
  EXPECT_EQ(f.generation, 7);
  EXPECT_EQ(f.epoch, 3);
  EXPECT_EQ(f.width, 1186);
  EXPECT_EQ(f.height, 2548);
  EXPECT_GE(f.stride, 1186 * 4);
  EXPECT_EQ(picture_in(*seg, f), test::reference_decode(at_limit.aus)[0]);
  child.ack();

  // 1187 is one pixel over 1170 + 16: dropped, so the next report is the nominal picture.
  child.send_au(too_wide.aus[0]);
  child.send_au(nominal.aus[0]);
  f = child.next_frame();
  EXPECT_EQ(f.width, 1170);
  EXPECT_EQ(f.height, 2532);
  EXPECT_EQ(child.finish(), 0);
}

TEST(DecoderChild, PublishesTheNewestPictureOnAck) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_bytes(320, 640));
  ChildHarness child;
  child.send(encode_shm(seg->name(), 1));
  child.send(encode_limits(320, 640));
  child.send(encode_reset(1));
  child.send_au(s.small.aus[0]);
  EXPECT_EQ(picture_in(*seg, child.next_frame()), s.small_ref[0]);
  // Busy: pictures 1 to 5 are decoded while the parent still reads picture 0; only the newest
  // waits, and the acknowledgement (processed after them) publishes it.
  for (int i = 1; i <= 5; ++i) child.send_au(s.small.aus[i]);
  child.ack();
  EXPECT_EQ(picture_in(*seg, child.next_frame()), s.small_ref[5]);
  child.ack();
  child.send_au(s.small.aus[6]);
  EXPECT_EQ(picture_in(*seg, child.next_frame()), s.small_ref[6]);
}

TEST(DecoderChild, ResetDropsThePendingPictureAndTagsTheNewEpoch) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_bytes(320, 640));
  ChildHarness child;
  child.send(encode_shm(seg->name(), 1));
  child.send_au(s.small.aus[0]);
  EXPECT_EQ(child.next_frame().epoch, 0);
  child.send_au(s.small.aus[1]);  // pending
  child.send(encode_reset(9));
  child.ack();                    // nothing pending any more: nothing published
  child.send_au(s.small.aus[8]);  // an IDR, which the fresh decoder needs
  FrameMsg f = child.next_frame();
  EXPECT_EQ(f.epoch, 9);
  EXPECT_EQ(picture_in(*seg, f), s.small_ref[8]);
}

TEST(DecoderChild, DropsPicturesWithoutSegmentAndStaysIdle) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_bytes(320, 640));
  ChildHarness child;
  child.send_au(s.small.aus[0]);  // no segment yet: dropped, busy stays false
  child.send(encode_shm(seg->name(), 4));
  child.send_au(s.small.aus[8]);
  FrameMsg f = child.next_frame();
  EXPECT_EQ(f.generation, 4);
  EXPECT_EQ(picture_in(*seg, f), s.small_ref[8]);
}

TEST(DecoderChild, WritesIntoTheNewestSegment) {
  const Streams& s = streams();
  auto first = sys::SharedMemory::create(segment_bytes(320, 640));
  auto second = sys::SharedMemory::create(segment_bytes(640, 1280));
  ChildHarness child;
  child.send(encode_shm(first->name(), 1));
  child.send_au(s.small.aus[0]);
  EXPECT_EQ(child.next_frame().generation, 1);
  child.ack();
  child.send(encode_shm(second->name(), 2));
  child.send_au(s.small.aus[1]);
  FrameMsg f = child.next_frame();
  EXPECT_EQ(f.generation, 2);
  EXPECT_EQ(picture_in(*second, f), s.small_ref[1]);
}

TEST(DecoderChild, ParsesRawPiecesKeepingIncompleteTails) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_bytes(320, 640));
  Bytes stream = test::annexb(s.small);
  Bytes aud = test::access_unit_delimiter();
  stream.insert(stream.end(), aud.begin(), aud.end());

  ChildHarness child;
  child.send(encode_shm(seg->name(), 1));
  std::mt19937 rng(5);
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 3000);
    child.send_raw(ByteView(stream).subspan(at, n));
    at += n;
  }
  // Acknowledge as pictures come; some are skipped (newest only), but each one shown is a
  // whole, correct picture, in order, ending with the last.
  int last = -1;
  while (last < static_cast<int>(s.small_ref.size()) - 1) {
    int index = index_in(picture_in(*seg, child.next_frame()), s.small_ref);
    ASSERT_GT(index, last);
    last = index;
    child.ack();
  }
}

TEST(DecoderChild, IgnoresEmptyUnknownAndMalformedCommands) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_bytes(320, 640));
  ChildHarness child;
  child.send(encode_shm(seg->name(), 1));
  child.send_au({});  // an empty packet would drain the decoder for good
  child.send_raw({});
  child.send({4, 0, 0, 0, 3, 'z', 'z', 'z'});
  child.send({2, 0, 0, 0, 1, 'x'});  // "x" is an unknown kind
  Bytes bad_limits = encode_limits(0, -5);
  child.send(bad_limits);
  child.send_au(s.small.aus[0]);
  FrameMsg f = child.next_frame();
  EXPECT_EQ(picture_in(*seg, f), s.small_ref[0]);
  EXPECT_EQ(child.finish(), 0);
}

TEST(DecoderChild, EndsWhenItsSegmentCannotBeMapped) {
  ChildHarness child;
  child.send(encode_shm("/orvella-no-such-segment", 1));
  EXPECT_EQ(child.finish(), 1);
}

TEST(DecoderChild, EndsOnARecordLongerThanTheCap) {
  ChildHarness child;
  child.send({0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(child.finish(), 0);
}

TEST(DecoderChild, ModeIsOnlyTheReservedFirstArgument) {
  char prog[] = "orvella_core_tests";
  char other[] = "--gtest_list_tests";
  char* normal[] = {prog, other, nullptr};
  EXPECT_FALSE(run_child_if_requested(2, normal));
  char* alone[] = {prog, nullptr};
  EXPECT_FALSE(run_child_if_requested(1, alone));
}

// ---------------------------------------------------------------------------------------
// DecoderHost with a real child process

// Collects what a host reports. `hook` runs inside on_frame with the packed picture; set it
// before the host starts. Keeps the last KEEP pictures (a soak shows far more than fit in
// memory) and counts them all.
class Collector {
 public:
  static constexpr std::size_t KEEP = 256;
  std::function<void(const Picture&)> hook;

  FrameCallback frame_callback() {
    return [this](std::span<const std::uint8_t> view, int w, int h, int stride) {
      Picture p = test::pack(view, w, h, stride);
      if (hook) hook(p);
      std::lock_guard lock(_mutex);
      _recent.push_back(std::move(p));
      if (_recent.size() > KEEP) _recent.pop_front();
      ++_count;
      _strides.push_back(stride);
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
  std::vector<int> strides() {
    std::lock_guard lock(_mutex);
    return _strides;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(_mutex);
    return _errors;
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
  std::deque<Picture> _recent;       // guarded by _mutex
  std::size_t _count = 0;            // guarded by _mutex
  std::vector<int> _strides;         // guarded by _mutex; small: only shape tests read it
  std::vector<std::string> _errors;  // guarded by _mutex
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
  struct Case {
    int width;
    int height;
    int count;
    int slices;
  };
  for (const Case& c : {Case{320, 640, 6, 1}, Case{1170, 2532, 4, 4}, Case{1920, 1080, 4, 2}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const EncodedStream stream =
        test::encode_stream(c.width, c.height, c.count, {.gop = 3, .slices = c.slices});
    const std::vector<Picture> ref = test::reference_decode(stream.aus);
    ASSERT_EQ(ref.size(), stream.aus.size());
    Collector col;
    DecoderHost host(col.frame_callback(), col.error_callback());
    int owner = 0;
    ASSERT_TRUE(host.configure(&owner, c.width, c.height));
    for (std::size_t i = 0; i < stream.aus.size(); ++i) {
      ASSERT_TRUE(host.submit_au(&owner, stream.aus[i], stream.idr[i]));
      ASSERT_TRUE(col.wait_pictures(i + 1));
    }
    std::vector<Picture> got = col.pictures();
    ASSERT_EQ(got.size(), ref.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].width, c.width);
      EXPECT_EQ(got[i].height, c.height);
      EXPECT_TRUE(got[i] == ref[i]) << "picture " << i << " differs from the reference";
    }
    for (int stride : col.strides()) EXPECT_GE(stride, c.width * 4);
    // The colours arrive in BGRA order: the bars at the top are red, green, blue.
    const Picture& p = got[0];
    auto px = [&](int x, int y) {
      return &p.bgra[(static_cast<std::size_t>(y) * p.width + x) * 4];
    };
    const int y = c.height / 32;
    const std::uint8_t* red = px(c.width / 6, y);
    const std::uint8_t* green = px(c.width / 2, y);
    const std::uint8_t* blue = px(c.width * 5 / 6, y);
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
  const EncodedStream at_limit = test::encode_stream(1186, 2548, 1);
  const EncodedStream too_wide = test::encode_stream(1187, 2532, 1, {.yuv444 = true});
  const EncodedStream nominal = test::encode_stream(1170, 2532, 1);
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
  EXPECT_EQ(host.segment_name(), "");
  EXPECT_FALSE(host.submit_au(&owner, streams().small.aus[0], true));
  EXPECT_THROW(host.configure(nullptr, 320, 640), std::invalid_argument);
  EXPECT_THROW(host.configure(&owner, 0, 640), std::invalid_argument);
  EXPECT_THROW(host.configure(&owner, 320, MAX_CONFIGURE_DIM + 1), std::invalid_argument);
  EXPECT_FALSE(host.alive());
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  EXPECT_TRUE(host.alive());
  EXPECT_TRUE(segment_exists(host.segment_name()));
  EXPECT_FALSE(host.submit_au(&owner, {}, true));
  show(0);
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

TEST_F(DecoderHostTest, SegmentsGrowNeverShrinkAndAllGoOnStop) {
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  const std::string first = host.segment_name();
  EXPECT_EQ(host.generation(), 1);
  EXPECT_EQ(host.epoch(), 1);
  ASSERT_TRUE(host.configure(&owner, 200, 300));
  EXPECT_EQ(host.segment_name(), first);
  EXPECT_EQ(host.generation(), 1);
  EXPECT_EQ(host.epoch(), 2);
  ASSERT_TRUE(host.configure(&owner, 640, 1280));
  EXPECT_NE(host.segment_name(), first);
  EXPECT_EQ(host.generation(), 2);
  EXPECT_EQ(host.epoch(), 3);
  EXPECT_TRUE(segment_exists(first));  // retired, still there until stop
  EXPECT_EQ(our_segments().size(), 2u);
  show(0);  // a smaller stream in the larger segment
  host.stop();
  EXPECT_THAT(our_segments(), testing::IsEmpty());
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
  const std::string segment = host.segment_name();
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
  EXPECT_EQ(host.segment_name(), segment);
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
  EXPECT_THAT(our_segments(), testing::IsEmpty());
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
  EXPECT_THAT(our_segments(), testing::IsEmpty());
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  show(8);
  EXPECT_THAT(col.errors(), testing::IsEmpty());
}

TEST_F(DecoderHostTest, BrokenPipeNeverKillsTheProcess) {
  const Bytes& idr = streams().small.aus[0];
  ASSERT_TRUE(host.configure(&owner, 320, 640));
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ASSERT_EQ(::kill(pid(), SIGKILL), 0);
  // Some of these write into the dead child's pipe before the host notices it is gone.
  for (int i = 0; i < 50; ++i) {
    host.submit_au(&owner, idr, true);
    host.submit_raw(&owner, idr);
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGPIPE), sigismember(&after, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ASSERT_TRUE(col.wait_errors(1));
}

TEST(DecoderHostStart, NoChildMeansFalseNotAnException) {
  Collector col;
  DecoderHost host(col.frame_callback(), col.error_callback(), mono_now,
                   "/nonexistent/orvella-decoder");
  int owner = 0;
  EXPECT_FALSE(host.configure(&owner, 320, 640));
  EXPECT_FALSE(host.alive());
  EXPECT_FALSE(host.submit_au(&owner, streams().small.aus[0], true));
  host.stop();
  EXPECT_THAT(our_segments(), testing::IsEmpty());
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
