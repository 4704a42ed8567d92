#pragma once

// IPv4 TCP sockets with time limits: the receiver's listener, its connections' waits, the
// diagnostics' port check and the phone simulator's connect. Every wait has a limit, and a
// socket blocked in a wait is woken from another thread by shutdown_socket().

#include <optional>
#include <string>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"

namespace orvella::sys {

// Listens on 0.0.0.0:port (0: a free port) with SO_REUSEADDR, so a restarted program can bind
// while old connections linger in TIME_WAIT. Throws std::system_error carrying the system's
// error, which callers turn into user text.
UniqueFd listen_tcp4(int port, int backlog);

// The port a socket is bound to; 0 when it cannot be read.
int local_port(int fd);

struct Accepted {
  UniqueFd socket;      // empty when nothing was taken
  std::string peer_ip;  // dotted decimal, or the IPv6 text form
  int peer_port = 0;    // the peer's port; 0 when unknown
  int error = 0;        // errno of a failed accept; 0 when nothing was pending
};
// Waits up to `wait` for a pending connection and takes it, close-on-exec.
Accepted accept_within(int listener, Seconds wait);

// Shuts both directions down: wakes a thread blocked on the socket. Errors are ignored.
void shutdown_socket(int fd) noexcept;

// Connects to ip:port within `limit`, from `source` when given (any local address, so tests can
// play many peers). The socket is non-blocking. Throws std::system_error: ETIMEDOUT when the
// limit passed, the connect's own error otherwise (ECONNREFUSED for a closed port).
UniqueFd connect_tcp4(const std::string& ip, int port, Seconds limit,
                      const std::optional<std::string>& source = std::nullopt);

// A non-blocking TCP socket bound to `ip` on a free port and not yet connected, so that its
// local_port() is known before any packet leaves: the diagnostics' port check tells the
// receiver which connection is its own. Throws std::system_error.
UniqueFd bind_tcp4(const std::string& ip);
// Connects a socket made by bind_tcp4 to ip:port within `limit`. Throws like connect_tcp4.
void connect_bound_tcp4(int fd, const std::string& ip, int port, Seconds limit);

// Starts a non-blocking connect without waiting; connect_error() tells the outcome once the
// socket is writable. For callers that wait on many sockets at once.
UniqueFd start_connect_tcp4(const std::string& ip, int port,
                            const std::optional<std::string>& source = std::nullopt);
int connect_error(int fd);

enum class Ready { yes, timeout };
// Waits until `fd` is readable (or writable, with `write`) or `deadline` passes. A hang-up or an
// error counts as ready: the next I/O call tells which. Throws std::system_error.
Ready wait_fd(int fd, bool write, MonoTime deadline);

}  // namespace orvella::sys
