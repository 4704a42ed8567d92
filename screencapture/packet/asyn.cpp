/*
 * Builds and parses async packets. Each built packet starts with a 20-byte header of total length,
 * async magic, clock ref and sub-type, and newAsynDictPacket appends a serialised dictionary after
 * it. The NEED, HPD0 and HPA0 builders send the bare header, while HPD1 and HPA1 carry the host's
 * display and audio descriptions made by the two Create functions.
 */
#include "screencapture/packet/asyn.h"

#include "screencapture/common/magic.h"
#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/coremedia/dict_serializer.h"
#include "screencapture/packet/util.h"

namespace screencapture::packet {

namespace {

constexpr std::size_t AsynHeaderWireLength = 20;

std::vector<std::uint8_t> newAsynHeader(std::size_t totalLength, std::uint32_t subType,
                                        std::uint64_t clockRef) {
  // The vector is value-initialised, so any bytes no caller writes stay zero.
  std::vector<std::uint8_t> packet(totalLength);
  // The length word counts the whole packet, header included; a 20-byte NEED starts with 20.
  common::WriteU32LE(packet.data(), static_cast<std::uint32_t>(totalLength));
  common::WriteU32LE(packet.data() + 4, common::AsynMagic);
  common::WriteU64LE(packet.data() + 8, clockRef);
  common::WriteU32LE(packet.data() + 16, subType);
  return packet;
}

}  // namespace

common::Result<AsynHeader> ParseAsynHeader(const common::ByteView& bytes, std::uint32_t subType) {
  auto header = parseHeader(bytes, common::AsynMagic, subType);
  // The error is passed through unchanged, and on failure the payload and clock ref are whatever
  // parseHeader left.
  return common::Result<AsynHeader>{header.err,
                                    AsynHeader{header.value.rest, header.value.ClockRef}};
}

std::vector<std::uint8_t> AsynNeedPacketBytes(std::uint64_t clockRef) {
  return newAsynHeader(AsynHeaderWireLength, common::NeedMagic, clockRef);
}

std::vector<std::uint8_t> NewAsynHPD0() {
  // HPD0 has no clock of its own, so it carries EmptyCFType where the others carry a clock ref.
  return newAsynHeader(AsynHeaderWireLength, common::Hpd0Magic, EmptyCFType);
}

std::vector<std::uint8_t> NewAsynHPA0(std::uint64_t clockRef) {
  return newAsynHeader(AsynHeaderWireLength, common::Hpa0Magic, clockRef);
}

std::vector<std::uint8_t> newAsynDictPacket(const coremedia::StringKeyDict& dict,
                                            std::uint32_t subType, std::uint64_t clockRef) {
  auto serialised = coremedia::SerializeStringKeyDict(dict);
  // Example: a dictionary serialised to 199 bytes gives a 219-byte packet whose length word is
  // 219, with the dictionary at offsets 20 to 218.
  auto packet = newAsynHeader(AsynHeaderWireLength + serialised.size(), subType, clockRef);
  std::copy(serialised.begin(), serialised.end(), packet.begin() + AsynHeaderWireLength);
  return packet;
}

std::vector<std::uint8_t> NewAsynHpd1Packet(const coremedia::StringKeyDict& dict) {
  return newAsynDictPacket(dict, common::Hpd1Magic, EmptyCFType);
}

std::vector<std::uint8_t> NewAsynHpa1Packet(const coremedia::StringKeyDict& dict,
                                            std::uint64_t clockRef) {
  return newAsynDictPacket(dict, common::Hpa1Magic, clockRef);
}

coremedia::StringKeyDict CreateHpd1DeviceInfoDict() {
  coremedia::StringKeyDict displaySize;
  // Width and height are sent as float64 numbers, not as integers.
  displaySize.Entries.push_back({"Width", common::NewNSNumberFromFloat64(1920)});
  displaySize.Entries.push_back({"Height", common::NewNSNumberFromFloat64(1200)});

  coremedia::StringKeyDict dict;
  dict.Entries.push_back({"Zuvirir", true});
  dict.Entries.push_back({"HEVCDecoderSupports444", true});
  dict.Entries.push_back({"DisplaySize", std::move(displaySize)});
  return dict;
}

coremedia::StringKeyDict CreateHpa1DeviceInfoDict() {
  auto formats =
      coremedia::DefaultAudioStreamBasicDescription().SerializeAudioStreamBasicDescription();

  coremedia::StringKeyDict dict;
  dict.Entries.push_back({"BufferAheadInterval", common::NewNSNumberFromFloat64(0.073)});
  dict.Entries.push_back({"deviceUID", std::string("Zuvirir")});
  dict.Entries.push_back({"ScreenLatency", common::NewNSNumberFromFloat64(0.04)});
  dict.Entries.push_back({"formats", common::ByteView::CopyOf(formats)});
  dict.Entries.push_back({"EDIDAC3Support", common::NewNSNumberFromUInt32(0)});
  dict.Entries.push_back({"deviceName", std::string("Zuvirir")});
  return dict;
}

}  // namespace screencapture::packet
