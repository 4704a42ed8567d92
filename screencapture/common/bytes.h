#pragma once

// Byte access for the screen-capture protocol: fixed-width little-endian reads and writes,
// and ByteView, a view into a received message that keeps the message alive.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace screencapture::common {

using Bytes = std::span<const std::uint8_t>;

// Callers check the bounds; these only assemble the bytes.
inline std::uint16_t ReadU16LE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t ReadU64LE(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(ReadU32LE(p)) |
         (static_cast<std::uint64_t>(ReadU32LE(p + 4)) << 32);
}
inline double ReadF64LE(const std::uint8_t* p) {
  std::uint64_t bits = ReadU64LE(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline float ReadF32LE(const std::uint8_t* p) {
  std::uint32_t bits = ReadU32LE(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline std::uint16_t ReadU16BE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t ReadU32BE(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void WriteU32LE(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void WriteU64LE(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void WriteF64LE(std::uint8_t* p, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  WriteU64LE(p, bits);
}

// Appending forms for builders that grow a vector.
inline void AppendU32LE(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  WriteU32LE(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void AppendU64LE(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t b[8];
  WriteU64LE(b, v);
  out.insert(out.end(), b, b + 8);
}

// A read-only window into a shared buffer. Sub-views share ownership of the buffer, so the
// parsed values of a message (sample data, parameter sets, byte arrays) stay valid for as
// long as anything refers to them, and no sample data is copied while parsing.
class ByteView {
 public:
  using Buffer = std::vector<std::uint8_t>;

  ByteView() = default;
  // Takes over a received message without copying it.
  ByteView(Buffer&& buffer)  // NOLINT(google-explicit-constructor): moving a message in is the
                             // common case
      : ByteView(std::make_shared<const Buffer>(std::move(buffer))) {}
  explicit ByteView(std::shared_ptr<const Buffer> owner)
      : _owner(std::move(owner)), _span(_owner ? Bytes(*_owner) : Bytes{}) {}

  static ByteView CopyOf(Bytes bytes) { return ByteView(Buffer(bytes.begin(), bytes.end())); }

  const std::uint8_t* data() const { return _span.data(); }
  std::size_t size() const { return _span.size(); }
  bool empty() const { return _span.empty(); }
  std::uint8_t operator[](std::size_t i) const {
    assert(i < _span.size());
    return _span[i];
  }
  Bytes span() const { return _span; }
  operator Bytes() const { return _span; }  // NOLINT(google-explicit-constructor)
  auto begin() const { return _span.begin(); }
  auto end() const { return _span.end(); }

  // count bytes from offset; both must lie within the view (checked by the caller).
  ByteView sub(std::size_t offset, std::size_t count) const {
    assert(offset <= _span.size() && count <= _span.size() - offset);
    return ByteView(_owner, _span.subspan(offset, count));
  }
  ByteView sub(std::size_t offset) const {
    assert(offset <= _span.size());
    return ByteView(_owner, _span.subspan(offset));
  }

  Buffer ToVector() const { return Buffer(_span.begin(), _span.end()); }
  std::string ToString() const { return std::string(_span.begin(), _span.end()); }

  friend bool operator==(const ByteView& a, const ByteView& b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  ByteView(std::shared_ptr<const Buffer> owner, Bytes span)
      : _owner(std::move(owner)), _span(span) {}

  std::shared_ptr<const Buffer> _owner;
  Bytes _span;  // lies inside *_owner
};

}  // namespace screencapture::common
