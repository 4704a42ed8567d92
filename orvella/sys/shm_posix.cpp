#include "orvella/decoder_shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "orvella/unique_fd.h"

namespace orvella::decoder {
namespace {

constexpr std::size_t ROW_ALIGN = 64;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

std::size_t page_round(std::size_t n) {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

std::size_t segment_row_bytes(int width) {
  std::size_t row = static_cast<std::size_t>(width + PAD) * BYTES_PER_PX;
  return (row + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
}

std::size_t segment_bytes(int width, int height) {
  return segment_row_bytes(width) * static_cast<std::size_t>(height + PAD);
}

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

std::string segment_prefix() {
  return "/orvella-" + std::to_string(::getpid()) + "-";
}

std::shared_ptr<SharedSegment> SharedSegment::create(std::size_t min_bytes) {
  std::size_t size = page_round(min_bytes);
  std::string name = segment_prefix() + random_hex(16);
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
  return std::make_shared<SharedSegment>(Key{}, std::move(name), Mapping(addr, size));
}

SharedSegment::~SharedSegment() {
  remove();
}

void SharedSegment::remove() noexcept {
  if (_removed) return;
  _removed = true;
  ::shm_unlink(_name.c_str());
}

Mapping map_segment(const std::string& name) {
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

}  // namespace orvella::decoder
