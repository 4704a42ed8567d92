#pragma once

// The simulated device's own writer for the screen-capture records: written from the layouts,
// independently of the host's parsers, so that the two sides check each other.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fakeusb {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t fourcc(std::string_view code) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) |
         (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline std::uint32_t readU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t readU64(const std::uint8_t* p) {
  return std::uint64_t(readU32(p)) | std::uint64_t(readU32(p + 4)) << 32;
}
inline double readF64(const std::uint8_t* p) {
  std::uint64_t bits = readU64(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// "cwpa" for the code whose wire bytes are "apwc".
inline std::string codeText(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = char(code >> (24 - 8 * i));
  return s;
}

class Writer {
 public:
  Bytes bytes;

  Writer& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer& u16(std::uint16_t v) {
    u8(std::uint8_t(v));
    return u8(std::uint8_t(v >> 8));
  }
  Writer& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  Writer& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  Writer& f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return u32(bits);
  }
  Writer& f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return u64(bits);
  }
  Writer& code(std::string_view c) { return u32(fourcc(c)); }
  Writer& raw(const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return *this;
  }
  Writer& raw(const Bytes& b) { return raw(b.data(), b.size()); }
  Writer& text(std::string_view s) { return raw(s.data(), s.size()); }

  // A record: length (patched by end) and code.
  std::size_t begin(std::string_view c) {
    std::size_t at = bytes.size();
    u32(0).code(c);
    return at;
  }
  void end(std::size_t at) {
    std::uint32_t len = std::uint32_t(bytes.size() - at);
    for (int i = 0; i < 4; ++i) bytes[at + i] = std::uint8_t(len >> (8 * i));
  }

  // CMTime: value, scale, flags, epoch.
  Writer& time(std::uint64_t value, std::uint32_t scale, std::uint32_t flags = 1) {
    return u64(value).u32(scale).u32(flags).u64(0);
  }
};

// Message number index of a "burst" scenario: an async message of the given total size
// (at least 24 bytes) with the index after its type and bytes derived from it behind that, so
// that a reader can tell a lost, doubled or torn message.
inline Bytes burstMessage(std::uint32_t index, std::size_t size) {
  Writer w;
  std::size_t m = w.begin("asyn");
  w.u64(0).code("brst").u32(index);
  for (std::size_t i = w.bytes.size(); i < size; ++i) w.u8(std::uint8_t(index * 31 + i));
  w.end(m);
  return std::move(w.bytes);
}

}  // namespace fakeusb
