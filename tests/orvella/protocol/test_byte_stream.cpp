/*
 * Runs one set of contract tests against both byte-stream kinds, chosen by a bool test parameter:
 * an FdStream pair over a Unix socket pair, or a TlsStream pair that has finished a TLS 1.3
 * handshake over a TCP pair. The TlsHandshake tests then drive TlsStream::handshake on its own,
 * against a plain-text peer, a silent peer, a closed peer, a stop request and a peer capped at TLS
 * 1.2. Errors are checked by their exact ConnectionError message, or by the text "TLS error"
 * inside it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "orvella/protocol/byte_stream.h"
#include "orvella/protocol/messages.h"
#include "tests/support/tls_fixture.h"

namespace orvella::protocol {
namespace {

using namespace std::chrono_literals;
using testing_support::tcp_pair;
using testing_support::tls13_context;

// Creates a connected AF_UNIX stream pair with close-on-exec set and throws if socketpair fails.
// Each descriptor ends up owned by a UniqueFd inside its FdStream.
std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>> fd_pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::runtime_error("socketpair");
  }
  return {std::make_unique<FdStream>(UniqueFd(sv[0])), std::make_unique<FdStream>(UniqueFd(sv[1]))};
}

// Loops on recv until n bytes arrive. A timeout (nullopt) or an orderly close (0) stops it early,
// and the string is then cut down to the bytes actually received, so callers see a shorter string
// rather than an error.
std::string recv_text(ByteStream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    auto got = s.recv(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + have, n - have));
    if (!got || *got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

// Views the string's own bytes without copying, so the span is only valid while s is alive.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both stream kinds must behave the same towards FrameReader and the session.
class StreamContract : public testing::TestWithParam<bool> {
 protected:
  // A false parameter gives a plain socket pair. True builds a TLS server and client over TCP,
  // with a 5 s deadline on each handshake.
  void SetUp() override {
    if (!GetParam()) {
      std::tie(server, client) = fd_pair();
      return;
    }
    server_ctx = tls13_context(true);
    client_ctx = tls13_context(false);
    auto [s, c] = tcp_pair();
    auto tls_server =
        std::make_unique<TlsStream>(std::move(s), server_ctx.get(), TlsStream::Role::server);
    auto tls_client =
        std::make_unique<TlsStream>(std::move(c), client_ctx.get(), TlsStream::Role::client);
    // The client handshake runs on its own thread because each side blocks until the other
    // answers. Run one after the other on a single thread, the first would wait until its
    // deadline.
    auto done = std::async(std::launch::async, [&] { tls_client->handshake(mono_now() + 5s); });
    tls_server->handshake(mono_now() + 5s);
    // get() waits for the client side and rethrows any exception its handshake raised.
    done.get();
    server = std::move(tls_server);
    client = std::move(tls_client);
  }

  // Declared before server and client, so these contexts are destroyed after both streams.
  testing_support::SslCtxPtr server_ctx, client_ctx;
  std::unique_ptr<ByteStream> server, client;
};

TEST_P(StreamContract, CarriesBytesBothWays) {
  client->send_all(as_bytes("hello"), 1s);
  EXPECT_EQ(recv_text(*server, 5), "hello");
  server->send_all(as_bytes("back"), 1s);
  EXPECT_EQ(recv_text(*client, 4), "back");
}

TEST_P(StreamContract, ReceiveTimesOutWithNothing) {
  server->set_timeout(50ms);
  std::uint8_t buf[8];
  const auto start = mono_now();
  EXPECT_EQ(server->recv(buf), std::nullopt);
  // 45 ms rather than 50 ms leaves room for clock granularity around the 50 ms timeout.
  EXPECT_GE(mono_now() - start, 45ms);
}

TEST_P(StreamContract, OrderlyCloseReadsAsZero) {
  // Destroying the client closes the peer end, and an orderly close must read as 0 rather than as
  // a timeout or an exception.
  client.reset();
  server->set_timeout(2s);
  std::uint8_t buf[8];
  EXPECT_EQ(server->recv(buf), std::optional<std::size_t>(0));
}

TEST_P(StreamContract, ShutdownFromAnotherThreadWakesAReceiver) {
  // The 30 s timeout makes sure that only the shutdown() call can end the recv within the 5 s
  // bound checked below.
  server->set_timeout(30s);
  auto waker = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    server->shutdown();
  });
  std::uint8_t buf[8];
  const auto start = mono_now();
  EXPECT_THROW(server->recv(buf), ConnectionError);
  EXPECT_LT(mono_now() - start, 5s);
  waker.get();
}

TEST_P(StreamContract, SendToAPeerThatNeverReadsGivesUp) {
  // 64 chunks of 1 MiB make 64 MiB, far more than the socket buffers can hold while the client
  // never reads. So some send_all call must hit its 200 ms limit and throw "send timed out".
  const Bytes chunk(1 << 20, 0x5A);
  const auto start = mono_now();
  try {
    for (int i = 0; i < 64; ++i) server->send_all(chunk, 200ms);
    FAIL() << "64 MiB went into socket buffers";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "send timed out");
  }
  EXPECT_LT(mono_now() - start, 10s);
}

TEST_P(StreamContract, SendToAVanishedPeerIsAnErrorNotASignal) {
  client.reset();
  const Bytes chunk(1 << 16, 1);
  // Sends to a closed peer may still succeed for a while, so up to 100 sends of 64 KiB are made.
  // The test only passes if one of them throws ConnectionError and the process is not ended by a
  // signal.
  EXPECT_THROW(
      for (int i = 0; i < 100; ++i) {
        server->send_all(chunk, 1s);
        std::this_thread::sleep_for(1ms);
      },
      ConnectionError);
}

TEST_P(StreamContract, LargeTransfersSurvivePartialWrites) {
  // 3 MiB filled with i*7 truncated to a byte, a pattern that repeats every 256 bytes, so
  // misplaced or duplicated chunks show up in the final comparison.
  Bytes data(3 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // The sender runs on its own thread because send_all would block on full buffers unless this
  // thread drains them at the same time.
  auto sender = std::async(std::launch::async, [&] { client->send_all(data, 10s); });
  Bytes got(data.size());
  std::size_t have = 0;
  server->set_timeout(5s);
  while (have < got.size()) {
    auto n =
        server->recv(std::span(got).subspan(have, std::min<std::size_t>(1000, got.size() - have)));
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  sender.get();
  EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamContract, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Fd"; });

class TlsHandshake : public testing::Test {
 protected:
  testing_support::SslCtxPtr server_ctx = tls13_context(true);
  testing_support::SslCtxPtr client_ctx = tls13_context(false);
};

// Returns the ConnectionError message, or "<completed>" if the handshake succeeds. An empty stop
// function is passed through unchanged to handshake.
std::string handshake_error(TlsStream& s, MonoTime deadline, std::function<bool()> stop = {}) {
  try {
    s.handshake(deadline, stop);
  } catch (const ConnectionError& e) {
    return e.what();
  }
  return "<completed>";
}

TEST_F(TlsHandshake, PlainTextPeerFails) {
  auto [s, c] = tcp_pair();
  const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Asserts that the whole HTTP request was written before the server starts, so the server reads
  // it in place of a ClientHello.
  ASSERT_EQ(::send(c.get(), garbage.data(), garbage.size(), 0),
            static_cast<ssize_t>(garbage.size()));
  TlsStream server(std::move(s), server_ctx.get(), TlsStream::Role::server);
  EXPECT_NE(handshake_error(server, mono_now() + 5s).find("TLS error"), std::string::npos);
}

TEST_F(TlsHandshake, SilentPeerHitsTheDeadline) {
  // The client end c stays open but never sends, so only the 300 ms deadline can end the server
  // handshake.
  auto [s, c] = tcp_pair();
  TlsStream server(std::move(s), server_ctx.get(), TlsStream::Role::server);
  const auto start = mono_now();
  EXPECT_EQ(handshake_error(server, start + 300ms), "TLS handshake timed out");
  EXPECT_GE(mono_now() - start, 300ms);
  EXPECT_LT(mono_now() - start, 2s);
}

TEST_F(TlsHandshake, PeerClosingEarly) {
  auto [s, c] = tcp_pair();
  // Closing the client before the server starts must give exactly "peer closed", not a TLS error.
  c.reset();
  TlsStream server(std::move(s), server_ctx.get(), TlsStream::Role::server);
  EXPECT_EQ(handshake_error(server, mono_now() + 5s), "peer closed");
}

TEST_F(TlsHandshake, StopRequestEndsTheWait) {
  auto [s, c] = tcp_pair();
  TlsStream server(std::move(s), server_ctx.get(), TlsStream::Role::server);
  std::atomic<bool> stop{false};
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  const auto start = mono_now();
  // The stop predicate flips after about 100 ms, so Stopped must arrive well before the 30 s
  // deadline.
  EXPECT_THROW(server.handshake(start + 30s, [&] { return stop.load(); }), Stopped);
  EXPECT_LT(mono_now() - start, 2s);
}

TEST_F(TlsHandshake, TlsTwelveClientIsRefused) {
  auto [s, c] = tcp_pair();
  // Builds a client context limited to TLS 1.2. The client handshake runs on its own thread, and
  // neither side may report "<completed>".
  testing_support::SslCtxPtr old_client(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(old_client.get(), TLS1_2_VERSION);
  TlsStream client(std::move(c), old_client.get(), TlsStream::Role::client);
  auto done =
      std::async(std::launch::async, [&] { return handshake_error(client, mono_now() + 5s); });
  TlsStream server(std::move(s), server_ctx.get(), TlsStream::Role::server);
  EXPECT_NE(handshake_error(server, mono_now() + 5s).find("TLS error"), std::string::npos);
  EXPECT_NE(done.get(), "<completed>");
}

}  // namespace
}  // namespace orvella::protocol
