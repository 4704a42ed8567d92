#pragma once

// Which processes still hold or map a decoder segment: an anonymous memory file labelled
// "orvella-<pid>-<n>", seen as the target of a descriptor in /proc/<pid>/fd and as a mapping in
// /proc/<pid>/maps. Only processes whose environment carries `marker` (NAME=VALUE, as a test
// run puts its own into every process it starts) are looked at, so that the processes of other
// runs and programs on the machine never count.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/segments.h"

namespace orvella::testing_support {

struct SegmentHolder {
  pid_t pid = 0;
  std::string label;  // "orvella-<pid>-<n>"
  std::string how;    // "descriptor N" or "mapping"
};

// Whether the environment process `pid` started with holds `marker` as one of its entries.
inline bool started_with(pid_t pid, const std::string& marker) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environ{std::istreambuf_iterator<char>(in), {}};
  std::size_t at = 0;
  while (at < environ.size()) {
    std::size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(at, end - at, marker) == 0) return true;
    at = end + 1;
  }
  return false;
}

inline std::vector<SegmentHolder> segment_holders(const std::string& marker) {
  namespace fs = std::filesystem;
  std::vector<SegmentHolder> holders;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!started_with(pid, marker)) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("/memfd:orvella-")) continue;
      std::string label = target.substr(7);
      label = label.substr(0, label.find(' '));  // " (deleted)"
      holders.push_back({pid, label, "descriptor " + fd.path().filename().string()});
    }
    for (const std::string& label : mapped_segments(pid))
      holders.push_back({pid, label, "mapping"});
  }
  return holders;
}

}  // namespace orvella::testing_support
