/*
 * Drives a real Ovl1Server over loopback TLS with TestPhone peers and checks what it records in
 * StreamStats, the events sink and the recording decoder. Each test calls start(), sometimes after
 * changing handshake_deadline, then plays peers from distinct 127/8 source addresses so that one
 * peer's failures do not trip the per-address back-off for the next. Rules that depend on time,
 * such as back-off, bans and deadlines, are reached by pushing the shared OffsetClock ahead
 * instead of sleeping. Results produced on server threads are awaited with eventually or wait_for.
 * TearDown stops the server and requires every thread named with the ovl1- prefix to exit, and a
 * few plain tests cover the bind error texts and StreamStats reset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "orvella/receiver/server.h"
#include "orvella/sys/socket.h"
#include "tests/orvella/receiver/doubles.h"
#include "tests/orvella/receiver/test_phone.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/h264_writer.h"
#include "tests/support/temp_dir.h"

namespace orvella::receiver {
namespace {

using namespace protocol;
using namespace test;
using namespace testing_support;
using testing::HasSubstr;
using testing::StartsWith;

// A real server on an ephemeral loopback port with a fresh identity, recording decoder and
// events, and a clock the test can push ahead.
class ReceiverTest : public testing::Test {
 protected:
  // Each test gets its own temporary directory, so load_or_create below starts from an empty path.
  TempDir dir;
  pairing::Identity identity = pairing::load_or_create(dir.path(), "Test PC");
  // The secrets a correctly paired phone holds; wrong_key() derives the failing variant from them.
  PairingSecrets secrets = PairingSecrets::of(identity);
  // The server reads time through clock.fn(), so advance() moves the server's view of time forward
  // without the test sleeping; real time still passes alongside the jumps.
  OffsetClock clock;
  // Read by start(); a test may lower it before calling start, as the stalled-TLS test does with 1
  // s.
  Seconds handshake_deadline = protocol::HANDSHAKE_DEADLINE;
  // The decoder, events and stats are held by shared_ptr here as well as by the server, so the
  // test can still inspect them after server.reset() in the stop-budget test.
  std::shared_ptr<RecordingDecoder> decoder = std::make_shared<RecordingDecoder>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<StreamStats> stats = std::make_shared<StreamStats>();
  std::unique_ptr<Ovl1Server> server;

  // Port 0 asks for an ephemeral port, read back through port(). allow_loopback must be true for
  // any test peer to get past the address filter, since every peer here connects from 127/8.
  void start(bool allow_loopback = true) {
    ServerOptions options;
    options.clock = clock.fn();
    options.handshake_deadline = handshake_deadline;
    server =
        std::make_unique<Ovl1Server>(0, identity, decoder, events, stats, allow_loopback, options);
    server->start();
  }

  void TearDown() override {
    // Tests that already stopped the server get a second stop() here; the null check covers tests
    // that never started one.
    if (server) server->stop();
    // Connection threads end on their own after stop; none may outlive the test.
    EXPECT_TRUE(eventually([] { return threads_starting_with("ovl1-") == 0; }, Seconds(8.0)));
  }

  int port() const { return server->port(); }

  // A phone that has paired and sent CONFIG; its session is current.
  std::unique_ptr<TestPhone> streaming_phone(const std::string& name,
                                             const std::string& source = "127.0.0.1") {
    // Connecting from `source` lets two streaming phones come from different addresses.
    auto phone = std::make_unique<TestPhone>(port(), source);
    EXPECT_TRUE(phone->pair(secrets, name));
    // CONFIG follows pairing at once; callers wait for the config event before relying on the
    // session being current.
    phone->send(T_CONFIG, config_payload(1920, 1080));
    return phone;
  }

  // Waits until the handshake failure from `ip` has been recorded.
  std::string failure_text(std::int64_t failures) {
    // Waits on the failure count rather than the text, since both are written on a connection
    // thread. The count must reach `failures`, so callers pass the running total, not 1 each time.
    EXPECT_TRUE(eventually([&] { return stats->auth_failures >= failures; }));
    return stats->last_error();
  }
};

TEST_F(ReceiverTest, PairedPhoneStreamsAndSaysBye) {
  start();
  // Exactly one accept thread exists once the server is listening.
  EXPECT_TRUE(eventually([] { return threads_named("ovl1-accept") == 1; }));
  TestPhone phone(port());
  phone.tls_handshake();
  EXPECT_EQ(phone.server_fp(), identity.fp);  // the identity's own certificate
  // The name carries a zero-width space and a trailing newline; the started event below shows both
  // removed.
  phone.send_auth(secrets, phone.read_hello(), "Anna\u200b's iPhone\n");
  ASSERT_TRUE(phone.read_ok());  // with the PC's right MAC

  ASSERT_TRUE(events->wait_for("started"));
  const Event started = events->of("started")[0];
  // The first session of a server gets generation 1.
  EXPECT_EQ(started.gen, 1u);
  EXPECT_EQ(started.text, "Anna's iPhone");  // cleaned
  EXPECT_EQ(started.peer, "127.0.0.1");
  EXPECT_EQ(server->current_phone(), "Anna's iPhone");
  EXPECT_EQ(stats->snapshot().current_phone, "Anna's iPhone");
  EXPECT_EQ(stats->snapshot().current_peer, "127.0.0.1");
  // Each session runs on a thread named after the peer address.
  EXPECT_EQ(threads_named("ovl1-127.0.0.1"), 1);

  phone.send(T_CONFIG, config_payload(1920, 1080, 60, 2));
  // One access unit holding an SPS and an IDR, which the decoder receives as exactly one submit.
  phone.send(T_AU, make_au({sps_nal(1920, 1080), IDR_NAL}));
  phone.send(T_BYE);
  ASSERT_TRUE(events->wait_for("ended"));
  EXPECT_EQ(events->of("ended")[0].text, "bye");
  EXPECT_EQ(events->of("ended")[0].gen, 1u);

  std::vector<std::string> kinds;
  for (const auto& e : events->all()) kinds.push_back(e.kind);
  // A successful session emits no status event: only started, config and ended, in that order.
  EXPECT_THAT(kinds, testing::ElementsAre("started", "config", "ended"));
  const auto config = events->of("config")[0];
  EXPECT_EQ(config.orientation, 2);
  EXPECT_EQ(config.fps, 60);

  ASSERT_EQ(decoder->configures().size(), 1u);
  ASSERT_EQ(decoder->releases().size(), 1u);
  // The decoder is released by the same owner that configured it.
  EXPECT_EQ(decoder->releases()[0], decoder->configures()[0].owner);
  EXPECT_EQ(decoder->submits().size(), 1u);

  const auto s = stats->snapshot();
  EXPECT_EQ(s.connections, 1);
  EXPECT_EQ(s.authenticated, 1);
  EXPECT_EQ(s.auth_failures, 0);
  EXPECT_EQ(s.aus, 1);
  EXPECT_EQ(s.last_peer, "127.0.0.1");
  EXPECT_EQ(s.last_phone, "Anna's iPhone");
  EXPECT_EQ(s.last_error, "");
  // current_phone is cleared after the ended event is emitted, hence the wait before checking it
  // and the counters.
  EXPECT_TRUE(eventually([&] { return server->current_phone().empty(); }));
  EXPECT_EQ(stats->snapshot().current_phone, "");
  EXPECT_EQ(stats->snapshot().current_peer, "");
}

// The longest name a phone may send makes an AUTH of exactly the largest allowed size.
TEST_F(ReceiverTest, AuthOfTheLargestAllowedSizeIsAccepted) {
  start();
  const std::string name(protocol::MAX_NAME, 'n');
  // The name length alone fills the gap between the smallest and largest AUTH, so this pairing
  // sends an AUTH of exactly the upper bound.
  ASSERT_EQ(protocol::AUTH_MIN + name.size(), protocol::AUTH_MAX);
  TestPhone phone(port());
  ASSERT_TRUE(phone.pair(secrets, name));
  ASSERT_TRUE(events->wait_for("started"));
  EXPECT_EQ(events->of("started")[0].text, name);
}

TEST_F(ReceiverTest, WrongKeyGetsNoByteBackAndTheNotPairedStatus) {
  start();
  TestPhone phone(port());
  phone.tls_handshake();
  phone.send_auth(secrets.wrong_key(), phone.read_hello());
  // No OK or other frame comes back; the server simply closes the connection.
  EXPECT_TRUE(phone.closed_without_frame());

  ASSERT_TRUE(events->wait_for("status"));
  EXPECT_EQ(events->of("status")[0].text,
            "Rejected a connection from 127.0.0.1 \u2014 that phone isn't paired with this PC. "
            "Use \u201cPair iPhone\u201d.");
  // One failure yields three texts: the status event for the user, last_error for diagnostics and
  // last_refusal for the window label.
  EXPECT_EQ(stats->last_error(), "Rejected 127.0.0.1: not paired (wrong key).");
  // What the window's phone label shows: who, why and what to do.
  EXPECT_EQ(stats->last_refusal(),
            "127.0.0.1 \u2014 wrong pairing key; pair the phone again (Pair iPhone)");
  EXPECT_EQ(stats->auth_failures, 1);
  EXPECT_EQ(stats->authenticated, 0);
  EXPECT_TRUE(events->of("started").empty());
  EXPECT_TRUE(decoder->configures().empty());
}

TEST_F(ReceiverTest, FailedHandshakeBacksTheAddressOffForASecond) {
  start();
  {
    TestPhone phone(port());
    phone.tls_handshake();
    phone.send_auth(secrets.wrong_key(), phone.read_hello());
    EXPECT_TRUE(phone.closed_without_frame());
  }
  // Waits for the failure to be counted before connecting again, so the retry meets the back-off.
  failure_text(1);

  UniqueFd again = tcp_connect(port());
  // An empty byte vector means the server closed before sending anything; nullopt would mean the
  // socket stayed open.
  EXPECT_EQ(wait_closed(again.get(), Seconds(3.0)), Bytes{});  // refused before any TLS byte
  // A refused connection counts in rejected, not in connections.
  EXPECT_EQ(stats->rejected, 1);
  EXPECT_EQ(stats->last_rejected(), "127.0.0.1 \u2014 too many failed pairing attempts, waiting");
  EXPECT_EQ(stats->last_refusal(), stats->last_rejected());  // the newer of the two kinds

  TestPhone other(port(), "127.0.0.2");  // other addresses are not held back
  EXPECT_TRUE(other.pair(secrets, "Other"));

  // One second on the server's clock is the back-off after a single failure.
  clock.advance(Seconds(1.0));
  TestPhone later(port());
  EXPECT_TRUE(later.pair(secrets, "Later"));  // and a success clears the record
  // The refused connect is not among the three: the wrong-key phone, other and later.
  EXPECT_EQ(stats->connections, 3);
}

TEST_F(ReceiverTest, TwentiethFailureBansTheAddressForTenMinutes) {
  start();
  const auto wrong_key_attempt = [&] {
    TestPhone phone(port());
    phone.tls_handshake();
    phone.send_auth(secrets.wrong_key(), phone.read_hello());
    EXPECT_TRUE(phone.closed_without_frame());
  };
  // Each failure is awaited and followed by one clock second, so every attempt falls outside the
  // one-per-second back-off and only the number of failures decides the ban.
  for (int i = 1; i <= 20; ++i) {
    wrong_key_attempt();
    failure_text(i);
    clock.advance(Seconds(1.0));
  }
  const auto refused = [&] {
    UniqueFd fd = tcp_connect(port());
    return wait_closed(fd.get(), Seconds(3.0)) == Bytes{};
  };
  EXPECT_TRUE(refused());
  // 598 s plus the 1 s advanced after the 20th failure puts the server's clock 599 s into the ban,
  // still short of the 600 s.
  clock.advance(Seconds(598.0));
  EXPECT_TRUE(refused());
  // Both refused connects count here; the twenty failed handshakes count as auth failures instead.
  EXPECT_EQ(stats->rejected, 2);
  EXPECT_EQ(stats->last_rejected(), "127.0.0.1 \u2014 too many failed pairing attempts, waiting");

  clock.advance(Seconds(1.0));  // 600 s after the 20th failure: a fresh start
  TestPhone phone(port());
  EXPECT_TRUE(phone.pair(secrets));
  // Twenty failed handshakes plus this pairing make 21; the two refusals are not connections.
  EXPECT_EQ(stats->connections, 21);
}

TEST_F(ReceiverTest, HandshakeFailuresAreCountedAndTheListenerGoesOn) {
  // Each case plays one kind of broken peer and names the error text the server records after the
  // fixed prefix.
  struct Case {
    const char* what;
    std::function<void(int port, const std::string& source)> peer;
    std::string error;  // after "Handshake with {ip} failed: "
  };
  // Builds a peer that completes TLS and reads HELLO, misbehaves in `then`, and then checks that
  // the server closes without sending a frame.
  const auto after_hello = [](std::function<void(TestPhone&)> then) {
    return [then](int port, const std::string& source) {
      TestPhone phone(port, source);
      phone.tls_handshake();
      phone.read_hello();
      then(phone);
      EXPECT_TRUE(phone.closed_without_frame());
    };
  };
  const Case cases[] = {
      {"TLS garbage",
       [](int port, const std::string& source) {
         UniqueFd fd = tcp_connect(port, source);
         // Plain HTTP text arrives where the TLS handshake expects its first record.
         const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
         ::send(fd.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
         // has_value only checks that the server closed; whether any bytes came first is not
         // asserted.
         EXPECT_TRUE(wait_closed(fd.get(), Seconds(5.0)).has_value());
       },
       "TLS error"},
      {"closed during TLS",
       [](int port, const std::string& source) {
         UniqueFd fd = tcp_connect(port, source);
         // Connects, pauses briefly and closes without sending a TLS byte when the UniqueFd leaves
         // scope.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
       },
       "peer closed"},
      {"PING instead of AUTH", after_hello([](TestPhone& p) { p.send(T_PING); }), "expected AUTH"},
      {"AUTH of 79 bytes", after_hello([](TestPhone& p) { p.send(T_AUTH, Bytes(79)); }),
       "bad AUTH length"},
      {"AUTH of 145 bytes", after_hello([](TestPhone& p) { p.send(T_AUTH, Bytes(145)); }),
       "bad AUTH length"},
      {"header above 4 MiB", after_hello([](TestPhone& p) {
         // Frame header: the type, then a big-endian 32-bit length 0x00400001, which is 4,194,305,
         // one byte over 4 MiB; no payload follows.
         p.send_raw({T_AUTH, 0x00, 0x40, 0x00, 0x01});
       }),
       "frame length 4194305 > 4 MiB"},
      {"closed before AUTH",
       [](int port, const std::string& source) {
         // The phone is destroyed right after HELLO, which closes the connection before AUTH.
         TestPhone phone(port, source);
         phone.tls_handshake();
         phone.read_hello();
       },
       "peer closed"},
  };
  start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh source per case keeps the previous case's back-off from refusing this one.
    const std::string source = "127.0.3." + std::to_string(++n);
    c.peer(port(), source);
    EXPECT_THAT(failure_text(n), StartsWith("Handshake with " + source + " failed: " + c.error));
    // The listener survives every kind of failure.
    EXPECT_TRUE(server->listening());
  }
  EXPECT_EQ(stats->auth_failures, n);
  // Every case reached the server as a connection, even those that failed before TLS finished.
  EXPECT_EQ(stats->connections, n);
  EXPECT_TRUE(events->of("started").empty());

  // A good phone still pairs after all the failures, from an address of its own.
  TestPhone good(port(), "127.0.3.100");
  EXPECT_TRUE(good.pair(secrets));
}

TEST_F(ReceiverTest, StalledAuthFailsAtTheHandshakeDeadline) {
  start();
  TestPhone phone(port());
  phone.tls_handshake();
  phone.read_hello();
  // The jumps add to the real time spent waiting: 4 s plus up to 0.8 s of waiting stays inside the
  // deadline, and 1.01 s more passes it.
  clock.advance(Seconds(4.0));
  EXPECT_FALSE(phone.closed_without_frame(Seconds(0.8)));  // still within the deadline
  clock.advance(Seconds(1.01));
  EXPECT_TRUE(phone.closed_without_frame(Seconds(2.0)));
  EXPECT_EQ(failure_text(1), "Handshake with 127.0.0.1 failed: handshake deadline");
  EXPECT_EQ(stats->last_refusal(),
            "127.0.0.1 \u2014 handshake failed (handshake deadline); pair the phone again (Pair "
            "iPhone)");

  UniqueFd again = tcp_connect(port());  // recorded in the back-off
  EXPECT_EQ(wait_closed(again.get(), Seconds(3.0)), Bytes{});
  // Only the retry counts as rejected; the stalled phone counted as a connection and a failure.
  EXPECT_EQ(stats->rejected, 1);
}

TEST_F(ReceiverTest, StalledTlsHandshakeTimesOutAtTheHandshakeDeadline) {
  // Lowered so the test waits about one second of real time.
  handshake_deadline = Seconds(1.0);
  start();
  UniqueFd fd = tcp_connect(port());
  const MonoTime t0 = mono_now();
  // The peer sends nothing after the TCP connect, so the server's TLS accept must time out on its
  // own.
  EXPECT_FALSE(wait_closed(fd.get(), Seconds(0.6)).has_value());
  EXPECT_EQ(wait_closed(fd.get(), Seconds(3.0)), Bytes{});
  // The close came no earlier than the 1 s deadline, allowing 0.1 s of timer slack.
  EXPECT_GE(Seconds(mono_now() - t0).count(), 0.9);
  EXPECT_EQ(failure_text(1), "Handshake with 127.0.0.1 failed: TLS handshake timed out");
}

TEST_F(ReceiverTest, AtMostFourUnfinishedHandshakes) {
  start();
  // Three raw TCP peers stall before TLS and one TLS peer stalls before AUTH, filling the four
  // slots with both kinds of unfinished handshake.
  std::vector<UniqueFd> stalled;
  for (int i = 1; i <= 3; ++i)
    stalled.push_back(tcp_connect(port(), "127.0.4." + std::to_string(i)));
  TestPhone slow(port(), "127.0.4.4");
  slow.tls_handshake();
  const Nonce ns = slow.read_hello();
  // All four are counted before the fifth arrives, so the test checks the limit and not the accept
  // order.
  ASSERT_TRUE(eventually([&] { return stats->connections == 4; }));

  UniqueFd fifth = tcp_connect(port(), "127.0.4.5");
  EXPECT_EQ(wait_closed(fifth.get(), Seconds(3.0)), Bytes{});
  EXPECT_EQ(stats->last_rejected(), "127.0.4.5 \u2014 too many connections at once");
  EXPECT_EQ(stats->rejected, 1);

  // One of the four authenticates: the next is admitted; the session does not count.
  slow.send_auth(secrets, ns);
  ASSERT_TRUE(slow.read_ok());
  ASSERT_TRUE(eventually([&] { return stats->authenticated == 1; }));  // OK goes out first
  // The sixth takes the slot freed by the authenticated phone; the seventh then finds three
  // stalled peers plus the sixth and is refused.
  TestPhone sixth(port(), "127.0.4.6");
  sixth.tls_handshake();
  sixth.read_hello();
  UniqueFd seventh = tcp_connect(port(), "127.0.4.7");
  EXPECT_EQ(wait_closed(seventh.get(), Seconds(3.0)), Bytes{});
  EXPECT_EQ(stats->rejected, 2);

  // One fails: the next is admitted again.
  stalled.front().reset();
  ASSERT_TRUE(eventually([&] { return stats->auth_failures == 1; }));
  TestPhone eighth(port(), "127.0.4.8");
  eighth.tls_handshake();
  // The first four, then the sixth and the eighth; the fifth and seventh were refused.
  EXPECT_EQ(stats->connections, 6);
}

TEST_F(ReceiverTest, NonLocalPeerIsRefusedBeforeTls) {
  start(/*allow_loopback=*/false);
  UniqueFd fd = tcp_connect(port());
  EXPECT_EQ(wait_closed(fd.get(), Seconds(3.0)), Bytes{});
  EXPECT_EQ(stats->last_rejected(), "127.0.0.1 \u2014 not a private (home/office) network address");
  EXPECT_EQ(stats->rejected, 1);
  // Refused before TLS, so never counted as a connection; the listener stays up.
  EXPECT_EQ(stats->connections, 0);
  EXPECT_TRUE(server->listening());
}

// The diagnostics' port check registers its local port first; the receiver then closes that
// connection without counting, recording or backing off anything, whatever the peer filter
// would say about 127.0.0.1. An unregistered connection from the same address is refused as
// before.
TEST_F(ReceiverTest, RegisteredProbeIsClosedUnseen) {
  for (const bool allow_loopback : {false, true}) {
    SCOPED_TRACE(allow_loopback ? "loopback allowed" : "loopback refused");
    // The counters are reset so each iteration checks only its own probe.
    stats->reset();
    start(allow_loopback);
    // The probe socket is bound first, so its local port is known and registered before it
    // connects.
    UniqueFd probe = sys::bind_tcp4("127.0.0.1");
    const int probe_port = sys::local_port(probe.get());
    stats->add_probe(probe_port);
    sys::connect_bound_tcp4(probe.get(), "127.0.0.1", port(), Seconds(3.0));
    // The receiver closes the probe without sending a byte.
    EXPECT_EQ(wait_closed(probe.get(), Seconds(3.0)), Bytes{});
    stats->remove_probe(probe_port);
    const auto s = stats->snapshot();
    EXPECT_EQ(s.rejected, 0);
    EXPECT_EQ(s.connections, 0);
    EXPECT_EQ(s.auth_failures, 0);
    EXPECT_EQ(s.last_rejected, "");
    EXPECT_EQ(s.last_error, "");
    // Stopped here so that the next iteration's start() builds a fresh server.
    server->stop();
  }

  // Its port is no pass for anyone else, nor for another address.
  stats->reset();
  start(false);
  UniqueFd other = tcp_connect(port(), "127.0.0.2");
  stats->add_probe(sys::local_port(other.get()));
  EXPECT_EQ(wait_closed(other.get(), Seconds(3.0)), Bytes{});
  // The rejection is counted on a server thread, so the test waits for it.
  EXPECT_TRUE(eventually([&] { return stats->rejected == 1; }));
  EXPECT_EQ(stats->last_rejected(), "127.0.0.2 \u2014 not a private (home/office) network address");
}

TEST_F(ReceiverTest, NewestPhoneReplacesTheCurrentSession) {
  start();
  auto first = streaming_phone("Phone A");
  ASSERT_TRUE(events->wait_for("config"));
  // A second phone from another address takes over, and the first session ends with the reason
  // replaced.
  auto second = streaming_phone("Phone B", "127.0.0.2");
  ASSERT_TRUE(events->wait_for("ended"));
  const auto ended = events->of("ended");
  EXPECT_EQ(ended[0].gen, 1u);
  EXPECT_EQ(ended[0].text, "replaced");
  EXPECT_TRUE(first->closed_within(Seconds(3.0)));
  EXPECT_EQ(server->current_phone(), "Phone B");
  // The replaced session's end leaves its successor current in the counters too.
  EXPECT_EQ(stats->snapshot().current_phone, "Phone B");
  EXPECT_EQ(stats->snapshot().current_peer, "127.0.0.2");
  ASSERT_TRUE(events->wait_for("started", 2));  // comes from the other thread, in any order
  EXPECT_EQ(events->of("started")[1].gen, 2u);

  // The decoder was taken over by the new session and released by the old one.
  ASSERT_TRUE(events->wait_for("config", 2));
  const auto configures = decoder->configures();
  ASSERT_EQ(configures.size(), 2u);
  // The old session releases the decoder under the first owner, and the two configures have
  // different owners.
  EXPECT_EQ(decoder->releases().at(0), configures[0].owner);
  EXPECT_NE(configures[0].owner, configures[1].owner);

  second->send(T_BYE);
  ASSERT_TRUE(events->wait_for("ended", 2));
  EXPECT_EQ(events->of("ended")[1].text, "bye");
}

TEST_F(ReceiverTest, SetIdentityWithoutSessionOnlySwapsTheKey) {
  start();
  // forget_paired_phones keeps the certificate, as the fingerprint check below shows, but the old
  // key no longer authenticates.
  server->set_identity(pairing::forget_paired_phones(identity));
  TestPhone old_key(port());
  old_key.tls_handshake();
  EXPECT_EQ(old_key.server_fp(), identity.fp);  // same certificate
  old_key.send_auth(secrets, old_key.read_hello());
  EXPECT_TRUE(old_key.closed_without_frame());
  EXPECT_EQ(failure_text(1), "Rejected 127.0.0.1: not paired (wrong key).");
  // With no session running, set_identity ends nothing.
  EXPECT_TRUE(events->of("ended").empty());
}

TEST_F(ReceiverTest, SetIdentityEndsTheRunningSession) {
  start();
  auto phone = streaming_phone("Phone A");
  ASSERT_TRUE(events->wait_for("config"));
  const pairing::Identity fresh = pairing::forget_paired_phones(identity);
  // Swapping the identity ends the running session with the reason replaced and leaves no current
  // phone.
  server->set_identity(fresh);
  ASSERT_TRUE(events->wait_for("ended"));
  EXPECT_EQ(events->of("ended")[0].text, "replaced");
  EXPECT_EQ(server->current_phone(), "");
  EXPECT_EQ(stats->snapshot().current_phone, "");

  TestPhone repaired(port(), "127.0.0.2");
  EXPECT_TRUE(repaired.pair(PairingSecrets::of(fresh), "Phone A"));
  ASSERT_TRUE(events->wait_for("started", 2));
  // Generation 1 was the first session, 2 came from set_identity and 3 is this one.
  EXPECT_EQ(events->of("started")[1].gen, 3u);  // set_identity advanced the generation too
}

TEST_F(ReceiverTest, StopEndsSessionsAndTheListener) {
  start();
  auto phone = streaming_phone("Phone A");
  ASSERT_TRUE(events->wait_for("config"));
  // stop ends the session with the reason stopped, then reports server_stopped.
  server->stop();
  ASSERT_TRUE(events->wait_for("ended"));
  EXPECT_EQ(events->of("ended")[0].text, "stopped");
  ASSERT_TRUE(events->wait_for("server_stopped"));
  EXPECT_EQ(events->of("server_stopped")[0].text, "-");  // no error
  EXPECT_FALSE(server->listening());
  EXPECT_EQ(server->current_phone(), "");
  EXPECT_EQ(stats->snapshot().current_peer, "");
  // Connecting throws once nothing listens on the port.
  EXPECT_THROW(tcp_connect(port()), std::runtime_error);  // the port is closed
  // stop() waits for the accept loop to finish; the thread itself may take a moment longer
  // to leave.
  EXPECT_TRUE(eventually([] { return threads_named("ovl1-accept") == 0; }));
}

TEST_F(ReceiverTest, StopKeepsItsBudgetWhenAConnectionIsStuck) {
  // The decoder's configure hook blocks on this future, holding the session thread inside the
  // decoder until release.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  decoder->on_configure = [released, entered] {
    *entered = true;
    // Waits at most 10 s, so the thread ends even if the test fails before releasing it.
    released.wait_for(std::chrono::seconds(10));
  };
  start();
  auto phone = streaming_phone("Phone A");
  ASSERT_TRUE(eventually([&] { return entered->load(); }));  // its thread now hangs there

  // Timed: judging by the bounds below, stop waits about three seconds for the stuck thread and
  // then returns without it.
  const MonoTime t0 = mono_now();
  server->stop();
  const double took = Seconds(mono_now() - t0).count();
  EXPECT_GE(took, 2.9);  // it did wait for the stuck thread, as long as the budget allowed
  EXPECT_LT(took, 3.5);
  ASSERT_TRUE(events->wait_for("server_stopped"));
  EXPECT_EQ(events->of("server_stopped")[0].text, "-");
  // No ended event yet, because the stuck thread has not finished its session.
  EXPECT_TRUE(events->of("ended").empty());
  EXPECT_EQ(threads_named("ovl1-127.0.0.1"), 1);  // left behind

  server.reset();  // the thread left behind owns all it still touches
  // Releasing the hook lets the thread finish its session after the server object is gone, still
  // reporting stopped.
  release.set_value();
  ASSERT_TRUE(events->wait_for("ended"));
  EXPECT_EQ(events->of("ended")[0].text, "stopped");
}

TEST_F(ReceiverTest, RestartsOnTheSamePortAfterStop) {
  start();
  // Remembered so that a new server can ask for the same port explicitly.
  const int first_port = port();
  server->stop();
  // The network source makes a new server per start; the same object may start again too.
  auto again = std::make_unique<Ovl1Server>(first_port, identity, decoder, events, stats, true);
  again->start();
  EXPECT_EQ(again->port(), first_port);
  TestPhone phone(first_port);
  EXPECT_TRUE(phone.pair(secrets));
  again->stop();
  // The first object starts again; its port is read afresh through port() instead of assuming
  // first_port.
  server->start();
  TestPhone phone2(server->port(), "127.0.0.2");
  EXPECT_TRUE(phone2.pair(secrets));
  // One server_stopped per stop() so far; the restarted first server is stopped in TearDown.
  ASSERT_TRUE(events->wait_for("server_stopped", 2));
}

TEST_F(ReceiverTest, ThreadNamesAreCutToFifteenCharacters) {
  start();
  auto phone = streaming_phone("Phone", "127.100.100.100");
  ASSERT_TRUE(events->wait_for("config"));
  // Linux limits thread names to 15 characters, so ovl1- plus the address is cut at 127.100.10.
  EXPECT_EQ(threads_named("ovl1-127.100.10"), 1);
}

TEST_F(ReceiverTest, BindErrorOfAPortInUse) {
  start();
  // Uses the running server's port, so the bind fails.
  Ovl1Server second(port(), identity, decoder, events, stats, true);
  try {
    second.start();
    FAIL() << "bound a port in use";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
    // describe_bind_error turns the system_error into the user text.
    EXPECT_EQ(describe_bind_error(e, port()),
              "Port " + std::to_string(port()) + " is already in use.");
  }
  // A failed start leaves the second server not listening and the first unaffected.
  EXPECT_FALSE(second.listening());
  EXPECT_TRUE(server->listening());
}

TEST(DescribeBindError, Texts) {
  const auto in_use = std::make_error_code(std::errc::address_in_use);
  const std::string airplay =
      "Port 7000 is already in use. On macOS, AirPlay Receiver owns port 7000 \u2014 use 7100, "
      "or turn AirPlay Receiver off in System Settings \u2192 General \u2192 AirDrop & Handoff.";
  // The longer text appears only for address-in-use on port 7000 with the flag true; another port
  // or the flag false gives the short text.
  EXPECT_EQ(detail::describe_bind_error(in_use, 7000, true), airplay);
  EXPECT_EQ(detail::describe_bind_error(in_use, 7100, true), "Port 7100 is already in use.");
  EXPECT_EQ(detail::describe_bind_error(in_use, 7000, false), "Port 7000 is already in use.");
  // Raw system_category values map to the same in-use text as the portable errc.
  EXPECT_EQ(
      detail::describe_bind_error(std::error_code(10048, std::system_category()), 7000, false),
      "Port 7000 is already in use.");
  EXPECT_EQ(
      detail::describe_bind_error(std::error_code(10013, std::system_category()), 7000, false),
      "Port 7000 is already in use.");
  // Other errors give a generic text carrying the error's message.
  EXPECT_EQ(
      detail::describe_bind_error(std::make_error_code(std::errc::permission_denied), 80, false),
      "Could not listen on port 80: Permission denied");
}

TEST(StreamStats, ResetClearsEverything) {
  StreamStats s;
  s.aus += 3;
  s.frames += 2;
  s.set_last_error("x");
  s.set_last_rejected("y");
  // reset clears both the counters and the stored texts.
  s.reset();
  const auto snap = s.snapshot();
  EXPECT_EQ(snap.aus, 0);
  EXPECT_EQ(snap.frames, 0);
  EXPECT_EQ(snap.last_error, "");
  EXPECT_EQ(snap.last_rejected, "");
}

}  // namespace
}  // namespace orvella::receiver
