#pragma once

// The decoder's shared memory as the tests look for it. A segment is an anonymous memory
// file, labelled "orvella-<pid>-<n>" in /proc/<pid>/maps and nowhere else; a name of ours in
// /dev/shm would be one that can outlive its processes, so there must never be any.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace orvella::testing_support {

// Labels of the segments process `pid` maps (empty once it has ended).
inline std::set<std::string> mapped_segments(pid_t pid = ::getpid()) {
  std::set<std::string> labels;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t at = line.find("/memfd:orvella-");
    if (at == std::string::npos) continue;
    const std::string label = line.substr(at + 7);
    labels.insert(label.substr(0, label.find(' ')));
  }
  return labels;
}

// Entries in /dev/shm whose names carry `pid` as their creator ("orvella-<pid>-...").
inline std::vector<std::string> shm_entries_of(pid_t pid = ::getpid()) {
  std::vector<std::string> names;
  const std::string prefix = "orvella-" + std::to_string(pid) + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace orvella::testing_support
