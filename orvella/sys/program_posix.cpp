#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orvella/sys/program.h"

namespace orvella::sys {
namespace {

// Written by the signal handler: the write end of the quit pipe, set once before any handler
// is installed and never changed afterwards.
volatile sig_atomic_t quit_write_fd = -1;

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a request; nothing more to say.
  [[maybe_unused]] const ssize_t n = ::write(quit_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

UniqueFd catch_quit_signals() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  UniqueFd read_end(fds[0]);
  quit_write_fd = fds[1];  // stays open for the life of the process

  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  // One clean shutdown is asked for; the next signal has its default effect.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
  }
  return read_end;
}

}  // namespace orvella::sys
