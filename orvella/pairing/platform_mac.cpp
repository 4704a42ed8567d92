// macOS: the data folder under Application Support and the computer name that people see,
// which only scutil reports (the host name is often a generated "MacBook-Pro-3").
#if defined(__APPLE__)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "orvella/base/unique_fd.h"
#include "orvella/pairing/platform.h"

extern char** environ;

namespace orvella::pairing::platform {

namespace fs = std::filesystem;

namespace {

constexpr auto SCUTIL_LIMIT = std::chrono::seconds(3);
constexpr std::size_t MAX_OUTPUT = 4096;

// Waits for the child until `deadline`, then kills it. True when it exited with status 0.
bool reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    ::usleep(10000);
  }
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

fs::path default_data_dir() {
  return home_dir() / "Library" / "Application Support" / "Orvella";
}

std::string system_name() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return {};
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, read_end.get());
  // A fixed path, not a PATH lookup: the environment must not choose what runs here.
  char program[] = "/usr/sbin/scutil";
  char get[] = "--get";
  char key[] = "ComputerName";
  char* argv[] = {program, get, key, nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return {};

  const auto deadline = std::chrono::steady_clock::now() + SCUTIL_LIMIT;
  std::string output;
  while (output.size() < MAX_OUTPUT) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  if (!reap(pid, deadline)) return {};
  return trimmed(output);
}

}  // namespace orvella::pairing::platform

#endif  // __APPLE__
