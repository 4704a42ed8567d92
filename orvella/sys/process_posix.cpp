#include "orvella/decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

extern char** environ;

namespace orvella::decoder {
namespace {

// Descriptors are moved above this before being placed at 3, 4, ... so that no placement
// overwrites a descriptor another placement still needs.
constexpr int SCRATCH_FD_FLOOR = 64;

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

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
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnattr");
  }

 private:
  posix_spawnattr_t _a;
};

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(const std::string& exe,
                                                  const std::vector<std::string>& argv,
                                                  std::span<const int> keep_fds) {
  std::vector<UniqueFd> scratch;
  for (int fd : keep_fds) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, SCRATCH_FD_FLOOR));
    if (!copy) throw std::system_error(errno, std::generic_category(), "fcntl(F_DUPFD)");
    scratch.push_back(std::move(copy));
  }
  SpawnActions actions;
  auto check = [](int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
  };
  check(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0),
        "posix_spawn_file_actions_addopen");
  int target = 3;
  for (const UniqueFd& fd : scratch) {
    check(posix_spawn_file_actions_adddup2(actions.get(), fd.get(), target++),
          "posix_spawn_file_actions_adddup2");
  }
  // Descriptors other libraries opened without O_CLOEXEC must not leak into the child either.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), target),
        "posix_spawn_file_actions_addclosefrom_np");

  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  SpawnAttr::check(posix_spawnattr_setsigmask(attr.get(), &none));
  SpawnAttr::check(posix_spawnattr_setsigdefault(attr.get(), &defaults));
  SpawnAttr::check(posix_spawnattr_setpgroup(attr.get(), 0));
  SpawnAttr::check(posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  check(posix_spawn(&pid, exe.c_str(), actions.get(), attr.get(), args.data(), environ),
        "posix_spawn");
  // Only we reap this pid, so it cannot have been recycled before the pidfd is taken.
  UniqueFd pidfd(pidfd_open(pid));
  return std::make_shared<ChildProcess>(pid, std::move(pidfd));
}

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

bool ChildProcess::_try_reap() {
  if (_reaped) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(_pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD: someone else reaped it (a SIGCHLD set to SIG_IGN, say); it is gone either way.
  if (r == _pid || (r < 0 && errno == ECHILD)) _reaped = true;
  return _reaped;
}

bool ChildProcess::running() {
  std::lock_guard lock(_mutex);
  return !_try_reap();
}

void ChildProcess::kill() noexcept {
  signal(SIGKILL);
}

void ChildProcess::signal(int sig) noexcept {
  if (_pidfd) {
    pidfd_send_signal(_pidfd.get(), sig);
    return;
  }
  std::lock_guard lock(_mutex);
  if (!_reaped) ::kill(_pid, sig);
}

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
      int ms = static_cast<int>(std::ceil(left.count() * 1000.0));
      ::poll(&p, 1, std::max(ms, 1));
    } else {
      std::this_thread::sleep_for(std::min(left, Seconds(0.005)));
    }
  }
}

}  // namespace orvella::decoder
