// The identity store on Linux and macOS: owner-only files and folder, K stored raw.
#if !defined(_WIN32)

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "orvella/base/unique_fd.h"
#include "orvella/pairing/platform.h"

namespace orvella::pairing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::span<const std::uint8_t> data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// Removes the temporary file unless the rename took it: a half-written secret must not stay.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : _path(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!_path.empty()) ::unlink(_path.c_str());
  }
  void release() { _path.clear(); }

 private:
  fs::path _path;
};

// Makes the rename itself durable; without it a crash can bring the old file back.
void sync_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno("cannot open folder", dir);
  // Some file systems cannot sync a folder (EINVAL); their renames are as durable as it gets.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) throw_errno("cannot sync folder", dir);
}

}  // namespace

fs::path platform::home_dir() {
  if (const auto home = env_path("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  throw std::runtime_error("cannot find the home folder (HOME is not set)");
}

void write_private(const fs::path& target, std::span<const std::uint8_t> data) {
  fs::path tmp = target;
  tmp += ".tmp";
  // No following a planted link: the secret must land in this folder and nowhere else.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw_errno("cannot create", tmp);
  TempFileGuard guard(tmp);
  // A temporary file left from an earlier crash keeps its old mode: tighten it before the
  // secret goes in, not only afterwards.
  if (::fchmod(fd.get(), 0600) != 0) throw_errno("cannot protect", tmp);
  write_all(fd.get(), data, tmp);
  if (::fsync(fd.get()) != 0) throw_errno("cannot flush", tmp);
  // close() can report a delayed write error (NFS), so it is checked too.
  if (::close(fd.release()) != 0) throw_errno("cannot close", tmp);
  if (::chmod(tmp.c_str(), 0600) != 0) throw_errno("cannot protect", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("cannot replace", target);
  guard.release();
  sync_folder(target.parent_path());
}

namespace platform {

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

void make_private_dir(const fs::path& dir) {
  const fs::path leaf = dir.has_filename() ? dir : dir.parent_path();
  if (leaf.has_parent_path()) fs::create_directories(leaf.parent_path());
  // Created owner-only from the start, then set again in case it existed with wider rights.
  if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("cannot create", leaf);
  struct stat st {};
  if (::stat(leaf.c_str(), &st) != 0) throw_errno("cannot inspect", leaf);
  if (!S_ISDIR(st.st_mode)) {
    throw std::system_error(ENOTDIR, std::generic_category(), "not a folder " + leaf.string());
  }
  if (::chmod(leaf.c_str(), 0700) != 0) throw_errno("cannot make owner-only", leaf);
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<SecretBytes> read_private(const fs::path& path, std::size_t max_size) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_size) return std::nullopt;

  // One byte of room beyond the size reveals a file that grew while we read it.
  SecretBytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_size) return std::nullopt;
  bytes.shrink(filled);
  return bytes;
}

SecretBytes protect_key(const PairingKey& k) {
  return SecretBytes(k.bytes());
}

std::optional<PairingKey> unprotect_key(std::span<const std::uint8_t> stored) {
  return PairingKey::from_bytes(stored);
}

#if !defined(__APPLE__)

fs::path default_data_dir() {
  if (const auto config = env_path("XDG_CONFIG_HOME")) return *config / "Orvella";
  return home_dir() / ".config" / "Orvella";
}

// Linux has no separate computer name for people; the host name serves.
std::string system_name() {
  return {};
}

#endif  // !__APPLE__

}  // namespace platform
}  // namespace orvella::pairing

#endif  // !_WIN32
