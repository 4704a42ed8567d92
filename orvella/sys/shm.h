#pragma once

// Shared memory between this process and a child of ours: the decoder child writes pictures
// into it and the GUI process reads them.
//
// On Linux a segment is an anonymous memory file (memfd). It has no name in /dev/shm or
// anywhere else, so it ends with the last process that maps it or holds its descriptor: a
// creator killed without any clean-up leaves nothing behind once its child has ended too. The
// child gets the descriptor along with a message over a local socket (decoder/pipe.h), also
// again after a restart. The size is sealed, so the child, which parses hostile input and is
// not trusted, cannot shrink the file under the creator's mapping (whose reads would then
// fault).
//
// The Windows port is to keep named file mappings, which also end with their last handle:
// there the child would open the segment by name(). On Linux name() is only a label, shown as
// "/memfd:<name>" in /proc/<pid>/maps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "orvella/base/unique_fd.h"

namespace orvella::sys {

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

// The creator's side. Its mapping is read-only: the creator only reads what the child writes.
// The memory lasts while anything references it, so a picture being read on another thread
// stays readable after its creator moved on.
class SharedMemory {
 public:
  // A segment of at least `min_bytes` (rounded up to whole pages; the rounded size is its
  // size), labelled "orvella-<pid>-<n>". Throws std::system_error when the system refuses.
  static std::shared_ptr<SharedMemory> create(std::size_t min_bytes);

  struct Key {  // lets create() use make_shared while the constructor stays private in effect
   private:
    Key() = default;
    friend class SharedMemory;
  };
  SharedMemory(Key, std::string name, UniqueFd fd, Mapping map)
      : _name(std::move(name)), _fd(std::move(fd)), _map(std::move(map)) {}
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  const std::string& name() const { return _name; }
  std::size_t size() const { return _map.size(); }
  const std::uint8_t* data() const { return _map.data(); }
  // The memory file, for sending to a child; owned by the segment.
  int descriptor() const { return _fd.get(); }

 private:
  const std::string _name;
  const UniqueFd _fd;
  const Mapping _map;
};

// The child's side: maps a segment received as a descriptor, read-write, at its whole size.
// The caller keeps the descriptor and may close it once this returns. Throws std::system_error.
Mapping map_shared_memory(int fd);

}  // namespace orvella::sys
