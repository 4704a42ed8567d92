#pragma once

// Waiting in tests without fixed sleeps: poll a condition with a limit, count this process's
// threads by name (every worker thread of the program is named), and look for processes that
// should have ended.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "orvella/base/clock.h"

namespace orvella::testing_support {

using orvella::ticks;

// Polls `pred` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, Seconds limit = Seconds(5.0)) {
  const MonoTime end = mono_now() + ticks(limit);
  while (!pred()) {
    if (mono_now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Names of this process's threads, from /proc.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

inline int threads_named(const std::string& name) {
  const auto names = thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

inline int threads_starting_with(const std::string& prefix) {
  int n = 0;
  for (const auto& name : thread_names()) n += name.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Whether any process of this machine runs with `arg` among its arguments (a child that
// should have ended, say).
inline bool process_with_arg(const std::string& arg) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
    found = found || cmdline.find('\0' + arg + '\0') != std::string::npos;
  }
  ::closedir(dir);
  return found;
}

}  // namespace orvella::testing_support
