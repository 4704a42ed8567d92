#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "orvella/base/hex.h"
#include "orvella/base/unique_fd.h"
#include "orvella/sys/shm.h"

namespace orvella::sys {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string random_hex(std::size_t bytes) {
  std::array<std::uint8_t, 64> raw{};
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return to_hex(std::span(raw.data(), bytes));
}

std::size_t page_round(std::size_t n) {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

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

std::string shared_memory_prefix() {
  return "/orvella-" + std::to_string(::getpid()) + "-";
}

std::shared_ptr<SharedMemory> SharedMemory::create(std::size_t min_bytes) {
  std::size_t size = page_round(min_bytes);
  std::string name = shared_memory_prefix() + random_hex(16);
  // O_EXCL: a name someone else made first is never reused, whoever owns it.
  UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw_errno("shm_open");
  auto unlink_on_error = [&] { ::shm_unlink(name.c_str()); };
  // The umask may have narrowed the mode; it can never have widened it past 0600.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    int e = errno;
    unlink_on_error();
    errno = e;
    throw_errno("ftruncate");
  }
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) {
    int e = errno;
    unlink_on_error();
    errno = e;
    throw_errno("mmap");
  }
  return std::make_shared<SharedMemory>(Key{}, std::move(name), Mapping(addr, size));
}

SharedMemory::~SharedMemory() {
  remove();
}

void SharedMemory::remove() noexcept {
  if (_removed) return;
  _removed = true;
  ::shm_unlink(_name.c_str());
}

Mapping map_shared_memory(const std::string& name) {
  UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd) throw_errno("shm_open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("fstat");
  if (st.st_size <= 0) throw std::system_error(EINVAL, std::generic_category(), "empty segment");
  auto size = static_cast<std::size_t>(st.st_size);
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) throw_errno("mmap");
  return Mapping(addr, size);
}

}  // namespace orvella::sys
