// Windows: K protected with DPAPI for the current user, files in %APPDATA%\Orvella, the
// computer name from COMPUTERNAME. Paths and names go through the wide-character APIs so
// that non-ASCII user names work.
#if defined(_WIN32)

#include "orvella/base/windows.h"
// windows.h first: wincrypt.h (which declares the DPAPI calls) relies on its types.
#include <wincrypt.h>
// OpenSSL after wincrypt.h: its headers undo wincrypt's X509_NAME and similar macros.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "orvella/pairing/platform.h"

namespace orvella::pairing {

namespace fs = std::filesystem;

namespace {

constexpr DWORD CHUNK = 1 << 20;

[[noreturn]] void throw_last_error(const std::string& what, DWORD code = ::GetLastError()) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// DPAPI output buffers belong to the system allocator.
struct LocalFreeDeleter {
  void operator()(BYTE* p) const { ::LocalFree(p); }
};
using LocalBytes = std::unique_ptr<BYTE, LocalFreeDeleter>;

// An environment variable through the Win32 call (the CRT's _wgetenv is flagged unsafe).
std::wstring env_wide(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
  if (got == 0 || got >= size) return {};
  value.resize(got);
  return value;
}

// Removes the temporary file unless the move took it: a half-written secret must not stay.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : _path(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!_path.empty()) ::DeleteFileW(_path.c_str());
  }
  void release() { _path.clear(); }

 private:
  fs::path _path;
};

}  // namespace

void write_private(const fs::path& target, std::span<const std::uint8_t> data) {
  fs::path tmp = target;
  tmp += ".tmp";
  // The data folder under the user's profile is already limited to this user by its ACL.
  UniqueHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw_last_error("cannot create " + tmp.string());
  TempFileGuard guard(tmp);
  while (!data.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size(), CHUNK));
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data(), part, &written, nullptr)) {
      throw_last_error("cannot write " + tmp.string());
    }
    data = data.subspan(written);
  }
  if (!::FlushFileBuffers(file.get())) throw_last_error("cannot flush " + tmp.string());
  if (!::CloseHandle(file.release())) throw_last_error("cannot close " + tmp.string());
  // Write-through: the move is on disk when the call returns.
  if (!::MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_last_error("cannot replace " + target.string());
  }
  guard.release();
}

namespace platform {

std::optional<fs::path> env_path(const char* name) {
  std::wstring value = env_wide(wide_of(name).c_str());
  if (value.empty()) return std::nullopt;
  return fs::path(std::move(value));
}

fs::path home_dir() {
  if (const auto profile = env_path("USERPROFILE")) return *profile;
  const auto drive = env_path("HOMEDRIVE");
  const auto path = env_path("HOMEPATH");
  if (drive && path) return *drive / *path;
  throw std::runtime_error("cannot find the home folder (USERPROFILE is not set)");
}

fs::path default_data_dir() {
  const fs::path roaming = env_path("APPDATA").value_or(fs::path());
  return (roaming.empty() ? home_dir() / "AppData" / "Roaming" : roaming) / "Orvella";
}

void make_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  if (!fs::is_directory(dir)) {
    throw std::system_error(ERROR_DIRECTORY, std::system_category(),
                            "not a folder " + dir.string());
  }
}

std::string system_name() {
  return utf8_of(env_wide(L"COMPUTERNAME").c_str());
}

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return utf8_of(name);
}

std::optional<SecretBytes> read_private(const fs::path& path, std::size_t max_size) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > max_size) {
    return std::nullopt;
  }
  // One byte of room beyond the size reveals a file that grew while we read it.
  SecretBytes bytes(static_cast<std::size_t>(size.QuadPart) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, CHUNK));
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + filled, part, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    filled += got;
  }
  if (filled > max_size) return std::nullopt;
  bytes.shrink(filled);
  return bytes;
}

// _dpapi: bound to the current Windows user (no local-machine flag), never prompting.
SecretBytes protect_key(const PairingKey& k) {
  DATA_BLOB in{static_cast<DWORD>(k.bytes().size()), const_cast<BYTE*>(k.bytes().data())};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, L"Orvella pairing key", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    throw_last_error("DPAPI call failed");
  }
  const LocalBytes owned(out.pbData);
  return SecretBytes(std::span<const std::uint8_t>(out.pbData, out.cbData));
}

std::optional<PairingKey> unprotect_key(std::span<const std::uint8_t> stored) {
  DATA_BLOB in{static_cast<DWORD>(stored.size()), const_cast<BYTE*>(stored.data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    throw_last_error("DPAPI call failed");
  }
  const LocalBytes owned(out.pbData);
  auto k = PairingKey::from_bytes(std::span<const std::uint8_t>(out.pbData, out.cbData));
  OPENSSL_cleanse(out.pbData, out.cbData);
  return k;
}

}  // namespace platform
}  // namespace orvella::pairing

#endif  // _WIN32
