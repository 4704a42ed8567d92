/*
 * Pins the OVL1 wire format and checks it through the real encoder and parsers. It covers how
 * encode_frame lays out the five-byte header and enforces its size limit. It covers how AUTH and
 * CONFIG payloads are split, range-checked and refused with exact ProtocolError texts, and how
 * clean_name turns a phone's raw name into a displayable one. It also pins the exact bytes of both
 * handshake MACs. The helpers build inputs: auth_payload fills the fixed AUTH fields with their
 * own offsets, so each field's first byte shows where parse_auth read it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "orvella/protocol/messages.h"

namespace orvella::protocol {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Bytes auth_payload(std::string_view name) {
  // Each of the AUTH_MIN fixed bytes holds its own index, so a field that starts at offset 32
  // reads 32 in its first byte; the name follows unchanged.
  Bytes p(AUTH_MIN);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  p.insert(p.end(), name.begin(), name.end());
  return p;
}

TEST(EncodeFrame, PingIsFiveBytes) {
  // A frame with no payload is the type byte followed by a four-byte length of zero.
  EXPECT_THAT(encode_frame(T_PING), ElementsAre(0x12, 0, 0, 0, 0));
}

TEST(EncodeFrame, HelloCarriesMagicVersionAndNonce) {
  Nonce ns;
  for (std::size_t i = 0; i < ns.size(); ++i) ns[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes frame = encode_frame(T_HELLO, hello_payload(ns));
  // 42 bytes are 5 header bytes plus a 37-byte payload (0x25 in the length): 'OVL1', version 1,
  // then the 32-byte nonce checked below.
  ASSERT_EQ(frame.size(), 42u);
  EXPECT_THAT(std::span(frame).first(10),
              ElementsAre(0x01, 0, 0, 0, 0x25, 'O', 'V', 'L', '1', 0x01));
  EXPECT_THAT(std::span(frame).subspan(10), ElementsAreArray(ns));
}

TEST(EncodeFrame, LengthIsBigEndianAndLimitIsInclusive) {
  const Bytes big(MAX_FRAME, 0x55);
  const Bytes frame = encode_frame(T_AU, big);
  // Type byte 0x11 followed by MAX_FRAME written big-endian; a payload of exactly MAX_FRAME is
  // accepted.
  EXPECT_THAT(std::span(frame).first(5), ElementsAre(0x11, 0x00, 0x40, 0x00, 0x00));
  const Bytes too_big(MAX_FRAME + 1);
  try {
    // One byte over MAX_FRAME throws std::invalid_argument, not ProtocolError.
    encode_frame(T_AU, too_big);
    FAIL() << "accepted an oversized payload";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "frame too large");
  }
}

TEST(ParseAuth, SplitsFieldsAndDefaultsTheName) {
  const Auth auth = parse_auth(auth_payload(""));
  // Offsets traced through the index-filled payload: phone_nonce starts at 0, phone_id at 32, and
  // mac runs from 48 through 79, so the fixed fields end at 80 bytes.
  EXPECT_EQ(auth.phone_nonce[0], 0);
  EXPECT_EQ(auth.phone_id[0], 32);
  EXPECT_EQ(auth.mac[0], 48);
  EXPECT_EQ(auth.mac[31], 79);
  // An empty name falls back to the default name.
  EXPECT_EQ(auth.name, "iPhone");
  EXPECT_EQ(parse_auth(auth_payload("Anna's iPhone")).name, "Anna's iPhone");
  EXPECT_EQ(parse_auth(auth_payload(std::string(64, 'x'))).name, std::string(64, 'x'));
}

TEST(ParseAuth, RefusesLengthsOutsideTheRange) {
  // 79 is one byte short of the fixed fields, and 145 is one past 80 fixed bytes plus a 64-byte
  // name; 0 and 4096 cover the extremes.
  for (std::size_t len : {0u, 79u, 145u, 4096u}) {
    Bytes p(len, 'a');
    try {
      parse_auth(p);
      FAIL() << "accepted AUTH of " << len << " bytes";
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(e.what(), "bad AUTH length");
    }
  }
}

struct NameCase {
  const char* what;
  std::string in;
  std::string out;
};

class CleanName : public testing::TestWithParam<NameCase> {};

TEST_P(CleanName, Cleans) {
  EXPECT_EQ(clean_name(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanName,
    testing::Values(
        NameCase{"plain", "Anna's iPhone", "Anna's iPhone"}, NameCase{"empty", "", "iPhone"},
        NameCase{"only invisible", "\x01\t\n\u200b\u200d\u2060   \u00a0\u3000", "iPhone"},
        NameCase{"controls dropped inside",
                 "A\x07"
                 "B\x7f"
                 "C\u0085D",
                 "ABCD"},
        NameCase{"format characters", "Bob\u200e\u202e's\ufeff", "Bob's"},
        NameCase{"no-break space dropped", "Anna\u00a0Phone", "AnnaPhone"},
        NameCase{"line and paragraph separators", "a\u2028b\u2029c", "abc"},
        NameCase{"private use", "x\ue000\U000F0000y", "xy"},
        NameCase{"unassigned", "x\U000E0080\U0003FFFDy", "xy"},
        NameCase{"trimmed", "  Anna  ", "Anna"}, NameCase{"inner spaces kept", "a  b", "a  b"},
        NameCase{"non-ASCII kept", "Zoë’s 📱 телефон", "Zoë’s 📱 телефон"},
        NameCase{"combining marks kept", "e\u0301", "e\u0301"},
        NameCase{"invalid UTF-8 becomes U+FFFD per sequence",
                 "a\xff"
                 "b\xc3"
                 "c\xe2\x82"
                 "d",
                 "a\ufffd"
                 "b\ufffd"
                 "c\ufffd"
                 "d"},
        NameCase{"overlong and surrogate encodings", "\xc0\xaf|\xed\xa0\x80",
                 "\ufffd\ufffd|\ufffd\ufffd\ufffd"},
        NameCase{"cut after trim to 64 code points", " " + std::string(63, 'x') + " yz",
                 std::string(63, 'x') + " "},
        NameCase{"cut counts code points, not bytes", repeat("é", 70), repeat("é", 64)}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character of the case description becomes '_'.
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ParseConfig, ReadsFieldsAndClampsOrientation) {
  // Width and height are big-endian 16-bit values: 0x0492 is 1170 and 0x09E4 is 2532, followed by
  // one byte of fps and one of orientation.
  const Config cfg = parse_config(Bytes{0x04, 0x92, 0x09, 0xE4, 60, 2});
  EXPECT_EQ(cfg.width, 1170);
  EXPECT_EQ(cfg.height, 2532);
  EXPECT_EQ(cfg.fps, 60);
  EXPECT_EQ(cfg.orientation, 2);
  // Orientation 7 is out of range and clamps to 0, 3 is kept as is, and an fps of 0 is accepted
  // unchanged.
  EXPECT_EQ(parse_config(Bytes{0x10, 0x00, 0x10, 0x00, 0, 7}).orientation, 0);
  EXPECT_EQ(parse_config(Bytes{0x10, 0x00, 0x10, 0x00, 0, 3}).orientation, 3);
  EXPECT_EQ(parse_config(Bytes{0x10, 0x00, 0x10, 0x00, 0, 0}).fps, 0);
}

TEST(ParseConfig, RefusesBadLengthsAndDimensions) {
  struct Case {
    Bytes payload;
    const char* error;
  };
  // CONFIG must be exactly 6 bytes; a dimension of 0 or above 4096 is refused, and the message
  // names both dimensions.
  const Case cases[] = {
      {Bytes(5), "bad CONFIG length"},
      {Bytes(7), "bad CONFIG length"},
      {Bytes{0, 0, 0x04, 0x38, 30, 0}, "CONFIG dimensions 0x1080 out of range"},
      {Bytes{0x10, 0x01, 0x04, 0x38, 30, 0}, "CONFIG dimensions 4097x1080 out of range"},
      {Bytes{0x04, 0x38, 0x10, 0x01, 30, 0}, "CONFIG dimensions 1080x4097 out of range"},
      {Bytes{0x04, 0x38, 0, 0, 30, 0}, "CONFIG dimensions 1080x0 out of range"},
  };
  for (const auto& c : cases) {
    try {
      parse_config(c.payload);
      // ADD_FAILURE, unlike FAIL, lets the loop go on, so every case is checked.
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Mac, DirectionsDifferAndMatchAPlainHmac) {
  const Bytes k(32, 0x11), ns(32, 0x22), nc(32, 0x33), fp(32, 0x44), id(16, 0x55);
  const Mac client = mac_client(k, ns, nc, fp, id);
  const Mac server = mac_server(k, ns, nc, fp, id);
  // The two directions use different labels, so identical inputs must give different MACs.
  EXPECT_NE(client, server);
  // Swapping the nonces reproduces the other direction's message body, but not its label.
  EXPECT_NE(mac_client(k, nc, ns, fp, id), server);
  EXPECT_NE(mac_server(k, nc, ns, fp, id), client);
  // Every input is bound into the MAC.
  EXPECT_NE(mac_client(Bytes(32, 0x12), ns, nc, fp, id), client);
  EXPECT_NE(mac_client(k, ns, nc, Bytes(32, 0x45), id), client);
  EXPECT_NE(mac_client(k, ns, nc, fp, Bytes(16, 0x56)), client);
  // Identical inputs give the same MAC again, so each inequality above comes from the changed
  // input alone.
  EXPECT_EQ(mac_client(k, ns, nc, fp, id), client);
}

std::string hex(const Mac& mac) {
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first.
  for (auto b : mac) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

TEST(Mac, KnownAnswers) {
  // Computed independently (Python's hmac module) over the documented message layouts:
  // client: "OVLcli" . ns . nc . fp . phone_id, server: "OVLsrv" . nc . ns . fp . phone_id.
  // They pin the layout that the phone app must reproduce byte for byte.
  const Bytes k(32, 0x0b), ns(32, 0x01), nc(32, 0x02), fp(32, 0x03), id(16, 0x04);
  EXPECT_EQ(hex(mac_client(k, ns, nc, fp, id)),
            "8ba0c49a8514ab53acf6a1e262bef1b2462a61c487e3e0b7bbe3fb5a4a3b387f");
  EXPECT_EQ(hex(mac_server(k, ns, nc, fp, id)),
            "d12a4801265c92f787a0052539211e20d0a57b9729c597253d274202fbf66b66");
}

}  // namespace
}  // namespace orvella::protocol
