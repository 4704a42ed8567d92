/*
 * Builds and parses the OVL1 frames and handshake payloads, cleans the names peers send, and
 * computes the two handshake MACs. encode_frame puts a type byte and a big-endian length before a
 * payload. hello_payload, parse_auth and parse_config write or read the fixed layouts declared in
 * messages.h. Bad peer input throws ProtocolError, and wrong lengths passed in by a caller throw
 * std::invalid_argument. Names are decoded to code points, filtered, trimmed and cut, then encoded
 * back to UTF-8. mac_client and mac_server share one HMAC-SHA-256 helper and differ only in the
 * label and the order of the nonces.
 */
#include "orvella/protocol/messages.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QChar>
#include <algorithm>
#include <cstring>

namespace orvella::protocol {

namespace {

// Writes the most significant byte first, so 0x00010203 becomes 00 01 02 03; `out` must have room
// for four bytes.
void put_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// Decodes UTF-8 into code points. Each maximal ill-formed subpart becomes one U+FFFD, the
// replacement practice Unicode recommends, so one bad sequence never eats the good
// characters after it.
std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
      // After E0, a second byte of 80..9F would encode a value below U+0800, which is an overlong
      // form.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // excludes surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
      // After F0, a second byte of 80..8F would encode a value below U+10000, which is also
      // overlong.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Stray continuation bytes (80..BF), the overlong leads C0 and C1, and F5..FF each become
      // one U+FFFD and consume only that byte.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      const unsigned char lower = k == 1 ? lo : 0x80;
      const unsigned char upper = k == 1 ? hi : 0xBF;
      // On a bad or missing byte, j stays on that byte, so the next pass starts there: E2 82 41
      // yields U+FFFD then 'A'.
      if (j >= n || s[j] < lower || s[j] > upper) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    out.push_back(ok ? cp : char32_t{0xFFFD});
    i = j;
  }
  return out;
}

// Chooses 1 to 4 bytes by range; for example, U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Uses Qt's Unicode category, so tabs, no-break spaces, zero-width format characters and
// unassigned code points are dropped, while U+0020 is kept.
bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (QChar::category(cp)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return false;
    default:
      return true;
  }
}

// Requires an exact length and throws std::invalid_argument, because these values come from the
// caller.
void require_len(ByteView v, std::size_t n, const char* what) {
  if (v.size() != n)
    throw std::invalid_argument(std::string(what) + " must be " + std::to_string(n) + " bytes");
}

// Keys the HMAC with the 32-byte pairing key over label, a, b, fingerprint and phone id, which is
// 6 + 64 + 32 + 16 = 118 bytes.
Mac hmac_sha256(ByteView k, std::string_view label, ByteView a, ByteView b, ByteView fp,
                ByteView phone_id) {
  require_len(k, K_LEN, "pairing key");
  require_len(a, NONCE_LEN, "nonce");
  require_len(b, NONCE_LEN, "nonce");
  require_len(fp, FP_LEN, "fingerprint");
  require_len(phone_id, PHONE_ID_LEN, "phone id");
  // Sized for a six-byte label; the header's static_assert holds both labels to exactly six bytes,
  // so the copies below fill the array.
  std::array<std::uint8_t, 6 + 2 * NONCE_LEN + FP_LEN + PHONE_ID_LEN> msg;
  auto* p = msg.data();
  p = std::copy(label.begin(), label.end(), p);
  p = std::copy(a.begin(), a.end(), p);
  p = std::copy(b.begin(), b.end(), p);
  p = std::copy(fp.begin(), fp.end(), p);
  std::copy(phone_id.begin(), phone_id.end(), p);
  Mac mac{};
  unsigned int mac_len = 0;
  // Checking mac_len as well as the null result makes sure all 32 MAC bytes were written.
  if (HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), msg.data(), msg.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len != MAC_LEN) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return mac;
}

}  // namespace

// A ping with an empty payload encodes as 12 00 00 00 00; a payload of exactly MAX_FRAME is
// accepted.
Bytes encode_frame(std::uint8_t ftype, ByteView payload) {
  if (payload.size() > MAX_FRAME) throw std::invalid_argument("frame too large");
  Bytes frame(HEADER_LEN + payload.size());
  frame[0] = ftype;
  put_be32(&frame[1], static_cast<std::uint32_t>(payload.size()));
  // The copy is skipped for an empty payload, whose span may have no data pointer.
  if (!payload.empty()) std::memcpy(frame.data() + HEADER_LEN, payload.data(), payload.size());
  return frame;
}

// Produces "OVL1", the version byte and the 32-byte nonce, which is 37 bytes.
Bytes hello_payload(ByteView server_nonce) {
  require_len(server_nonce, NONCE_LEN, "server nonce");
  Bytes out(MAGIC.begin(), MAGIC.end());
  out.push_back(VERSION);
  out.insert(out.end(), server_nonce.begin(), server_nonce.end());
  return out;
}

// Reads nonce (32), phone id (16) and MAC (32), and whatever is left is the name, so valid lengths
// run from 80 to 144 bytes.
Auth parse_auth(ByteView payload) {
  if (payload.size() < AUTH_MIN || payload.size() > AUTH_MAX) {
    throw ProtocolError("bad AUTH length");
  }
  Auth auth;
  auto p = payload.begin();
  std::copy_n(p, NONCE_LEN, auth.phone_nonce.begin());
  p += NONCE_LEN;
  std::copy_n(p, PHONE_ID_LEN, auth.phone_id.begin());
  p += PHONE_ID_LEN;
  std::copy_n(p, MAC_LEN, auth.mac.begin());
  p += MAC_LEN;
  // A payload of exactly AUTH_MIN gives an empty name, which clean_name replaces with its default.
  auth.name = clean_name(std::string_view(reinterpret_cast<const char*>(&*p),
                                          static_cast<std::size_t>(payload.end() - p)));
  return auth;
}

// Values 0 to 3 pass through unchanged; anything else, such as 7, reads as 0.
int parse_orientation(std::uint8_t value) {
  return value <= 3 ? value : 0;
}

// For example, 07 80 04 38 3C 01 gives 1920x1080, 60 fps and orientation 1.
Config parse_config(ByteView payload) {
  if (payload.size() != 6) throw ProtocolError("bad CONFIG length");
  Config cfg;
  cfg.width = (payload[0] << 8) | payload[1];
  cfg.height = (payload[2] << 8) | payload[3];
  cfg.fps = payload[4];
  cfg.orientation = parse_orientation(payload[5]);
  // The check matters because a BE16 field can reach 65535, far above MAX_DIM.
  if (cfg.width == 0 || cfg.height == 0 || cfg.width > MAX_DIM || cfg.height > MAX_DIM) {
    throw ProtocolError("CONFIG dimensions " + std::to_string(cfg.width) + "x" +
                        std::to_string(cfg.height) + " out of range");
  }
  return cfg;
}

std::string clean_name(std::string_view utf8) {
  std::string name = clean_text(utf8);
  return name.empty() ? "iPhone" : name;
}

std::string clean_text(std::string_view utf8) {
  std::u32string kept = decode_utf8(utf8);
  std::erase_if(kept, [](char32_t cp) { return !is_printable(cp); });
  // Only U+0020 needs trimming, because the filter has already removed every other kind of space.
  const auto first = kept.find_first_not_of(U' ');
  if (first == std::u32string::npos) return {};
  const auto last = kept.find_last_not_of(U' ');
  // The cut counts code points and comes after trimming, so a cut that lands on a space leaves a
  // trailing space.
  const auto count = std::min<std::size_t>(last - first + 1, MAX_NAME);
  std::string out;
  // Reserves four bytes per code point, the UTF-8 maximum, so appending never reallocates.
  out.reserve(count * 4);
  for (char32_t cp : std::u32string_view(kept).substr(first, count)) append_utf8(out, cp);
  return out;
}

Mac mac_client(ByteView k, ByteView server_nonce, ByteView phone_nonce, ByteView fp,
               ByteView phone_id) {
  // The server nonce comes first here; mac_server reverses the order as well as using its own
  // label.
  return hmac_sha256(k, CLIENT_LABEL, server_nonce, phone_nonce, fp, phone_id);
}

Mac mac_server(ByteView k, ByteView server_nonce, ByteView phone_nonce, ByteView fp,
               ByteView phone_id) {
  return hmac_sha256(k, SERVER_LABEL, phone_nonce, server_nonce, fp, phone_id);
}

}  // namespace orvella::protocol
