#pragma once

// Doubles and helpers for the receiver tests: a recording decoder and event sink, a clock that
// runs in real time but can be pushed ahead, a PC identity in a throw-away folder, and an
// in-process phone that speaks OVL1 over real TLS from any loopback address.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"
#include "orvella/decoder/host.h"
#include "orvella/pairing/identity.h"
#include "orvella/protocol/byte_stream.h"
#include "orvella/protocol/frame_reader.h"
#include "orvella/protocol/messages.h"
#include "orvella/receiver/server.h"
#include "tests/support/h264_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_fixture.h"

namespace orvella::receiver::test {

using protocol::Bytes;
using namespace std::chrono_literals;

inline MonoClock::duration ticks(Seconds s) {
  return std::chrono::duration_cast<MonoClock::duration>(s);
}

// Polls `pred` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, Seconds limit = Seconds(5.0)) {
  const MonoTime end = mono_now() + ticks(limit);
  while (!pred()) {
    if (mono_now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Names of this process's threads, from /proc.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

inline int threads_named(const std::string& name) {
  const auto names = thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

inline int threads_starting_with(const std::string& prefix) {
  int n = 0;
  for (const auto& name : thread_names()) n += name.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Real monotonic time plus an offset the test can push forward, so a deadline or a back-off
// can be passed without waiting for it. Safe to read from any thread.
class OffsetClock {
 public:
  void advance(Seconds d) { *_offset += ticks(d).count(); }
  ClockFn fn() const {
    return [offset = _offset] { return mono_now() + MonoClock::duration(offset->load()); };
  }

 private:
  std::shared_ptr<std::atomic<MonoClock::rep>> _offset =
      std::make_shared<std::atomic<MonoClock::rep>>(0);
};

// ---- decoder and events ------------------------------------------------------------------

class RecordingDecoder : public decoder::Sink {
 public:
  struct Submit {
    const void* owner;
    std::size_t size;
    bool is_idr;
  };
  struct Configure {
    const void* owner;
    int width, height;
  };

  std::atomic<bool> configure_result{true};
  std::atomic<bool> submit_result{true};
  std::atomic<bool> configure_throws{false};
  std::string failure;  // what last_failure() says; set before the session runs
  // Runs inside configure() before it answers, e.g. to make a connection thread stick.
  std::function<void()> on_configure;

  bool configure(const void* owner, int width, int height) override {
    if (on_configure) on_configure();
    std::lock_guard lock(_m);
    _configures.push_back({owner, width, height});
    if (configure_throws) throw std::system_error(EPIPE, std::system_category(), "pipe");
    return configure_result;
  }
  std::string last_failure() const override { return failure; }
  bool submit_au(const void* owner, std::span<const std::uint8_t> au, bool is_idr) override {
    std::lock_guard lock(_m);
    _submits.push_back({owner, au.size(), is_idr});
    return submit_result;
  }
  void release(const void* owner) override {
    std::lock_guard lock(_m);
    _releases.push_back(owner);
  }

  std::vector<Configure> configures() const {
    std::lock_guard lock(_m);
    return _configures;
  }
  std::vector<Submit> submits() const {
    std::lock_guard lock(_m);
    return _submits;
  }
  std::vector<const void*> releases() const {
    std::lock_guard lock(_m);
    return _releases;
  }

 private:
  mutable std::mutex _m;
  std::vector<Configure> _configures;  // guarded by _m
  std::vector<Submit> _submits;        // guarded by _m
  std::vector<const void*> _releases;  // guarded by _m
};

struct Event {
  std::string kind;  // status, started, config, orientation, ended, server_stopped
  std::uint64_t gen = 0;
  std::string text;  // status text, phone name, end reason or server error ("-" for none)
  std::string peer;
  int width = 0, height = 0, fps = 0, orientation = 0;
};

class RecordingEvents : public Events {
 public:
  void status(const std::string& text) override { push(event("status", 0, text)); }
  void session_started(std::uint64_t gen, const std::string& name,
                       const std::string& peer) override {
    Event e = event("started", gen, name);
    e.peer = peer;
    push(e);
  }
  void session_config(std::uint64_t gen, int w, int h, int fps, int o) override {
    Event e = event("config", gen);
    e.width = w;
    e.height = h;
    e.fps = fps;
    e.orientation = o;
    push(e);
  }
  void session_orientation(std::uint64_t gen, int o) override {
    Event e = event("orientation", gen);
    e.orientation = o;
    push(e);
  }
  void session_ended(std::uint64_t gen, const std::string& reason) override {
    push(event("ended", gen, reason));
  }
  void server_stopped(const std::optional<std::string>& error) override {
    push(event("server_stopped", 0, error.value_or("-")));
  }

  std::vector<Event> all() const {
    std::lock_guard lock(_m);
    return _events;
  }
  std::vector<Event> of(const std::string& kind) const {
    std::vector<Event> out;
    for (auto& e : all()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Waits until at least `count` events of `kind` have come.
  bool wait_for(const std::string& kind, std::size_t count = 1, Seconds limit = Seconds(8.0)) {
    std::unique_lock lock(_m);
    return _cv.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(
                 _events.begin(), _events.end(), [&](auto& e) { return e.kind == kind; })) >= count;
    });
  }

 private:
  static Event event(std::string kind, std::uint64_t gen, std::string text = {}) {
    Event e;
    e.kind = std::move(kind);
    e.gen = gen;
    e.text = std::move(text);
    return e;
  }
  void push(const Event& e) {
    {
      std::lock_guard lock(_m);
      _events.push_back(e);
    }
    _cv.notify_all();
  }
  mutable std::mutex _m;
  std::condition_variable _cv;
  std::vector<Event> _events;  // guarded by _m
};

// ---- identity ------------------------------------------------------------------------------

using testing_support::TempDir;

// What a phone learns from the pairing code.
struct PairingSecrets {
  pairing::Fingerprint fp{};
  std::array<std::uint8_t, protocol::K_LEN> k{};

  static PairingSecrets of(const pairing::Identity& id) {
    PairingSecrets s;
    s.fp = id.fp;
    std::copy(id.k.bytes().begin(), id.k.bytes().end(), s.k.begin());
    return s;
  }
  PairingSecrets wrong_key() const {
    PairingSecrets s = *this;
    s.k[0] ^= 0x5A;
    return s;
  }
};

// ---- H.264 ---------------------------------------------------------------------------------

// A baseline SPS for width x height (multiples of 2), cropped from whole macroblocks.
inline Bytes sps_nal(int width, int height) {
  const int mbs_w = (width + 15) / 16, mbs_h = (height + 15) / 16;
  testing_support::BitWriter w;
  w.u(8, 66);
  w.u(8, 0);
  w.u(8, 40);
  w.ue(0);  // sps id
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // POC type 2
  w.ue(1);  // max_num_ref_frames
  w.u(1, 0);
  w.ue(mbs_w - 1);
  w.ue(mbs_h - 1);
  w.u(1, 1);  // frame_mbs_only
  w.u(1, 1);  // direct_8x8_inference
  const int crop_r = (mbs_w * 16 - width) / 2, crop_b = (mbs_h * 16 - height) / 2;
  if (crop_r == 0 && crop_b == 0) {
    w.u(1, 0);
  } else {
    w.u(1, 1);
    w.ue(0);
    w.ue(crop_r);
    w.ue(0);
    w.ue(crop_b);
  }
  w.u(1, 0);  // no VUI
  return testing_support::make_nal(0x67, w.finish());
}

inline const Bytes IDR_NAL{0x65, 0x88, 0x84, 0x00, 0x33};
inline const Bytes SLICE_NAL{0x41, 0x9A, 0x02};

inline Bytes make_au(std::initializer_list<Bytes> nals, std::size_t pad_to = 0) {
  Bytes out;
  for (const auto& nal : nals) testing_support::append_nal(out, nal);
  if (out.size() < pad_to) {
    // Filler data (type 12): a NAL nobody inspects, to make a unit of any size.
    Bytes filler{0x0C};
    filler.resize(pad_to - out.size() - 4, 0xFF);
    testing_support::append_nal(out, filler);
  }
  return out;
}

inline Bytes config_payload(int w, int h, int fps = 30, int orientation = 0) {
  return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
          static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
          static_cast<std::uint8_t>(fps),    static_cast<std::uint8_t>(orientation)};
}

// ---- an in-process phone -------------------------------------------------------------------

// TCP from `source` (any 127/8 address, so tests can play many peers without tripping the
// per-address back-off) to `dest`:`port`.
inline UniqueFd tcp_connect(int port, const std::string& source = "127.0.0.1",
                            const std::string& dest = "127.0.0.1") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket");
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    throw std::runtime_error("bind " + source);
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, dest.c_str(), &dst.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    throw std::runtime_error("connect " + dest);
  }
  return fd;
}

// Waits up to `limit` for the server to close a raw socket. Returns the bytes that came first
// (empty for a close without a byte), or nullopt when the socket stayed open.
inline std::optional<Bytes> wait_closed(int fd, Seconds limit) {
  Bytes got;
  const MonoTime end = mono_now() + ticks(limit);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - mono_now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;  // orderly close or reset
    got.insert(got.end(), buf, buf + n);
  }
}

class TestPhone {
 public:
  TestPhone(int port, const std::string& source = "127.0.0.1")
      : _ctx(testing_support::tls13_context(false)),
        _tls(std::make_shared<protocol::TlsStream>(tcp_connect(port, source), _ctx.get(),
                                                   protocol::TlsStream::Role::client)) {}

  void tls_handshake(Seconds limit = Seconds(5.0)) { _tls->handshake(mono_now() + ticks(limit)); }

  // The certificate the server showed, as its SHA-256 fingerprint.
  pairing::Fingerprint server_fp() const {
    pairing::Fingerprint fp{};
    X509* cert = SSL_get0_peer_certificate(_tls->ssl());
    unsigned char* der = nullptr;
    const int len = cert ? i2d_X509(cert, &der) : -1;
    if (len <= 0) throw std::runtime_error("no server certificate");
    unsigned int out = 0;
    EVP_Digest(der, static_cast<std::size_t>(len), fp.data(), &out, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return fp;
  }

  protocol::Nonce read_hello(Seconds limit = Seconds(5.0)) {
    const auto f = read_frame(limit);
    if (!f || f->type != protocol::T_HELLO || f->payload.size() != 37) {
      throw std::runtime_error("no HELLO");
    }
    protocol::Nonce ns;
    std::copy(f->payload.begin() + 5, f->payload.end(), ns.begin());
    return ns;
  }

  void send_auth(const PairingSecrets& s, const protocol::Nonce& ns,
                 const std::string& name = "Test iPhone") {
    RAND_bytes(_nc.data(), static_cast<int>(_nc.size()));
    RAND_bytes(_phone_id.data(), static_cast<int>(_phone_id.size()));
    _ns = ns;
    _secrets = s;
    const protocol::Mac mac = protocol::mac_client(s.k, ns, _nc, s.fp, _phone_id);
    Bytes payload(_nc.begin(), _nc.end());
    payload.insert(payload.end(), _phone_id.begin(), _phone_id.end());
    payload.insert(payload.end(), mac.begin(), mac.end());
    payload.insert(payload.end(), name.begin(), name.end());
    send(protocol::T_AUTH, payload);
  }

  // True when OK came and carried the PC's right MAC.
  bool read_ok(Seconds limit = Seconds(5.0)) {
    const auto f = read_frame(limit);
    if (!f || f->type != protocol::T_OK) return false;
    const protocol::Mac want = protocol::mac_server(_secrets.k, _ns, _nc, _secrets.fp, _phone_id);
    return f->payload.size() == want.size() &&
           std::equal(want.begin(), want.end(), f->payload.begin());
  }

  // The whole pairing handshake; true when the PC answered with its right MAC.
  bool pair(const PairingSecrets& s, const std::string& name = "Test iPhone") {
    tls_handshake();
    if (server_fp() != s.fp) return false;
    send_auth(s, read_hello(), name);
    return read_ok();
  }

  void send(std::uint8_t type, const Bytes& payload = {}) {
    _tls->send_all(protocol::encode_frame(type, payload), Seconds(5.0));
  }
  void send_raw(const Bytes& bytes) { _tls->send_all(bytes, Seconds(5.0)); }

  // The next frame, or nullopt when none came within `limit`. Throws ConnectionError
  // ("peer closed") when the server closed.
  std::optional<protocol::Frame> read_frame(Seconds limit) {
    protocol::FrameReader reader(*_tls);
    reader.deadline = mono_now() + ticks(limit);
    try {
      return reader.read_frame();
    } catch (const protocol::IdleTimeout&) {
      return std::nullopt;
    }
  }

  // True when the server closed the connection within `limit` without sending a frame.
  bool closed_without_frame(Seconds limit = Seconds(5.0)) {
    try {
      read_frame(limit);
      return false;
    } catch (const protocol::ConnectionError&) {
      return true;
    }
  }

  // True when the server closed the connection within `limit`; keepalives are skipped.
  bool closed_within(Seconds limit) {
    const MonoTime end = mono_now() + ticks(limit);
    try {
      while (mono_now() < end) read_frame(end - mono_now());
      return false;
    } catch (const protocol::ConnectionError&) {
      return true;
    }
  }

  protocol::TlsStream& tls() { return *_tls; }

 private:
  testing_support::SslCtxPtr _ctx;
  std::shared_ptr<protocol::TlsStream> _tls;
  protocol::Nonce _ns{}, _nc{};
  protocol::PhoneId _phone_id{};
  PairingSecrets _secrets;
};

}  // namespace orvella::receiver::test
