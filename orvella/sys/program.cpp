/*
 * Picks the program's resource folder by testing, in order, the executable's folder, share/orvella
 * beside it and Resources beside it for an assets folder, falling back to the executable's folder.
 */
#include "orvella/sys/program.h"

#include <array>
#include <system_error>

namespace orvella::sys {

std::filesystem::path resource_dir() {
  return resource_dir_of(executable_path());
}

std::filesystem::path resource_dir_of(const std::filesystem::path& exe) {
  const std::filesystem::path dir = exe.parent_path();
  const std::array<std::filesystem::path, 3> candidates{
      dir, dir.parent_path() / "share" / "orvella", dir.parent_path() / "Resources"};
  for (const std::filesystem::path& candidate : candidates) {
    // With an error code, a missing or unreadable candidate counts as no match instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(candidate / "assets", ec)) return candidate;
  }
  return dir;
}

}  // namespace orvella::sys
