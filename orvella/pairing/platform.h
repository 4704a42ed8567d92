#pragma once

// What the identity store needs from the operating system. One implementation per platform:
// platform_posix.cpp (with platform_mac.cpp on macOS) and platform_win.cpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "orvella/pairing/identity.h"

namespace orvella::pairing::platform {

// An environment variable as a path; nullopt when unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The user's home folder: HOME, else the account database. Throws when there is none.
std::filesystem::path home_dir();

// The data folder when ORVELLA_DATA_DIR does not name one.
std::filesystem::path default_data_dir();

// Creates `dir` with its parents and, on POSIX, makes it owner-only (0700) even when it
// already existed. Throws std::system_error / std::filesystem::filesystem_error.
void make_private_dir(const std::filesystem::path& dir);

// The name the system gives the computer for people (empty on systems that have none),
// and the network host name.
std::string system_name();
std::string host_name();

// The whole file, or nullopt when it cannot be read or holds more than max_size bytes.
// Read straight into cleared-on-drop memory because the files hold secrets.
std::optional<SecretBytes> read_private(const std::filesystem::path& path, std::size_t max_size);

// K as stored in pairing.key and back. Windows binds it to the user with DPAPI; elsewhere it
// is stored raw in an owner-only file. unprotect_key gives nullopt for anything that is not
// a usable key and throws std::system_error when the protection call itself fails.
SecretBytes protect_key(const PairingKey& k);
std::optional<PairingKey> unprotect_key(std::span<const std::uint8_t> stored);

}  // namespace orvella::pairing::platform
