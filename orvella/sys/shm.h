#pragma once

// Named shared memory: a process creates a segment under a fresh unguessable name and alone
// removes it; another process maps it by that name. The decoder child hands its pictures to
// the GUI process this way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

// The creator's side. Its mapping is read-only: the creator only reads what the other process
// writes.
class SharedMemory {
 public:
  // Creates a segment of at least `min_bytes` (rounded up to whole pages; the rounded size is
  // its size), named "/orvella-<pid>-<32 random hex digits>", created exclusively with mode
  // 0600. Throws std::system_error when the system refuses.
  static std::shared_ptr<SharedMemory> create(std::size_t min_bytes);

  struct Key {  // lets create() use make_shared while the constructor stays private in effect
   private:
    Key() = default;
    friend class SharedMemory;
  };
  SharedMemory(Key, std::string name, Mapping map) : _name(std::move(name)), _map(std::move(map)) {}
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();  // removes the name if remove() was not called

  const std::string& name() const { return _name; }
  std::size_t size() const { return _map.size(); }
  const std::uint8_t* data() const { return _map.data(); }

  // Removes the name at once; the mapping lasts until the last reference goes, so a picture
  // being copied out on another thread stays readable. Errors are ignored.
  void remove() noexcept;

 private:
  std::string _name;
  Mapping _map;
  // Set by remove() under the owner's lock; read again only by the destructor, after the last
  // reference is gone.
  bool _removed = false;
};

// The other side: maps an existing segment read-write by name. Throws std::system_error.
Mapping map_shared_memory(const std::string& name);

// The prefix of every segment name this process creates: "/orvella-<pid>-".
std::string shared_memory_prefix();

}  // namespace orvella::sys
