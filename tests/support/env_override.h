#pragma once

// Sets (or unsets, with nullopt) environment variables for one test and puts back what was
// there before when it goes out of scope.

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace orvella::testing_support {

class EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride() {
    for (const auto& [name, value] : _saved) apply(name, value);
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!_saved.contains(name)) _saved[name] = get(name);
    apply(name, value);
  }
  static std::optional<std::string> get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> _saved;
};

}  // namespace orvella::testing_support
