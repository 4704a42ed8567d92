#pragma once

// Runs a program of ours or a tool (ffmpeg, openssl, ovl1-phone) as a real child process
// through the program's own process facility: no shell, an argument list, standard output and
// error collected, and a time limit after which the child is killed.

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
  sys::SpawnOptions options;
  options.exe = find_program(exe);
  options.argv.push_back(exe);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  sys::CollectedRun collected = sys::run_collecting(std::move(options), limit);
  ProgramRun run;
  run.status = collected.exit_code.value_or(-1);
  run.out = std::move(collected.out);
  run.err = std::move(collected.err);
  return run;
}

}  // namespace orvella::testing_support
