#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "orvella/sys/shm.h"

namespace orvella::sys {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::size_t page_round(std::size_t n) {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

std::atomic<unsigned> next_label{0};

}  // namespace

Mapping::Mapping(Mapping&& other) noexcept
    : _addr(std::exchange(other._addr, nullptr)), _size(std::exchange(other._size, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    _addr = std::exchange(other._addr, nullptr);
    _size = std::exchange(other._size, 0);
  }
  return *this;
}

void Mapping::reset() noexcept {
  if (_addr) ::munmap(_addr, _size);
  _addr = nullptr;
  _size = 0;
}

std::shared_ptr<SharedMemory> SharedMemory::create(std::size_t min_bytes) {
  if (min_bytes == 0) throw std::system_error(EINVAL, std::generic_category(), "empty segment");
  const std::size_t size = page_round(min_bytes);
  std::string name = "orvella-" + std::to_string(::getpid()) + "-" + std::to_string(++next_label);
  UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) throw_errno("memfd_create");
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throw_errno("ftruncate");
  // The child maps the file read-write; it must not be able to change its size under us.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    throw_errno("fcntl(F_ADD_SEALS)");
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) throw_errno("mmap");
  return std::make_shared<SharedMemory>(Key{}, std::move(name), std::move(fd), Mapping(addr, size));
}

Mapping map_shared_memory(int fd) {
  // The size from lseek rather than fstat: the decoder child maps segments after it confined
  // itself, and its filter allows calls on descriptors it holds but none that take a path, as
  // fstat does in the C library (newfstatat).
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) throw_errno("lseek");
  if (end == 0) throw std::system_error(EINVAL, std::generic_category(), "empty segment");
  auto size = static_cast<std::size_t>(end);
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) throw_errno("mmap");
  return Mapping(addr, size);
}

}  // namespace orvella::sys
