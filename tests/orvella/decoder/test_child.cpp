#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "orvella/decoder/child.h"
#include "orvella/decoder/pipe.h"
#include "orvella/decoder/segment.h"
#include "orvella/sys/shm.h"
#include "tests/orvella/decoder/support.h"

namespace orvella::decoder {
namespace {

using namespace testkit;

class ChildHarness {
 public:
  ChildHarness() : _cmd(PipePair::make()), _res(PipePair::make()), _reader(_res.r.get(), 256) {
    _thread = std::jthread([this] {
      _exit_code = child_main(_cmd.r.get(), _res.w.get());
      _res.w.reset();  // so that waiting for a report ends with the child
    });
    std::optional<Result> ready = next_result();
    EXPECT_TRUE(ready && std::holds_alternative<ReadyMsg>(*ready));
  }
  ~ChildHarness() { finish(); }

  void send(const Bytes& record) { write_record(_cmd.w.get(), record); }
  // The "shm" record with the segment's descriptor, as the host sends it.
  void send_segment(const sys::SharedMemory& seg, std::int64_t generation, std::uint32_t held = 0) {
    const Bytes rec = encode_shm(seg.name(), generation, held);
    ByteView part(rec);
    ASSERT_EQ(
        write_all(_cmd.w.get(), std::span(&part, 1), mono_now() + dur(WAIT), seg.descriptor()),
        WriteStatus::ok);
  }
  void send_au(const Bytes& au) {
    write_record(_cmd.w.get(), encode_data_head(false, au.size()), au);
  }
  void send_raw(ByteView data) {
    write_record(_cmd.w.get(), encode_data_head(true, data.size()), data);
  }
  // The parent is done with the slot of `f`.
  void ack(const FrameMsg& f) { send(encode_ack(f.generation, 1u << f.slot)); }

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
  int command_fd() const { return _cmd.w.get(); }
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

// The picture a report points at, read from its slot.
Picture picture_in(const sys::SharedMemory& seg, const FrameMsg& f) {
  const std::size_t slot = slot_bytes_of(seg.size());
  EXPECT_TRUE(frame_fits(f, slot));
  return test::pack(std::span(seg.data() + f.slot * slot, f.size), f.width, f.height, f.stride);
}

TEST(DecoderChild, PublishesWithinLimitsPlusPadAndDropsBeyond) {
  const EncodedStream& at_limit = test::shared_stream(test::SharedStream::at_limit);
  const EncodedStream& too_wide = test::shared_stream(test::SharedStream::too_wide);
  const EncodedStream& nominal = test::shared_stream(test::SharedStream::nominal);
  auto seg = sys::SharedMemory::create(segment_total_bytes(1170, 2532));
  ChildHarness child;
  child.send_segment(*seg, 7);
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
  child.ack(f);

  // 1187 is one pixel over 1170 + 16: dropped, so the next report is the nominal picture.
  child.send_au(too_wide.aus[0]);
  child.send_au(nominal.aus[0]);
  f = child.next_frame();
  EXPECT_EQ(f.width, 1170);
  EXPECT_EQ(f.height, 2532);
  EXPECT_EQ(child.finish(), 0);
}

// The picture goes out turned the way the view shows it for the code its unit came with: the
// decoded picture with its pixels moved, exactly as the view would have turned it. The small
// stream's colour bars and gradient make every corner distinct; the 4:4:4 stream has odd sides
// that no 8-pixel block divides.
TEST(DecoderChild, TurnsEachPictureForTheOrientationOfItsUnit) {
  test::StreamOptions full_chroma;
  full_chroma.yuv444 = true;
  const EncodedStream odd = test::encode_stream(37, 61, 1, full_chroma);
  const std::vector<Picture> odd_ref = test::reference_decode(odd.aus);
  struct Case {
    int code;
    int turn;
  };
  const Case cases[] = {{0, 0}, {1, 270}, {2, 90}, {3, 180}, {7, 180}};  // 7: ignored, stays 3
  for (const auto& [stream, ref] :
       {std::pair{&streams().small, &streams().small_ref}, std::pair{&odd, &odd_ref}}) {
    SCOPED_TRACE(std::to_string(stream->width) + "x" + std::to_string(stream->height));
    auto seg = sys::SharedMemory::create(segment_total_bytes(stream->width, stream->height));
    ChildHarness child;
    child.send_segment(*seg, 1);
    child.send(encode_limits(stream->width, stream->height));
    for (const Case& c : cases) {
      SCOPED_TRACE("code " + std::to_string(c.code));
      child.send(encode_orient(c.code));
      child.send_au(stream->aus[0]);
      const FrameMsg f = child.next_frame();
      EXPECT_EQ(f.orientation, c.code == 7 ? 3 : c.code);
      EXPECT_EQ(f.turn, c.turn);
      EXPECT_EQ(picture_in(*seg, f), turned((*ref)[0], c.turn));
      child.ack(f);
    }
  }
}

// A landscape picture is shown as it comes, whatever the code.
TEST(DecoderChild, LeavesALandscapePictureUnturned) {
  const EncodedStream& wide = test::shared_stream(test::SharedStream::three_1920);
  auto seg = sys::SharedMemory::create(segment_total_bytes(1920, 1080));
  ChildHarness child;
  child.send_segment(*seg, 1);
  child.send(encode_limits(1920, 1080));
  child.send(encode_orient(1));
  child.send_au(wide.aus[0]);
  const FrameMsg f = child.next_frame();
  EXPECT_EQ(f.turn, 0);
  EXPECT_EQ(f.orientation, 1);
  EXPECT_EQ(f.width, wide.width);
}

TEST(DecoderChild, FillsFreeSlotsThenKeepsOnlyTheNewestPicture) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_total_bytes(320, 640));
  ChildHarness child;
  child.send_segment(*seg, 1);
  child.send(encode_limits(320, 640));
  child.send(encode_reset(1));
  // One picture per free slot, lowest slot first, while the GUI keeps showing each.
  std::vector<FrameMsg> shown;
  for (int i = 0; i < PICTURE_SLOTS; ++i) {
    child.send_au(s.small.aus[i]);
    shown.push_back(child.next_frame());
    EXPECT_EQ(shown.back().slot, i);
    EXPECT_EQ(picture_in(*seg, shown.back()), s.small_ref[i]);
    child.send(encode_ack(1, 0));
  }
  // Every slot in use: pictures 3 to 5 are decoded, only the newest waits, and the slots being
  // shown are left alone. Freeing slot 1, after those units, publishes the waiting picture.
  for (int i = 3; i <= 5; ++i) child.send_au(s.small.aus[i]);
  child.send(encode_ack(1, 0b010));
  const FrameMsg newest = child.next_frame();
  EXPECT_EQ(newest.slot, 1);
  EXPECT_EQ(picture_in(*seg, newest), s.small_ref[5]);
  EXPECT_EQ(picture_in(*seg, shown[0]), s.small_ref[0]);
  EXPECT_EQ(picture_in(*seg, shown[2]), s.small_ref[2]);
  // Nothing waits any more: this acknowledgement publishes nothing, the next unit slot 0.
  child.send(encode_ack(1, 0b011));
  child.send_au(s.small.aus[6]);
  const FrameMsg next = child.next_frame();
  EXPECT_EQ(next.slot, 0);
  EXPECT_EQ(picture_in(*seg, next), s.small_ref[6]);
}

// The parent reads one report at a time, so the one it reads next is the newest picture even
// when free slots would take more.
TEST(DecoderChild, ReportsOnePictureAtATime) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_total_bytes(320, 640));
  ChildHarness child;
  child.send_segment(*seg, 1);
  child.send_au(s.small.aus[0]);
  const FrameMsg first = child.next_frame();
  for (int i = 1; i <= 3; ++i) child.send_au(s.small.aus[i]);
  child.ack(first);
  const FrameMsg second = child.next_frame();
  EXPECT_EQ(picture_in(*seg, second), s.small_ref[3]);
}

TEST(DecoderChild, AcknowledgementsOfOtherSegmentsFreeNothing) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_total_bytes(320, 640));
  ChildHarness child;
  // Slots 0 and 1 are still shown by the GUI, as a restarted child is told: only 2 is free.
  child.send_segment(*seg, 5, 0b011);
  child.send_au(s.small.aus[0]);
  EXPECT_EQ(child.next_frame().slot, 2);
  child.send(encode_ack(5, 0));
  child.send_au(s.small.aus[1]);  // waits: no slot is free
  child.send(encode_ack(4, 0b001));
  child.send(encode_ack(6, 0b001));
  child.send(encode_ack(5, 0b010));  // the GUI let go of slot 1
  const FrameMsg second = child.next_frame();
  EXPECT_EQ(second.slot, 1);
  EXPECT_EQ(picture_in(*seg, second), s.small_ref[1]);
}

TEST(DecoderChild, ResetDropsThePendingPictureAndTagsTheNewEpoch) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_total_bytes(320, 640));
  ChildHarness child;
  child.send_segment(*seg, 1);
  for (int i = 0; i < PICTURE_SLOTS; ++i) {
    child.send_au(s.small.aus[i]);
    EXPECT_EQ(child.next_frame().epoch, 0);
    child.send(encode_ack(1, 0));
  }
  child.send_au(s.small.aus[3]);  // pending
  child.send(encode_reset(9));
  child.send(encode_ack(1, 0b001));  // nothing pending any more: nothing published
  child.send_au(s.small.aus[8]);     // an IDR, which the fresh decoder needs
  FrameMsg f = child.next_frame();
  EXPECT_EQ(f.epoch, 9);
  EXPECT_EQ(f.slot, 0);
  EXPECT_EQ(picture_in(*seg, f), s.small_ref[8]);
}

TEST(DecoderChild, DropsPicturesWithoutSegmentAndStaysIdle) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_total_bytes(320, 640));
  ChildHarness child;
  child.send_au(s.small.aus[0]);  // no segment yet: dropped, busy stays false
  child.send_segment(*seg, 4);
  child.send_au(s.small.aus[8]);
  FrameMsg f = child.next_frame();
  EXPECT_EQ(f.generation, 4);
  EXPECT_EQ(picture_in(*seg, f), s.small_ref[8]);
}

TEST(DecoderChild, WritesIntoTheNewestSegment) {
  const Streams& s = streams();
  auto first = sys::SharedMemory::create(segment_total_bytes(320, 640));
  auto second = sys::SharedMemory::create(segment_total_bytes(640, 1280));
  ChildHarness child;
  child.send_segment(*first, 1);
  child.send_au(s.small.aus[0]);
  EXPECT_EQ(child.next_frame().generation, 1);
  child.send_segment(*second, 2);  // its slots are all free, whatever the old one held
  child.send(encode_ack(2, 0));
  child.send_au(s.small.aus[1]);
  FrameMsg f = child.next_frame();
  EXPECT_EQ(f.generation, 2);
  EXPECT_EQ(picture_in(*second, f), s.small_ref[1]);
}

TEST(DecoderChild, ParsesRawPiecesKeepingIncompleteTails) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_total_bytes(320, 640));
  Bytes stream = test::annexb(s.small);
  Bytes aud = test::access_unit_delimiter();
  stream.insert(stream.end(), aud.begin(), aud.end());

  ChildHarness child;
  child.send_segment(*seg, 1);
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
    const FrameMsg f = child.next_frame();
    int index = index_in(picture_in(*seg, f), s.small_ref);
    ASSERT_GT(index, last);
    last = index;
    child.ack(f);
  }
}

TEST(DecoderChild, IgnoresEmptyUnknownAndMalformedCommands) {
  const Streams& s = streams();
  auto seg = sys::SharedMemory::create(segment_total_bytes(320, 640));
  ChildHarness child;
  child.send_segment(*seg, 1);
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
  {
    SCOPED_TRACE("a segment record without its descriptor");
    ChildHarness child;
    child.send(encode_shm("orvella-1-1", 1));
    EXPECT_EQ(child.finish(), 1);
  }
  {
    SCOPED_TRACE("a descriptor that is no memory");
    PipePair other = PipePair::make();
    const Bytes rec = encode_shm("orvella-1-1", 1);
    ByteView part(rec);
    ChildHarness child;
    ASSERT_EQ(
        write_all(child.command_fd(), std::span(&part, 1), mono_now() + dur(WAIT), other.r.get()),
        WriteStatus::ok);
    EXPECT_EQ(child.finish(), 1);
  }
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
}  // namespace
}  // namespace orvella::decoder
