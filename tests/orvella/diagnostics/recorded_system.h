#pragma once

// Plays a system back to the diagnostics: recorded command outputs by argument list, recorded
// configuration files by path, and a list of the commands that were asked for.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvella/diagnostics/runner.h"

namespace orvella::diagnostics::test {

class RecordedSystem {
 public:
  // `command`: the arguments after the executable, joined by spaces.
  void output(const std::string& exe, const std::string& command, std::string text) {
    std::lock_guard lock(_s->m);
    _s->outputs[exe + " " + command] = std::move(text);
  }
  void file(const std::string& path, std::string text) {
    std::lock_guard lock(_s->m);
    _s->files[path] = std::move(text);
  }
  // Every command asked for, as "exe arg arg".
  std::vector<std::string> calls() const {
    std::lock_guard lock(_s->m);
    return _s->calls;
  }

  CommandRunner runner() const {
    return [s = _s](const Command& command, Seconds) {
      std::string key;
      for (const auto& part : command) key += (key.empty() ? "" : " ") + part;
      std::lock_guard lock(s->m);
      s->calls.push_back(key);
      const auto it = s->outputs.find(key);
      return it == s->outputs.end() ? std::string() : it->second;
    };
  }
  FileReader reader() const {
    return [s = _s](const std::string& path) -> std::optional<std::string> {
      std::lock_guard lock(s->m);
      const auto it = s->files.find(path);
      if (it == s->files.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  struct State {
    std::mutex m;
    std::map<std::string, std::string> outputs;  // guarded by m
    std::map<std::string, std::string> files;    // guarded by m
    std::vector<std::string> calls;              // guarded by m
  };
  std::shared_ptr<State> _s = std::make_shared<State>();
};

}  // namespace orvella::diagnostics::test
