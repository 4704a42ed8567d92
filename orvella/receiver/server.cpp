#include "orvella/receiver/server.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "orvella/receiver/connection.h"
#include "orvella/receiver/session.h"
#include "orvella/sys/socket.h"
#include "orvella/sys/thread_name.h"

namespace orvella::receiver {

namespace {

// Errors of one pending connection (it was reset or its network vanished before we took it),
// not of the listener: Linux reports them from accept(), and the next accept may succeed.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
    case EPERM:  // refused by a firewall rule
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory for a moment: a flood must not end the listener for good.
bool accept_error_is_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void refuse(ServerState& st, const std::string& text) {
  ++st.stats->rejected;
  st.stats->set_last_refusal(text);
  st.stats->set_last_rejected(text);
}

// Runs the three gates on one accepted socket; an admitted one gets its thread.
void admit(const std::shared_ptr<ServerState>& state, const std::shared_ptr<ListenerRun>& run,
           UniqueFd sock, const std::string& ip, int peer_port) {
  ServerState& st = *state;
  // The diagnostics' own port check has proved its point by being accepted; it must leave no
  // trace in the counters, the back-off table or the last refusal.
  if (st.stats->is_probe(ip, peer_port)) return;
  if (!st.peers.allowed(ip)) {
    refuse(st, ip + " \u2014 not a private (home/office) network address");
    return;  // the socket closes here, before any TLS byte
  }
  if (!st.backoff.allow(ip)) {
    refuse(st, ip + " \u2014 too many failed pairing attempts, waiting");
    return;
  }
  auto conn = std::make_shared<Conn>(std::move(sock), ip, run, st.options.clock());
  auto worker = std::make_shared<Worker>();
  bool full = false;
  {
    std::lock_guard lock(st.lock);
    // A stop that already copied the connection set would never abort this one.
    if (run->stopping.load()) return;
    full = st.unauth >= MAX_UNAUTH;
    if (!full) {
      ++st.unauth;
      conn->worker = worker;
      st.conns.insert(conn);
      st.threads.insert(worker);
    }
  }
  if (full) {
    refuse(st, ip + " \u2014 too many connections at once");
    return;  // counted first, then the socket closes with the record
  }
  ++st.stats->connections;
  try {
    std::thread([state, conn, worker]() mutable {
      sys::set_thread_name("ovl1-" + conn->ip);
      // Moved in, so that everything the connection held is released before the latch opens.
      handle_connection(std::move(state), std::move(conn));
      worker->finish();
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(st.lock);
      --st.unauth;
      conn->unauth_counted = false;
      st.conns.erase(conn);
      st.threads.erase(worker);
    }
    worker->finish();
    st.stats->set_last_error("Could not serve " + ip + ": " + e.what());
  }
}

void accept_loop(std::shared_ptr<ServerState> state, std::shared_ptr<ListenerRun> run) {
  ServerState& st = *state;
  std::optional<std::string> error;
  int fd = -1;
  {
    std::lock_guard lock(st.lock);
    fd = run->listener.get();
  }
  while (!run->stopping.load()) {
    sys::Accepted accepted = sys::accept_within(fd, ACCEPT_POLL);
    if (run->stopping.load()) break;
    if (!accepted.socket) {
      const int err = accepted.error;
      if (err == 0) continue;  // nothing pending
      if (accept_error_is_transient(err)) continue;
      if (accept_error_is_shortage(err)) {
        std::this_thread::sleep_for(ACCEPT_POLL);
        continue;
      }
      error = std::strerror(err);
      break;
    }
    admit(state, run, std::move(accepted.socket), accepted.peer_ip, accepted.peer_port);
  }
  {
    std::lock_guard lock(st.lock);
    run->listener.reset();
  }
  try {
    st.events->server_stopped(error);
  } catch (...) {
    // The accept thread ends here whatever the consumer does.
  }
}

}  // namespace

Ovl1Server::Ovl1Server(int port, pairing::Identity identity, std::shared_ptr<decoder::Sink> decoder,
                       std::shared_ptr<Events> events, std::shared_ptr<StreamStats> stats,
                       bool allow_loopback, ServerOptions options)
    : _requested_port(port), _bound_port(port) {
  std::shared_ptr<SSL_CTX> ctx = identity.server_context();
  _state = std::make_shared<ServerState>(std::move(ctx), std::move(identity), std::move(decoder),
                                         std::move(events), std::move(stats), allow_loopback,
                                         std::move(options));
}

Ovl1Server::~Ovl1Server() {
  // After a stop() every connection is already aborted; waiting again for threads that stop
  // left behind would only add another budget to the program's exit.
  bool running = false;
  {
    std::lock_guard lock(_state->lock);
    running = _state->run != nullptr;
  }
  if (running) stop();
}

void Ovl1Server::start() {
  ServerState& st = *_state;
  {
    std::lock_guard lock(st.lock);
    if (st.run) throw std::logic_error("the receiver is already running");
  }
  auto run = std::make_shared<ListenerRun>();
  UniqueFd listener = sys::listen_tcp4(_requested_port, LISTEN_BACKLOG);
  _bound_port = sys::local_port(listener.get());
  {
    std::lock_guard lock(st.lock);
    run->listener = std::move(listener);
    st.run = run;
  }
  std::thread([state = _state, run]() mutable {
    sys::set_thread_name("ovl1-accept");
    std::shared_ptr<Worker> worker = run->accept_worker;
    accept_loop(std::move(state), std::move(run));
    worker->finish();
  }).detach();
}

void Ovl1Server::stop(Seconds timeout) noexcept {
  ServerState& st = *_state;
  std::shared_ptr<ListenerRun> run;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<Worker>> threads;
  {
    std::lock_guard lock(st.lock);
    run = std::exchange(st.run, nullptr);
    if (run) {
      run->stopping.store(true);
      // Wakes the accept thread's poll at once; the accept thread closes the socket.
      if (run->listener) sys::shutdown_socket(run->listener.get());
    }
    conns.assign(st.conns.begin(), st.conns.end());
    threads.assign(st.threads.begin(), st.threads.end());
    st.current.reset();
    st.stats->clear_current();
    ++st.generation;
  }
  for (const auto& conn : conns) conn->abort();

  const MonoTime budget_end = mono_now() + std::chrono::duration_cast<MonoClock::duration>(timeout);
  if (run) run->accept_worker->wait_until(budget_end);
  for (const auto& worker : threads) worker->wait_until(budget_end);
}

void Ovl1Server::set_identity(pairing::Identity identity) {
  auto fresh = std::make_shared<const pairing::Identity>(std::move(identity));
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lock(_state->lock);
    _state->identity = std::move(fresh);
    old = std::exchange(_state->current, nullptr);
    _state->stats->clear_current();
    ++_state->generation;
  }
  if (old) old->abort();
}

std::string Ovl1Server::current_phone() const {
  std::lock_guard lock(_state->lock);
  return _state->current ? _state->current->phone_name : std::string();
}

int Ovl1Server::port() const {
  return _bound_port;
}

bool Ovl1Server::listening() const {
  std::lock_guard lock(_state->lock);
  return _state->run && _state->run->listener;
}

const std::shared_ptr<StreamStats>& Ovl1Server::stats() const {
  return _state->stats;
}

std::string detail::describe_bind_error(const std::error_code& code, int port, bool macos) {
  const bool in_use =
      code == std::errc::address_in_use || code.value() == 10048 || code.value() == 10013;
  if (!in_use) return "Could not listen on port " + std::to_string(port) + ": " + code.message();
  std::string text = "Port " + std::to_string(port) + " is already in use.";
  if (macos && port == 7000) {
    text +=
        " On macOS, AirPlay Receiver owns port 7000 \u2014 use 7100, or turn AirPlay Receiver "
        "off in System Settings \u2192 General \u2192 AirDrop & Handoff.";
  }
  return text;
}

std::string describe_bind_error(const std::system_error& error, int port) {
#ifdef __APPLE__
  constexpr bool macos = true;
#else
  constexpr bool macos = false;
#endif
  return detail::describe_bind_error(error.code(), port, macos);
}

}  // namespace orvella::receiver
