#pragma once

// Four-character codes of the screen-capture protocol. A code is the 32-bit value whose
// most significant byte is the first character; it travels little-endian like every other
// field, so "dict" appears on the wire as the bytes of "tcid". Compare codes as values.

#include <cstdint>

namespace screencapture::common {

constexpr std::uint32_t FourCC(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// Message kinds.
constexpr std::uint32_t PingMagic = FourCC("ping");
constexpr std::uint32_t SyncMagic = FourCC("sync");
constexpr std::uint32_t AsynMagic = FourCC("asyn");
constexpr std::uint32_t RplyMagic = FourCC("rply");

// Sync sub-types.
constexpr std::uint32_t AfmtMagic = FourCC("afmt");
constexpr std::uint32_t ClokMagic = FourCC("clok");
constexpr std::uint32_t CvrpMagic = FourCC("cvrp");
constexpr std::uint32_t CwpaMagic = FourCC("cwpa");
constexpr std::uint32_t OgMagic = FourCC("go! ");
constexpr std::uint32_t SkewMagic = FourCC("skew");
constexpr std::uint32_t StopMagic = FourCC("stop");
constexpr std::uint32_t TimeMagic = FourCC("time");

// Async sub-types, from the device and from the host.
constexpr std::uint32_t FeedMagic = FourCC("feed");
constexpr std::uint32_t EatMagic = FourCC("eat!");
constexpr std::uint32_t RelsMagic = FourCC("rels");
constexpr std::uint32_t SprpMagic = FourCC("sprp");
constexpr std::uint32_t SratMagic = FourCC("srat");
constexpr std::uint32_t TbasMagic = FourCC("tbas");
constexpr std::uint32_t TjmpMagic = FourCC("tjmp");
constexpr std::uint32_t NeedMagic = FourCC("need");
constexpr std::uint32_t Hpd1Magic = FourCC("hpd1");
constexpr std::uint32_t Hpa1Magic = FourCC("hpa1");
constexpr std::uint32_t Hpd0Magic = FourCC("hpd0");
constexpr std::uint32_t Hpa0Magic = FourCC("hpa0");

// Dictionaries.
constexpr std::uint32_t DictMagic = FourCC("dict");
constexpr std::uint32_t KeyvMagic = FourCC("keyv");
constexpr std::uint32_t StrkMagic = FourCC("strk");
constexpr std::uint32_t IdxkMagic = FourCC("idxk");
constexpr std::uint32_t BulvMagic = FourCC("bulv");
constexpr std::uint32_t DatvMagic = FourCC("datv");
constexpr std::uint32_t NmbvMagic = FourCC("nmbv");
constexpr std::uint32_t StrvMagic = FourCC("strv");

// Format descriptions and the values of their fields.
constexpr std::uint32_t FdscMagic = FourCC("fdsc");
constexpr std::uint32_t MdiaMagic = FourCC("mdia");
constexpr std::uint32_t VdimMagic = FourCC("vdim");
constexpr std::uint32_t CodcMagic = FourCC("codc");
constexpr std::uint32_t ExtnMagic = FourCC("extn");
constexpr std::uint32_t AsbdMagic = FourCC("asbd");
constexpr std::uint32_t VideMagic = FourCC("vide");
constexpr std::uint32_t SounMagic = FourCC("soun");
constexpr std::uint32_t Avc1Magic = FourCC("avc1");
constexpr std::uint32_t LpcmMagic = FourCC("lpcm");

// Sample buffers.
constexpr std::uint32_t SbufMagic = FourCC("sbuf");
constexpr std::uint32_t OptsMagic = FourCC("opts");
constexpr std::uint32_t StiaMagic = FourCC("stia");
constexpr std::uint32_t SdatMagic = FourCC("sdat");
constexpr std::uint32_t SattMagic = FourCC("satt");
constexpr std::uint32_t SaryMagic = FourCC("sary");
constexpr std::uint32_t SsizMagic = FourCC("ssiz");
constexpr std::uint32_t NsmpMagic = FourCC("nsmp");

static_assert(DictMagic == 0x64696374 && OgMagic == 0x676F2120 && EatMagic == 0x65617421);

}  // namespace screencapture::common
