#pragma once

// Runs a program of ours or a tool (ffmpeg, openssl, ovl1-phone) as a real child process
// through the program's own process facility: no shell, an argument list, standard output and
// error collected, and a time limit after which the child is killed.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/sys/process.h"

namespace orvella::testing_support {

struct ProgramRun {
  int status = -1;  // exit status, or -1 when it did not exit normally (killed, timed out)
  std::string out;
  std::string err;
};

// The path of `name` on PATH, or `name` itself when it already holds a slash.
inline std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not on PATH");
}

// Runs `exe` with `args`, standard input from /dev/null, waiting at most `limit`.
inline ProgramRun run_program(const std::string& exe, const std::vector<std::string>& args,
                              Seconds limit = Seconds(60.0),
                              std::vector<std::pair<std::string, std::string>> env = {}) {
  sys::Pipe out = sys::make_pipe();
  sys::Pipe err = sys::make_pipe();
  sys::SpawnOptions options;
  options.exe = find_program(exe);
  options.argv.push_back(exe);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_fd = out.write.get();
  options.stderr_fd = err.write.get();
  options.env = std::move(env);
  const auto child = sys::ChildProcess::spawn(options);
  out.write.reset();
  err.write.reset();

  ProgramRun run;
  const MonoTime end = mono_now() + std::chrono::duration_cast<MonoClock::duration>(limit);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && mono_now() < end) {
    pollfd fds[2] = {{out_open ? out.read.get() : -1, POLLIN, 0},
                     {err_open ? err.read.get() : -1, POLLIN, 0}};
    ::poll(fds, 2, 100);
    char buf[65536];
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
  if (out_open || err_open) child->kill();
  child->wait_for(Seconds(5.0));
  run.status = child->exit_code().value_or(-1);
  return run;
}

}  // namespace orvella::testing_support
