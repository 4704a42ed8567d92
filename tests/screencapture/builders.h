/*
 * Builds screen-capture byte streams for tests from small encoders. The fixed-width integer and
 * float writers produce little- or big-endian byte vectors, and cat joins any number of them in
 * order. record is the building block: each record is a 32-bit little-endian length that counts
 * its own 8 header bytes, then a magic, then the payload. Keys, entries, dictionaries, values,
 * format descriptions and sample buffers are records nested inside records. The packet builders
 * differ: they begin with the magic and carry no length word.
 */
#pragma once

// Builders of screen-capture records and packets, written from the wire layouts alone so
// that tests, the benchmark and the fuzz seed generator do not depend on the serialisers
// they check.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "screencapture/common/magic.h"

namespace sctest {

using Buf = std::vector<std::uint8_t>;
namespace sc = screencapture::common;

// The low byte comes first: 0x1234 gives 0x34, 0x12.
inline Buf u16le(std::uint16_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8)};
}
// Big-endian is used for the avcC parameter-set lengths and the NAL length prefixes.
inline Buf u16be(std::uint16_t v) {
  return {std::uint8_t(v >> 8), std::uint8_t(v)};
}
inline Buf u32le(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
inline Buf u32be(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
// The low 32 bits are written first, then the high 32.
inline Buf u64le(std::uint64_t v) {
  Buf out = u32le(std::uint32_t(v));
  Buf hi = u32le(std::uint32_t(v >> 32));
  out.insert(out.end(), hi.begin(), hi.end());
  return out;
}
// memcpy copies the double's bit pattern into an integer, which is then written little-endian.
inline Buf f64le(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return u64le(bits);
}
inline Buf f32le(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return u32le(bits);
}
// Only the bytes are written, with no terminator and no length of its own.
inline Buf text(const std::string& s) {
  return Buf(s.begin(), s.end());
}

inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// length (payload + 8), code, payload
inline Buf record(std::uint32_t magic, const Buf& payload) {
  // A 4-byte payload gives a length field of 12. The size is truncated to 32 bits.
  return cat({u32le(std::uint32_t(payload.size() + 8)), u32le(magic), payload});
}

inline Buf strKey(const std::string& key) {
  return record(sc::StrkMagic, text(key));
}
inline Buf idxKey(std::uint16_t key) {
  return record(sc::IdxkMagic, u16le(key));
}
// An entry is a KEYV record holding a key record followed by the value record.
inline Buf entry(const std::string& key, const Buf& value) {
  return record(sc::KeyvMagic, cat({strKey(key), value}));
}
inline Buf entry(std::uint16_t key, const Buf& value) {
  return record(sc::KeyvMagic, cat({idxKey(key), value}));
}
inline Buf dict(std::initializer_list<Buf> entries, std::uint32_t magic = sc::DictMagic) {
  return record(magic, cat(entries));
}

inline Buf bulv(std::uint8_t b) {
  return record(sc::BulvMagic, {b});
}
inline Buf datv(const Buf& bytes) {
  return record(sc::DatvMagic, bytes);
}
inline Buf strv(const std::string& s) {
  return record(sc::StrvMagic, text(s));
}
// A type byte is written before the value: 3 before a 4-byte value, 4 before an 8-byte one, and 6
// before an 8-byte float.
inline Buf nmbvInt32(std::uint32_t v) {
  return record(sc::NmbvMagic, cat({{3}, u32le(v)}));
}
inline Buf nmbvUInt64(std::uint64_t v) {
  return record(sc::NmbvMagic, cat({{4}, u64le(v)}));
}
inline Buf nmbvFloat64(double v) {
  return record(sc::NmbvMagic, cat({{6}, f64le(v)}));
}

// Always 24 bytes: an 8-byte value, a 4-byte scale, 4-byte flags and an 8-byte epoch. The flags
// default to 1.
inline Buf cmtime(std::uint64_t value, std::uint32_t scale, std::uint32_t flags = 1,
                  std::uint64_t epoch = 0) {
  return cat({u64le(value), u32le(scale), u32le(flags), u64le(epoch)});
}

// An avcC record holding one SPS and one PPS.
inline Buf avcC(const Buf& sps, const Buf& pps) {
  // Each parameter set follows its 16-bit big-endian length, so sizes above 65535 would wrap.
  return cat({{1, 0x64, 0, 0x28, 0xff, 0xe1},
              u16be(std::uint16_t(sps.size())),
              sps,
              {1},
              u16be(std::uint16_t(pps.size())),
              pps});
}

inline Buf typicalSps() {
  return {0x27, 0x64, 0x00, 0x28, 0xac, 0x56, 0x80, 0x78, 0x02, 0x27, 0xe5, 0x9a, 0x80,
          0x80, 0x80, 0x81, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00};
}
inline Buf typicalPps() {
  return {0x28, 0xee, 0x3c, 0xb0};
}

// A video format description as a phone sends it, extensions and all.
inline Buf videoFdsc(std::uint32_t width, std::uint32_t height, const Buf& sps, const Buf& pps,
                     std::uint32_t mediaType = sc::VideMagic) {
  // The avcC bytes sit as a data value two dictionaries deep, inside an extensions record with
  // ExtnMagic.
  Buf extensions = dict(
      {entry(std::uint16_t(1), strv("H.264")), entry(std::uint16_t(47), nmbvInt32(1)),
       entry(std::uint16_t(49), dict({entry(std::uint16_t(105), datv(avcC(sps, pps)))})),
       entry(std::uint16_t(52), strv("ITU_R_709_2")), entry(std::uint16_t(53), strv("ITU_R_709_2")),
       entry(std::uint16_t(54), strv("ITU_R_709_2"))},
      sc::ExtnMagic);
  // The media type comes first, then the dimensions, the codec and the extensions, all inside one
  // FDSC record.
  return record(sc::FdscMagic, cat({record(sc::MdiaMagic, u32le(mediaType)),
                                    record(sc::VdimMagic, cat({u32le(width), u32le(height)})),
                                    record(sc::CodcMagic, u32le(sc::Avc1Magic)), extensions}));
}

// An 8-byte float followed by eight 32-bit little-endian words, 40 bytes in all.
inline Buf asbd48k() {
  return cat({f64le(48000.0), u32le(sc::LpcmMagic), u32le(12), u32le(4), u32le(1), u32le(4),
              u32le(2), u32le(16), u32le(0)});
}

inline Buf soundFdsc() {
  return record(sc::FdscMagic, cat({record(sc::MdiaMagic, u32le(sc::SounMagic)),
                                    record(sc::AsbdMagic, asbd48k())}));
}

// NAL units, each behind a 4-byte big-endian length.
inline Buf avccSample(std::size_t sliceBytes) {
  // The slice is filled with 0xAB, and only its first byte is changed. An empty slice leaves just
  // a zero length after the two-byte unit.
  Buf slice(sliceBytes, 0xAB);
  if (!slice.empty()) slice[0] = 0x65;  // IDR
  return cat({u32be(2), {0x09, 0xf0}, u32be(std::uint32_t(slice.size())), slice});
}

inline Buf timingEntry(std::uint64_t pts) {
  // Three CMTimes make 72 bytes. The middle one holds pts on a scale of 1000000000, and the last
  // is all zeros with flags 0.
  return cat({cmtime(1, 60), cmtime(pts, 1000000000), cmtime(0, 0, 0)});
}

inline Buf attachments() {
  return dict({entry(std::uint16_t(28), bulv(1)), entry(std::uint16_t(29), nmbvInt32(0)),
               entry(std::uint16_t(26), dict({entry(std::uint16_t(46), bulv(0))}))},
              sc::SattMagic);
}

// A FEED sample buffer as a phone sends it: format description, timing, attachments, data.
inline Buf feedSbuf(const Buf& sampleData, bool withFdsc = true) {
  // The OPTS time and the timing entry's pts use the same value and scale, 1234567 over
  // 1000000000.
  Buf body = cat({record(sc::OptsMagic, cmtime(1234567, 1000000000)),
                  record(sc::StiaMagic, timingEntry(1234567)), record(sc::SdatMagic, sampleData),
                  record(sc::NsmpMagic, u32le(1)),
                  record(sc::SsizMagic, u32le(std::uint32_t(sampleData.size()))), attachments(),
                  record(sc::SaryMagic, dict({entry(std::uint16_t(4), bulv(1))}))});
  // The format description is put first in the body. Passing false yields a buffer without one.
  if (withFdsc) body = cat({videoFdsc(1170, 2532, typicalSps(), typicalPps()), body});
  return record(sc::SbufMagic, body);
}

inline Buf audioSbuf() {
  // 1024 bytes of 0x11 agree with the counts below: 256 samples of 4 bytes each.
  Buf pcm(1024, 0x11);
  return record(sc::SbufMagic, cat({record(sc::OptsMagic, cmtime(48000, 48000)),
                                    record(sc::SdatMagic, pcm), record(sc::NsmpMagic, u32le(256)),
                                    record(sc::SsizMagic, u32le(4)), soundFdsc()}));
}

// Packets as the parsers see them: the transport has removed the length word.
inline Buf syncPacket(std::uint32_t subType, std::uint64_t clockRef, std::uint64_t correlation,
                      const Buf& payload = {}) {
  // A 24-byte header comes before the payload: magic, 8-byte clock reference, subtype and 8-byte
  // correlation.
  return cat({u32le(sc::SyncMagic), u64le(clockRef), u32le(subType), u64le(correlation), payload});
}
inline Buf asynPacket(std::uint32_t subType, std::uint64_t clockRef, const Buf& payload = {}) {
  // The same header without the correlation, 16 bytes before the payload.
  return cat({u32le(sc::AsynMagic), u64le(clockRef), u32le(subType), payload});
}

}  // namespace sctest
