/*
 * Implements the IPv4 TCP helpers of socket.h on POSIX sockets, every socket created
 * close-on-exec. Failures throw std::system_error, except in local_port, accept_within,
 * shutdown_socket and connect_error, which return or ignore them. A connect is non-blocking:
 * start_connect_tcp4 or bind_tcp4 begins it, wait_fd polls for writability until a deadline, and
 * connect_error reads SO_ERROR for the outcome. Deadlines are absolute MonoTime values fixed once,
 * so a poll retried after EINTR never stretches the wait.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "orvella/sys/socket.h"

namespace orvella::sys {
namespace {

// Takes the error as an argument so callers can pass their own code (EINVAL, ETIMEDOUT) or a
// SO_ERROR value, not only errno.
[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

sockaddr_in ipv4(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw_errno(EINVAL, "inet_pton");
  return addr;
}

// Reads the family's own port field from what accept4 filled in; any other family gives 0.
int peer_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

std::string peer_text(const sockaddr_storage& addr) {
  // Zeroed, so an unknown family yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Milliseconds until `deadline`, rounded up so a wait never ends a hair early.
int ms_until(MonoTime deadline) {
  // Adding 999 µs before truncating rounds up: 1.2 ms left becomes 2.199 ms, which gives 2; a
  // deadline reached exactly gives 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - mono_now() + std::chrono::microseconds(999));
  // Clamping keeps poll's int timeout between 0 and about 12 days; a passed deadline becomes 0,
  // which wait_fd takes as a timeout.
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

}  // namespace

UniqueFd listen_tcp4(int port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw_errno(errno, "socket");
  const int one = 1;
  // SO_REUSEADDR only takes effect when set before bind.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    throw_errno(errno, "setsockopt");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw_errno(errno, "bind");
  if (::listen(fd.get(), backlog) != 0) throw_errno(errno, "listen");
  return fd;
}

int local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Accepted accept_within(int listener, Seconds wait) {
  pollfd p{listener, POLLIN, 0};
  // Rounding up makes a wait of 0.4 ms poll for 1 ms rather than 0.
  const int ready = ::poll(&p, 1, static_cast<int>(std::ceil(wait.count() * 1000.0)));
  // An interrupted wait is reported like a timeout, with error 0, so the caller simply waits
  // again.
  if (ready == 0 || (ready < 0 && errno == EINTR)) return {};
  if (ready < 0) return Accepted{UniqueFd(), {}, 0, errno};
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  UniqueFd sock(::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC));
  if (!sock) return Accepted{UniqueFd(), {}, 0, errno};
  return Accepted{std::move(sock), peer_text(addr), peer_port(addr), 0};
}

void shutdown_socket(int fd) noexcept {
  // Unlike close, shutdown leaves the descriptor valid while waking a poll or recv on another
  // thread; -1 is skipped.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

UniqueFd start_connect_tcp4(const std::string& ip, int port,
                            const std::optional<std::string>& source) {
  // The address is parsed first, so bad text throws before any socket exists.
  const sockaddr_in dest = ipv4(ip, port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw_errno(errno, "socket");
  if (source) {
    // Port 0 lets the kernel choose the local port.
    const sockaddr_in src = ipv4(*source, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0)
      throw_errno(errno, "bind");
  }
  // A non-blocking connect normally fails with EINPROGRESS; that and an immediate success both go
  // on.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0 &&
      errno != EINPROGRESS)
    throw_errno(errno, "connect");
  return fd;
}

UniqueFd bind_tcp4(const std::string& ip) {
  const sockaddr_in src = ipv4(ip, 0);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw_errno(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0)
    throw_errno(errno, "bind");
  return fd;
}

void connect_bound_tcp4(int fd, const std::string& ip, int port, Seconds limit) {
  // Fixed before the connect, so the limit covers the whole attempt.
  const MonoTime deadline = mono_now() + std::chrono::duration_cast<MonoClock::duration>(limit);
  const sockaddr_in dest = ipv4(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0 &&
      errno != EINPROGRESS)
    throw_errno(errno, "connect");
  if (wait_fd(fd, true, deadline) == Ready::timeout) throw_errno(ETIMEDOUT, "connect");
  // Writable only means the attempt ended; SO_ERROR tells whether it failed, for example with
  // ECONNREFUSED.
  if (const int err = connect_error(fd); err != 0) throw_errno(err, "connect");
}

int connect_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // A failing getsockopt returns its own errno, so any nonzero result means the connect did not
  // succeed.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

UniqueFd connect_tcp4(const std::string& ip, int port, Seconds limit,
                      const std::optional<std::string>& source) {
  const MonoTime deadline = mono_now() + std::chrono::duration_cast<MonoClock::duration>(limit);
  UniqueFd fd = start_connect_tcp4(ip, port, source);
  if (wait_fd(fd.get(), true, deadline) == Ready::timeout) throw_errno(ETIMEDOUT, "connect");
  if (const int err = connect_error(fd.get()); err != 0) throw_errno(err, "connect");
  return fd;
}

Ready wait_fd(int fd, bool write, MonoTime deadline) {
  for (;;) {
    const int ms = ms_until(deadline);
    // Checked before each poll, so a retry after EINTR stops once the deadline passes.
    if (ms <= 0) return Ready::timeout;
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    // revents is not examined: POLLHUP or POLLERR also make r positive.
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return Ready::yes;
    if (r < 0 && errno != EINTR) throw_errno(errno, "poll");
  }
}

}  // namespace orvella::sys
