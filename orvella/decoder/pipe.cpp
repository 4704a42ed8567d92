/*
 * Turns the records of the host/child channels into bytes and back, checks a child's frame report
 * against the slot it names, and moves whole records over the two socket channels. Builder lays
 * out a record with a placeholder length that finish() fills in, and Fields reads one body back
 * with bounds checks. RecordReader pulls records through one growing buffer and keeps any
 * descriptors that arrive with them. write_all pushes a list of byte ranges out under a deadline,
 * with an optional descriptor riding on the first bytes.
 */
#include "orvella/decoder/pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "orvella/decoder/segment.h"

namespace orvella::decoder {
namespace {

// Decoding refuses a kind longer than this; the kinds used here are at most 7 bytes ("sandbox").
constexpr std::size_t MAX_KIND = 16;
constexpr std::size_t MAX_SEGMENT_NAME = 255;
// RecordReader's starting buffer size; each receive reads as much as fits, so it may hold several
// records at once.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Descriptors a reader keeps before it closes further ones: a child gets one per segment.
constexpr std::size_t MAX_KEPT_DESCRIPTORS = 8;
// The receive control buffer has room for this many descriptors per recvmsg call.
constexpr std::size_t MAX_DESCRIPTORS_PER_READ = 4;

// Builds one record: 4 placeholder length bytes, the kind's length byte, the kind, then fields
// appended little-endian. For example, encode_reset(7) gives a body of 1 + 5 + 8 = 14 bytes.
class Builder {
 public:
  explicit Builder(std::string_view kind) {
    _b.resize(RECORD_HEADER);
    _b.push_back(static_cast<std::uint8_t>(kind.size()));
    _b.insert(_b.end(), kind.begin(), kind.end());
  }
  Builder& u8(std::uint8_t v) { return le(v, 1); }
  Builder& u16(std::uint16_t v) { return le(v, 2); }
  Builder& u32(std::uint32_t v) { return le(v, 4); }
  // Casting through the unsigned type writes the two's-complement bytes, which Fields::i32
  // reverses.
  Builder& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v), 4); }
  Builder& i64(std::int64_t v) { return le(static_cast<std::uint64_t>(v), 8); }
  Builder& text(std::string_view s) {
    // The length goes first as a u16, followed by the raw bytes with no terminator.
    u16(static_cast<std::uint16_t>(s.size()));
    _b.insert(_b.end(), s.begin(), s.end());
    return *this;
  }
  // Fixes the length field; `trailing` payload bytes are written after this head.
  Bytes finish(std::size_t trailing = 0) {
    // The body counts everything after the 4-byte length, plus payload the caller sends
    // separately: encode_data_head(false, 1000) gives 1 + 2 + 1000 = 1003.
    std::uint64_t body = _b.size() - RECORD_HEADER + trailing;
    for (int i = 0; i < 4; ++i) _b[i] = static_cast<std::uint8_t>(body >> (8 * i));
    // Moves the buffer out, so a Builder gives exactly one record.
    return std::move(_b);
  }

 private:
  Builder& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) _b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes _b;
};

// Bounds-checked reading of the fields of one body.
class Fields {
 public:
  explicit Fields(ByteView body) : _rest(body) {}

  // A kind must be 1 to MAX_KIND bytes and wholly present; it stays a view into the body.
  bool kind(std::string_view& out) {
    if (_rest.empty()) return false;
    std::size_t n = _rest[0];
    if (n == 0 || n > MAX_KIND || _rest.size() < 1 + n) return false;
    out = std::string_view(reinterpret_cast<const char*>(_rest.data() + 1), n);
    _rest = _rest.subspan(1 + n);
    return true;
  }
  bool u8(std::uint8_t& out) {
    std::uint64_t v;
    if (!le(v, 1)) return false;
    out = static_cast<std::uint8_t>(v);
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint64_t v;
    if (!le(v, 4)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool i32(std::int32_t& out) {
    std::uint64_t v;
    if (!le(v, 4)) return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
  }
  bool i64(std::int64_t& out) {
    std::uint64_t v;
    if (!le(v, 8)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  // The u16 prefix limits a text to 65535 bytes; a short remainder fails after the prefix is
  // consumed, which only matters to a caller that already gives up.
  bool text(std::string& out) {
    std::uint64_t n;
    if (!le(n, 2) || _rest.size() < n) return false;
    out.assign(reinterpret_cast<const char*>(_rest.data()), n);
    _rest = _rest.subspan(n);
    return true;
  }
  // Hands over everything left, after which done() is true.
  ByteView rest() { return std::exchange(_rest, ByteView{}); }
  bool done() const { return _rest.empty(); }

 private:
  // Consumes nothing when too few bytes remain; otherwise assembles the value low byte first.
  bool le(std::uint64_t& out, std::size_t n) {
    if (_rest.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{_rest[i]} << (8 * i);
    _rest = _rest.subspan(n);
    return true;
  }
  ByteView _rest;
};

// A segment's name: its label, or on Windows the name the child opens it by. Never a path.
bool is_segment_name(std::string_view name) {
  // Rejects empty names, names over 255 bytes, and any '/' or NUL, so a name can never form a
  // path.
  return !name.empty() && name.size() <= MAX_SEGMENT_NAME &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Rounds up, so 0.4 ms left still polls 1 ms rather than returning at once; 1.2345 s gives 1235.
// Waits are capped at 60 s, and no time left gives 0, an immediate check.
int poll_ms(Seconds left) {
  if (left.count() <= 0) return 0;
  double ms = std::ceil(left.count() * 1000.0);
  return static_cast<int>(std::min(ms, 60'000.0));
}

}  // namespace

Bytes encode_shm(std::string_view name, std::int64_t generation, std::uint32_t held) {
  return Builder("shm").text(name).i64(generation).u32(held).finish();
}
Bytes encode_limits(std::int32_t width, std::int32_t height) {
  return Builder("limits").i32(width).i32(height).finish();
}
Bytes encode_reset(std::int64_t epoch) {
  return Builder("reset").i64(epoch).finish();
}
Bytes encode_ack(std::int64_t generation, std::uint32_t freed) {
  return Builder("ack").i64(generation).u32(freed).finish();
}
Bytes encode_orient(std::int32_t orientation) {
  return Builder("orient").i32(orientation).finish();
}
Bytes encode_ready(std::int64_t pid) {
  return Builder("ready").i64(pid).finish();
}
Bytes encode_frame(const FrameMsg& f) {
  return Builder("frame")
      .i64(f.generation)
      .i64(f.epoch)
      .i32(f.slot)
      .i32(f.width)
      .i32(f.height)
      .i32(f.stride)
      .i64(f.size)
      .i32(f.orientation)
      .i32(f.turn)
      .finish();
}
Bytes encode_sandbox(bool confined) {
  return Builder("sandbox").u8(confined ? 1 : 0).finish();
}
Bytes encode_denied(std::int64_t call) {
  return Builder("denied").i64(call).finish();
}
// Only the head: finish(data_size) counts the payload, which the caller passes to write_all as a
// further part right after this.
Bytes encode_data_head(bool raw, std::size_t data_size) {
  return Builder(raw ? "raw" : "au").finish(data_size);
}

// A known kind must end exactly after its fields (done()); an unknown one becomes OtherCmd
// regardless of its fields.
std::optional<Command> decode_command(ByteView body) {
  Fields f(body);
  std::string_view kind;
  if (!f.kind(kind)) return std::nullopt;
  // The data view points into `body` and may be empty.
  if (kind == "au" || kind == "raw") return DataCmd{kind == "raw", f.rest()};
  if (kind == "shm") {
    ShmCmd c;
    // The name is checked only after all fields have parsed.
    if (!f.text(c.name) || !f.i64(c.generation) || !f.u32(c.held) || !f.done() ||
        !is_segment_name(c.name))
      return std::nullopt;
    return c;
  }
  if (kind == "limits") {
    LimitsCmd c;
    if (!f.i32(c.width) || !f.i32(c.height) || !f.done()) return std::nullopt;
    return c;
  }
  if (kind == "reset") {
    ResetCmd c;
    if (!f.i64(c.epoch) || !f.done()) return std::nullopt;
    return c;
  }
  if (kind == "ack") {
    AckCmd c;
    if (!f.i64(c.generation) || !f.u32(c.freed) || !f.done()) return std::nullopt;
    return c;
  }
  if (kind == "orient") {
    OrientCmd c;
    if (!f.i32(c.orientation) || !f.done()) return std::nullopt;
    return c;
  }
  return OtherCmd{};
}

std::optional<Result> decode_result(ByteView body) {
  Fields f(body);
  std::string_view kind;
  if (!f.kind(kind)) return std::nullopt;
  if (kind == "ready") {
    ReadyMsg m;
    if (!f.i64(m.pid) || !f.done()) return std::nullopt;
    return m;
  }
  if (kind == "frame") {
    FrameMsg m;
    if (!f.i64(m.generation) || !f.i64(m.epoch) || !f.i32(m.slot) || !f.i32(m.width) ||
        !f.i32(m.height) || !f.i32(m.stride) || !f.i64(m.size) || !f.i32(m.orientation) ||
        !f.i32(m.turn) || !f.done())
      return std::nullopt;
    return m;
  }
  if (kind == "sandbox") {
    std::uint8_t confined = 0;
    // Any byte other than 0 or 1 makes the record malformed rather than true.
    if (!f.u8(confined) || confined > 1 || !f.done()) return std::nullopt;
    return SandboxMsg{confined == 1};
  }
  if (kind == "denied") {
    DeniedMsg m;
    if (!f.i64(m.call) || !f.done()) return std::nullopt;
    return m;
  }
  return OtherMsg{};
}

// Example: slot 0, width 1920, height 1080, stride 7680, size 8294400 passes when slot_size is at
// least 8294400; stride 7000 fails because 7000 < 1920 * 4.
bool frame_fits(const FrameMsg& f, std::size_t slot_size) {
  if (f.slot < 0 || f.slot >= PICTURE_SLOTS) return false;
  if (f.width <= 0 || f.height <= 0 || f.stride <= 0 || f.size <= 0) return false;
  if (f.orientation < 0 || f.orientation > 3) return false;
  if (f.turn != 0 && f.turn != 90 && f.turn != 180 && f.turn != 270) return false;
  // Each factor is below 2^31, so these products cannot overflow 64 bits.
  if (std::int64_t{f.stride} < std::int64_t{f.width} * 4) return false;
  if (f.size != std::int64_t{f.stride} * f.height) return false;
  return static_cast<std::uint64_t>(f.size) <= slot_size;
}

// The buffer starts at READ_CHUNK bytes and grows only when a single record needs more.
RecordReader::RecordReader(int fd, std::size_t max_body, bool take_descriptors)
    : _fd(fd), _max_body(max_body), _take_descriptors(take_descriptors), _buf(READ_CHUNK) {}

UniqueFd RecordReader::take_descriptor() {
  if (_descriptors.empty()) return UniqueFd();
  UniqueFd fd = std::move(_descriptors.front());
  _descriptors.pop_front();
  return fd;
}

// Tries recvmsg first, to collect descriptors; on ENOTSOCK it switches to plain read for good.
ssize_t RecordReader::receive(std::uint8_t* into, std::size_t len) {
  if (!_socket) return ::read(_fd, into, len);
  iovec iov{into, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS_PER_READ)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec.
  ssize_t n = ::recvmsg(_fd, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0 && errno == ENOTSOCK) {
    _socket = false;
    return ::read(_fd, into, len);
  }
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The descriptor count comes from the control message's length minus its header.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int raw;
      std::memcpy(&raw, CMSG_DATA(c) + i * sizeof(int), sizeof raw);
      // Descriptors beyond MAX_KEPT_DESCRIPTORS, or all of them without take_descriptors, are
      // closed when `fd` goes out of scope.
      UniqueFd fd(raw);  // closed here unless kept
      if (_take_descriptors && _descriptors.size() < MAX_KEPT_DESCRIPTORS)
        _descriptors.push_back(std::move(fd));
    }
  }
  return n;
}

RecordReader::Status RecordReader::next(ByteView& body, std::optional<Seconds> wait_limit) {
  // The deadline is fixed once at entry, so it bounds this whole call, including bytes that arrive
  // in pieces.
  std::optional<MonoTime> deadline;
  if (wait_limit) {
    deadline = mono_now() + std::chrono::duration_cast<MonoClock::duration>(*wait_limit);
  }
  for (;;) {
    std::size_t have = _end - _begin;
    std::size_t need = RECORD_HEADER;
    if (have >= RECORD_HEADER) {
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len |= std::uint32_t{_buf[_begin + i]} << (8 * i);
      // The cap is checked before anything is sized by the length, so a hostile length cannot
      // force a huge allocation.
      if (len > _max_body) return Status::error;
      need = RECORD_HEADER + len;
      if (have >= need) {
        // `body` points into _buf, which the next call may move or overwrite.
        body = ByteView(_buf.data() + _begin + RECORD_HEADER, len);
        _begin += need;
        // An emptied buffer restarts at offset 0, so the next read has the full buffer.
        if (_begin == _end) _begin = _end = 0;
        return Status::record;
      }
    }
    // Make room for the rest of this record (and read ahead up to one chunk).
    if (_buf.size() - _begin < need) {
      std::memmove(_buf.data(), _buf.data() + _begin, have);
      _begin = 0;
      _end = have;
      if (_buf.size() < need) _buf.resize(need);
    }
    if (deadline) {
      pollfd p{_fd, POLLIN, 0};
      // A timeout keeps the partial record in the buffer for the next call.
      int r = ::poll(&p, 1, poll_ms(*deadline - mono_now()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::error;
      }
      if (r == 0) return Status::timeout;
    }
    ssize_t n = receive(_buf.data() + _end, _buf.size() - _end);
    if (n > 0) {
      _end += static_cast<std::size_t>(n);
      continue;
    }
    // End is clean only at a record boundary, judged on the bytes held before this read; EOF
    // inside a record is an error.
    if (n == 0) return have == 0 ? Status::end : Status::error;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking channel with no deadline waits in poll until readable instead of spinning.
      if (!deadline) {
        pollfd p{_fd, POLLIN, 0};
        ::poll(&p, 1, -1);
      }
      continue;
    }
    return Status::error;
  }
}

WriteStatus write_all(int fd, std::span<const ByteView> parts, MonoTime deadline, int descriptor) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  // Empty parts are dropped, so the loop below never sees a zero-length entry.
  for (ByteView p : parts) {
    if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // At most IOV_MAX entries per call; the rest follow on later iterations.
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    if (descriptor >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
    }
    // MSG_NOSIGNAL turns a gone reader into EPIPE, reported as broken, instead of SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteStatus::broken;
      pollfd p{fd, POLLOUT, 0};
      // Waits for room with the time that remains; a passed deadline polls 0 ms and gives timeout
      // if the channel is still full.
      int r = ::poll(&p, 1, poll_ms(deadline - mono_now()));
      if (r < 0 && errno != EINTR) return WriteStatus::broken;
      if (r == 0) return WriteStatus::timeout;
      // Error or invalid-descriptor flags with no writability mean the channel cannot take more.
      if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & POLLOUT))
        return WriteStatus::broken;
      continue;
    }
    descriptor = -1;  // it went with the first bytes
    auto done = static_cast<std::size_t>(n);
    // Example: parts of 4 and 1000 bytes with 600 sent skip the first part, then move the second's
    // start by 596, leaving 404 bytes.
    while (first < iov.size() && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (done > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return WriteStatus::ok;
}

}  // namespace orvella::decoder
