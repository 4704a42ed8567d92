/*
 * Parses a set-property packet into its clock reference and one text-keyed entry, and formats it
 * with byte values shown raw.
 */
#include "screencapture/packet/asyn_sprp.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/asyn.h"

namespace screencapture::packet {

common::Result<AsynSprpPacket> NewAsynSprpPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseAsynHeader(bytes, common::SprpMagic);
  AsynSprpPacket packet;
  // ClockRef is copied before the error check so a failing result still reports it; likewise the
  // entry is kept when the entry parser fails.
  packet.ClockRef = header.value.ClockRef;
  if (!header) return common::Fail(header.err, std::move(packet));
  auto entry = coremedia::ParseKeyValueEntry(header.value.payload);
  packet.Property = std::move(entry.value);
  return common::Result<AsynSprpPacket>{std::move(entry.err), std::move(packet)};
}

std::string AsynSprpPacket::String() const {
  const auto* bytes = std::get_if<common::ByteView>(&Property.Value);
  // A byte-array value prints through ToString; any other value type uses its own String form.
  std::string value = bytes ? bytes->ToString() : Property.Value.String();
  return fmt::format("ASYN_SPRP{{ClockRef:{:x}, Property:{{{}:{}}}}}", ClockRef, Property.Key,
                     value);
}

}  // namespace screencapture::packet
