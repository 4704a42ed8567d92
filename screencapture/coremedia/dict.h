#pragma once

// Key-value dictionaries as the screen-capture protocol carries CoreMedia property lists.
// Every part is a record (length u32 LE counting its 8-byte header, code, payload):
//
//   dict  { keyv { strk "key bytes" | idxk u16 LE } { value record } } ...
//
// Value records: bulv (1 byte, true only when it is 1), datv (bytes), strv (text), nmbv
// (NSNumber), dict (nested text-key or index dictionary), fdsc (format description).
// An index dictionary may carry another outer code than dict (extn, satt).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/nsnumber.h"
#include "screencapture/common/result.h"

namespace screencapture::coremedia {

struct FormatDescriptor;
struct StringKeyEntry;
struct IndexKeyEntry;
struct DictValue;

// Entries in wire order (parsing) or construction order (serialising); keys may repeat.
struct StringKeyDict {
  std::vector<StringKeyEntry> Entries;

  // "StringKeyDict:[{Error : Int32[0]},]"
  std::string String() const;

  friend bool operator==(const StringKeyDict&, const StringKeyDict&) = default;
};

struct IndexKeyDict {
  std::vector<IndexKeyEntry> Entries;

  // The value of the first entry whose key is index, or nullptr. Points into this dictionary.
  const DictValue* getValue(std::uint16_t index) const;
  // "IndexKeyDict:[{49 : ...},]"
  std::string String() const;

  friend bool operator==(const IndexKeyDict&, const IndexKeyDict&) = default;
};

// The value kinds. Byte arrays are views into the received message; a format description is
// shared because it is immutable once parsed and rarely appears inside a dictionary.
using DictValueVariant =
    std::variant<bool, common::ByteView, std::string, common::NSNumber, StringKeyDict, IndexKeyDict,
                 std::shared_ptr<const FormatDescriptor>>;

struct DictValue : DictValueVariant {
  using DictValueVariant::DictValueVariant;
  DictValue() = default;

  // The debug form: byte arrays as "0x" and hex, truth values as "%!s(bool=true)", text as
  // itself, everything else by its own string form.
  std::string String() const;
};

// Equal when keys and values are; byte arrays compare by content, format descriptions by
// identity.
struct StringKeyEntry {
  std::string Key;
  DictValue Value;

  friend bool operator==(const StringKeyEntry&, const StringKeyEntry&) = default;
};

struct IndexKeyEntry {
  std::uint16_t Key = 0;
  DictValue Value;

  friend bool operator==(const IndexKeyEntry&, const IndexKeyEntry&) = default;
};

// Dictionary parsers. The entries run to the end of the bytes given, so callers pass exactly
// the dictionary's record. A fault in an entry's keyv header returns no entries; a fault in
// its key or value returns the entries before it. Both carry the error.
common::Result<StringKeyDict> NewStringDictFromBytes(const common::ByteView& bytes);
common::Result<IndexKeyDict> NewIndexDictFromBytesWithCustomMarker(const common::ByteView& bytes,
                                                                   std::uint32_t magic);
common::Result<IndexKeyDict> NewIndexDictFromBytes(const common::ByteView& bytes);

// One text-key keyv record on its own.
common::Result<StringKeyEntry> ParseKeyValueEntry(const common::ByteView& bytes);

// One value record; bytes run from the value record to the end of its entry.
common::Result<DictValue> parseValue(const common::ByteView& bytes);

// Nested dictionaries deeper than this are refused, so hostile input cannot exhaust the stack.
constexpr int MaxDictNesting = 32;

}  // namespace screencapture::coremedia
