#include "tools/ovl1-phone/pairing_link.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include "orvella/netinfo/lan.h"

namespace orvella::phone {

namespace {

constexpr std::string_view PREFIX = "orvella://pair?";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

template <std::size_t N>
std::array<std::uint8_t, N> decode_hex(std::string_view text, const char* what) {
  std::array<std::uint8_t, N> out{};
  if (text.size() != 2 * N) {
    throw std::invalid_argument(std::string(what) + " must be " + std::to_string(2 * N) +
                                " hexadecimal digits");
  }
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument(std::string(what) + " is not hexadecimal");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// 32 bytes as unpadded URL-safe base64 are 43 characters.
std::array<std::uint8_t, protocol::K_LEN> decode_key(std::string_view text) {
  if (text.size() != 43) throw std::invalid_argument("k must be 43 base64url characters");
  std::array<std::uint8_t, protocol::K_LEN> out{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) throw std::invalid_argument("k is not base64url");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n < out.size()) out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // 43 x 6 = 258 bits: 256 of key and 2 that must be zero in a canonical encoding.
  if ((acc & ((1u << bits) - 1)) != 0) throw std::invalid_argument("k is not canonical base64url");
  return out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) throw std::invalid_argument("broken percent escape");
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("broken percent escape");
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

PairingInfo parse_pairing_link(std::string_view link) {
  if (link.substr(0, PREFIX.size()) != PREFIX) {
    throw std::invalid_argument("not an orvella://pair link");
  }
  std::map<std::string, std::string> params;
  std::string_view query = link.substr(PREFIX.size());
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    params[std::string(part.substr(0, eq))] = percent_decode(part.substr(eq + 1));
  }
  const auto need = [&](const char* key) -> const std::string& {
    const auto it = params.find(key);
    if (it == params.end()) throw std::invalid_argument(std::string("the link has no ") + key);
    return it->second;
  };

  if (need("v") != "1") throw std::invalid_argument("unknown link version " + need("v"));
  PairingInfo info;
  info.host = need("h");
  if (!netinfo::parse_ipv4(info.host)) throw std::invalid_argument("h is not an IPv4 address");
  const std::string& p = need("p");
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), info.port);
  if (ec != std::errc() || end != p.data() + p.size() || info.port < 1 || info.port > 65535) {
    throw std::invalid_argument("p is not a port number");
  }
  info.fp = decode_hex<protocol::FP_LEN>(need("fp"), "fp");
  info.k = decode_key(need("k"));
  if (const auto it = params.find("n"); it != params.end()) info.pc_name = it->second;
  return info;
}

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
