/*
 * Tests the decoder pipe protocol. Each command and result is encoded into a record, and the body
 * after RECORD_HEADER is decoded back. Malformed bodies must be refused, while unknown kinds are
 * passed through. frame_fits is checked field by field. RecordReader is driven over real pipes to
 * check reassembly, its size cap, timeouts and end of stream. write_all is checked for broken and
 * full pipes.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "orvella/decoder/pipe.h"
#include "orvella/decoder/segment.h"
#include "tests/orvella/decoder/support.h"

namespace orvella::decoder {
namespace {

using namespace testkit;
using testing::ElementsAre;

TEST(DecoderPipe, CommandsRoundTrip) {
  auto shm = decode_command(ByteView(encode_shm("orvella-1-2", 42, 0b101)).subspan(RECORD_HEADER));
  ASSERT_TRUE(shm);
  EXPECT_EQ(std::get<ShmCmd>(*shm).name, "orvella-1-2");
  EXPECT_EQ(std::get<ShmCmd>(*shm).generation, 42);
  EXPECT_EQ(std::get<ShmCmd>(*shm).held, 0b101u);

  auto limits = decode_command(ByteView(encode_limits(1170, 2532)).subspan(RECORD_HEADER));
  ASSERT_TRUE(limits);
  EXPECT_EQ(std::get<LimitsCmd>(*limits).width, 1170);
  EXPECT_EQ(std::get<LimitsCmd>(*limits).height, 2532);

  auto reset = decode_command(ByteView(encode_reset(-3)).subspan(RECORD_HEADER));
  ASSERT_TRUE(reset);
  EXPECT_EQ(std::get<ResetCmd>(*reset).epoch, -3);

  auto orient = decode_command(ByteView(encode_orient(2)).subspan(RECORD_HEADER));
  ASSERT_TRUE(orient);
  EXPECT_EQ(std::get<OrientCmd>(*orient).orientation, 2);

  auto ack = decode_command(ByteView(encode_ack(42, 0b110)).subspan(RECORD_HEADER));
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<AckCmd>(*ack).generation, 42);
  EXPECT_EQ(std::get<AckCmd>(*ack).freed, 0b110u);

  // Both data flavours share one layout and differ only in the flag that decodes back as raw.
  for (bool raw : {false, true}) {
    const Bytes payload = {0, 0, 0, 1, 0x65, 0x88};
    Bytes rec = encode_data_head(raw, payload.size());
    rec.insert(rec.end(), payload.begin(), payload.end());
    // The record head carries the body length in its first four bytes, low byte first; this short
    // record only needs the lowest byte.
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
  const FrameMsg f{7, 9, 2, 2548, 1186, 10240, 10240LL * 1186, 1, 270};
  auto frame = decode_result(ByteView(encode_frame(f)).subspan(RECORD_HEADER));
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<FrameMsg>(*frame), f);
}

// A body is a length byte, that many kind bytes, then the fields. Wrong lengths must fail, while a
// well-formed kind the decoder does not know still succeeds.
TEST(DecoderPipe, MalformedBodiesAreRefusedAndUnknownKindsPassed) {
  // These helpers strip the record head, and cut drops the last n body bytes.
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
      {"truncated shm", cut(encode_shm("x", 1), 1)},
      {"truncated ack", cut(encode_ack(1, 0), 1)},
      {"truncated limits", cut(encode_limits(1, 2), 1)},
      {"truncated reset", cut(encode_reset(1), 1)},
      {"limits with trailing byte", grow(encode_limits(1, 2))},
      {"ack with trailing byte", grow(encode_ack(1, 0))},
      {"truncated orient", cut(encode_orient(1), 1)},
      {"empty name", body(encode_shm("", 1))},
      {"name with a slash", body(encode_shm("orvella/b", 1))},
      {"path", body(encode_shm("/orvella-1-2", 1))},
      {"name with a NUL", body(encode_shm(std::string_view("orvella\0x", 9), 1))},
  };
  for (const auto& [what, b] : bad_commands) {
    EXPECT_FALSE(decode_command(b)) << what;
  }
  EXPECT_FALSE(decode_result(cut(encode_frame({1, 1, 0, 1, 1, 4, 4}), 1)));
  EXPECT_FALSE(decode_result(grow(encode_ready(1))));

  // Kind length 3, kind "zzz", then three bytes of payload that no known kind claims.
  const Bytes other = {3, 'z', 'z', 'z', 1, 2, 3};
  EXPECT_TRUE(std::holds_alternative<OtherCmd>(*decode_command(other)));
  EXPECT_TRUE(std::holds_alternative<OtherMsg>(*decode_result(other)));
}

TEST(DecoderPipe, FrameFitsChecksEveryField) {
  struct Case {
    const char* what;
    FrameMsg f;
    std::size_t slot;
    bool fits;
  };
  // The fields in order are slot, width, height, stride and byte size, then orientation and turn.
  // Stride must be at least width × 4: 320 × 4 = 1280 fits, while 1276 does not. Size must equal
  // stride × height and must not exceed the slot. Orientation must lie in 0..3, and turn must be
  // 0, 90, 180 or 270.
  const Case cases[] = {
      {"exact fit", {1, 1, 0, 320, 640, 1280, 1280 * 640}, 1280 * 640, true},
      {"padded rows", {1, 1, 0, 320, 640, 1344, 1344 * 640}, 881664, true},
      {"last slot", {1, 1, PICTURE_SLOTS - 1, 320, 640, 1280, 1280 * 640}, 881664, true},
      {"no such slot", {1, 1, PICTURE_SLOTS, 320, 640, 1280, 1280 * 640}, 881664, false},
      {"negative slot", {1, 1, -1, 320, 640, 1280, 1280 * 640}, 881664, false},
      {"one byte over", {1, 1, 0, 320, 640, 1280, 1280 * 640}, 1280 * 640 - 1, false},
      {"row shorter than width", {1, 1, 0, 320, 640, 1276, 1276 * 640}, 881664, false},
      {"size not stride x height", {1, 1, 0, 320, 640, 1280, 1280 * 639}, 881664, false},
      {"zero width", {1, 1, 0, 0, 640, 1280, 1280 * 640}, 881664, false},
      {"negative height", {1, 1, 0, 320, -640, 1280, -1280 * 640}, 881664, false},
      {"negative stride", {1, 1, 0, 320, 640, -1280, -1280 * 640}, 881664, false},
      {"huge width", {1, 1, 0, 0x7fffffff, 1, 0x7fffffff, 0x7fffffff}, SIZE_MAX, false},
      {"turned", {1, 1, 0, 640, 320, 2560, 2560 * 320, 2, 90}, 881664, true},
      {"orientation over 3", {1, 1, 0, 320, 640, 1280, 1280 * 640, 4, 0}, 881664, false},
      {"negative orientation", {1, 1, 0, 320, 640, 1280, 1280 * 640, -1, 0}, 881664, false},
      {"turn not a quarter", {1, 1, 0, 320, 640, 1280, 1280 * 640, 1, 45}, 881664, false},
      {"turn of a whole circle", {1, 1, 0, 320, 640, 1280, 1280 * 640, 0, 360}, 881664, false},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_fits(c.f, c.slot), c.fits) << c.what;
}

TEST(DecoderPipe, ReaderReassemblesRecordsFromSingleBytes) {
  PipePair p = PipePair::make();
  Bytes stream = encode_limits(5, 6);
  Bytes second = encode_reset(77);
  stream.insert(stream.end(), second.begin(), second.end());
  // The writer sends one byte per write so the reader sees every possible split. Closing the write
  // end afterwards lets the third next() report end rather than wait.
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

TEST(DecoderPipe, ReaderTakesBodiesUpToItsCapAndNoLonger) {
  constexpr std::size_t CAP = 100;
  for (std::size_t len : {CAP - 1, CAP, CAP + 1}) {
    SCOPED_TRACE(len);
    PipePair p = PipePair::make();
    // Resizing pads the body with 0x42 to exactly len bytes. That is 1 + 2 + (len − 3), so the
    // cases land one below, at, and one above CAP.
    Bytes rec = encode_data_head(false, len - 3);  // body: kind length, "au", the payload
    rec.resize(RECORD_HEADER + len, 0x42);
    write_record(p.w.get(), rec);
    RecordReader reader(p.r.get(), CAP);
    ByteView body;
    const RecordReader::Status st = reader.next(body, WAIT);
    // A body of exactly CAP bytes is accepted, and only CAP + 1 is refused.
    if (len <= CAP) {
      ASSERT_EQ(st, RecordReader::Status::record);
      EXPECT_EQ(body.size(), len);
    } else {
      EXPECT_EQ(st, RecordReader::Status::error);
    }
  }
  // The largest unit the host forwards fits the child's cap with its record head.
  EXPECT_LE(encode_data_head(true, MAX_DATA_BYTES).size() - RECORD_HEADER + MAX_DATA_BYTES,
            MAX_COMMAND_BODY);
}

TEST(DecoderPipe, ReaderRefusesOversizedAndTruncatedRecordsAndTimesOut) {
  {
    PipePair p = PipePair::make();
    // The head declares a length near 2^31 while the write end stays open. The error must
    // therefore come from the head alone, not from waiting for a body or reaching end of stream.
    const std::uint8_t huge[] = {0xff, 0xff, 0xff, 0x7f, 1, 'x'};
    ASSERT_EQ(::write(p.w.get(), huge, sizeof huge), static_cast<ssize_t>(sizeof huge));
    RecordReader reader(p.r.get(), MAX_COMMAND_BODY);
    ByteView body;
    EXPECT_EQ(reader.next(body, WAIT), RecordReader::Status::error);
  }
  {
    PipePair p = PipePair::make();
    Bytes rec = encode_reset(1);
    // All but the last byte is written, so the record is incomplete. The short wait must end in
    // timeout, and closing the writer afterwards must give error, not end, because the stream
    // stopped mid-record.
    ASSERT_EQ(::write(p.w.get(), rec.data(), rec.size() - 1), static_cast<ssize_t>(rec.size() - 1));
    RecordReader reader(p.r.get(), 64);
    ByteView body;
    EXPECT_EQ(reader.next(body, Seconds(0.01)), RecordReader::Status::timeout);
    p.w.reset();
    EXPECT_EQ(reader.next(body, WAIT), RecordReader::Status::error);
  }
}

// With the read end closed, a write raises EPIPE. write_all must report that as
// WriteStatus::broken, and the signal mask taken first must come back unchanged with no SIGPIPE
// left pending.
TEST(DecoderPipe, BrokenPipeIsAValueAndLeavesNoSignalBehind) {
  PipePair p = PipePair::make();
  p.r.reset();
  const sigset_t before = signal_mask();
  Bytes rec = encode_ack(1, 0);
  ByteView part(rec);
  // write_all takes a list of parts and an absolute deadline; here there is a single part.
  EXPECT_EQ(write_all(p.w.get(), std::span(&part, 1), mono_now() + dur(WAIT)), WriteStatus::broken);
  expect_no_sigpipe_left(before);
}

TEST(DecoderPipe, FullPipeTimesOut) {
  PipePair p = PipePair::make();
  // Non-blocking writes return at once on a full pipe instead of blocking. The 50 ms deadline is
  // therefore what ends the call.
  ASSERT_EQ(::fcntl(p.w.get(), F_SETFL, O_NONBLOCK), 0);
  // With no reader, 1 MiB is more than the pipe can buffer, so the write cannot finish.
  const Bytes big(1 << 20, 0x5a);
  ByteView part(big);
  EXPECT_EQ(write_all(p.w.get(), std::span(&part, 1), mono_now() + dur(Seconds(0.05))),
            WriteStatus::timeout);
}
}  // namespace
}  // namespace orvella::decoder
