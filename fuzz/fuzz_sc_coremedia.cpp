// CoreMedia values from a USB device: sample buffers, both dictionary kinds, format
// descriptions and single entries. Every parser runs on every input: each checks its own
// record code first, so seeds stay plain records and the wrong parsers return at once.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <vector>

#include "screencapture/common/magic.h"
#include "screencapture/coremedia/cmformatdescription.h"
#include "screencapture/coremedia/cmsamplebuf.h"
#include "screencapture/coremedia/dict.h"
#include "screencapture/coremedia/nalutypetable.h"

namespace cm = screencapture::coremedia;
namespace sc = screencapture::common;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // the missing-PPS line would flood the output
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so that any read past the input trips ASan.
  sc::ByteView bytes(std::vector<std::uint8_t>(data, data + size));

  for (std::uint32_t media : {sc::VideMagic, sc::SounMagic}) {
    (void)cm::NewCMSampleBufferFromBytes(bytes, media).value.String();
  }
  (void)cm::NewStringDictFromBytes(bytes).value.String();
  (void)cm::NewIndexDictFromBytes(bytes).value.String();
  (void)cm::NewIndexDictFromBytesWithCustomMarker(bytes, sc::ExtnMagic).value.String();
  (void)cm::NewIndexDictFromBytesWithCustomMarker(bytes, sc::SattMagic).value.String();
  (void)cm::NewFormatDescriptorFromBytes(bytes).value.String();
  auto entry = cm::ParseKeyValueEntry(bytes);
  (void)entry.value.Value.String();
  (void)cm::parseValue(bytes).value.String();
  (void)cm::GetNaluDetails(bytes);
  return 0;
}
