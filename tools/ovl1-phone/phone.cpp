/*
 * Plays one scripted phone session against the PC: TCP connect, a TLS 1.3 handshake, pinning of
 * the PC's certificate by its SHA-256 fingerprint, the HELLO/AUTH/OK exchange, then CONFIG and a
 * stream of access units, with optional ORIENT, PING, resize, injected messages, a byte flood or
 * deliberate faults. run_phone drives a Phone through run(), which does connect_and_pair before
 * session; every stage records its phase and results in the shared Summary, so when an exception
 * ends the run, the Summary shows how far it got. All reading goes through pump, which buffers
 * bytes in _rx and cuts them into frames with take_frame, so frames may arrive split or merged
 * across reads. Every wait is capped by the run's deadline.
 */
#include "tools/ovl1-phone/phone.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include "orvella/protocol/byte_stream.h"
#include "orvella/protocol/frame_reader.h"
#include "orvella/protocol/messages.h"
#include "orvella/sys/socket.h"
#include "tools/ovl1-phone/annexb.h"
#include "tools/ovl1-phone/synth.h"

namespace orvella::phone {

using namespace protocol;

namespace {

constexpr Seconds CONNECT_LIMIT{5.0};
constexpr Seconds SEND_LIMIT{10.0};
// After BYE the PC may still be working through a backlog held back by its rate limit.
constexpr Seconds DRAIN_LIMIT{10.0};
// Used only when neither --size nor an SPS from --input gives the picture size.
constexpr Size DEFAULT_SIZE{390, 844};
// Each filler unit counts 64 KiB plus the frame header toward the flood's byte rate.
constexpr std::size_t FLOOD_CHUNK = 64 * 1024;

// The PC closed (or reset) the connection.
class ClosedByPc : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// TLS 1.2 and older are refused by the minimum version; a failure to create or configure the
// context throws.
std::unique_ptr<SSL_CTX, CtxDeleter> client_context() {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    throw std::runtime_error("cannot make a TLS 1.3 client context");
  }
  // The PC's certificate is self-signed: it is trusted by its pinned fingerprint, checked
  // right after the handshake and before anything is sent.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// Hashes the DER encoding of the peer certificate with SHA-256. Any failure gives nullopt, which
// connect_and_pair counts as a mismatch. i2d_X509 allocates der, so it is freed with OPENSSL_free
// once the digest is taken.
std::optional<std::array<std::uint8_t, FP_LEN>> certificate_fp(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return std::nullopt;
  std::array<std::uint8_t, FP_LEN> fp{};
  unsigned int out = 0;
  const int ok =
      EVP_Digest(der, static_cast<std::size_t>(len), fp.data(), &out, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1 || out != fp.size()) return std::nullopt;
  return fp;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) throw std::runtime_error("no random bytes");
  return out;
}

// Six bytes: width and height as big-endian 16-bit values, then fps and orientation as one byte
// each. For 390x844 at 30 fps, orientation 0, this gives 01 86 03 4C 1E 00; larger values are cut
// to their low bits by the casts.
Bytes config_payload(Size s, int fps, int orientation) {
  return {static_cast<std::uint8_t>(s.width >> 8),  static_cast<std::uint8_t>(s.width),
          static_cast<std::uint8_t>(s.height >> 8), static_cast<std::uint8_t>(s.height),
          static_cast<std::uint8_t>(fps),           static_cast<std::uint8_t>(orientation)};
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Phone {
 public:
  Phone(const Options& o, const PairingInfo& p, MonoTime deadline, Summary& s)
      : _o(o), _p(p), _deadline(deadline), _s(s) {}

  void run() {
    connect_and_pair();
    _s.phase = "session";
    session();
    _s.phase = "done";
  }

 private:
  // Earlier of the run's deadline and now + d, so no single step can outlast the whole run.
  MonoTime within(Seconds d) const { return std::min(_deadline, mono_now() + ticks(d)); }

  void connect_and_pair() {
    _s.phase = "connect";
    UniqueFd fd =
        sys::connect_tcp4(_p.host, _p.port, Seconds(within(CONNECT_LIMIT) - mono_now()), _o.source);

    _s.phase = "tls";
    _ctx = client_context();
    _tls = std::make_unique<TlsStream>(std::move(fd), _ctx.get(), TlsStream::Role::client);
    try {
      // A handshake timeout is rethrown unchanged so it is not counted as closed_by_pc; every
      // other ConnectionError is. The match is on the exact error text.
      _tls->handshake(within(HANDSHAKE_DEADLINE));
    } catch (const ConnectionError& e) {
      if (std::string(e.what()) == "TLS handshake timed out") throw;
      throw ClosedByPc(std::string("the PC closed the connection in the TLS handshake (") +
                       e.what() + ")");
    }
    const auto fp = certificate_fp(_tls->ssl());
    _s.fingerprint_ok = fp && *fp == _p.fp;
    if (!_s.fingerprint_ok) {
      throw std::runtime_error("the PC's certificate does not match the paired fingerprint");
    }

    _s.phase = "hello";
    const auto hello = pump(within(HANDSHAKE_DEADLINE), true);
    if (!hello) throw std::runtime_error("no HELLO from the PC");
    const Bytes& h = hello->payload;
    // The HELLO payload is MAGIC, one version byte and then the PC's nonce, with no bytes beyond;
    // any other length is refused.
    if (hello->type != T_HELLO || h.size() != MAGIC.size() + 1 + NONCE_LEN ||
        !std::equal(MAGIC.begin(), MAGIC.end(), h.begin()) || h[MAGIC.size()] != VERSION) {
      throw std::runtime_error("the PC's HELLO is not OVL1 version 1");
    }
    Nonce ns{};
    std::copy(h.end() - NONCE_LEN, h.end(), ns.begin());
    // With slow_auth the phone keeps reading (and counting) frames for that long before it
    // answers.
    if (_o.slow_auth > 0) pump(within(Seconds(_o.slow_auth)), false);

    _s.phase = "auth";
    const auto nc = random_bytes<NONCE_LEN>();
    const auto phone_id = random_bytes<PHONE_ID_LEN>();
    // With wrong_key a random key replaces K, so the MAC sent does not come from the paired key.
    const auto key = _o.wrong_key ? random_bytes<K_LEN>() : _p.k;
    const Mac mac = mac_client(key, ns, nc, _p.fp, phone_id);
    // AUTH is the client nonce, the phone id, the MAC and then the name bytes with no length or
    // terminator, so the name is whatever follows the MAC.
    Bytes auth(nc.begin(), nc.end());
    auth.insert(auth.end(), phone_id.begin(), phone_id.end());
    auth.insert(auth.end(), mac.begin(), mac.end());
    auth.insert(auth.end(), _o.name.begin(), _o.name.end());
    send(T_AUTH, auth);

    // While this flag is set, pump adds every received byte to bytes_after_auth.
    _counting_after_auth = true;
    std::optional<Frame> ok;
    try {
      ok = pump(within(HANDSHAKE_DEADLINE), true);
    } catch (const ClosedByPc&) {
      throw ClosedByPc("the PC closed the connection after AUTH: this phone is not paired");
    }
    _counting_after_auth = false;
    if (!ok) throw std::runtime_error("no answer to AUTH");
    if (ok->type != T_OK) throw std::runtime_error("the PC answered AUTH with something but OK");
    // The PC's MAC is always checked against the real K, even with wrong_key.
    const Mac want = mac_server(_p.k, ns, nc, _p.fp, phone_id);
    _s.server_mac_ok = ok->payload.size() == want.size() &&
                       std::equal(want.begin(), want.end(), ok->payload.begin());
    if (!_s.server_mac_ok) throw std::runtime_error("the PC's MAC in OK is wrong");
    _s.authenticated = true;
  }

  void session() {
    _in_session = true;
    if (_o.oversize_header) {
      // A header that announces one byte more than any frame may carry; nothing follows.
      const Bytes header{T_AU, 0x00, 0x40, 0x00, 0x01};
      _tls->send_all(header, SEND_LIMIT);
      // If the PC closes within 3 s, pump throws ClosedByPc and the run ends as closed_by_pc;
      // otherwise the error below is thrown.
      pump(within(Seconds(3.0)), false);
      throw std::runtime_error("the PC kept the connection after an oversize frame header");
    }
    // A --first message goes out before CONFIG.
    if (_o.first) send(_o.first->type, _o.first->payload);

    std::unique_ptr<Synth> synth;
    std::vector<AccessUnit> file_units;
    // Size comes from --size, else from the input file's first SPS, else DEFAULT_SIZE.
    Size size = _o.size.value_or(DEFAULT_SIZE);
    if (_o.input) {
      const Bytes stream = read_file(*_o.input);
      file_units = split_access_units(stream);
      if (!_o.size) {
        const auto sps = first_sps_size(stream);
        if (!sps) throw std::runtime_error(*_o.input + " holds no readable SPS; give --size");
        size = {sps->width, sps->height};
      }
    } else {
      synth = make_synth(size);
    }
    _s.width = size.width;
    _s.height = size.height;
    _s.fps = _o.fps;
    _s.orientation = _o.orientation;
    send(T_CONFIG, config_payload(size, _o.fps, _o.orientation));

    if (_o.silent_after_config) {
      // Reads until the deadline; the run only succeeds in ending early if the PC closes, which
      // pump reports as ClosedByPc.
      pump(_deadline, false);  // until the PC gives up on us
      throw std::runtime_error("the PC kept a silent phone past the run's bound");
    }
    if (_o.flood_rate > 0) {
      flood(*synth);
    } else {
      play(synth, file_units);
    }
    if (_o.bye) {
      send(T_BYE);
      // Read until the PC closes, so our close never discards what it sent (which would
      // reset the connection under its feet).
      try {
        // The PC closing here is the expected end of the session, so ClosedByPc is swallowed.
        pump(within(DRAIN_LIMIT), false);
      } catch (const ClosedByPc&) {
      }
    }
  }

  std::unique_ptr<Synth> make_synth(Size size) const {
    SynthSettings s;
    s.look = _o.look;
    s.width = size.width;
    s.height = size.height;
    s.fps = _o.fps;
    s.bitrate_kbps = _o.bitrate_kbps;
    // The default GOP is two seconds of frames, e.g. 60 at 30 fps.
    s.gop = _o.gop.value_or(2 * _o.fps);
    return std::make_unique<Synth>(s);
  }

  void send_au(const AccessUnit& au) {
    send(T_AU, au.bytes);
    ++_s.sent.aus;
    _s.sent.au_bytes += static_cast<std::int64_t>(au.bytes.size());
    _s.sent.idr_aus += au.is_idr ? 1 : 0;
  }

  // Access units at the frame rate, with the scripted ORIENT, PING and resize in between.
  void play(std::unique_ptr<Synth>& synth, const std::vector<AccessUnit>& file_units) {
    // Frame i is due i/fps seconds after start; at 30 fps for 5 s that is frames 0 to 149. A file
    // stream stops early when its units run out.
    const MonoTime start = mono_now();
    const auto at = [&](double s) { return start + ticks(Seconds(s)); };
    double next_rotate = _o.rotate_every, next_ping = _o.ping_every;
    bool resized = false;
    int orientation = _o.orientation;
    std::size_t turn = 0;  // the next entry of _o.turns
    std::size_t injected = 0;
    for (long i = 0;; ++i) {
      const double t = static_cast<double>(i) / _o.fps;
      if (t >= _o.seconds) break;
      if (!synth && static_cast<std::size_t>(i) >= file_units.size()) break;
      if (at(t) > _deadline) throw std::runtime_error("the run's time bound came first");
      // Waiting in pump until the frame's time both paces the stream and keeps reading what the PC
      // sends.
      pump(at(t), false);

      // These loops catch up on every event now due. next_rotate starts at rotate_every, so with
      // rotate_every 1.0 and no turns, orientation 0 becomes 1 at 1 s and 2 at 2 s.
      for (; _o.rotate_every > 0 && next_rotate <= t; next_rotate += _o.rotate_every) {
        orientation = _o.turns.empty() ? (orientation + 1) % 4 : _o.turns[turn++ % _o.turns.size()];
        send(T_ORIENT, {static_cast<std::uint8_t>(orientation)});
      }
      for (; _o.ping_every > 0 && next_ping <= t; next_ping += _o.ping_every) send(T_PING);
      // Injections are taken in vector order: one is only reached once all earlier entries have
      // been sent.
      for (; injected < _o.injections.size() && _o.injections[injected].at <= t; ++injected) {
        send(_o.injections[injected].message.type, _o.injections[injected].message.payload);
      }
      // The resize happens at most once; the new CONFIG keeps the current orientation, and from
      // then on units come from the new synth, even when a file was playing.
      if (_o.resize_at && !resized && t >= *_o.resize_at) {
        resized = true;
        send(T_CONFIG, config_payload(_o.resize_to, _o.fps, orientation));
        _s.resized_width = _o.resize_to.width;
        _s.resized_height = _o.resize_to.height;
        synth = make_synth(_o.resize_to);  // its first unit is an IDR with the new SPS
      }
      send_au(synth ? synth->next() : file_units[static_cast<std::size_t>(i)]);
    }
  }

  // Filler access units (after one real one with its SPS) at the asked byte rate.
  void flood(Synth& synth) {
    send_au(synth.next());
    AccessUnit filler;
    filler.bytes.assign(FLOOD_CHUNK, 0xFF);
    // The 00 00 00 01 start code followed by the 0x0C NAL header makes the unit one filler NAL.
    filler.bytes[0] = filler.bytes[1] = filler.bytes[2] = 0;
    filler.bytes[3] = 1;
    filler.bytes[4] = 0x0C;  // filler data NAL: carried, never decoded
    const MonoTime start = mono_now();
    double sent = 0;
    for (;;) {
      const double elapsed = Seconds(mono_now() - start).count();
      if (elapsed >= _o.seconds) break;
      if (mono_now() >= _deadline) throw std::runtime_error("the run's time bound came first");
      if (sent <= _o.flood_rate * elapsed) {
        send_au(filler);
        sent += static_cast<double>(filler.bytes.size() + HEADER_LEN);
      } else {
        pump(within(Seconds((sent - _o.flood_rate * elapsed) / _o.flood_rate)), false);
      }
    }
  }

  void send(std::uint8_t type, const Bytes& payload = {}) {
    const Bytes frame = encode_frame(type, payload);
    // The limit is SEND_LIMIT or the time left, whichever is less, with a 1 ms floor so it stays
    // positive once the deadline has passed.
    const Seconds limit =
        std::max(Seconds(0.001), std::min<Seconds>(SEND_LIMIT, _deadline - mono_now()));
    try {
      _tls->send_all(frame, limit);
    } catch (const ConnectionError& e) {
      // A send timeout is rethrown as is; any other send failure counts as the PC closing.
      if (std::string(e.what()) == "send timed out") throw;
      throw ClosedByPc(std::string("the PC closed the connection (") + e.what() + ")");
    }
    // Counting starts with the session, so AUTH is not counted; AU-specific counts are added by
    // send_au.
    if (!_in_session) return;
    ++_s.sent.frames;
    _s.sent.bytes += static_cast<std::int64_t>(frame.size());
    switch (type) {
      case T_CONFIG:
        ++_s.sent.configs;
        break;
      case T_ORIENT:
        ++_s.sent.orients;
        break;
      case T_PING:
        ++_s.sent.pings;
        break;
      case T_BYE:
        ++_s.sent.byes;
        break;
      default:
        break;
    }
  }

  std::optional<Frame> take_frame() {
    if (_rx.size() < HEADER_LEN) return std::nullopt;
    // The header holds the type in byte 0 and a big-endian length in bytes 1 to 4. A length above
    // MAX_FRAME throws a plain runtime_error, which the run does not count as closed_by_pc.
    const std::uint32_t len = (std::uint32_t{_rx[1]} << 24) | (std::uint32_t{_rx[2]} << 16) |
                              (std::uint32_t{_rx[3]} << 8) | _rx[4];
    if (len > MAX_FRAME)
      throw std::runtime_error("the PC sent a frame of " + std::to_string(len) + " bytes");
    if (_rx.size() < HEADER_LEN + len) return std::nullopt;
    Frame f{_rx[0], Bytes(_rx.begin() + HEADER_LEN, _rx.begin() + HEADER_LEN + len)};
    _rx.erase(_rx.begin(), _rx.begin() + HEADER_LEN + len);
    return f;
  }

  // Reads what the PC sends until `until`. With `want_frame`, returns the first whole frame;
  // otherwise counts every frame (the PC should send nothing but PING). Throws ClosedByPc.
  std::optional<Frame> pump(MonoTime until, bool want_frame) {
    // Frames left in _rx are used before any new read. In want_frame mode, frames after the first
    // stay buffered for the next call.
    std::uint8_t buf[16384];
    for (;;) {
      if (want_frame) {
        if (auto f = take_frame()) return f;
      } else {
        while (auto f = take_frame()) {
          if (f->type == T_PING) {
            ++_s.received.pings;
          } else {
            ++_s.received.other_frames;
          }
        }
      }
      const MonoTime now = mono_now();
      // Reaching until returns nullopt in both modes, even when a frame was wanted.
      if (now >= until) return std::nullopt;
      // Each recv waits at most 0.2 s, so until is checked again at least that often; an empty
      // result is such a timeout.
      _tls->set_timeout(std::min<Seconds>(until - now, Seconds(0.2)));
      std::optional<std::size_t> got;
      try {
        got = _tls->recv(buf);
      } catch (const ConnectionError& e) {
        throw ClosedByPc(std::string("the PC closed the connection (") + e.what() + ")");
      }
      if (!got) continue;
      // A read of zero bytes is an orderly close by the PC.
      if (*got == 0) throw ClosedByPc("the PC closed the connection");
      if (_counting_after_auth) _s.bytes_after_auth += static_cast<std::int64_t>(*got);
      _rx.insert(_rx.end(), buf, buf + *got);
    }
  }

  // References to the caller's objects; run_phone keeps them alive for the Phone's whole life.
  const Options& _o;
  const PairingInfo& _p;
  const MonoTime _deadline;
  Summary& _s;
  std::unique_ptr<SSL_CTX, CtxDeleter> _ctx;
  std::unique_ptr<TlsStream> _tls;
  Bytes _rx;  // received bytes that are not yet a whole frame
  bool _in_session = false;
  bool _counting_after_auth = false;
};

}  // namespace

// error is null when empty, and the resized fields appear only when a resize was sent.
nlohmann::json Summary::to_json() const {
  nlohmann::json j;
  j["ok"] = ok;
  j["error"] = error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error);
  j["phase"] = phase;
  j["fingerprint_ok"] = fingerprint_ok;
  j["server_mac_ok"] = server_mac_ok;
  j["authenticated"] = authenticated;
  j["closed_by_pc"] = closed_by_pc;
  j["bytes_after_auth"] = bytes_after_auth;
  j["width"] = width;
  j["height"] = height;
  j["fps"] = fps;
  j["orientation"] = orientation;
  if (resized_width > 0) {
    j["resized_width"] = resized_width;
    j["resized_height"] = resized_height;
  }
  j["sent"] = {{"frames", sent.frames},   {"bytes", sent.bytes},       {"configs", sent.configs},
               {"aus", sent.aus},         {"au_bytes", sent.au_bytes}, {"idr_aus", sent.idr_aus},
               {"orients", sent.orients}, {"pings", sent.pings},       {"byes", sent.byes}};
  j["received"] = {{"pings", received.pings}, {"other_frames", received.other_frames}};
  j["duration_s"] = duration_s;
  return j;
}

// ClosedByPc is caught before std::exception because it derives from it. ok is set only when run()
// returns, and duration_s is measured on every path.
Summary run_phone(const Options& options, const PairingInfo& pairing, MonoTime deadline) {
  Summary s;
  const MonoTime start = mono_now();
  Phone phone(options, pairing, deadline, s);
  try {
    phone.run();
    s.ok = true;
  } catch (const ClosedByPc& e) {
    s.closed_by_pc = true;
    s.error = e.what();
  } catch (const std::exception& e) {
    s.error = e.what();
  }
  s.duration_s = Seconds(mono_now() - start).count();
  return s;
}

}  // namespace orvella::phone
