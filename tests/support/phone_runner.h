#pragma once

// Runs ovl1-phone as a real child process and hands back its exit status and JSON summary.

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"

extern char** environ;

namespace orvella::receiver::test {

#ifdef ORVELLA_PHONE_BIN
inline constexpr const char* PHONE_BIN = ORVELLA_PHONE_BIN;
#else
inline constexpr const char* PHONE_BIN = "";
#endif

struct PhoneRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  nlohmann::json summary;
  std::string out, err;
};

// Runs `exe` with `args` (no shell), waiting at most `limit` (then kills it), and reads its
// standard output as the phone's JSON summary.
inline PhoneRun run_program(const std::string& exe, const std::vector<std::string>& args,
                            Seconds limit = Seconds(60.0)) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);
  out_w.reset();
  err_w.reset();

  PhoneRun run;
  const MonoTime end = mono_now() + std::chrono::duration_cast<MonoClock::duration>(limit);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && mono_now() < end) {
    pollfd fds[2] = {{out_open ? out_r.get() : -1, POLLIN, 0},
                     {err_open ? err_r.get() : -1, POLLIN, 0}};
    ::poll(fds, 2, 100);
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  if (out_open || err_open) ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.summary = nlohmann::json::parse(run.out, nullptr, false);
  return run;
}

inline PhoneRun run_phone(const std::vector<std::string>& args, Seconds limit = Seconds(60.0)) {
  return run_program(PHONE_BIN, args, limit);
}

// Runs the phone on a thread of its own, for tests that act while it streams.
inline std::future<PhoneRun> start_phone(std::vector<std::string> args,
                                         Seconds limit = Seconds(60.0)) {
  return std::async(std::launch::async,
                    [args = std::move(args), limit] { return run_phone(args, limit); });
}

}  // namespace orvella::receiver::test
