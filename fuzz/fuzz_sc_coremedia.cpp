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
#include "screencapture/coremedia/dict_serializer.h"
#include "screencapture/coremedia/nalutypetable.h"

namespace cm = screencapture::coremedia;
namespace sc = screencapture::common;

namespace {

// Whether the serialiser accepts every value (it ends the process on the others).
bool serialisable(const cm::StringKeyDict& dict) {
  for (const auto& entry : dict.Entries) {
    const cm::DictValue& v = entry.Value;
    if (const auto* n = std::get_if<sc::NSNumber>(&v)) {
      if (n->typeSpecifier == 5) return false;
    } else if (const auto* d = std::get_if<cm::StringKeyDict>(&v)) {
      if (!serialisable(*d)) return false;
    } else if (std::holds_alternative<cm::IndexKeyDict>(v) ||
               std::holds_alternative<std::shared_ptr<const cm::FormatDescriptor>>(v)) {
      return false;
    }
  }
  return true;
}

// What the serialiser writes, the parser reads back to the same dictionary. Compared as
// bytes so that NaN numbers compare equal.
void checkRoundTrip(const cm::StringKeyDict& dict) {
  if (!serialisable(dict)) return;
  auto bytes = cm::SerializeStringKeyDict(dict);
  auto reparsed = cm::NewStringDictFromBytes(sc::ByteView(std::vector<std::uint8_t>(bytes)));
  if (!reparsed.ok() || cm::SerializeStringKeyDict(reparsed.value) != bytes) __builtin_trap();
}

}  // namespace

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
  auto stringDict = cm::NewStringDictFromBytes(bytes);
  (void)stringDict.value.String();
  if (stringDict.ok()) checkRoundTrip(stringDict.value);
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
