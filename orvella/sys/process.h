#pragma once

// Child processes of our own: started without a shell from an argument list, inheriting only
// the descriptors they are given, signalled and reaped through a pidfd so that a recycled pid
// is never hit. The decoder host, the USB source and the tests start their children here.

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"

namespace orvella::sys {

// For a standard stream of SpawnOptions: share ours, or connect it to /dev/null.
inline constexpr int INHERIT = -2;
inline constexpr int DEV_NULL = -1;

struct SpawnOptions {
  std::string exe;                // the executable's path; PATH is not searched
  std::vector<std::string> argv;  // argv[0] is the process name
  // Standard input, output and error: one of our descriptors (duplicated into the child),
  // DEV_NULL or INHERIT.
  int stdin_fd = DEV_NULL;
  int stdout_fd = INHERIT;
  int stderr_fd = INHERIT;
  // Become descriptors 3, 4, ... in the child. Every other descriptor above 2 is closed.
  std::vector<int> extra_fds;
  // Set (or replaced) in the child's environment, which is otherwise ours.
  std::vector<std::pair<std::string, std::string>> env;
  // A process group of its own, so that a Ctrl-C at the terminal reaches only us, and we end
  // the child ourselves.
  bool own_process_group = true;
};

class ChildProcess {
 public:
  // Starts the child with an empty signal mask and default SIGPIPE handling. Throws
  // std::system_error when it cannot be started (a missing executable included).
  static std::shared_ptr<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(pid_t pid, UniqueFd pidfd) : _pid(pid), _pidfd(std::move(pidfd)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet reaped is killed and waited for (at most 1 s; a zombie may remain after).
  ~ChildProcess();

  pid_t pid() const { return _pid; }

  // True until the process has ended (reaps it when it has).
  bool running();
  // SIGKILL. Safe from any thread, at any time, also after the child ended.
  void kill() noexcept;
  // SIGTERM: asks the child to end.
  void terminate() noexcept;
  // Any signal (tests stop and continue children with it).
  void signal(int sig) noexcept;
  // Waits up to `limit` for the process to end and reaps it. True when it has ended.
  bool wait_for(Seconds limit);
  // Once reaped: the exit code of a child that exited, nullopt for one ended by a signal (and
  // while it runs).
  std::optional<int> exit_code();
  // Once reaped: the signal that ended it, 0 when it exited or still runs.
  int term_signal();

 private:
  bool _try_reap();  // _mutex held

  const pid_t _pid;
  const UniqueFd _pidfd;  // -1 where pidfds are unavailable; then a plain pid is used
  std::mutex _mutex;      // guards the three fields below and the waitpid calls
  bool _reaped = false;
  std::optional<int> _exit_code;
  int _term_signal = 0;
};

// What run_collecting() saw of a child.
struct CollectedRun {
  std::optional<int> exit_code;  // none when it was ended by a signal (a timeout's kill too)
  int term_signal = 0;           // the signal that ended it, 0 when it exited
  bool timed_out = false;        // still running at the limit, and killed then
  bool truncated = false;        // a stream went over max_bytes; the rest was read and dropped
  std::string out;
  std::string err;
};

// Starts `options` with its standard output and error captured (whatever stdout_fd and
// stderr_fd said), reads both until the child closes them, and reaps it. A child still running
// at `limit` is killed. Both streams are read as they come, so a child that fills one pipe while
// we wait on the other never stalls; each keeps at most `max_bytes`. Throws std::system_error
// when the child cannot be started. Blocks at most `limit` plus about 2 s for a kill.
CollectedRun run_collecting(SpawnOptions options, Seconds limit,
                            std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// A one-way pipe, both ends close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// Throws std::system_error.
Pipe make_pipe();
// A one-way channel that works like a pipe but is a local stream socket pair: descriptors can
// travel with its bytes (SCM_RIGHTS), and a send with MSG_NOSIGNAL to a channel whose reader
// is gone fails with EPIPE without raising SIGPIPE. It holds about as much as a pipe before a
// writer waits. Both ends close-on-exec. Throws std::system_error.
Pipe make_socket_pipe();
// Throws std::system_error.
void set_nonblocking(int fd);

}  // namespace orvella::sys
