/*
 * Writes text-key dictionaries back into the record format that dict.cpp parses. Each record is
 * written by reserving an 8-byte header, appending its payload and then backfilling the header
 * with the length measured since the header's start. appendDict nests these steps: a dict header,
 * then for each entry a keyv header around a strk key record and a value record from
 * serializeValue, whose dict case calls back into appendDict.
 */
#include "screencapture/coremedia/dict_serializer.h"

#include <fmt/format.h>

#include "screencapture/common/fatal.h"
#include "screencapture/common/parserutil.h"

namespace screencapture::coremedia {

namespace {

// Reserves a record header at the end of dest and returns its offset; filled in once the
// payload's length is known.
std::size_t reserveHeader(std::vector<std::uint8_t>& dest) {
  // Returns an offset rather than a pointer, because later appends may reallocate the vector.
  std::size_t at = dest.size();
  dest.resize(at + common::RecordHeaderSize);
  return at;
}

void fillHeader(std::vector<std::uint8_t>& dest, std::size_t at, std::uint32_t magic) {
  // The length counts the header itself, so a strk record for the key "abc" gets 11.
  auto length = static_cast<std::uint32_t>(dest.size() - at);
  common::WriteLengthAndMagic(std::span(dest).subspan(at), length, magic);
}

void appendRecord(std::vector<std::uint8_t>& dest, std::uint32_t magic, common::Bytes payload) {
  std::size_t at = reserveHeader(dest);
  dest.insert(dest.end(), payload.begin(), payload.end());
  fillHeader(dest, at, magic);
}

common::Bytes asBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void appendDict(const StringKeyDict& dict, std::vector<std::uint8_t>& dest) {
  // Headers are filled innermost first: each keyv header after its value, and the dict header
  // last.
  std::size_t dictAt = reserveHeader(dest);
  for (const auto& entry : dict.Entries) {
    std::size_t entryAt = reserveHeader(dest);
    appendRecord(dest, common::StrkMagic, asBytes(entry.Key));
    serializeValue(entry.Value, dest);
    fillHeader(dest, entryAt, common::KeyvMagic);
  }
  fillHeader(dest, dictAt, common::DictMagic);
}

}  // namespace

std::vector<std::uint8_t> SerializeStringKeyDict(const StringKeyDict& dict) {
  std::vector<std::uint8_t> out;
  appendDict(dict, out);
  return out;
}

// Returns the bytes appended, measured from dest's size on entry. A truth value is written as one
// byte, 1 or 0; any kind not handled here ends the process.
std::size_t serializeValue(const DictValue& value, std::vector<std::uint8_t>& dest) {
  std::size_t start = dest.size();
  if (const auto* number = std::get_if<common::NSNumber>(&value)) {
    appendRecord(dest, common::NmbvMagic, number->ToBytes());
  } else if (const auto* dict = std::get_if<StringKeyDict>(&value)) {
    appendDict(*dict, dest);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    appendRecord(dest, common::StrvMagic, asBytes(*text));
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    const std::uint8_t byte = *flag ? 1 : 0;
    appendRecord(dest, common::BulvMagic, common::Bytes(&byte, 1));
  } else if (const auto* bytes = std::get_if<common::ByteView>(&value)) {
    appendRecord(dest, common::DatvMagic, *bytes);
  } else {
    common::FatalPlainLog(fmt::format("Wrong type while serializing dict:{}", value.String()));
  }
  return dest.size() - start;
}

}  // namespace screencapture::coremedia
