#include "orvella/pairing/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QByteArray>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "orvella/base/hex.h"
#include "orvella/netinfo/lan.h"
#include "orvella/pairing/platform.h"

namespace orvella::pairing {

namespace fs = std::filesystem;

namespace {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, OpenSslFree<X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpenSslFree<BASIC_CONSTRAINTS_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using CtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;

// identity.pem is about 1 KB and a DPAPI blob a few hundred bytes; anything far larger is
// not ours and is treated as unusable rather than read into memory.
constexpr std::size_t MAX_PEM_BYTES = 1 << 20;
constexpr std::size_t MAX_KEY_FILE_BYTES = 1 << 16;
constexpr int SERIAL_BITS = 159;  // positive and within the 20 octets X.509 allows

// Collects OpenSSL's error queue into the message. The queue names failing functions and
// reasons only, never key material.
[[noreturn]] void throw_openssl(const std::string& what) {
  std::string text = what;
  const char* separator = ": ";
  while (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += separator;
    text += reason;
    separator = "; ";
  }
  throw std::runtime_error(text);
}

// A PEM block that claims to be encrypted would otherwise make OpenSSL prompt on the
// terminal; ours are never encrypted, so there is no password.
int no_password(char*, int, int, void*) {
  return 0;
}

BioPtr read_only_bio(const SecretBytes& bytes) {
  if (bytes.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::vector<std::uint8_t> der_of(X509* cert) {
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) throw_openssl("cannot encode the certificate");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  if (i2d_X509(cert, &out) != len) throw_openssl("cannot encode the certificate");
  return der;
}

// DER of the first certificate in the PEM text, or nullopt when there is none that parses.
std::optional<std::vector<std::uint8_t>> first_certificate_der(const SecretBytes& pem) {
  const BioPtr bio = read_only_bio(pem);
  if (!bio) return std::nullopt;
  const X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  return der_of(cert.get());
}

Fingerprint sha256(std::span<const std::uint8_t> data) {
  Fingerprint digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    throw_openssl("SHA-256 failed");
  }
  return digest;
}

// The first `max_chars` code points of valid UTF-8.
std::string cut_utf8(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == max_chars) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Qt Core already writes both encodings the link uses: unpadded URL-safe base64 for K, and
// RFC 3986 percent-encoding (unreserved characters kept, upper-case hex) for the name.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  const QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<qsizetype>(bytes.size()));
  return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string percent_encode(std::string_view text) {
  const QByteArray raw = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()));
  return raw.toPercentEncoding().toStdString();
}

void store_key(const fs::path& path, const PairingKey& k) {
  const SecretBytes stored = platform::protect_key(k);
  write_private(path, stored.view());
}

std::optional<PairingKey> load_key(const fs::path& path) {
  const auto stored = platform::read_private(path, MAX_KEY_FILE_BYTES);
  if (!stored) return std::nullopt;
  try {
    return platform::unprotect_key(stored->view());
  } catch (const std::system_error&) {
    // Written by another user or on another computer: such a K cannot be used here, and a
    // new one replaces it; phones then pair again.
    return std::nullopt;
  }
}

}  // namespace

// ---- secrets ---------------------------------------------------------------------------

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    clear();
    _bytes = other._bytes;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    _bytes = std::move(other._bytes);
  }
  return *this;
}

void SecretBytes::shrink(std::size_t size) {
  if (size >= _bytes.size()) return;
  OPENSSL_cleanse(_bytes.data() + size, _bytes.size() - size);
  _bytes.resize(size);  // shrinking never reallocates
}

void SecretBytes::clear() noexcept {
  if (!_bytes.empty()) OPENSSL_cleanse(_bytes.data(), _bytes.size());
  _bytes.clear();
}

PairingKey::~PairingKey() {
  OPENSSL_cleanse(_bytes.data(), _bytes.size());
}

PairingKey PairingKey::random() {
  PairingKey k;
  if (RAND_priv_bytes(k._bytes.data(), static_cast<int>(k._bytes.size())) != 1) {
    throw_openssl("no random bytes for the pairing key");
  }
  return k;
}

std::optional<PairingKey> PairingKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != SIZE) return std::nullopt;
  PairingKey k;
  std::copy(bytes.begin(), bytes.end(), k._bytes.begin());
  return k;
}

bool operator==(const PairingKey& a, const PairingKey& b) {
  return CRYPTO_memcmp(a._bytes.data(), b._bytes.data(), PairingKey::SIZE) == 0;
}

// ---- identity --------------------------------------------------------------------------

std::string Identity::fp_hex() const {
  return to_hex(fp);
}

std::string Identity::pairing_uri(std::string_view host, int port) const {
  // Only our own adapter addresses belong here; anything else could smuggle parameters in.
  if (!netinfo::parse_ipv4(host)) {
    throw std::invalid_argument("pairing link needs an IPv4 address, got \"" + std::string(host) +
                                "\"");
  }
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("pairing link port out of range: " + std::to_string(port));
  }
  return "orvella://pair?v=1&h=" + std::string(host) + "&p=" + std::to_string(port) +
         "&fp=" + fp_hex() + "&k=" + base64url_unpadded(k.bytes()) + "&n=" + percent_encode(name);
}

std::shared_ptr<SSL_CTX> Identity::server_context() const {
  ERR_clear_error();
  const std::string what = "cannot use " + pem_path.string() + " for TLS";
  const auto pem = platform::read_private(pem_path, MAX_PEM_BYTES);
  if (!pem) throw std::runtime_error(what + ": file unreadable");

  const BioPtr cert_bio = read_only_bio(*pem);
  const BioPtr key_bio = read_only_bio(*pem);
  if (!cert_bio || !key_bio) throw_openssl(what);
  const X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, no_password, nullptr));
  if (!cert) throw_openssl(what + ": no certificate");
  const PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr));
  if (!key) throw_openssl(what + ": no private key");

  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw_openssl("cannot make a TLS context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    throw_openssl("cannot require TLS 1.3");
  }
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) throw_openssl(what);
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) throw_openssl(what);
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw_openssl(what + ": key does not match the certificate");
  }
  // Phones are authenticated by the pairing key inside the session, not by certificates.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // No session tickets: phones never resume, and a phone that closes without having read
  // its tickets would reset the connection instead of closing it cleanly.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
}

IdentityPem make_identity_pem(std::string_view name) {
  ERR_clear_error();
  const PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw_openssl("cannot make a P-256 key");

  const X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    throw_openssl("cannot make a certificate");
  }

  const BnPtr serial(BN_new());
  if (!serial) throw_openssl("cannot make a serial number");
  do {
    if (BN_rand(serial.get(), SERIAL_BITS, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      throw_openssl("cannot make a serial number");
    }
  } while (BN_is_zero(serial.get()));
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    throw_openssl("cannot set the serial number");
  }

  const std::string cn = cut_utf8("Orvella " + std::string(name), MAX_CN_CHARS);
  const NamePtr subject(X509_NAME_new());
  if (!subject ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), subject.get()) != 1) {
    throw_openssl("cannot set the certificate name");
  }

  // Backdated a day so a phone whose clock runs behind still accepts a fresh certificate.
  const std::time_t now = std::time(nullptr);
  if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, -1, 0) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, CERT_DAYS, 0) == nullptr) {
    throw_openssl("cannot set the certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) throw_openssl("cannot set the public key");

  const BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) throw_openssl("cannot make basic constraints");
  constraints->ca = 0;
  if (X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints.get(), 1,
                        X509V3_ADD_DEFAULT) != 1) {
    throw_openssl("cannot add basic constraints");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    throw_openssl("cannot sign the certificate");
  }

  // A secure-memory BIO clears its buffer when freed: it holds the private key in clear.
  const BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    throw_openssl("cannot write the identity PEM");
  }
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &text);
  if (len <= 0 || text == nullptr) throw_openssl("cannot write the identity PEM");

  IdentityPem made;
  made.pem = SecretBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(len)));
  made.cert_der = der_of(cert.get());
  return made;
}

// ---- store -----------------------------------------------------------------------------

fs::path data_dir() {
  fs::path dir = platform::env_path("ORVELLA_DATA_DIR").value_or(fs::path());
  if (dir.empty()) dir = platform::default_data_dir();
  platform::make_private_dir(dir);
  return dir;
}

std::string pc_name_from(std::string_view system_name, std::string_view host_name) {
  std::string raw(system_name);
  if (raw.empty()) raw = std::string(host_name.substr(0, host_name.find('.')));
  std::string name = protocol::clean_text(raw);
  return name.empty() ? "PC" : name;
}

std::string pc_name() {
  return pc_name_from(platform::system_name(), platform::host_name());
}

Identity load_or_create() {
  return load_or_create(data_dir(), pc_name());
}

Identity load_or_create(const fs::path& dir, const std::string& name) {
  platform::make_private_dir(dir);
  const fs::path pem_path = dir / PEM_FILE;

  std::optional<std::vector<std::uint8_t>> cert_der;
  if (const auto pem = platform::read_private(pem_path, MAX_PEM_BYTES)) {
    cert_der = first_certificate_der(*pem);
  }
  if (!cert_der) {
    IdentityPem made = make_identity_pem(name);
    write_private(pem_path, made.pem.view());
    cert_der = std::move(made.cert_der);
  }

  // The fp file is only a copy for other tools; the certificate is the truth.
  const Fingerprint fp = sha256(*cert_der);
  const auto stored_fp = platform::read_private(dir / FP_FILE, fp.size() + 1);
  if (!stored_fp || !std::ranges::equal(stored_fp->view(), fp)) {
    write_private(dir / FP_FILE, fp);
  }

  std::optional<PairingKey> k = load_key(dir / KEY_FILE);
  if (!k) {
    k = PairingKey::random();
    store_key(dir / KEY_FILE, *k);
  }
  return Identity{pem_path, fp, *k, name};
}

Identity forget_paired_phones(const Identity& identity) {
  const PairingKey k = PairingKey::random();
  store_key(identity.pem_path.parent_path() / KEY_FILE, k);
  return Identity{identity.pem_path, identity.fp, k, identity.name};
}

}  // namespace orvella::pairing
