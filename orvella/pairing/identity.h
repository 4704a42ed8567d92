#pragma once

// The PC's identity: a long-lived self-signed certificate whose SHA-256 fingerprint the phone
// pins, and the 32-byte pairing key K that proves a phone scanned this PC's pairing code.
// Both live in the per-user data folder; K is a secret and never leaves this module except
// through `Identity::k` and the pairing link.

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvella/protocol/messages.h"

namespace orvella::pairing {

inline constexpr std::string_view PEM_FILE = "identity.pem";
inline constexpr std::string_view FP_FILE = "fp";
inline constexpr std::string_view KEY_FILE = "pairing.key";
inline constexpr std::size_t MAX_CN_CHARS = 64;  // X.509 upper bound for a common name
inline constexpr int CERT_DAYS = 7305;           // 20 years

// Bytes that held a secret: cleared with OPENSSL_cleanse whenever they are dropped or
// overwritten. Fixed size once made, so no reallocation leaves copies behind. Deliberately
// has no way to be printed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : _bytes(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : _bytes(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : _bytes(std::move(other._bytes)) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { clear(); }

  std::uint8_t* data() { return _bytes.data(); }
  const std::uint8_t* data() const { return _bytes.data(); }
  std::size_t size() const { return _bytes.size(); }
  bool empty() const { return _bytes.empty(); }
  std::span<const std::uint8_t> view() const { return _bytes; }
  std::span<std::uint8_t> span() { return _bytes; }
  // Keeps the first `size` bytes and clears the rest.
  void shrink(std::size_t size);
  void clear() noexcept;

 private:
  std::vector<std::uint8_t> _bytes;
};

// The pairing key K. Copies are cleared when dropped; comparison takes constant time.
class PairingKey {
 public:
  static constexpr std::size_t SIZE = protocol::K_LEN;

  PairingKey() = default;  // all zero: a placeholder, never stored
  PairingKey(const PairingKey&) = default;
  PairingKey& operator=(const PairingKey&) = default;
  ~PairingKey();

  // 32 bytes from the cryptographically secure generator.
  static PairingKey random();
  // nullopt unless `bytes` is exactly SIZE long.
  static std::optional<PairingKey> from_bytes(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, SIZE> bytes() const { return _bytes; }
  friend bool operator==(const PairingKey& a, const PairingKey& b);

 private:
  std::array<std::uint8_t, SIZE> _bytes{};
};

using Fingerprint = std::array<std::uint8_t, protocol::FP_LEN>;

// Made once per start and replaced as a whole, never changed in place, so threads that were
// handed one may read it without a lock.
struct Identity {
  std::filesystem::path pem_path;  // identity.pem: PKCS#8 key PEM, then certificate PEM
  Fingerprint fp{};                // SHA-256 of the certificate's DER
  PairingKey k;
  std::string name;  // PC name of this start (the certificate keeps the name it was made with)

  // fp as 64 lowercase hexadecimal digits.
  std::string fp_hex() const;

  // "orvella://pair?v=1&h={host}&p={port}&fp={fp}&k={k}&n={name}". The link carries K:
  // whoever sees it can pair. Throws std::invalid_argument when host is not a dotted-decimal
  // IPv4 address or port is outside 1..65535.
  std::string pairing_uri(std::string_view host, int port) const;

  // TLS 1.3-only server context with the certificate and key of pem_path, asking for no
  // client certificate. Shared, so connection threads that outlive the server keep it alive.
  // Throws std::runtime_error when the file's key or certificate is unusable.
  std::shared_ptr<SSL_CTX> server_context() const;
};

// The per-user data folder, created with its parents and made owner-only (0700) on every
// call on POSIX: $ORVELLA_DATA_DIR when set and not empty, else the platform's folder.
std::filesystem::path data_dir();

// The PC's name for people: the system's own name, else the host name up to its first dot;
// printable characters only, trimmed, at most 64 characters, "PC" when nothing is left.
std::string pc_name();
// The same rules over given inputs.
std::string pc_name_from(std::string_view system_name, std::string_view host_name);

// Loads this PC's identity from data_dir() with the name pc_name(), creating or repairing
// what is missing or unusable. Write failures propagate (std::system_error,
// std::runtime_error).
Identity load_or_create();
// The same in a given folder (created owner-only when missing) with a given PC name.
Identity load_or_create(const std::filesystem::path& dir, const std::string& name);

// Stores a new K beside identity.pem (replacing the old one atomically) and returns the
// identity with that K; certificate, fingerprint and name are taken over.
Identity forget_paired_phones(const Identity& identity);

// A new P-256 key and its self-signed certificate with the common name "Orvella " + name.
struct IdentityPem {
  SecretBytes pem;                     // PKCS#8 key PEM followed by certificate PEM
  std::vector<std::uint8_t> cert_der;  // the certificate's DER
};
IdentityPem make_identity_pem(std::string_view name);

// Writes `data` to `target` through "{target}.tmp": created owner-only, flushed to disk and
// renamed over the target in one step, so a crash leaves either the old or the new content.
void write_private(const std::filesystem::path& target, std::span<const std::uint8_t> data);

}  // namespace orvella::pairing
