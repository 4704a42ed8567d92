#include "orvella/receiver/session.h"

#include <cxxabi.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "orvella/protocol/messages.h"
#include "orvella/receiver/au_check.h"

namespace orvella::receiver {

using namespace orvella::protocol;

namespace {

constexpr std::size_t SHORT_MAX_CHARS = 160;

// The phone's MAC was wrong: it holds no key, or an old one from before Forget.
class NotPaired : public std::runtime_error {
 public:
  NotPaired() : std::runtime_error("not paired") {}
};

Seconds left_until(MonoTime deadline, const ClockFn& clock) {
  return std::max<Seconds>(deadline - clock(), MIN_HANDSHAKE_STEP);
}

Nonce server_nonce() {
  Nonce ns{};
  if (RAND_bytes(ns.data(), static_cast<int>(ns.size())) != 1) {
    throw std::runtime_error("no secure random bytes");
  }
  return ns;
}

std::string type_text(std::uint8_t ftype) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", ftype);
  return buf;
}

bool is_connection_error(const std::exception& e) {
  return dynamic_cast<const ConnectionError*>(&e) != nullptr ||
         dynamic_cast<const std::system_error*>(&e) != nullptr;
}

struct Authenticated {
  std::string name;
};

// Steps up to OK; leaves the TLS stream and the reader for the session. Returns the phone's
// name, or nothing when the handshake ended without a session (a stop, or a failure that has
// been counted and recorded here).
std::optional<Authenticated> handshake(ServerState& st, Conn& conn, MonoTime deadline,
                                       std::shared_ptr<TlsStream>& tls_out,
                                       std::optional<FrameReader>& reader_out) {
  const ClockFn& clock = st.options.clock;
  try {
    tls_out = conn.start_tls(st.tls_ctx.get());
    TlsStream& tls = *tls_out;
    // The TLS layer keeps real time; it gets what is left of the deadline.
    tls.handshake(mono_now() + ticks(left_until(deadline, clock)),
                  [&conn] { return conn.closed(); });

    // One identity serves the whole handshake, even if set_identity runs meanwhile.
    const std::shared_ptr<const pairing::Identity> identity = st.current_identity();
    const Nonce ns = server_nonce();
    tls.send_all(encode_frame(T_HELLO, hello_payload(ns)), left_until(deadline, clock));

    FrameReader& reader = reader_out.emplace(make_reader(conn, tls, clock));
    reader.deadline = deadline;
    // Type and length are checked before the payload is read, so a stranger cannot make the
    // PC buffer megabytes before proving anything.
    const FrameHeader h = reader.read_header();
    if (h.type != T_AUTH) throw ProtocolError("expected AUTH");
    if (h.length < AUTH_MIN || h.length > AUTH_MAX) throw ProtocolError("bad AUTH length");
    const Auth auth = parse_auth(reader.read_payload(h.length));

    const auto k = identity->k.bytes();
    const Mac expected = mac_client(k, ns, auth.phone_nonce, identity->fp, auth.phone_id);
    if (!ct_eq(expected, auth.mac)) throw NotPaired();
    tls.send_all(
        encode_frame(T_OK, mac_server(k, ns, auth.phone_nonce, identity->fp, auth.phone_id)),
        left_until(deadline, clock));
    return Authenticated{auth.name};
  } catch (const Stopped&) {
    return std::nullopt;
  } catch (const NotPaired&) {
    if (conn.closed()) return std::nullopt;
    // The count moves last, so whoever sees it also sees the back-off and the text.
    st.backoff.fail(conn.ip);
    st.stats->set_last_error("Rejected " + conn.ip + ": not paired (wrong key).");
    st.stats->set_last_refusal(conn.ip +
                               " \u2014 wrong pairing key; pair the phone again (Pair iPhone)");
    ++st.stats->auth_failures;
    st.events->status("Rejected a connection from " + conn.ip +
                      " \u2014 that phone isn't paired with this PC. "
                      "Use \u201cPair iPhone\u201d.");
    return std::nullopt;
  } catch (const std::exception& e) {
    // An abort shows up as a socket error; it is a stop, not the phone's failure.
    if (conn.closed()) return std::nullopt;
    st.backoff.fail(conn.ip);
    st.stats->set_last_error("Handshake with " + conn.ip + " failed: " + short_text(e));
    st.stats->set_last_refusal(conn.ip + " \u2014 handshake failed (" + short_text(e) +
                               "); pair the phone again (Pair iPhone)");
    ++st.stats->auth_failures;
    return std::nullopt;
  }
}

// Clean-up of a connection, whatever happened before.
void clean_up(ServerState& st, const std::shared_ptr<Conn>& conn, const std::string& reason) {
  bool authenticated = false;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(st.lock);
    if (conn->unauth_counted) {
      --st.unauth;
      conn->unauth_counted = false;
    }
    st.conns.erase(conn);
    st.threads.erase(conn->worker);
    if (st.current == conn) {
      st.current.reset();
      st.stats->clear_current();
    }
    authenticated = conn->authenticated;
    gen = conn->gen;
  }
  if (authenticated) {
    // Nothing is above this thread to report to, and the sockets must still be closed.
    try {
      st.decoder->release(conn.get());
    } catch (...) {
    }
    try {
      st.events->session_ended(gen, reason);
    } catch (...) {
    }
  }
  conn->close();
}

}  // namespace

void TokenBucket::refill(MonoTime now) {
  const double passed = std::max(0.0, Seconds(now - _last).count());
  _level = std::min(_burst, _level + passed * _rate);
  _last = now;
}

Seconds TokenBucket::deficit_time() const {
  return Seconds(_level < 0 ? -_level / _rate : 0.0);
}

bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The lengths of a MAC are public; only the content must not leak through timing.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string short_text(const std::exception& e) {
  std::string text = e.what();
  if (text.empty()) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    text = status == 0 && name ? name.get() : typeid(e).name();
    if (const auto colon = text.rfind("::"); colon != std::string::npos) text.erase(0, colon + 2);
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte of the current character
    if (chars == SHORT_MAX_CHARS) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

FrameReader make_reader(Conn& conn, ByteStream& stream, const ClockFn& clock) {
  return FrameReader(
      stream, [&conn] { return conn.closed(); },
      [&conn] {
        if (conn.on_tick) conn.on_tick();
      },
      clock);
}

std::string run_session(ServerState& st, Conn& conn, FrameReader& reader) {
  const ClockFn& clock = st.options.clock;
  const std::shared_ptr<ByteStream> stream = conn.stream();
  StreamStats& stats = *st.stats;

  MonoTime last_sent = clock();  // the OK of the handshake does not count
  std::optional<MonoTime> last_ping_answer;
  TokenBucket bucket(clock());
  std::optional<CfgSize> cfg;
  bool sps_ok = false;

  const auto send = [&](std::uint8_t type) {
    stream->send_all(encode_frame(type), SEND_LIMIT);
    last_sent = clock();
  };
  const auto keepalive = [&] {
    if (clock() - last_sent >= ticks(KEEPALIVE_INTERVAL)) send(T_PING);
  };
  const auto stop_reason = [&conn] {
    return std::string(conn.server_stopping() ? "stopped" : "replaced");
  };
  const auto should_end = [&conn] { return conn.closed() || conn.server_stopping(); };

  struct TickGuard {
    Conn& conn;
    ~TickGuard() { conn.on_tick = nullptr; }
  } tick_guard{conn};
  conn.on_tick = keepalive;
  reader.deadline.reset();
  reader.last_rx = clock();
  stream->set_timeout(RECV_POLL);

  try {
    for (;;) {
      if (should_end()) return stop_reason();
      const FrameHeader h = reader.read_header();
      const double cost = static_cast<double>(h.length) + HEADER_LEN;

      bucket.refill(clock());
      bucket.take(cost);
      while (bucket.level() < 0) {
        if (should_end()) return stop_reason();
        st.sleep(std::min(bucket.deficit_time(), THROTTLE_SLEEP_MAX));
        bucket.refill(clock());
        reader.last_rx = clock();  // throttling is not idleness
        keepalive();
      }

      const Bytes payload = reader.read_payload(h.length);
      stats.bytes_in += static_cast<std::int64_t>(h.length) + static_cast<std::int64_t>(HEADER_LEN);

      switch (h.type) {
        case T_AU: {
          if (!cfg) throw ProtocolError("AU before CONFIG");
          ++stats.aus;
          const AuVerdict verdict = check_au(payload, *cfg, sps_ok);
          sps_ok = verdict.sps_ok;
          if (!verdict.accept || !st.decoder->submit_au(&conn, payload, verdict.is_idr)) {
            ++stats.aus_dropped;
          }
          // The child says so before its first picture, and each restarted one again.
          if (const std::optional<bool> confined = st.decoder->sandboxed())
            stats.decoder_sandbox.store(*confined ? 1 : 0, std::memory_order_relaxed);
          continue;
        }
        case T_CONFIG: {
          const Config c = parse_config(payload);
          if (!cfg || cfg->width != c.width || cfg->height != c.height) {
            cfg = CfgSize{c.width, c.height};
            sps_ok = false;
            // A decoder that throws here cannot run either; the session ends the same way.
            bool ok = false;
            std::string why;
            try {
              ok = st.decoder->configure(&conn, c.width, c.height);
              if (!ok) why = st.decoder->last_failure();
            } catch (const std::exception&) {
              ok = false;
            }
            // The reason stays in last_error, where diagnostics shows it.
            if (!ok)
              throw ProtocolError(why.empty() ? "decoder unavailable"
                                              : "decoder unavailable: " + why);
          }
          st.decoder->set_orientation(&conn, c.orientation);
          st.events->session_config(conn.gen, c.width, c.height, c.fps, c.orientation);
          continue;
        }
        default:
          break;
      }
      if (!cfg) throw ProtocolError("first session message must be CONFIG");
      switch (h.type) {
        case T_PING: {
          if (!payload.empty()) throw ProtocolError("PING with payload");
          const MonoTime now = clock();
          if (!last_ping_answer || now - *last_ping_answer >= ticks(PING_ANSWER_INTERVAL)) {
            send(T_PING);
            last_ping_answer = now;
          }
          break;
        }
        case T_ORIENT: {
          if (payload.size() != 1) throw ProtocolError("bad ORIENT");
          const int orientation = parse_orientation(payload[0]);
          // The decoder first: a recorder tapping the stream splits its file exactly here,
          // between the units before the turn and those after it.
          st.decoder->set_orientation(&conn, orientation);
          st.events->session_orientation(conn.gen, orientation);
          break;
        }
        case T_BYE:
          return "bye";
        default:
          throw ProtocolError("unexpected message type 0x" + type_text(h.type));
      }
    }
  } catch (const Stopped&) {
    return stop_reason();
  } catch (const IdleTimeout&) {
    return "timeout";
  } catch (const ProtocolError& e) {
    stats.set_last_error("Closed " + conn.ip + ": " + e.what());
    return "protocol error";
  } catch (const std::exception& e) {
    if (!is_connection_error(e)) return "closed";
    if (conn.closed()) return stop_reason();
    return "connection lost (" + short_text(e) + ")";
  } catch (...) {
    return "closed";
  }
}

void handle_connection(std::shared_ptr<ServerState> state, std::shared_ptr<Conn> conn) {
  ServerState& st = *state;
  std::string reason = "closed";
  try {
    const MonoTime deadline = conn->admitted_at + ticks(st.options.handshake_deadline);
    std::shared_ptr<TlsStream> tls;
    std::optional<FrameReader> reader;
    const std::optional<Authenticated> auth = handshake(st, *conn, deadline, tls, reader);
    if (auth) {
      st.backoff.success(conn->ip);
      std::shared_ptr<Conn> old;
      bool stopping = false;
      std::uint64_t gen = 0;
      {
        std::lock_guard lock(st.lock);
        --st.unauth;
        conn->unauth_counted = false;
        stopping = conn->server_stopping();
        if (!stopping) {
          old = std::exchange(st.current, conn);
          gen = ++st.generation;
          conn->gen = gen;
          conn->authenticated = true;
          conn->phone_name = auth->name;
          st.stats->set_current(auth->name, conn->ip);
        }
      }
      if (!stopping) {
        // The newest phone wins; the one it replaces ends with "replaced".
        if (old) old->abort();
        ++st.stats->authenticated;
        st.stats->set_last_peer(conn->ip);
        st.stats->set_last_phone(auth->name);
        st.events->session_started(gen, auth->name, conn->ip);
        reason = run_session(st, *conn, *reader);
      }
    }
  } catch (...) {
    // A fault of this program; the phone only sees the connection close.
    reason = "closed";
  }
  clean_up(st, conn, reason);
}

}  // namespace orvella::receiver
