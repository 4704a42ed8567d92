#pragma once

// A child process of our own: started with posix_spawn, inheriting only the descriptors it is
// given, signalled and reaped through a pidfd so that a recycled pid is never hit.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "orvella/clock.h"
#include "orvella/unique_fd.h"

namespace orvella::decoder {

class ChildProcess {
 public:
  // Starts `exe` with `argv` (argv[0] is the process name). `keep_fds[i]` becomes descriptor
  // 3 + i in the child; standard input is /dev/null; every other descriptor above 2 is closed.
  // The child gets its own process group (a Ctrl-C at the terminal goes to the GUI, which then
  // ends the child itself), an empty signal mask and default SIGPIPE handling.
  // Throws std::system_error when the process cannot be started.
  static std::shared_ptr<ChildProcess> spawn(const std::string& exe,
                                             const std::vector<std::string>& argv,
                                             std::span<const int> keep_fds);

  ChildProcess(pid_t pid, UniqueFd pidfd) : _pid(pid), _pidfd(std::move(pidfd)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet reaped is killed and waited for (at most 1 s; a zombie may remain after).
  ~ChildProcess();

  pid_t pid() const { return _pid; }

  // True until the process has ended (reaps it when it has).
  bool running();
  // Sends SIGKILL. Safe from any thread, at any time, also after the child ended.
  void kill() noexcept;
  // Sends any signal (tests stop and continue children with it).
  void signal(int sig) noexcept;
  // Waits up to `limit` for the process to end and reaps it. True when it has ended.
  bool wait_for(Seconds limit);

 private:
  bool _try_reap();  // _mutex held

  const pid_t _pid;
  const UniqueFd _pidfd;  // -1 where pidfds are unavailable; then a plain pid is used
  std::mutex _mutex;      // guards _reaped and the waitpid calls
  bool _reaped = false;   // guarded by _mutex
};

}  // namespace orvella::decoder
