// Async packets from a USB device (length word removed): sample buffers (FEED, EAT and any
// other sub-type) and the notifications. Every parser runs on every input.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <vector>

#include "screencapture/packet/asyn_feed.h"
#include "screencapture/packet/asyn_rels.h"
#include "screencapture/packet/asyn_sprp.h"
#include "screencapture/packet/asyn_srat.h"
#include "screencapture/packet/asyn_tbas.h"
#include "screencapture/packet/asyn_tjmp.h"

namespace pk = screencapture::packet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  screencapture::common::ByteView bytes(std::vector<std::uint8_t>(data, data + size));

  (void)pk::NewAsynCmSampleBufPacketFromBytes(bytes).value.String();
  (void)pk::NewAsynRelsPacketFromBytes(bytes).value.String();
  (void)pk::NewAsynSprpPacketFromBytes(bytes).value.String();
  (void)pk::NewAsynSratPacketFromBytes(bytes).value.String();
  (void)pk::NewAsynTbasPacketFromBytes(bytes).value.String();
  (void)pk::NewAsynTjmpPacketFromBytes(bytes).value.String();
  return 0;
}
