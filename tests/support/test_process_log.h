#pragma once

// Test processes note their pid in the file that ORVELLA_TEST_PID_LOG names (CTest sets it for
// the tests that may create shared memory), so that the check at the end of a run can tell the
// shared-memory names this run left behind from those of anything else on the machine.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvella::test {

inline constexpr const char* PID_LOG_ENV = "ORVELLA_TEST_PID_LOG";

// Appends this process's pid as one line; does nothing when the variable is not set.
inline void note_test_process() {
  const char* path = std::getenv(PID_LOG_ENV);
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(::getpid()) + "\n";
  // One short write to a file opened for appending: lines of concurrent processes never mix.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace orvella::test
