/*
 * Ties one descriptor to the object so it is closed when the owner goes away or is reset; moves
 * hand it over and leave the source holding -1, so the same descriptor is not closed twice.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace orvella {

// Owns one POSIX descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // The self-check stops a self-move from closing the descriptor it then keeps.
    if (this != &other) reset(std::exchange(other._fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  int release() { return std::exchange(_fd, -1); }
  // Any negative value counts as empty and is never passed to close.
  void reset(int fd = -1) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }

 private:
  int _fd = -1;
};

}  // namespace orvella
