#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "orvella/sys/sandbox.h"

namespace orvella::sys {
namespace {

// The system calls a confined decoder makes, found by running the decoder child on every test
// stream under `strace -f` (also in the AddressSanitizer and ThreadSanitizer builds, whose
// runtimes make calls of their own), each with why it is needed. Names the architecture does
// not have are skipped. Calls whose arguments matter are added separately in load_filter().
struct Allowed {
  std::string_view name;
  std::string_view why;
};
constexpr Allowed ALLOWED[] = {
    // The channels to the host, and standard error.
    {"recvmsg", "commands, and a segment's descriptor with its record"},
    {"read", "commands, where the channel is a plain pipe"},
    {"sendmsg", "reports on the result channel, without SIGPIPE"},
    {"write", "the report of a refused call; a fatal message on standard error"},
    {"poll", "the time limit of a report when the result channel is full"},
    {"ppoll", "poll() on architectures that only have ppoll"},
    {"lseek", "the size of a segment that arrives"},
    {"close", "a segment's descriptor once it is mapped"},
    // Memory of the decoder, the converter and the allocator. mmap and mprotect are allowed
    // below, without execute rights.
    {"brk", "the allocator's heap"},
    {"munmap", "freed buffers, replaced segments, ended threads' stacks"},
    {"mremap", "realloc() of a large buffer, a larger stream's"},
    {"madvise", "the allocator returning the memory of an ended thread"},
    // Threads: FFmpeg's slice threads, made anew whenever a stream starts afresh. clone is
    // allowed below, for threads only.
    {"futex", "every lock, condition variable and thread join"},
    {"rt_sigprocmask", "the C library blocks signals around a thread's start"},
    {"set_robust_list", "a new thread's start in the C library"},
    {"rseq", "a new thread's start in the C library"},
    {"gettid", "the SIGSYS handler signals its own thread"},
    {"exit", "a thread's end"},
    {"exit_group", "the process's end"},
    {"rt_sigreturn", "the return from a signal handler"},
    {"restart_syscall", "the kernel resumes a poll or sleep a signal interrupted with it"},
    // Time, where the vDSO is not used.
    {"clock_gettime", "the time limit of a report"},
};

// The sanitizer builds' runtimes work inside the child too, on its threads; these are their
// calls beyond the list above. A release build does without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVELLA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVELLA_SANITIZED 1
#endif
#endif
#ifdef ORVELLA_SANITIZED
constexpr Allowed SANITIZER_ALLOWED[] = {
    {"sigaltstack", "each thread's alternate signal stack, and a look at it before every throw"},
    {"sched_getaffinity", "a new thread's stack bounds (pthread_getattr_np)"},
    {"nanosleep", "ThreadSanitizer's background thread, which wakes every 100 ms"},
    {"clock_nanosleep", "the same sleep where the runtime uses this call"},
    {"gettimeofday", "ThreadSanitizer's background thread reads the time"},
    {"getpid", "ThreadSanitizer's signal interceptors compare a target with the process"},
    {"sched_yield", "the runtimes' spin locks"},
};
#else
constexpr std::span<const Allowed> SANITIZER_ALLOWED;
#endif

// Set before the filter is loaded, read by the handler.
DeniedHandler g_on_denied = nullptr;
pid_t g_pid = 0;

// si_code of a SIGSYS the filter raised (SYS_SECCOMP, which the C library declares only for
// _GNU_SOURCE).
constexpr int FILTER_SIGNAL_CODE = 1;

void on_sigsys(int, siginfo_t* info, void*) {
  if (info->si_code == FILTER_SIGNAL_CODE && g_on_denied) g_on_denied(info->si_syscall);
  // The handler was installed for one use (SA_RESETHAND), so this SIGSYS ends the process.
  ::syscall(SYS_tgkill, g_pid, ::syscall(SYS_gettid), SIGSYS);
}

// One comparison of a call's argument `n`: (value & mask) == want, on its low 32 bits, where
// the calls below keep their int arguments; the upper half of such a register is not defined.
scmp_arg_cmp arg_masked(unsigned n, scmp_datum_t mask, scmp_datum_t want) {
  return scmp_arg_cmp{n, SCMP_CMP_MASKED_EQ, mask & 0xffffffffu, want};
}

struct FilterFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

std::string seccomp_error(std::string_view what, int rc) {
  return std::string(what) + ": " + std::strerror(-rc);
}

// Loads the filter on every thread of the process. Empty on success, else what failed.
std::string load_filter(pid_t pid) {
  // Anything not allowed below raises SIGSYS, whose handler reports the call and ends the
  // process with it.
  std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_TRAP));
  if (!ctx) return "seccomp_init failed";
  // The decoder's threads already run: the filter must hold for them too.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc < 0)
    return seccomp_error("thread synchronisation", rc);
  // A call through another architecture's entry (int 0x80 on x86-64) ends the whole process,
  // not just its thread.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc < 0)
    return seccomp_error("foreign architectures", rc);
  for (std::span<const Allowed> list :
       {std::span<const Allowed>(ALLOWED), std::span<const Allowed>(SANITIZER_ALLOWED)}) {
    for (const Allowed& call : list) {
      const int nr = seccomp_syscall_resolve_name(std::string(call.name).c_str());
      if (nr < 0) continue;  // not a call of this architecture
      if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 0); rc < 0)
        return seccomp_error(call.name, rc);
    }
  }
  struct Conditional {
    std::string_view name;
    std::uint32_t action;
    std::vector<scmp_arg_cmp> args;
  };
  const Conditional conditional[] = {
      // Memory may be mapped and its protection changed, never to executable: smuggled code
      // cannot make itself a place to run.
      {"mmap", SCMP_ACT_ALLOW, {arg_masked(2, PROT_EXEC, 0)}},
      {"mprotect", SCMP_ACT_ALLOW, {arg_masked(2, PROT_EXEC, 0)}},
      // New threads, never new processes: a clone must share the process's thread group.
      {"clone", SCMP_ACT_ALLOW, {arg_masked(0, CLONE_THREAD, CLONE_THREAD)}},
      // clone3 takes its flags in memory, which a filter cannot read; the C library falls back
      // to clone when it is missing.
      {"clone3", SCMP_ACT_ERRNO(ENOSYS), {}},
      // Signals to the process's own threads only: abort() and the SIGSYS handler use it.
      {"tgkill", SCMP_ACT_ALLOW, {arg_masked(0, ~scmp_datum_t{0}, static_cast<scmp_datum_t>(pid))}},
  };
  for (const Conditional& call : conditional) {
    const int nr = seccomp_syscall_resolve_name(std::string(call.name).c_str());
    if (nr < 0) continue;
    if (int rc = seccomp_rule_add_array(ctx.get(), call.action, nr,
                                        static_cast<unsigned>(call.args.size()),
                                        call.args.empty() ? nullptr : call.args.data());
        rc < 0)
      return seccomp_error(call.name, rc);
  }
  if (int rc = seccomp_load(ctx.get()); rc < 0) return seccomp_error("loading the filter", rc);
  return {};
}

void close_all_but(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 3;
  auto close_from = [](unsigned from, unsigned to) {
    if (from > to) return;
    if (::syscall(SYS_close_range, from, to, 0) == 0) return;
    // Kernels before 5.9: one by one, up to the highest descriptor the process may have.
    for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  for (int fd : keep) {
    if (fd < static_cast<int>(first)) continue;
    close_from(first, static_cast<unsigned>(fd) - 1);
    first = static_cast<unsigned>(fd) + 1;
  }
  close_from(first, ~0u);
}

}  // namespace

bool sandbox_available() {
  // Fails with EINVAL where the kernel was built without seccomp.
  return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

Confinement confine_to_decoding(std::span<const int> keep, DeniedHandler on_denied) {
  Confinement result;
  close_all_but(std::vector<int>(keep.begin(), keep.end()));

  // No more descriptors than those kept and one that arrives (a new segment, closed once it is
  // mapped). No core files either: a killed decoder's memory holds the stream's pictures.
  int highest = STDERR_FILENO;
  for (int fd : keep) highest = std::max(highest, fd);
  const rlimit files{static_cast<rlim_t>(highest) + 2, static_cast<rlim_t>(highest) + 2};
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::setrlimit(RLIMIT_CORE, &none);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    result.why_not = std::string("no_new_privs: ") + std::strerror(errno);
    return result;
  }
  if (!sandbox_available()) {
    result.why_not = "the kernel offers no seccomp filters";
    return result;
  }

  g_on_denied = on_denied;
  g_pid = ::getpid();
  struct sigaction action {};
  action.sa_sigaction = on_sigsys;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) {
    result.why_not = std::string("SIGSYS handler: ") + std::strerror(errno);
    return result;
  }
  result.why_not = load_filter(g_pid);
  result.confined = result.why_not.empty();
  return result;
}

}  // namespace orvella::sys
