#pragma once

// The named shared-memory segments through which the decoder child hands BGRA pictures to the
// GUI process. The host creates each segment (owner-only, a fresh unguessable name) and alone
// removes it; the child only maps a segment by name, writes a picture at offset 0 and unmaps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvella::decoder {

inline constexpr int BYTES_PER_PX = 4;  // BGRA
// Slack in pixels, each way, between the configured picture size and the largest one accepted.
inline constexpr int PAD = 16;
// Largest picture size, each way, before any configure.
inline constexpr int DEFAULT_LIMIT = 4096;

// Row length reserved per picture row for a stream of at most `width` (+ PAD) pixels:
// (width + PAD) * 4 rounded up to 64 bytes.
std::size_t segment_row_bytes(int width);
// Bytes a segment needs for pictures of at most width x height (+ PAD each way).
std::size_t segment_bytes(int width, int height);

// One mapping of `size` bytes; unmapped exactly once.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* addr, std::size_t size) : _addr(addr), _size(size) {}
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  std::uint8_t* data() const { return static_cast<std::uint8_t*>(_addr); }
  std::size_t size() const { return _size; }
  explicit operator bool() const { return _addr != nullptr; }
  void reset() noexcept;

 private:
  void* _addr = nullptr;
  std::size_t _size = 0;
};

// Host side. The mapping is read-only: the GUI process never writes into a segment.
class SharedSegment {
 public:
  // Creates a segment of at least `min_bytes` (rounded up to whole pages; the rounded size is
  // its size), named "/orvella-<pid>-<32 random hex digits>", created exclusively with mode
  // 0600. Throws std::system_error when the system refuses.
  static std::shared_ptr<SharedSegment> create(std::size_t min_bytes);

  struct Key {  // lets create() use make_shared while the constructor stays private in effect
   private:
    Key() = default;
    friend class SharedSegment;
  };
  SharedSegment(Key, std::string name, Mapping map)
      : _name(std::move(name)), _map(std::move(map)) {}
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  ~SharedSegment();  // removes the name if remove() was not called

  const std::string& name() const { return _name; }
  std::size_t size() const { return _map.size(); }
  const std::uint8_t* data() const { return _map.data(); }

  // Removes the name at once; the mapping lasts until the last reference goes, so a picture
  // being copied out on the reader thread stays readable. Errors are ignored.
  void remove() noexcept;

 private:
  std::string _name;
  Mapping _map;
  // Set by remove() under the host's lock; read again only by the destructor, after the last
  // reference is gone.
  bool _removed = false;
};

// Child side: maps an existing segment read-write by name. Throws std::system_error.
Mapping map_segment(const std::string& name);

// The prefix of every segment name this process creates: "/orvella-<pid>-".
std::string segment_prefix();

}  // namespace orvella::decoder
