/*
 * Checks the 16-byte header shared by sync and async packets and builds the error text parsers use
 * when a packet is too short. parseHeader tests length, then kind at offset 0, then sub-type at
 * offset 12, failing on the first mismatch; only then does it read ClockRef.
 */
#include "screencapture/packet/util.h"

#include <fmt/format.h>

#include "screencapture/common/parserutil.h"

namespace screencapture::packet {

std::string packetTooShort(const common::ByteView& bytes, std::size_t needed, const char* what) {
  // Every too-short error includes the whole packet as hex, so the failing bytes can be read from
  // the log.
  return fmt::format("packet too short: {} bytes, {} needs {} - packethex: {}", bytes.size(), what,
                     needed, common::HexString(bytes));
}

common::Result<PacketHeader> parseHeader(const common::ByteView& bytes, std::uint32_t kind,
                                         std::uint32_t subType) {
  if (bytes.size() < PacketHeaderLength) {
    return common::Fail<PacketHeader>(packetTooShort(bytes, PacketHeaderLength, "the header"));
  }
  std::uint32_t actualKind = common::ReadU32LE(bytes.data());
  if (actualKind != kind) {
    return common::Fail<PacketHeader>(fmt::format("invalid packet magic '{}' - packethex: {}",
                                                  common::MagicWireText(actualKind),
                                                  common::HexString(bytes)));
  }
  std::uint32_t actualSubType = common::ReadU32LE(bytes.data() + 12);
  if (actualSubType != subType) {
    return common::Fail<PacketHeader>(fmt::format("invalid packet type:'{}' - packethex: {}",
                                                  common::MagicWireText(actualSubType),
                                                  common::HexString(bytes)));
  }
  // ClockRef is the u64 at offsets 4 to 11, between the kind and sub-type words; rest starts at
  // offset 16 and may be empty.
  return common::Ok(
      PacketHeader{bytes.sub(PacketHeaderLength), common::ReadU64LE(bytes.data() + 4)});
}

}  // namespace screencapture::packet
