/*
 * Checks the ovl1-phone side of pairing against the PC side: a link made by
 * pairing::Identity::pairing_uri parses back to the same host, port, fingerprint, key and PC name,
 * and read_data_dir reads the same fingerprint and key from the folder that load_or_create wrote.
 * Malformed links, data files of the wrong size and broken percent escapes must each throw.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvella/pairing/identity.h"
#include "tests/support/temp_dir.h"
#include "tools/ovl1-phone/pairing_link.h"

namespace orvella::phone {
namespace {

using testing_support::TempDir;

TEST(PairingLink, ReadsWhatThePcWrites) {
  TempDir dir;
  // The slash in the name has to survive the link's percent-encoding and come back unchanged.
  const pairing::Identity id = pairing::load_or_create(dir.path(), "Studio PC/2");
  const PairingInfo info = parse_pairing_link(id.pairing_uri("192.168.1.2", 7000));
  EXPECT_EQ(info.host, "192.168.1.2");
  EXPECT_EQ(info.port, 7000);
  EXPECT_EQ(info.fp, id.fp);
  EXPECT_TRUE(std::equal(info.k.begin(), info.k.end(), id.k.bytes().begin()));
  EXPECT_EQ(info.pc_name, "Studio PC/2");

  // Host and port come from the arguments, not the folder: the link said 7000, and the result says
  // 7100.
  const PairingInfo from_dir = read_data_dir(dir.path(), "127.0.0.1", 7100);
  EXPECT_EQ(from_dir.fp, id.fp);
  EXPECT_EQ(from_dir.k, info.k);
  EXPECT_EQ(from_dir.port, 7100);
}

TEST(PairingLink, RefusesBrokenLinks) {
  // 64 hex digits and 43 unpadded base64url characters (32 bytes) are the well-formed lengths;
  // each case below breaks one field of an otherwise good link.
  const std::string fp(64, 'a');
  const std::string k = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
  const auto link = [&](const std::string& v, const std::string& h, const std::string& p,
                        const std::string& f, const std::string& key) {
    return "orvella://pair?v=" + v + "&h=" + h + "&p=" + p + "&fp=" + f + "&k=" + key + "&n=PC";
  };
  const PairingInfo good = parse_pairing_link(link("1", "10.0.0.2", "7000", fp, k));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(good.k[static_cast<std::size_t>(i)], i);

  struct Case {
    const char* what;
    std::string link;
  };
  // "k not canonical" swaps the last character for one that sets bits beyond the key's 256, "k
  // standard base64" uses '+', which only the standard alphabet has, and "no k" drops the name
  // along with the key.
  const Case cases[] = {
      {"other scheme", "https://pair?v=1"},
      {"version 2", link("2", "10.0.0.2", "7000", fp, k)},
      {"host name", link("1", "pc.local", "7000", fp, k)},
      {"port 0", link("1", "10.0.0.2", "0", fp, k)},
      {"port 65536", link("1", "10.0.0.2", "65536", fp, k)},
      {"port with junk", link("1", "10.0.0.2", "70a", fp, k)},
      {"short fp", link("1", "10.0.0.2", "7000", fp.substr(1), k)},
      {"fp not hex", link("1", "10.0.0.2", "7000", "g" + fp.substr(1), k)},
      {"k padded", link("1", "10.0.0.2", "7000", fp, k + "=")},
      {"k standard base64", link("1", "10.0.0.2", "7000", fp, "+" + k.substr(1))},
      {"k not canonical", link("1", "10.0.0.2", "7000", fp, k.substr(0, 42) + "9")},
      {"no k", "orvella://pair?v=1&h=10.0.0.2&p=7000&fp=" + fp},
      {"broken escape", link("1", "10.0.0.2", "7000", fp, k) + "%4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(parse_pairing_link(c.link), std::invalid_argument);
  }
}

TEST(PairingLink, DataFolderFilesMustBe32Bytes) {
  TempDir dir;
  // The fp file has the required 32 bytes, so only the key file is at fault: first 31 bytes long,
  // then missing.
  std::ofstream(dir.path() / "fp", std::ios::binary) << std::string(32, 'f');
  std::ofstream(dir.path() / "pairing.key", std::ios::binary) << std::string(31, 'k');
  EXPECT_THROW(read_data_dir(dir.path(), "127.0.0.1", 7000), std::runtime_error);
  std::filesystem::remove(dir.path() / "pairing.key");
  EXPECT_THROW(read_data_dir(dir.path(), "127.0.0.1", 7000), std::runtime_error);
}

TEST(PercentDecode, Escapes) {
  // Escaped bytes come out raw, so %C3%A4 stays two bytes of UTF-8; an escape cut short or holding
  // non-hex digits throws.
  EXPECT_EQ(percent_decode("Studio%20PC%2F%C3%A4"), "Studio PC/\xC3\xA4");
  EXPECT_THROW(percent_decode("%2"), std::invalid_argument);
  EXPECT_THROW(percent_decode("%zz"), std::invalid_argument);
}

}  // namespace
}  // namespace orvella::phone
