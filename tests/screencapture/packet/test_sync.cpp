/*
 * These tests cover sync packets. After the 16-byte header, each sync packet has an 8-byte
 * correlation id and expects a reply. ParseSyncHeader checks the kind and subtype, and each parser
 * then reads its own fields. NewReply builds a reply: a length word, the reply code, the request's
 * correlation id, a zero word, then a body that depends on the packet type. Clock reply bodies are
 * 8 bytes (28 in all), OG and STOP add four zero bytes (24), TIME adds a 24-byte CMTime (44), and
 * AFMT adds a 42-byte dictionary (62).
 */
#include <gtest/gtest.h>

#include "screencapture/common/parserutil.h"
#include "screencapture/coremedia/cmclock.h"
#include "screencapture/packet/sync.h"
#include "screencapture/packet/sync_afmt.h"
#include "screencapture/packet/sync_clok.h"
#include "screencapture/packet/sync_cvrp.h"
#include "screencapture/packet/sync_cwpa.h"
#include "screencapture/packet/sync_og.h"
#include "screencapture/packet/sync_skew.h"
#include "screencapture/packet/sync_stop.h"
#include "screencapture/packet/sync_time.h"
#include "screencapture/packet/util.h"
#include "tests/screencapture/builders.h"

namespace screencapture::packet {
namespace {

using sctest::Buf;
using sctest::syncPacket;

// The reply header: length, rply, correlation id, zero word.
Buf replyHeader(std::uint32_t length, std::uint64_t correlation) {
  // The header is 20 bytes, so the length argument is 20 plus the body size.
  return sctest::cat({sctest::u32le(length),
                      {0x79, 0x6C, 0x70, 0x72},
                      sctest::u64le(correlation),
                      sctest::u32le(0)});
}

TEST(SyncClok, ParsePrintAndReply) {
  auto r = NewSyncClokPacketFromBytes(syncPacket(common::ClokMagic, 0x1234, 0xABCD));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.ClockRef, 0x1234u);
  EXPECT_EQ(r.value.CorrelationID, 0xABCDu);
  EXPECT_EQ(r.value.String(), "SYNC_CLOK{ClockRef:1234, CorrelationID:abcd}");
  // The argument 0x11234 is written little-endian after the header (34 12 01 00 ...). The
  // correlation id 0xABCD sits in bytes 8 to 15.
  EXPECT_EQ(
      r.value.NewReply(0x11234),
      Buf({0x1C, 0x00, 0x00, 0x00, 0x79, 0x6C, 0x70, 0x72, 0xCD, 0xAB, 0x00, 0x00, 0x00, 0x00,
           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// CWPA accepts only EmptyCFType as its clock reference, and String() shows that value as
// ClockRef:1.
TEST(SyncCwpa, NeedsTheEmptyClockRef) {
  auto r = NewSyncCwpaPacketFromBytes(
      syncPacket(common::CwpaMagic, EmptyCFType, 0x55, sctest::u64le(0x7FAB00001234)));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.DeviceClockRef, 0x7FAB00001234u);
  EXPECT_EQ(r.value.String(),
            "SYNC_CWPA{ClockRef:1, CorrelationID:55, DeviceClockRef:7fab00001234}");
  EXPECT_EQ(r.value.NewReply(0x99), sctest::cat({replyHeader(28, 0x55), sctest::u64le(0x99)}));

  // The clock reference is checked after the correlation id is read, so the correlation id stays
  // set while DeviceClockRef stays zero.
  r = NewSyncCwpaPacketFromBytes(syncPacket(common::CwpaMagic, 2, 0x55, sctest::u64le(7)));
  EXPECT_EQ(r.err, "CWPA packet should have empty CFTypeID for ClockRef but has:2");
  EXPECT_EQ(r.value.CorrelationID, 0x55u);  // the fields read before the fault
  EXPECT_EQ(r.value.DeviceClockRef, 0u);
}

// The payload is an 8-byte device clock followed by a text-keyed dictionary whose value is itself
// a dictionary.
TEST(SyncCvrp, ReadsTheDeviceClockAndTheDictionary) {
  Buf payload = sctest::cat({sctest::u64le(0xBEEF),
                             sctest::dict({sctest::entry(
                                 "PreparedQueueHighWaterLevel",
                                 sctest::dict({sctest::entry("value", sctest::nmbvUInt64(5))}))})});
  auto r = NewSyncCvrpPacketFromBytes(syncPacket(common::CvrpMagic, EmptyCFType, 0x10, payload));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.DeviceClockRef, 0xBEEFu);
  EXPECT_EQ(r.value.String(),
            "SYNC_CVRP{ClockRef:1, CorrelationID:10, DeviceClockRef:beef, "
            "Payload:StringKeyDict:[{PreparedQueueHighWaterLevel : StringKeyDict:[{value : "
            "UInt64[5]},]},]}");
  EXPECT_EQ(r.value.NewReply(0x42), sctest::cat({replyHeader(28, 0x10), sctest::u64le(0x42)}));

  // The rejected clock reference is printed in hex, so 0xABC appears as abc.
  r = NewSyncCvrpPacketFromBytes(syncPacket(common::CvrpMagic, 0xABC, 0x10, payload));
  EXPECT_EQ(r.err, "CVRP packet should have empty CFTypeID for ClockRef but has:abc");

  // The device clock is read before the dictionary fails, so it keeps the value 1.
  r = NewSyncCvrpPacketFromBytes(
      syncPacket(common::CvrpMagic, EmptyCFType, 0x10, sctest::cat({sctest::u64le(1), {1, 2}})));
  EXPECT_EQ(r.err, "record too short: 2 bytes, a record header needs 8");
  EXPECT_EQ(r.value.DeviceClockRef, 1u);
}

TEST(SyncTime, ReplyCarriesTheTime) {
  auto r = NewSyncTimePacketFromBytes(syncPacket(common::TimeMagic, 0x20, 0x30));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.String(), "SYNC_TIME{ClockRef:20, CorrelationID:30}");

  // The clock reads time through a shared MonoTime. Advancing it by 2 ms before GetTime fixes the
  // value in the reply.
  auto now = std::make_shared<orvella::MonoTime>();
  auto clock = coremedia::NewCMClockWithHostTime(0x20, [now] { return *now; });
  *now += std::chrono::nanoseconds(2000000);
  auto reply = r.value.NewReply(clock.GetTime());
  ASSERT_TRUE(reply.ok()) << reply.err;
  // The body is a CMTime: value 2000000 (0x1E8480), timescale 1000000000 (0x3B9ACA00), flags 1 and
  // an 8-byte zero epoch, all little-endian.
  Buf expected = sctest::cat({replyHeader(44, 0x30),
                              {0x80, 0x84, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00},
                              {0x00, 0xCA, 0x9A, 0x3B},
                              {0x01, 0x00, 0x00, 0x00},
                              Buf(8, 0)});
  EXPECT_EQ(reply.value, expected);
}

TEST(SyncAfmt, ParseAndReply) {
  auto r = NewSyncAfmtPacketFromBytes(syncPacket(common::AfmtMagic, 0x40, 0x50, sctest::asbd48k()));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.AudioStreamBasicDescription, coremedia::DefaultAudioStreamBasicDescription());
  EXPECT_EQ(r.value.String(),
            "SYNC_AFMT{ClockRef:40, CorrelationID:50, AudioStreamBasicDescription:"
            "{SampleRate:48000.000000,FormatFlags:12,BytesPerPacket:4,FramesPerPacket:1,"
            "BytesPerFrame:4,ChannelsPerFrame:2,BitsPerChannel:16,Reserved:0}}");

  // 62 bytes is the 20-byte header plus the 42-byte {Error : Int32 0} dictionary from
  // createResponseDict.
  Buf reply = r.value.NewReply();
  ASSERT_EQ(reply.size(), 62u);
  EXPECT_EQ(reply, sctest::cat({{0x3E, 0x00, 0x00, 0x00},
                                {0x79, 0x6C, 0x70, 0x72},
                                sctest::u64le(0x50),
                                Buf(4, 0),
                                sctest::dict({sctest::entry("Error", sctest::nmbvInt32(0))})}));
  EXPECT_EQ(createResponseDict().String(), "StringKeyDict:[{Error : Int32[0]},]");

  // 30 bytes is part of the audio description and gives "unexpected EOF"; no payload at all gives
  // "EOF".
  r = NewSyncAfmtPacketFromBytes(syncPacket(common::AfmtMagic, 0x40, 0x50, Buf(30, 0)));
  EXPECT_EQ(r.err, "Error parsing AudioStreamBasicDescription data in asyn afmt: unexpected EOF, ");
  r = NewSyncAfmtPacketFromBytes(syncPacket(common::AfmtMagic, 0x40, 0x50));
  EXPECT_EQ(r.err, "Error parsing AudioStreamBasicDescription data in asyn afmt: EOF, ");
}

TEST(SyncSkew, ReplyCarriesTheSkew) {
  auto r = NewSyncSkewPacketFromBytes(syncPacket(common::SkewMagic, 0x60, 0x70));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.String(), "SYNC_SKEW{ClockRef:60, CorrelationID:70}");
  // 48000.0 as a little-endian IEEE double is 00 00 00 00 00 70 E7 40.
  EXPECT_EQ(r.value.NewReply(48000.0),
            sctest::cat({replyHeader(28, 0x70), {0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xE7, 0x40}}));
}

TEST(SyncOgAndStop, RepliesAreHeaderAndFourZeroBytes) {
  auto og =
      NewSyncOgPacketFromBytes(syncPacket(common::OgMagic, 0x1, 0x2, sctest::u32le(0xFFFFFFFF)));
  ASSERT_TRUE(og.ok()) << og.err;
  // The OG value is an unsigned 32-bit field and prints in decimal, while ClockRef and
  // CorrelationID print in hex.
  EXPECT_EQ(og.value.Unknown, 0xFFFFFFFFu);
  EXPECT_EQ(og.value.String(), "SYNC_OG{ClockRef:1, CorrelationID:2, Unknown:4294967295}");
  EXPECT_EQ(og.value.NewReply(), sctest::cat({replyHeader(24, 0x2), Buf(4, 0)}));

  auto stop = NewSyncStopPacketFromBytes(syncPacket(common::StopMagic, 0x3, 0x4));
  ASSERT_TRUE(stop.ok()) << stop.err;
  EXPECT_EQ(stop.value.String(), "SYNC_STOP{ClockRef:3, CorrelationID:4}");
  EXPECT_EQ(stop.value.NewReply(), sctest::cat({replyHeader(24, 0x4), Buf(4, 0)}));
}

// The clock value is written little-endian, so 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
TEST(ClockRefReply, IsTwentyEightBytes) {
  EXPECT_EQ(clockRefReply(0x0102030405060708, 0xAA),
            sctest::cat({replyHeader(28, 0xAA), {8, 7, 6, 5, 4, 3, 2, 1}}));
}

// The kind is checked before the subtype, so an asyn packet fails on its code and a CLOK packet
// fails on its subtype.
TEST(SyncHeader, WrongKindAndWrongSubType) {
  Buf asyn = sctest::asynPacket(common::TimeMagic, 1);
  auto r = NewSyncTimePacketFromBytes(Buf(asyn));
  EXPECT_EQ(r.err, "invalid packet magic 'nysa' - packethex: " + common::HexString(asyn));

  Buf clok = syncPacket(common::ClokMagic, 1, 2);
  r = NewSyncTimePacketFromBytes(Buf(clok));
  EXPECT_EQ(r.err, "invalid packet type:'kolc' - packethex: " + common::HexString(clok));
  // The hex dump covers the whole 24-byte packet: code, clock reference, subtype and correlation
  // id, with no length word.
  EXPECT_EQ(r.err,
            "invalid packet type:'kolc' - packethex: "
            "636e797301000000000000006b6f6c630200000000000000");
}

TEST(SyncHeader, ShortPacketsAreErrors) {
  using Parser = std::function<std::string(Buf)>;
  // Each parser returns a different result type. errOf wraps each one into a function that returns
  // only the error text, so all of them fit in one table.
  auto errOf = [](auto parse) -> Parser {
    return [parse](Buf b) { return parse(common::ByteView(std::move(b))).err; };
  };
  struct Case {
    const char* name;
    Parser parse;
    Buf input;
    std::string err;
  };
  // Cutting the packet to 20 bytes keeps the 16-byte header but leaves only half of the
  // correlation id.
  Buf clokHeaderOnly = syncPacket(common::ClokMagic, 1, 2);
  clokHeaderOnly.resize(20);
  // The required sizes grow with each field: 16 for the header, 24 with the correlation id, 28
  // with the OG value and 32 with a device clock.
  const Case cases[] = {
      {"empty",
       errOf(NewSyncClokPacketFromBytes),
       {},
       "packet too short: 0 bytes, the header needs 16 - packethex: "},
      {"under the header",
       errOf(NewSyncStopPacketFromBytes),
       {0x63, 0x6E, 0x79},
       "packet too short: 3 bytes, the header needs 16 - packethex: 636e79"},
      {"no correlation id", errOf(NewSyncClokPacketFromBytes), clokHeaderOnly,
       "packet too short: 20 bytes, the correlation id needs 24 - packethex: " +
           common::HexString(clokHeaderOnly)},
      {"cwpa without device clock", errOf(NewSyncCwpaPacketFromBytes),
       syncPacket(common::CwpaMagic, 1, 2, {1, 2, 3}),
       "packet too short: 27 bytes, the CWPA DeviceClockRef needs 32 - packethex: " +
           common::HexString(syncPacket(common::CwpaMagic, 1, 2, {1, 2, 3}))},
      {"cvrp without device clock", errOf(NewSyncCvrpPacketFromBytes),
       syncPacket(common::CvrpMagic, 1, 2),
       "packet too short: 24 bytes, the CVRP DeviceClockRef needs 32 - packethex: " +
           common::HexString(syncPacket(common::CvrpMagic, 1, 2))},
      {"og without its value", errOf(NewSyncOgPacketFromBytes),
       syncPacket(common::OgMagic, 1, 2, {9}),
       "packet too short: 25 bytes, the OG value needs 28 - packethex: " +
           common::HexString(syncPacket(common::OgMagic, 1, 2, {9}))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.input), c.err) << c.name;
}

TEST(SyncHeader, ParseSyncHeaderReturnsThePayload) {
  auto r = ParseSyncHeader(syncPacket(common::SkewMagic, 7, 8, {1, 2, 3}), common::SkewMagic);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.ClockRef, 7u);
  EXPECT_EQ(r.value.CorrelationID, 8u);
  // payload is everything after the 24 bytes of header and correlation id.
  EXPECT_EQ(r.value.payload.ToVector(), Buf({1, 2, 3}));
}

}  // namespace
}  // namespace screencapture::packet
