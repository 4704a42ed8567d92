/*
 * Starts children with posix_spawn and tracks them through a pidfd where the kernel offers one, or
 * through the plain pid otherwise. spawn turns SpawnOptions into spawn file actions, spawn
 * attributes and an environment block. ChildProcess keeps its reaped state and exit status under
 * one mutex, and _try_reap is the only caller of waitpid. run_collecting builds on spawn, wait_for
 * and kill: it collects both output streams through pipes until they end or the time runs out,
 * then reaps the child.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "orvella/sys/process.h"

extern char** environ;

namespace orvella::sys {
namespace {

// Descriptors are moved above this before being placed at 3, 4, ... so that no placement
// overwrites a descriptor another placement still needs.
constexpr int SCRATCH_FD_FLOOR = 64;
// A pipe's capacity on Linux.
constexpr int PIPE_LIKE_BUFFER = 64 * 1024;
// How long run_collecting() waits for a child it killed to be reaped.
constexpr Seconds KILL_WAIT{2.0};

// Gives -1 with ENOSYS when the build's headers lack the syscall; a kernel without it also gives
// -1, and then the child is tracked by plain pid.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// With no siginfo and flags 0 this acts like kill on exactly the process the pidfd names; signal()
// ignores its result.
int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

class SpawnActions {
 public:
  SpawnActions() { check(posix_spawn_file_actions_init(&_a)); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&_a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &_a; }

 private:
  posix_spawn_file_actions_t _a;
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions");
  }
};

class SpawnAttr {
 public:
  SpawnAttr() { check(posix_spawnattr_init(&_a)); }
  ~SpawnAttr() { posix_spawnattr_destroy(&_a); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &_a; }
  // Public because spawn checks each attribute call itself.
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnattr");
  }

 private:
  posix_spawnattr_t _a;
};

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  auto check = [](int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
  };
  // Every descriptor the child gets is first copied above SCRATCH_FD_FLOOR, so that no
  // placement overwrites a descriptor another placement still needs.
  auto scratch_copy = [](int fd) {
    // Gives the lowest free descriptor at or above 64, close-on-exec so that the copy does not
    // leak; adddup2 clears that flag on its target. Example: with extra_fds {4, 3}, a direct dup2
    // from 4 to 3 would overwrite 3 before it could be placed at 4.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, SCRATCH_FD_FLOOR));
    if (!copy) throw std::system_error(errno, std::generic_category(), "fcntl(F_DUPFD)");
    return copy;
  };
  // The copies must stay open until posix_spawn has run; they close when spawn returns or throws.
  std::vector<UniqueFd> scratch;
  SpawnActions actions;
  const int standard[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    const int fd = standard[target];
    if (fd == INHERIT) continue;
    if (fd == DEV_NULL) {
      check(posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0),
            "posix_spawn_file_actions_addopen");
      continue;
    }
    scratch.push_back(scratch_copy(fd));
    check(posix_spawn_file_actions_adddup2(actions.get(), scratch.back().get(), target),
          "posix_spawn_file_actions_adddup2");
  }
  // After this loop target is 3 plus the number of extra descriptors, so with two extras they land
  // on 3 and 4 and everything from 5 up is closed, the scratch copies included.
  int target = 3;
  for (int fd : options.extra_fds) {
    scratch.push_back(scratch_copy(fd));
    check(posix_spawn_file_actions_adddup2(actions.get(), scratch.back().get(), target++),
          "posix_spawn_file_actions_adddup2");
  }
  // Descriptors other libraries opened without O_CLOEXEC must not leak into the child either.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), target),
        "posix_spawn_file_actions_addclosefrom_np");

  // Whatever mask or SIGPIPE disposition this process has set, the child starts with no blocked
  // signals and dies on a broken pipe as usual.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  SpawnAttr::check(posix_spawnattr_setsigmask(attr.get(), &none));
  SpawnAttr::check(posix_spawnattr_setsigdefault(attr.get(), &defaults));
  if (options.own_process_group) {
    // A group id of 0 makes the child the leader of a new group whose id is its own pid.
    SpawnAttr::check(posix_spawnattr_setpgroup(attr.get(), 0));
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  SpawnAttr::check(posix_spawnattr_setflags(attr.get(), flags));

  std::vector<char*> args;
  for (const std::string& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  // With an empty argv the executable's path becomes argv[0].
  if (args.empty()) args.push_back(const_cast<char*>(options.exe.c_str()));
  args.push_back(nullptr);

  // Our environment with the requested variables set or replaced.
  std::vector<std::string> env_storage;
  // The key is the text before the first '='; an entry without one is its own key. An entry is
  // dropped when any name in options.env matches, and every options.env pair is then appended, so
  // a name given twice appears twice.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [name, value] : options.env) replaced = replaced || key == name;
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into env_storage, which must not grow after this.
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  check(posix_spawn(&pid, options.exe.c_str(), actions.get(), attr.get(), args.data(), envp.data()),
        "posix_spawn");
  // Only we reap this pid, so it cannot have been recycled before the pidfd is taken.
  UniqueFd pidfd(pidfd_open(pid));
  return std::make_shared<ChildProcess>(pid, std::move(pidfd));
}

// kill and wait_for run outside the lock because, without a pidfd, signal and wait_for take the
// same non-recursive mutex.
ChildProcess::~ChildProcess() {
  bool reaped;
  {
    std::lock_guard lock(_mutex);
    reaped = _reaped || _try_reap();
  }
  if (!reaped) {
    kill();
    wait_for(Seconds(1.0));
  }
}

// WNOHANG keeps this from blocking: waitpid returns 0 while the child runs. Once _reaped is set,
// waitpid is never called again, so a reused pid is never touched.
bool ChildProcess::_try_reap() {
  if (_reaped) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(_pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == _pid) {
    _reaped = true;
    if (WIFEXITED(status)) _exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) _term_signal = WTERMSIG(status);
  } else if (r < 0 && errno == ECHILD) {
    // Someone else reaped it (a SIGCHLD set to SIG_IGN, say); it is gone either way.
    _reaped = true;
  }
  return _reaped;
}

bool ChildProcess::running() {
  std::lock_guard lock(_mutex);
  return !_try_reap();
}

void ChildProcess::kill() noexcept {
  signal(SIGKILL);
}

void ChildProcess::terminate() noexcept {
  signal(SIGTERM);
}

// The pidfd path needs no lock, since the pidfd names this process even after it is reaped. The
// plain pid may only be signalled while it is still unreaped.
void ChildProcess::signal(int sig) noexcept {
  if (_pidfd) {
    pidfd_send_signal(_pidfd.get(), sig);
    return;
  }
  std::lock_guard lock(_mutex);
  if (!_reaped) ::kill(_pid, sig);
}

// Each pass first tries to reap, then waits for the time left. A poll that returns early, from a
// signal say, simply loops back.
bool ChildProcess::wait_for(Seconds limit) {
  MonoTime deadline = mono_now() + std::chrono::duration_cast<MonoClock::duration>(limit);
  for (;;) {
    {
      std::lock_guard lock(_mutex);
      if (_try_reap()) return true;
    }
    Seconds left = deadline - mono_now();
    if (left.count() <= 0) return false;
    if (_pidfd) {
      // A pidfd turns readable when the process ends.
      pollfd p{_pidfd.get(), POLLIN, 0};
      // Rounded up and kept at 1 ms or more, so a remainder of 0.4 ms waits 1 ms and does not spin
      // with a zero timeout.
      int ms = static_cast<int>(std::ceil(left.count() * 1000.0));
      ::poll(&p, 1, std::max(ms, 1));
    } else {
      std::this_thread::sleep_for(std::min(left, Seconds(0.005)));
    }
  }
}

std::optional<int> ChildProcess::exit_code() {
  std::lock_guard lock(_mutex);
  _try_reap();
  return _exit_code;
}

int ChildProcess::term_signal() {
  std::lock_guard lock(_mutex);
  _try_reap();
  return _term_signal;
}

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Pipe make_socket_pipe() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  ::shutdown(p.read.get(), SHUT_WR);
  ::shutdown(p.write.get(), SHUT_RD);
  // About what a pipe holds before its writer waits (the default socket buffer takes several
  // times that), so that a writer feeding a slow reader is held back as soon as with a pipe.
  const int buffer = PIPE_LIKE_BUFFER;
  ::setsockopt(p.write.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return p;
}

void set_nonblocking(int fd) {
  // Keeps the descriptor's other status flags.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "fcntl(O_NONBLOCK)");
}

CollectedRun run_collecting(SpawnOptions options, Seconds limit, std::size_t max_bytes) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  options.stdout_fd = out.write.get();
  options.stderr_fd = err.write.get();
  // If spawn throws, all four pipe ends close with their UniqueFds.
  const std::shared_ptr<ChildProcess> child = ChildProcess::spawn(options);
  // Ours closed, so that the child's exit ends both streams.
  out.write.reset();
  err.write.reset();

  CollectedRun run;
  struct Stream {
    int fd;
    std::string& text;
    bool open = true;
  };
  Stream streams[2] = {{out.read.get(), run.out}, {err.read.get(), run.err}};
  const MonoTime deadline = mono_now() + ticks(limit);
  char piece[4096];
  while (streams[0].open || streams[1].open) {
    const MonoTime now = mono_now();
    if (now >= deadline) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2];
    // A closed stream gets descriptor -1, which poll skips, leaving its revents at 0.
    for (int i = 0; i < 2; ++i) fds[i] = {streams[i].open ? streams[i].fd : -1, POLLIN, 0};
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Rounded up to whole milliseconds and capped at INT_MAX, so a very long limit cannot overflow
    // poll's int timeout.
    const int wait_ms = static_cast<int>(std::min<decltype(wait)>(wait, INT_MAX));
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // POLLHUP and POLLERR also land here; read then gives 0 or an error other than EINTR, and
      // the stream counts as ended.
      const ssize_t n = ::read(streams[i].fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i].open = false;
        continue;
      }
      std::string& text = streams[i].text;
      // Example: max_bytes 300, 250 kept, 100 read: room is 50, so 50 are appended and truncated
      // is set. Later reads find room 0 but keep draining, so the child never blocks on a full
      // pipe.
      const std::size_t room = max_bytes - std::min(max_bytes, text.size());
      if (static_cast<std::size_t>(n) > room) run.truncated = true;
      text.append(piece, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  // The streams ended with the child's exit; reap it within what is left of the limit.
  if (!run.timed_out && !child->wait_for(std::max(Seconds(deadline - mono_now()), Seconds(0.0)))) {
    run.timed_out = true;
  }
  // After a kill, exit_code is nullopt and term_signal reports SIGKILL if the child was reaped
  // within KILL_WAIT.
  if (run.timed_out) {
    child->kill();
    child->wait_for(KILL_WAIT);
  }
  run.exit_code = child->exit_code();
  run.term_signal = child->term_signal();
  return run;
}

}  // namespace orvella::sys
