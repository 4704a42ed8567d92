#include "tools/ovl1-phone/pairing_link.h"

#include <QByteArray>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "orvella/base/hex.h"
#include "orvella/netinfo/lan.h"

namespace orvella::phone {

namespace {

constexpr std::string_view PREFIX = "orvella://pair?";

template <std::size_t N>
std::array<std::uint8_t, N> decode_hex(std::string_view text, const char* what) {
  // The length is checked before decoding so the copy below fills the N-byte array from exactly
  // 2*N digits; for FP_LEN this means 64 digits.
  if (text.size() != 2 * N) {
    throw std::invalid_argument(std::string(what) + " must be " + std::to_string(2 * N) +
                                " hexadecimal digits");
  }
  const std::optional<std::vector<std::uint8_t>> bytes = from_hex(text);
  if (!bytes) throw std::invalid_argument(std::string(what) + " is not hexadecimal");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// 32 bytes as unpadded URL-safe base64 are 43 characters. Qt decodes; the re-encoding check
// refuses the non-canonical spellings (non-zero spare bits) that Qt would accept.
std::array<std::uint8_t, protocol::K_LEN> decode_key(std::string_view text) {
  // 32 bytes are 256 bits, which need 256/6 rounded up, or 43, characters; 43*6 = 258 leaves the 2
  // spare bits the canonical check below is about.
  if (text.size() != 43) throw std::invalid_argument("k must be 43 base64url characters");
  constexpr auto options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                           QByteArray::AbortOnBase64DecodingErrors;
  // QByteArray takes pointer and size because the string_view need not be null-terminated.
  const QByteArray encoded(text.data(), static_cast<qsizetype>(text.size()));
  const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(encoded, options);
  if (!decoded || decoded.decoded.size() != static_cast<qsizetype>(protocol::K_LEN))
    throw std::invalid_argument("k is not base64url");
  if (decoded.decoded.toBase64(options) != encoded)
    throw std::invalid_argument("k is not canonical base64url");
  std::array<std::uint8_t, protocol::K_LEN> out{};
  std::copy(decoded.decoded.begin(), decoded.decoded.end(), out.begin());
  return out;
}

// Reads the whole file as raw bytes; an empty file gives an empty vector, which read_data_dir then
// refuses by its size check.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string percent_decode(std::string_view text) {
  // Qt decodes leniently; a link with a broken escape is refused instead.
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || !from_hex(text.substr(i + 1, 2)))
      throw std::invalid_argument("broken percent escape");
  }
  return QByteArray::fromPercentEncoding(
             QByteArray(text.data(), static_cast<qsizetype>(text.size())))
      .toStdString();
}

PairingInfo parse_pairing_link(std::string_view link) {
  // A link shorter than the prefix yields a shorter substr, which cannot compare equal, so it is
  // refused too.
  if (link.substr(0, PREFIX.size()) != PREFIX) {
    throw std::invalid_argument("not an orvella://pair link");
  }
  std::map<std::string, std::string> params;
  std::string_view query = link.substr(PREFIX.size());
  // Parts without '=' are skipped, and a repeated name keeps its last value because the later
  // assignment overwrites. Only values are percent-decoded, not names.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    params[std::string(part.substr(0, eq))] = percent_decode(part.substr(eq + 1));
  }
  // Returns a reference into params, which stays valid for the rest of this function.
  const auto need = [&](const char* key) -> const std::string& {
    const auto it = params.find(key);
    if (it == params.end()) throw std::invalid_argument(std::string("the link has no ") + key);
    return it->second;
  };

  // The version must be exactly "1"; "01" or "1.0" is refused.
  if (need("v") != "1") throw std::invalid_argument("unknown link version " + need("v"));
  PairingInfo info;
  info.host = need("h");
  if (!netinfo::parse_ipv4(info.host)) throw std::invalid_argument("h is not an IPv4 address");
  const std::string& p = need("p");
  // from_chars reads a plain decimal int; the end check refuses trailing text such as "7000x", and
  // "0" or "70000" fail the range check.
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), info.port);
  if (ec != std::errc() || end != p.data() + p.size() || info.port < 1 || info.port > 65535) {
    throw std::invalid_argument("p is not a port number");
  }
  info.fp = decode_hex<protocol::FP_LEN>(need("fp"), "fp");
  info.k = decode_key(need("k"));
  // n is optional; without it pc_name stays empty.
  if (const auto it = params.find("n"); it != params.end()) info.pc_name = it->second;
  return info;
}

// host and port are stored as given, without checks. fp is read first, so a missing fp is reported
// before anything about pairing.key.
PairingInfo read_data_dir(const std::filesystem::path& dir, std::string host, int port) {
  const auto fp = read_file(dir / "fp");
  const auto k = read_file(dir / "pairing.key");
  if (fp.size() != protocol::FP_LEN)
    throw std::runtime_error("fp in " + dir.string() + " is not 32 bytes");
  if (k.size() != protocol::K_LEN) {
    throw std::runtime_error("pairing.key in " + dir.string() + " is not 32 bytes");
  }
  PairingInfo info;
  info.host = std::move(host);
  info.port = port;
  std::copy(fp.begin(), fp.end(), info.fp.begin());
  std::copy(k.begin(), k.end(), info.k.begin());
  return info;
}

}  // namespace orvella::phone
