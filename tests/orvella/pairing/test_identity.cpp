#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orvella/base/unique_fd.h"
#include "orvella/pairing/identity.h"
#include "tests/support/env_override.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace orvella::pairing {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// ---- helpers ---------------------------------------------------------------------------

using testing_support::TempDir;

using testing_support::EnvOverride;

class UmaskOverride {
 public:
  explicit UmaskOverride(mode_t mask) : _old(::umask(mask)) {}
  ~UmaskOverride() { ::umask(_old); }

 private:
  mode_t _old;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string as_string(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every write goes through a rename, so an unchanged inode means the file was not written.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

const std::set<std::string> THREE_FILES{"identity.pem", "fp", "pairing.key"};

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs the openssl command line (no shell) with a time limit; standard output, then standard
// error.
CommandResult openssl(const std::vector<std::string>& args) {
  try {
    const testing_support::ProgramRun run =
        testing_support::run_program("openssl", args, Seconds(30.0));
    return {run.status, run.out + run.err};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
}

bool have_openssl_cli() {
  return openssl({"version"}).status == 0;
}

// ---- the store -------------------------------------------------------------------------

class Store : public testing::Test {
 protected:
  fs::path dir() const { return _tmp.path() / "data"; }
  Identity load() { return load_or_create(dir(), "Studio PC"); }
  fs::path file(std::string_view name) const { return dir() / name; }
  std::map<std::string, ino_t> inodes() const {
    std::map<std::string, ino_t> result;
    for (const auto& name : THREE_FILES) result[name] = inode_of(file(name));
    return result;
  }
  void SetUp() override { fs::create_directory(dir()); }

  TempDir _tmp;
};

TEST_F(Store, FirstStartWritesThreeOwnerOnlyFilesEvenUnderAPermissiveUmask) {
  const UmaskOverride umask(0);
  EnvOverride env;
  const fs::path data = _tmp.path() / "not" / "yet" / "there";
  env.set("ORVELLA_DATA_DIR", data.string());

  const Identity id = load_or_create();

  EXPECT_EQ(names_in(data), THREE_FILES);
  EXPECT_EQ(mode_of(data), 0700u);
  for (const auto& name : THREE_FILES) EXPECT_EQ(mode_of(data / name), 0600u) << name;
  EXPECT_EQ(id.pem_path, data / "identity.pem");
  EXPECT_EQ(id.name, pc_name());
  EXPECT_EQ(read_file(data / "fp"), as_string(id.fp));
  EXPECT_EQ(read_file(data / "pairing.key"), as_string(id.k.bytes()));
  EXPECT_NE(id.k, PairingKey());

  // Key PEM first (PKCS#8, unencrypted), the certificate right behind it.
  const std::string pem = read_file(id.pem_path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem.substr(0, 40);
  EXPECT_THAT(pem, HasSubstr("-----END PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
}

TEST_F(Store, SecondStartWritesNothingAndYieldsTheSameIdentity) {
  const Identity first = load();
  const auto before = inodes();
  const Identity second = load();
  EXPECT_EQ(inodes(), before);
  EXPECT_EQ(names_in(dir()), THREE_FILES);
  EXPECT_EQ(second.fp, first.fp);
  EXPECT_EQ(second.k, first.k);
  EXPECT_EQ(second.pem_path, first.pem_path);
}

struct RepairCase {
  const char* what;
  std::function<void(const fs::path& dir)> damage;
  bool same_fp;
  bool same_k;
  std::set<std::string> rewritten;
};

void PrintTo(const RepairCase& c, std::ostream* os) {
  *os << c.what;
}

class Repair : public Store, public testing::WithParamInterface<RepairCase> {};

TEST_P(Repair, ReplacesOnlyWhatIsUnusable) {
  const RepairCase& c = GetParam();
  const Identity before = load();
  c.damage(dir());
  const auto inodes_before = inodes();

  const Identity after = load();

  EXPECT_EQ(after.fp == before.fp, c.same_fp);
  EXPECT_EQ(after.k == before.k, c.same_k);
  for (const auto& name : THREE_FILES) {
    EXPECT_EQ(inode_of(file(name)) != inodes_before.at(name), c.rewritten.contains(name)) << name;
    EXPECT_EQ(mode_of(file(name)), 0600u) << name;
  }
  EXPECT_EQ(names_in(dir()), THREE_FILES);
  EXPECT_EQ(read_file(file("fp")), as_string(after.fp));
  EXPECT_EQ(read_file(file("pairing.key")), as_string(after.k.bytes()));
  // Whatever was repaired, the files make a working TLS server again.
  EXPECT_TRUE(after.server_context());
}

void remove_file(const fs::path& dir, const char* name) {
  fs::remove(dir / name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Repair,
    testing::Values(
        RepairCase{"KeyDeleted",
                   [](auto& d) { remove_file(d, "pairing.key"); },
                   true,
                   false,
                   {"pairing.key"}},
        RepairCase{"PemDeleted",
                   [](auto& d) { remove_file(d, "identity.pem"); },
                   false,
                   true,
                   {"identity.pem", "fp"}},
        RepairCase{"FpDeleted", [](auto& d) { remove_file(d, "fp"); }, true, true, {"fp"}},
        RepairCase{"FpWrong",
                   [](auto& d) { write_file(d / "fp", std::string(32, 'x')); },
                   true,
                   true,
                   {"fp"}},
        RepairCase{"FpTooLong",
                   [](auto& d) { write_file(d / "fp", read_file(d / "fp") + "x"); },
                   true,
                   true,
                   {"fp"}},
        RepairCase{"Key31Bytes",
                   [](auto& d) { write_file(d / "pairing.key", std::string(31, 'k')); },
                   true,
                   false,
                   {"pairing.key"}},
        RepairCase{"Key33Bytes",
                   [](auto& d) { write_file(d / "pairing.key", std::string(33, 'k')); },
                   true,
                   false,
                   {"pairing.key"}},
        RepairCase{"KeyEmpty",
                   [](auto& d) { write_file(d / "pairing.key", ""); },
                   true,
                   false,
                   {"pairing.key"}},
        RepairCase{"PemGarbage",
                   [](auto& d) { write_file(d / "identity.pem", "not a certificate\n"); },
                   false,
                   true,
                   {"identity.pem", "fp"}},
        RepairCase{"PemCertificateDamaged",
                   [](auto& d) {
                     std::string pem = read_file(d / "identity.pem");
                     const auto at = pem.find("-----BEGIN CERTIFICATE-----\n") + 40;
                     pem[at] = pem[at] == 'A' ? 'B' : 'A';
                     pem.insert(at, "!!");
                     write_file(d / "identity.pem", pem);
                   },
                   false,
                   true,
                   {"identity.pem", "fp"}},
        RepairCase{"PemEmpty",
                   [](auto& d) { write_file(d / "identity.pem", ""); },
                   false,
                   true,
                   {"identity.pem", "fp"}},
        RepairCase{"AllDeleted",
                   [](auto& d) {
                     for (const auto& name : THREE_FILES) fs::remove(d / name);
                   },
                   false,
                   false,
                   {"identity.pem", "fp", "pairing.key"}}),
    [](const testing::TestParamInfo<RepairCase>& info) { return info.param.what; });

TEST_F(Store, OnlyTheCertificateIsExaminedADamagedKeyFailsTheTlsContext) {
  const Identity before = load();
  const std::string pem = read_file(file("identity.pem"));
  const std::string cert_only = pem.substr(pem.find("-----BEGIN CERTIFICATE-----"));
  write_file(file("identity.pem"), cert_only);
  const auto inodes_before = inodes();

  const Identity after = load();
  EXPECT_EQ(after.fp, before.fp);
  EXPECT_EQ(inodes(), inodes_before);
  EXPECT_THROW(after.server_context(), std::runtime_error);
}

TEST_F(Store, ForgetReplacesOnlyTheKeyAndTheOldKeyIsGone) {
  const UmaskOverride umask(0);
  const Identity old_id = load();
  const std::string old_key = read_file(file("pairing.key"));
  const auto inodes_before = inodes();

  const Identity new_id = forget_paired_phones(old_id);

  EXPECT_NE(new_id.k, old_id.k);
  EXPECT_EQ(new_id.fp, old_id.fp);
  EXPECT_EQ(new_id.pem_path, old_id.pem_path);
  EXPECT_EQ(new_id.name, old_id.name);
  const std::string stored = read_file(file("pairing.key"));
  EXPECT_NE(stored, old_key);
  EXPECT_EQ(stored, as_string(new_id.k.bytes()));
  EXPECT_EQ(mode_of(file("pairing.key")), 0600u);
  EXPECT_EQ(inode_of(file("identity.pem")), inodes_before.at("identity.pem"));
  EXPECT_EQ(inode_of(file("fp")), inodes_before.at("fp"));
  EXPECT_EQ(names_in(dir()), THREE_FILES);
  // The next start picks up the new key.
  EXPECT_EQ(load().k, new_id.k);
}

TEST_F(Store, WriteFailureReachesTheCallerAndLeavesNoTemporaryFile) {
  const Identity id = load();
  fs::remove(file("pairing.key"));
  // A folder in the key's place cannot be renamed over.
  fs::create_directories(file("pairing.key") / "occupied");

  EXPECT_THROW(forget_paired_phones(id), std::system_error);
  EXPECT_THROW(load(), std::system_error);
  EXPECT_FALSE(fs::exists(file("pairing.key.tmp")));
}

// ---- private file write ----------------------------------------------------------------

TEST_F(Store, PrivateWriteTightensAStaleTemporaryFile) {
  const UmaskOverride umask(0);
  write_file(file("pairing.key.tmp"), "stale content that is longer than the new one");
  fs::permissions(file("pairing.key.tmp"), fs::perms(0666));
  const std::vector<std::uint8_t> data{1, 2, 3};

  write_private(file("pairing.key"), data);

  EXPECT_EQ(read_file(file("pairing.key")), "\x01\x02\x03");
  EXPECT_EQ(mode_of(file("pairing.key")), 0600u);
  EXPECT_FALSE(fs::exists(file("pairing.key.tmp")));
}

TEST_F(Store, PrivateWriteDoesNotFollowAPlantedLink) {
  const fs::path elsewhere = _tmp.path() / "elsewhere";
  write_file(elsewhere, "untouched");
  fs::create_symlink(elsewhere, file("pairing.key.tmp"));
  const std::vector<std::uint8_t> data{9, 9};

  EXPECT_THROW(write_private(file("pairing.key"), data), std::system_error);
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_FALSE(fs::exists(file("pairing.key")));
}

// ---- data folder -----------------------------------------------------------------------

struct DirCase {
  const char* what;
  std::optional<std::string> override_dir;  // relative to the temporary folder
  std::optional<std::string> xdg;
  std::string expected;
};

void PrintTo(const DirCase& c, std::ostream* os) {
  *os << c.what;
}

class DataDir : public testing::TestWithParam<DirCase> {};

TEST_P(DataDir, FollowsTheOverrideThenXdgThenHomeAndIsOwnerOnly) {
  const DirCase& c = GetParam();
  TempDir tmp;
  const auto in_tmp = [&](const std::optional<std::string>& rel) -> std::optional<std::string> {
    if (!rel) return std::nullopt;
    return rel->empty() ? "" : (tmp.path() / *rel).string();
  };
  EnvOverride env;
  env.set("ORVELLA_DATA_DIR", in_tmp(c.override_dir));
  env.set("XDG_CONFIG_HOME", in_tmp(c.xdg));
  env.set("HOME", (tmp.path() / "home").string());
  const fs::path expected = tmp.path() / c.expected;

  EXPECT_EQ(data_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(mode_of(expected), 0700u);

  // Made owner-only again on every lookup, even when its rights were widened meanwhile.
  fs::permissions(expected, fs::perms(0755));
  EXPECT_EQ(data_dir(), expected);
  EXPECT_EQ(mode_of(expected), 0700u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataDir,
    testing::Values(DirCase{"OverrideUsedUnchanged", "over/ride", "xdg", "over/ride"},
                    DirCase{"OverrideEmpty", "", "xdg", "xdg/Orvella"},
                    DirCase{"Xdg", std::nullopt, "xdg", "xdg/Orvella"},
                    DirCase{"XdgEmpty", std::nullopt, "", "home/.config/Orvella"},
                    DirCase{"Home", std::nullopt, std::nullopt, "home/.config/Orvella"}),
    [](const testing::TestParamInfo<DirCase>& info) { return info.param.what; });

TEST(DataDirFailure, AFileInThePlaceOfTheFolderIsAnError) {
  TempDir tmp;
  write_file(tmp.path() / "data", "a file");
  EnvOverride env;
  env.set("ORVELLA_DATA_DIR", (tmp.path() / "data").string());
  EXPECT_THROW(data_dir(), std::system_error);
}

// ---- PC name ---------------------------------------------------------------------------

struct NameCase {
  std::string system_name;
  std::string host_name;
  std::string expected;
};

// Shown in test names: both inputs with anything but printable ASCII escaped.
void PrintTo(const NameCase& c, std::ostream* os) {
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const unsigned char ch : text) {
      if (ch >= 0x20 && ch < 0x7f) {
        out += static_cast<char>(ch);
      } else {
        out += "\\x";
        out += "0123456789abcdef"[ch >> 4];
        out += "0123456789abcdef"[ch & 15];
      }
    }
    return out;
  };
  *os << '"' << escaped(c.system_name) << "\" \"" << escaped(c.host_name) << '"';
}

class PcName : public testing::TestWithParam<NameCase> {};

TEST_P(PcName, CleansTrimsCutsAndFallsBack) {
  const NameCase& c = GetParam();
  EXPECT_EQ(pc_name_from(c.system_name, c.host_name), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PcName,
    testing::Values(NameCase{"Studio PC", "studio.lan", "Studio PC"},
                    NameCase{"", "studio.local.lan", "studio"}, NameCase{"", "studio", "studio"},
                    NameCase{"", "", "PC"}, NameCase{"", ".hidden", "PC"},
                    NameCase{"\xE2\x80\x8B", "host", "PC"},  // a lone zero-width space
                    NameCase{"  B\xC3\xBCro-PC\t ", "x", "B\xC3\xBCro-PC"},
                    NameCase{"", "my\x01host.lan", "myhost"},
                    NameCase{"iPhone", "", "iPhone"},  // a real name, not the phone fallback
                    NameCase{std::string(70, 'n'), "", std::string(64, 'n')}));

TEST(PcNameOfThisMachine, IsItsHostNameUpToTheFirstDot) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(pc_name(), pc_name_from("", host));
  EXPECT_FALSE(pc_name().empty());
}

// ---- pairing link ----------------------------------------------------------------------

Identity fixed_identity(std::string name) {
  Identity id;
  for (std::size_t i = 0; i < id.fp.size(); ++i) id.fp[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> k{0xfb, 0xff, 0xbf};
  for (int b = 100; b < 129; ++b) k.push_back(static_cast<std::uint8_t>(b));
  id.k = *PairingKey::from_bytes(k);
  id.name = std::move(name);
  return id;
}

TEST(PairingUri, MatchesTheLinkFormatByteForByte) {
  EXPECT_EQ(fixed_identity("Studio PC").pairing_uri("192.168.1.2", 7000),
            "orvella://pair?v=1&h=192.168.1.2&p=7000"
            "&fp=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "&k=-_-_ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4A&n=Studio%20PC");
}

TEST(PairingUri, PercentEncodesEveryByteButTheUnreservedOnes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"B\xC3\xBCro/PC ~_.-", "B%C3%BCro%2FPC%20~_.-"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "%E6%97%A5%E6%9C%AC"},
      {"a+b&c=d#e?f%", "a%2Bb%26c%3Dd%23e%3Ff%25"},
      {"AZaz09", "AZaz09"}};
  for (const auto& [name, encoded] : cases) {
    const std::string uri = fixed_identity(name).pairing_uri("10.0.0.1", 7100);
    EXPECT_TRUE(uri.ends_with("&n=" + encoded)) << uri;
  }
}

TEST(PairingUri, KeyIsUrlSafeBase64Of43CharactersWithoutPadding) {
  const auto link = testing::MatchesRegex(
      "orvella://pair\\?v=1&h=10\\.0\\.0\\.9&p=7000&fp=[0-9a-f]{64}&k=[A-Za-z0-9_-]{43}&n=PC");
  for (int i = 0; i < 64; ++i) {
    Identity id = fixed_identity("PC");
    id.k = PairingKey::random();
    ASSERT_THAT(id.pairing_uri("10.0.0.9", 7000), link);
  }
}

TEST(PairingUri, RefusesAHostOrPortThatWouldBreakTheLink) {
  const Identity id = fixed_identity("PC");
  for (const char* host : {"", "studio.lan", "10.0.0.1&k=x", "::1", "10.0.0.256"}) {
    EXPECT_THROW(id.pairing_uri(host, 7000), std::invalid_argument) << host;
  }
  EXPECT_THROW(id.pairing_uri("10.0.0.1", 0), std::invalid_argument);
  EXPECT_THROW(id.pairing_uri("10.0.0.1", 65536), std::invalid_argument);
  EXPECT_NO_THROW(id.pairing_uri("10.0.0.1", 65535));
}

// ---- certificate -----------------------------------------------------------------------

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr read_certificate(const fs::path& pem_path) {
  const std::string pem = read_file(pem_path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::string common_name(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

TEST_F(Store, CertificateIsExactlyTheDescribedOne) {
  const std::time_t now = std::time(nullptr);
  const Identity id = load();
  const X509Ptr cert = read_certificate(id.pem_path);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(common_name(cert.get()), "Orvella Studio PC");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_FALSE(BN_is_zero(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 159);

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  EXPECT_EQ(days, 7306);
  EXPECT_EQ(seconds, 0);
  std::time_t not_before_limit = now - 86400 - 120;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert.get()), &not_before_limit), 0);
  not_before_limit = now - 86400 + 120;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &not_before_limit), 0);

  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_basic_constraints);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> constraints(
      static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext)), BASIC_CONSTRAINTS_free);
  ASSERT_TRUE(constraints);
  EXPECT_EQ(constraints->ca, 0);
  EXPECT_EQ(constraints->pathlen, nullptr);

  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), key), 1);  // signed by its own key
}

TEST(Certificate, CommonNameIsCutTo64Characters) {
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "\xC3\xA9";  // é, two bytes each
  const IdentityPem made = make_identity_pem(long_name);
  const unsigned char* der = made.cert_der.data();
  const X509Ptr cert(d2i_X509(nullptr, &der, long(made.cert_der.size())), X509_free);
  ASSERT_TRUE(cert);
  std::string expected = "Orvella ";
  for (int i = 0; i < 56; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(common_name(cert.get()), expected);
}

TEST_F(Store, OpensslShowsTheCertificateAndItsFingerprint) {
  if (!have_openssl_cli()) GTEST_SKIP() << "openssl command not installed";
  const Identity id = load();

  const CommandResult text = openssl({"x509", "-noout", "-text", "-in", id.pem_path.string()});
  ASSERT_EQ(text.status, 0) << text.output;
  const std::string& out = text.output;
  EXPECT_THAT(out, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(out, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(out, HasSubstr("Issuer: CN = Orvella Studio PC\n"));
  EXPECT_THAT(out, HasSubstr("Subject: CN = Orvella Studio PC\n"));
  EXPECT_THAT(out, HasSubstr("Public-Key: (256 bit)"));
  EXPECT_THAT(out, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(out, testing::ContainsRegex("X509v3 Basic Constraints: critical\n +CA:FALSE\n"));
  // "X509v3 extensions:" heads the list; every other X509v3 line is one extension.
  int x509v3_lines = 0;
  for (auto at = out.find("X509v3 "); at != std::string::npos; at = out.find("X509v3 ", at + 1)) {
    ++x509v3_lines;
  }
  EXPECT_EQ(x509v3_lines, 2) << out;

  const testing_support::ProgramRun der = testing_support::run_program(
      "openssl", {"x509", "-outform", "der", "-in", id.pem_path.string()}, Seconds(30.0));
  ASSERT_EQ(der.status, 0) << der.err;
  Fingerprint digest{};
  SHA256(reinterpret_cast<const unsigned char*>(der.out.data()), der.out.size(), digest.data());
  EXPECT_EQ(digest, id.fp);
}

// ---- TLS server context ----------------------------------------------------------------

struct ServerSide {
  bool handshake_ok = false;
  bool peer_sent_certificate = false;
  std::string version;
};

// Accepts one loopback connection and runs the server side of the handshake with `ctx`,
// every wait bounded so a broken client cannot hang the test.
class OneShotServer {
 public:
  explicit OneShotServer(std::shared_ptr<SSL_CTX> ctx) : _ctx(std::move(ctx)) {
    _listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_listener.get(), 1) != 0 ||
        ::getsockname(_listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen on loopback");
    }
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    if (_thread.joinable()) _thread.join();
  }
  int port() const { return _port; }
  ServerSide result() {
    if (_thread.joinable()) _thread.join();
    return _result;
  }

 private:
  void serve() {
    pollfd p{_listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    const UniqueFd conn(::accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    const timeval limit{10, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(_ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), conn.get()) != 1) return;
    _result.handshake_ok = SSL_accept(ssl.get()) == 1;
    if (_result.handshake_ok) {
      _result.version = SSL_get_version(ssl.get());
      _result.peer_sent_certificate = SSL_get0_peer_certificate(ssl.get()) != nullptr;
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
  }

  std::shared_ptr<SSL_CTX> _ctx;
  UniqueFd _listener;
  int _port = 0;
  ServerSide _result;  // written by the server thread, read after join
  std::thread _thread;
};

class TlsContext : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (!have_openssl_cli()) GTEST_SKIP() << "openssl command not installed";
    // A client that hangs up early must not kill the test process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  }

  // Runs `openssl s_client` with the given protocol option, offering the PC's own
  // certificate as a client certificate so that a certificate request would show.
  std::pair<CommandResult, ServerSide> handshake(const Identity& id, const char* protocol) {
    OneShotServer server(id.server_context());
    const CommandResult client =
        openssl({"s_client", "-brief", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                 protocol, "-cert", id.pem_path.string(), "-key", id.pem_path.string()});
    return {client, server.result()};
  }
};

TEST_F(TlsContext, Tls13ClientCompletesTheHandshakeWithoutAClientCertificate) {
  const Identity id = load();
  const auto [client, server] = handshake(id, "-tls1_3");
  EXPECT_TRUE(server.handshake_ok) << client.output;
  EXPECT_EQ(server.version, "TLSv1.3");
  EXPECT_FALSE(server.peer_sent_certificate);
  EXPECT_THAT(client.output, HasSubstr("Protocol version: TLSv1.3"));
  EXPECT_THAT(client.output, HasSubstr("CN = Orvella Studio PC"));
}

TEST_F(TlsContext, Tls12ClientIsRefused) {
  const Identity id = load();
  const auto [client, server] = handshake(id, "-tls1_2");
  EXPECT_FALSE(server.handshake_ok);
  EXPECT_NE(client.status, 0) << client.output;
  EXPECT_THAT(client.output, Not(HasSubstr("CONNECTION ESTABLISHED")));
}

TEST_F(Store, ServerContextFailsForUnusableFilesWithoutQuotingThem) {
  const Identity id = load();
  const std::string pem = read_file(id.pem_path);
  const auto cert_at = pem.find("-----BEGIN CERTIFICATE-----");
  const std::string key_pem = pem.substr(0, cert_at);
  const fs::path other_dir = _tmp.path() / "other";
  fs::create_directory(other_dir);
  const std::string other_pem = read_file(load_or_create(other_dir, "Other").pem_path);
  const std::string other_cert = other_pem.substr(other_pem.find("-----BEGIN CERTIFICATE-----"));

  const std::vector<std::pair<const char*, std::string>> cases{
      {"key of another certificate", key_pem + other_cert},
      {"no certificate", key_pem},
      {"no key", pem.substr(cert_at)},
      {"damaged key", key_pem.substr(0, 60) + "AAAA" + key_pem.substr(64) + pem.substr(cert_at)}};
  for (const auto& [what, content] : cases) {
    write_file(id.pem_path, content);
    try {
      id.server_context();
      ADD_FAILURE() << what << ": no error";
    } catch (const std::runtime_error& e) {
      // The key's base64 lines must not end up in a message that may be shown or logged.
      const std::string line = key_pem.substr(28, 64);
      EXPECT_THAT(e.what(), Not(HasSubstr(line))) << what;
    }
  }
  fs::remove(id.pem_path);
  EXPECT_THROW(id.server_context(), std::runtime_error);
}

}  // namespace
}  // namespace orvella::pairing
