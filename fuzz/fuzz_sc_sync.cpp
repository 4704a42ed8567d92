// Sync requests from a USB device, as the transport hands them over (length word removed).
// Every sync parser runs on every input; each checks the sub-type, so seeds are real packets.
// Replies are built from what parsed, as the message processor does.
#include <cstdint>
#include <vector>

#include "screencapture/coremedia/cmtime.h"
#include "screencapture/packet/sync_afmt.h"
#include "screencapture/packet/sync_clok.h"
#include "screencapture/packet/sync_cvrp.h"
#include "screencapture/packet/sync_cwpa.h"
#include "screencapture/packet/sync_og.h"
#include "screencapture/packet/sync_skew.h"
#include "screencapture/packet/sync_stop.h"
#include "screencapture/packet/sync_time.h"

namespace pk = screencapture::packet;
using screencapture::common::ByteView;

namespace {

// Parses, prints (the processor logs even partial packets) and answers what parsed.
template <class Parse, class Reply>
void exercise(const ByteView& bytes, Parse parse, Reply reply) {
  auto packet = parse(bytes);
  (void)packet.value.String();
  if (packet.ok()) (void)reply(packet.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(std::vector<std::uint8_t>(data, data + size));

  exercise(bytes, pk::NewSyncCwpaPacketFromBytes, [](const auto& p) { return p.NewReply(7); });
  exercise(bytes, pk::NewSyncCvrpPacketFromBytes, [](const auto& p) { return p.NewReply(7); });
  exercise(bytes, pk::NewSyncClokPacketFromBytes, [](const auto& p) { return p.NewReply(7); });
  exercise(bytes, pk::NewSyncTimePacketFromBytes, [](const auto& p) {
    return p.NewReply(screencapture::coremedia::CMTime{1, 2, 1, 0});
  });
  exercise(bytes, pk::NewSyncAfmtPacketFromBytes, [](const auto& p) { return p.NewReply(); });
  exercise(bytes, pk::NewSyncSkewPacketFromBytes, [](const auto& p) { return p.NewReply(4.8e4); });
  exercise(bytes, pk::NewSyncOgPacketFromBytes, [](const auto& p) { return p.NewReply(); });
  exercise(bytes, pk::NewSyncStopPacketFromBytes, [](const auto& p) { return p.NewReply(); });
  return 0;
}
