/*
 * These tests cover asyn packets in both directions. Builders make host packets such as ping,
 * need, HPD0/HPA0 and HPD1/HPA1, and these start with a length word. Parsers take device packets
 * without that length word, and each begins with a 16-byte header: the code, an 8-byte clock
 * reference and a subtype. ParseAsynHeader checks the code and subtype. Each packet parser then
 * reads its own payload and returns error text that ends with the packet in hex when something is
 * wrong.
 */
#include <gtest/gtest.h>

#include "screencapture/common/parserutil.h"
#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/packet/asyn.h"
#include "screencapture/packet/asyn_feed.h"
#include "screencapture/packet/asyn_rels.h"
#include "screencapture/packet/asyn_sprp.h"
#include "screencapture/packet/asyn_srat.h"
#include "screencapture/packet/asyn_tbas.h"
#include "screencapture/packet/asyn_tjmp.h"
#include "screencapture/packet/ping.h"
#include "screencapture/packet/util.h"
#include "tests/screencapture/builders.h"

namespace screencapture::packet {
namespace {

using common::ByteView;
using sctest::asynPacket;
using sctest::Buf;
using sctest::entry;

TEST(HostPackets, PingNeedAndStops) {
  EXPECT_EQ(NewPingPacketAsBytes(), Buf({0x10, 0x00, 0x00, 0x00, 0x67, 0x6E, 0x69, 0x70, 0x00, 0x00,
                                         0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  // The clock reference is written little-endian at bytes 8 to 15, so 0x7F8A12345678 appears as 78
  // 56 34 12 8A 7F 00 00.
  EXPECT_EQ(AsynNeedPacketBytes(0x7F8A12345678),
            Buf({0x14, 0x00, 0x00, 0x00, 0x6E, 0x79, 0x73, 0x61, 0x78, 0x56,
                 0x34, 0x12, 0x8A, 0x7F, 0x00, 0x00, 0x64, 0x65, 0x65, 0x6E}));
  // HPD0 puts 1 in the clock reference slot. HPA0 puts its argument there, so 0x1122 appears as 22
  // 11 followed by six zero bytes.
  EXPECT_EQ(NewAsynHPD0(), Buf({0x14, 0x00, 0x00, 0x00, 0x6E, 0x79, 0x73, 0x61, 0x01, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x64, 0x70, 0x68}));
  EXPECT_EQ(NewAsynHPA0(0x1122), Buf({0x14, 0x00, 0x00, 0x00, 0x6E, 0x79, 0x73, 0x61, 0x22, 0x11,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x61, 0x70, 0x68}));
}

TEST(HostPackets, Hpd1) {
  Buf packet = NewAsynHpd1Packet(CreateHpd1DeviceInfoDict());
  // 219 bytes is a 20-byte header (length, code, clock reference, subtype) plus a 199-byte
  // dictionary. The length word 0xDB is 219 and the dictionary's 0xC7 is 199.
  ASSERT_EQ(packet.size(), 219u);
  const Buf start = {0xDB, 0x00, 0x00, 0x00, 0x6E, 0x79, 0x73, 0x61, 0x01, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x31, 0x64, 0x70, 0x68,  // asyn header
                     0xC7, 0x00, 0x00, 0x00, 0x74, 0x63, 0x69, 0x64,  // dict header
                     0x20, 0x00, 0x00, 0x00, 0x76, 0x79, 0x65, 0x6B,  // first keyv
                     0x0F, 0x00, 0x00, 0x00, 0x6B, 0x72, 0x74, 0x73, 'Z',  'u',  'v',  'i',
                     'r',  'i',  'r',  0x09, 0x00, 0x00, 0x00, 0x76, 0x6C, 0x75, 0x62, 0x01};
  EXPECT_EQ(Buf(packet.begin(), packet.begin() + std::ptrdiff_t(start.size())), start);

  Buf dict = sctest::dict(
      {entry("Zuvirir", sctest::bulv(1)), entry("HEVCDecoderSupports444", sctest::bulv(1)),
       entry("DisplaySize", sctest::dict({entry("Width", sctest::nmbvFloat64(1920.0)),
                                          entry("Height", sctest::nmbvFloat64(1200.0))}))});
  // The expected dictionary is rebuilt from builders, and its three entries must come in the same
  // order CreateHpd1DeviceInfoDict uses.
  EXPECT_EQ(dict.size(), 199u);
  EXPECT_EQ(Buf(packet.begin() + 20, packet.end()), dict);
}

TEST(HostPackets, Hpa1) {
  Buf packet = NewAsynHpa1Packet(CreateHpa1DeviceInfoDict(), 0xCAFE00001234);
  // 337 is 20 header bytes plus the 317-byte device info dictionary.
  ASSERT_EQ(packet.size(), 337u);
  EXPECT_EQ(Buf(packet.begin(), packet.begin() + 20),
            sctest::cat({sctest::u32le(337), sctest::u32le(common::AsynMagic),
                         sctest::u64le(0xCAFE00001234), sctest::u32le(common::Hpa1Magic)}));
  // The formats entry carries the default serialized audio description as a byte-array value.
  auto formats =
      coremedia::DefaultAudioStreamBasicDescription().SerializeAudioStreamBasicDescription();
  Buf dict = sctest::dict({entry("BufferAheadInterval", sctest::nmbvFloat64(0.073)),
                           entry("deviceUID", sctest::strv("Zuvirir")),
                           entry("ScreenLatency", sctest::nmbvFloat64(0.04)),
                           entry("formats", sctest::datv(Buf(formats.begin(), formats.end()))),
                           entry("EDIDAC3Support", sctest::nmbvInt32(0)),
                           entry("deviceName", sctest::strv("Zuvirir"))});
  EXPECT_EQ(dict.size(), 317u);
  EXPECT_EQ(Buf(packet.begin() + 20, packet.end()), dict);
}

TEST(SampleBufPackets, FeedIsVideoAnythingElseIsSound) {
  struct Case {
    std::uint32_t subType;
    std::uint32_t mediaType;
  };
  // The media type is decided only by the subtype: FeedMagic gives video, and every other code,
  // even an arbitrary one, gives sound.
  const Case cases[] = {{common::FeedMagic, common::VideMagic},
                        {common::EatMagic, common::SounMagic},
                        {common::FourCC("abcd"), common::SounMagic}};
  for (const auto& c : cases) {
    auto r = NewAsynCmSampleBufPacketFromBytes(
        asynPacket(c.subType, 0x77, sctest::feedSbuf(sctest::avccSample(20), false)));
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.value.ClockRef, 0x77u);
    EXPECT_EQ(r.value.sBuf.MediaType, c.mediaType);
  }
}

TEST(SampleBufPackets, FeedSampleDataIsAViewIntoThePacket) {
  auto message = std::make_shared<const Buf>(
      asynPacket(common::FeedMagic, 1, sctest::feedSbuf(sctest::avccSample(5000))));
  auto r = NewAsynCmSampleBufPacketFromBytes(ByteView(message));
  ASSERT_TRUE(r.ok()) << r.err;
  const auto& data = r.value.sBuf.SampleData;
  // SampleData must have the sample's full length and, by the two bounds checks, lie inside the
  // message buffer.
  EXPECT_EQ(data.size(), sctest::avccSample(5000).size());
  EXPECT_GE(data.data(), message->data());
  EXPECT_LE(data.data() + data.size(), message->data() + message->size());
  std::string text = r.value.String();
  // rfind(prefix, 0) == 0 tests that the text starts with the prefix.
  EXPECT_EQ(
      text.rfind("ASYN_SBUF{ClockRef:1, sBuf:{OutputPresentationTS:CMTime{1234567/1000000000, ", 0),
      0u);
  EXPECT_NE(text.find("Nalus:[{len:2 type:access unit delim},{len:5000 type:IDR},]"),
            std::string::npos);
}

TEST(SampleBufPackets, ErrorsLeaveAnEmptyPacket) {
  Buf badSbuf = asynPacket(common::FeedMagic, 5, sctest::record(common::FourCC("xxxx"), {}));
  auto r = NewAsynCmSampleBufPacketFromBytes(Buf(badSbuf));
  EXPECT_EQ(r.err.substr(0, 38), "unknown magic type:xxxx (0x78787878), ");
  // On failure the whole packet value is left empty, so ClockRef is 0 even though the header held
  // 5.
  EXPECT_EQ(r.value.ClockRef, 0u);

  // A sync packet fails the asyn kind check before its subtype is looked at.
  Buf syncKind = sctest::syncPacket(common::FeedMagic, 5, 6);
  r = NewAsynCmSampleBufPacketFromBytes(Buf(syncKind));
  EXPECT_EQ(r.err, "invalid packet magic 'cnys' - packethex: " + common::HexString(syncKind));

  // Three bytes cannot hold the 16-byte header; the hex part of the error is the input itself.
  r = NewAsynCmSampleBufPacketFromBytes(Buf{1, 2, 3});
  EXPECT_EQ(r.err, "packet too short: 3 bytes, the header needs 16 - packethex: 010203");
}

TEST(DevicePackets, Rels) {
  auto r = NewAsynRelsPacketFromBytes(asynPacket(common::RelsMagic, 0xAB, {1, 2, 3}));
  ASSERT_TRUE(r.ok()) << r.err;
  // The RELS payload is ignored, and ClockRef prints as lowercase hex without a prefix.
  EXPECT_EQ(r.value.String(), "ASYN_RELS{ClockRef:ab}");
}

TEST(DevicePackets, Sprp) {
  struct Case {
    Buf value;
    std::string text;
  };
  // The SPRP payload is one key-value entry. A byte-array value prints here as its raw characters,
  // not as 0x hex.
  const Case cases[] = {
      {sctest::nmbvInt32(10), "ASYN_SPRP{ClockRef:1, Property:{Key:Int32[10]}}"},
      {sctest::bulv(1), "ASYN_SPRP{ClockRef:1, Property:{Key:%!s(bool=true)}}"},
      {sctest::strv("text"), "ASYN_SPRP{ClockRef:1, Property:{Key:text}}"},
      {sctest::datv({'r', 'a', 'w'}), "ASYN_SPRP{ClockRef:1, Property:{Key:raw}}"},
      {sctest::dict({entry("a", sctest::bulv(0))}),
       "ASYN_SPRP{ClockRef:1, Property:{Key:StringKeyDict:[{a : %!s(bool=false)},]}}"},
  };
  for (const auto& c : cases) {
    auto r = NewAsynSprpPacketFromBytes(asynPacket(common::SprpMagic, 1, entry("Key", c.value)));
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.value.Property.Key, "Key");
    EXPECT_EQ(r.value.String(), c.text);
  }
  auto bad = NewAsynSprpPacketFromBytes(asynPacket(common::SprpMagic, 1, {1, 2}));
  EXPECT_EQ(bad.err, "record too short: 2 bytes, a record header needs 8");
  // Unlike the sample buffer parser, SPRP keeps the clock reference it read before the payload
  // error.
  EXPECT_EQ(bad.value.ClockRef, 1u);
}

TEST(DevicePackets, Srat) {
  // Two little-endian float32 rates are followed by a CMTime. The bytes 00 00 80 3F are 1.0f.
  Buf payload = sctest::cat(
      {{0x00, 0x00, 0x80, 0x3F}, {0x00, 0x00, 0x00, 0x00}, sctest::cmtime(3000, 600, 1, 0)});
  auto r = NewAsynSratPacketFromBytes(asynPacket(common::SratMagic, 0xF, payload));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.Rate1, 1.0f);
  EXPECT_EQ(r.value.Rate2, 0.0f);
  EXPECT_EQ(r.value.String(),
            "ASYN_SRAT{ClockRef:f, Rate1:1.000000, Rate2:0.000000, "
            "Time:CMTime{3000/600, flags:KCMTimeFlagsHasBeenRounded, epoch:0}}");

  Buf rates = {0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0};
  // With only the rates present the CMTime read fails with "EOF". With 23 bytes of it present, the
  // read fails with "unexpected EOF" instead, and Rate1 is still kept.
  EXPECT_EQ(NewAsynSratPacketFromBytes(asynPacket(common::SratMagic, 0xF, rates)).err, "EOF");
  auto partial = NewAsynSratPacketFromBytes(
      asynPacket(common::SratMagic, 0xF, sctest::cat({rates, Buf(23, 0)})));
  EXPECT_EQ(partial.err, "unexpected EOF");
  EXPECT_EQ(partial.value.Rate1, 1.0f);
  // 19 bytes is the 16-byte header plus 3, short of the 24 bytes that the header and both rates
  // need.
  Buf shortRates = asynPacket(common::SratMagic, 0xF, {1, 2, 3});
  EXPECT_EQ(NewAsynSratPacketFromBytes(Buf(shortRates)).err,
            "packet too short: 19 bytes, the SRAT rates needs 24 - packethex: " +
                common::HexString(shortRates));
}

TEST(DevicePackets, Tbas) {
  auto r =
      NewAsynTbasPacketFromBytes(asynPacket(common::TbasMagic, 0x2, sctest::u64le(0xDEADBEEF)));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.String(), "ASYN_TBAS{ClockRef:2, UnknownRef:deadbeef}");
  // Seven payload bytes make 23 in all, one short of the header plus the 8-byte UnknownRef.
  Buf shortPacket = asynPacket(common::TbasMagic, 0x2, Buf(7, 0));
  EXPECT_EQ(NewAsynTbasPacketFromBytes(Buf(shortPacket)).err,
            "packet too short: 23 bytes, the TBAS UnknownRef needs 24 - packethex: " +
                common::HexString(shortPacket));
}

TEST(DevicePackets, Tjmp) {
  auto r = NewAsynTjmpPacketFromBytes(asynPacket(common::TjmpMagic, 0x3, {0xAB, 0x01}));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.String(), "ASYN_TJMP{ClockRef:3, UnknownData:ab01}");
  // With no payload, UnknownData is empty and prints as nothing.
  auto empty = NewAsynTjmpPacketFromBytes(asynPacket(common::TjmpMagic, 0x3));
  ASSERT_TRUE(empty.ok()) << empty.err;
  EXPECT_TRUE(empty.value.UnknownData.empty());
  EXPECT_EQ(empty.value.String(), "ASYN_TJMP{ClockRef:3, UnknownData:}");
}

TEST(DevicePackets, WrongSubType) {
  Buf tjmp = asynPacket(common::TjmpMagic, 0x3);
  EXPECT_EQ(NewAsynTbasPacketFromBytes(Buf(tjmp)).err,
            "invalid packet type:'pmjt' - packethex: " + common::HexString(tjmp));
  // With the matching subtype the header parses: the clock reference is 3 and the payload is
  // empty.
  auto header = ParseAsynHeader(Buf(tjmp), common::TjmpMagic);
  ASSERT_TRUE(header.ok()) << header.err;
  EXPECT_EQ(header.value.ClockRef, 3u);
  EXPECT_TRUE(header.value.payload.empty());
}

}  // namespace
}  // namespace screencapture::packet
