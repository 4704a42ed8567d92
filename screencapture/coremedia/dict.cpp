/*
 * Parses length-prefixed records into text-key and index dictionaries and prints them. A
 * dictionary parse walks keyv entries with readEntryHeader and gives each body to an entry parser.
 * The entry parser reads the strk or idxk key and calls parseValue on the rest. parseValue
 * switches on the value code and calls back into the dictionary parsers for nested dict records,
 * so all recursion passes through it. A thread-local depth counter, raised and lowered by
 * NestingGuard, caps that recursion at MaxDictNesting.
 */
#include "screencapture/coremedia/dict.h"

#include <fmt/format.h>

#include "screencapture/common/parserutil.h"
#include "screencapture/coremedia/cmformatdescription.h"

namespace screencapture::coremedia {

using common::ByteView;
using common::Fail;
using common::Ok;
using common::ParseLengthAndMagic;
using common::Result;

namespace {

// Counts the nested values being parsed on this thread; every nesting passes parseValue.
thread_local int nestingDepth = 0;

// Raises the depth for its lifetime and lowers it in the destructor, so every return path of
// parseValue restores the count, whether it fails or not.
struct NestingGuard {
  NestingGuard() { ++nestingDepth; }
  ~NestingGuard() { --nestingDepth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// The bytes of one keyv record after its header, cut to its declared length.
struct EntryBody {
  ByteView body;
  // The whole record length, header included; the dictionary loop advances by it to reach the next
  // entry.
  std::uint32_t length = 0;
};

// Checks the keyv code and cuts the payload. A record declaring 40 bytes yields the 32 bytes from
// offset 8, and keeps 40 for the caller's step.
Result<EntryBody> readEntryHeader(const ByteView& bytes) {
  auto header = ParseLengthAndMagic(bytes, common::KeyvMagic);
  if (!header) return Fail<EntryBody>(header.err);
  return Ok(EntryBody{bytes.sub(8, header.value.length - 8), header.value.length});
}

// The value record starts right after the key record and runs to the end of the entry body. A
// 13-byte strk record gives a 5-byte key, and parseValue gets the body from offset 13. A failed
// value still returns the entry with its key.
Result<StringKeyEntry> parseStringKeyEntryBody(const ByteView& body) {
  auto key = ParseLengthAndMagic(body, common::StrkMagic);
  if (!key) return Fail<StringKeyEntry>(key.err);
  StringKeyEntry entry;
  entry.Key = body.sub(8, key.value.length - 8).ToString();
  auto value = parseValue(body.sub(key.value.length));
  if (!value) return Fail<StringKeyEntry>(value.err, std::move(entry));
  entry.Value = std::move(value.value);
  return Ok(std::move(entry));
}

Result<IndexKeyEntry> parseIndexKeyEntryBody(const ByteView& body) {
  auto key = ParseLengthAndMagic(body, common::IdxkMagic);
  if (!key) return Fail<IndexKeyEntry>(key.err);
  // Ten bytes are the 8-byte header plus the 2-byte key. Any further bytes up to the declared
  // length are skipped, because the value is read from the record's end.
  if (key.value.length < 10) {
    return Fail<IndexKeyEntry>(
        fmt::format("index key record too short: {} bytes, need 10", key.value.length));
  }
  IndexKeyEntry entry;
  entry.Key = common::ReadU16LE(body.data() + 8);
  auto value = parseValue(body.sub(key.value.length));
  if (!value) return Fail<IndexKeyEntry>(value.err, std::move(entry));
  entry.Value = std::move(value.value);
  return Ok(std::move(entry));
}

// Both dictionary kinds share this loop and differ only in outer code and entry parser. Each pass
// consumes one keyv record, so the entries must fill the bytes to their end.
template <class Dict, class ParseBody>
Result<Dict> parseDict(const ByteView& bytes, std::uint32_t magic, ParseBody parseBody) {
  auto header = ParseLengthAndMagic(bytes, magic);
  if (!header) return Fail<Dict>(header.err);
  Dict dict;
  ByteView rest = bytes.sub(8);
  while (!rest.empty()) {
    auto entryHeader = readEntryHeader(rest);
    if (!entryHeader) return Fail<Dict>(entryHeader.err);
    auto entry = parseBody(entryHeader.value.body);
    if (!entry) return Fail<Dict>(entry.err, std::move(dict));
    dict.Entries.push_back(std::move(entry.value));
    rest = rest.sub(entryHeader.value.length);
  }
  return Ok(std::move(dict));
}

std::string boolString(bool b) {
  return b ? "%!s(bool=true)" : "%!s(bool=false)";
}

}  // namespace

Result<StringKeyDict> NewStringDictFromBytes(const ByteView& bytes) {
  return parseDict<StringKeyDict>(bytes, common::DictMagic, parseStringKeyEntryBody);
}

// The entries parse the same way whatever the outer code is.
Result<IndexKeyDict> NewIndexDictFromBytesWithCustomMarker(const ByteView& bytes,
                                                           std::uint32_t magic) {
  return parseDict<IndexKeyDict>(bytes, magic, parseIndexKeyEntryBody);
}

Result<IndexKeyDict> NewIndexDictFromBytes(const ByteView& bytes) {
  return NewIndexDictFromBytesWithCustomMarker(bytes, common::DictMagic);
}

Result<StringKeyEntry> ParseKeyValueEntry(const ByteView& bytes) {
  auto header = readEntryHeader(bytes);
  if (!header) return Fail<StringKeyEntry>(header.err);
  return parseStringKeyEntryBody(header.value.body);
}

// The checks run in order: 4 bytes to read the length, input that holds that length, a length
// covering the 8-byte header, and the nesting limit. The guard comes after them all, so a refused
// value does not count as a level.
Result<DictValue> parseValue(const ByteView& bytes) {
  if (bytes.size() < 4) {
    return Fail<DictValue>(
        fmt::format("value record too short: {} bytes, a record header needs 8", bytes.size()));
  }
  std::uint32_t length = common::ReadU32LE(bytes.data());
  if (bytes.size() < length) {
    return Fail<DictValue>(
        fmt::format("invalid value data length, cannot parse {}", common::HexDump(bytes)));
  }
  if (length < 8) {
    return Fail<DictValue>(
        fmt::format("invalid value length: {} is shorter than the 8-byte header", length));
  }
  if (nestingDepth >= MaxDictNesting) {
    return Fail<DictValue>(
        fmt::format("dictionary values nested deeper than {} levels", MaxDictNesting));
  }
  NestingGuard guard;
  ByteView record = bytes.sub(0, length);
  std::uint32_t magic = common::ReadU32LE(bytes.data() + 4);
  switch (magic) {
    case common::BulvMagic:
      // Nine bytes are the header plus the truth byte; a byte of 2 reads as false.
      if (length < 9) {
        return Fail<DictValue>(
            fmt::format("truth value record too short: {} bytes, need 9", length));
      }
      return Ok(DictValue(bytes[8] == 1));
    case common::DatvMagic:
      return Ok(DictValue(record.sub(8)));
    case common::StrvMagic:
      return Ok(DictValue(record.sub(8).ToString()));
    case common::NmbvMagic: {
      // The number runs to the end of the entry, not to the record's declared length.
      auto number = common::NewNSNumber(bytes.sub(8));
      return Result<DictValue>{number.err, DictValue(number.value)};
    }
    case common::DictMagic: {
      // A first key of kind idxk fails the text-key attempt for certain; skipping it saves
      // building an error text (with a hex dump) for every index dictionary of every frame.
      bool indexKeys =
          record.size() >= 24 && common::ReadU32LE(record.data() + 20) == common::IdxkMagic;
      if (!indexKeys) {
        auto stringDict = NewStringDictFromBytes(record);
        if (stringDict) return Ok(DictValue(std::move(stringDict.value)));
      }
      // Reached also when the text-key parse failed; that error is dropped, and the index parse's
      // value and error go back together.
      auto indexDict = NewIndexDictFromBytes(record);
      return Result<DictValue>{indexDict.err, DictValue(std::move(indexDict.value))};
    }
    case common::FdscMagic: {
      // Wrapped in a shared pointer even on failure, so the partial descriptor travels with the
      // error.
      auto fdsc = NewFormatDescriptorFromBytes(record);
      return Result<DictValue>{
          fdsc.err, DictValue(std::make_shared<const FormatDescriptor>(std::move(fdsc.value)))};
    }
    default:
      return Fail<DictValue>(
          fmt::format("unknown dictionary magic type:{} (0x{:x}), cannot parse value {}",
                      common::MagicWireText(magic), magic, common::HexDump(bytes)));
  }
}

// Linear scan in entry order.
const DictValue* IndexKeyDict::getValue(std::uint16_t index) const {
  for (const auto& entry : Entries) {
    if (entry.Key == index) return &entry.Value;
  }
  return nullptr;
}

std::string StringKeyDict::String() const {
  std::string pieces;
  for (const auto& entry : Entries) {
    pieces += fmt::format("{{{} : {}}},", entry.Key, entry.Value.String());
  }
  return fmt::format("StringKeyDict:[{}]", pieces);
}

std::string IndexKeyDict::String() const {
  std::string pieces;
  for (const auto& entry : Entries) {
    pieces += fmt::format("{{{} : {}}},", entry.Key, entry.Value.String());
  }
  return fmt::format("IndexKeyDict:[{}]", pieces);
}

std::string DictValue::String() const {
  struct Visitor {
    std::string operator()(bool b) const { return boolString(b); }
    std::string operator()(const ByteView& bytes) const { return "0x" + common::HexString(bytes); }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const common::NSNumber& number) const { return number.String(); }
    std::string operator()(const StringKeyDict& dict) const { return dict.String(); }
    std::string operator()(const IndexKeyDict& dict) const { return dict.String(); }
    std::string operator()(const std::shared_ptr<const FormatDescriptor>& fdsc) const {
      return fdsc ? fdsc->String() : "<nil>";
    }
  };
  // The cast hands std::visit the variant base. A null format description prints as <nil>.
  return std::visit(Visitor{}, static_cast<const DictValueVariant&>(*this));
}

}  // namespace screencapture::coremedia
