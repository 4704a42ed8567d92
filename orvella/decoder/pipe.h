#pragma once

// The two one-way channels between DecoderHost and its decoder child (local stream sockets,
// sys::make_socket_pipe) carry records. One record:
//
//   0                4          5                  5+k
//   +----------------+----------+------------------+------------------------+
//   | body_len (LE32)| k (u8)   | kind (k ASCII B) | fields (body_len-1-k B)|
//   +----------------+----------+------------------+------------------------+
//
// Fields by kind, integers little-endian:
//   parent to child  "shm"    u16 name_len | name | i64 generation | u32 held; the segment's
//                             descriptor travels with this record (SCM_RIGHTS), the name is
//                             its label; `held` has bit k set for each slot k the GUI still
//                             shows, which the child leaves alone until an "ack" frees it
//                    "limits" i32 max_width | i32 max_height
//                    "reset"  i64 epoch
//                    "au"     the access unit's bytes (rest of the body)
//                    "raw"    a piece of an Annex-B stream (rest of the body)
//                    "ack"    i64 generation | u32 freed: the parent is done with the last
//                             report; bit k of `freed` set: slot k of that generation's
//                             segment is the child's again
//                    "orient" i32 orientation: the phone's orientation code (0 to 3) for the
//                             units that follow; other values are ignored
//   child to parent  "ready"  i64 pid
//                    "frame"  i64 generation | i64 epoch | i32 slot | i32 width | i32 height
//                             | i32 stride | i64 size | i32 orientation | i32 turn: a picture
//                             at the start of that slot, decoded from units sent with that
//                             orientation code and already turned `turn` degrees clockwise
//                             (0, 90, 180 or 270; width and height are the turned picture's)
//                    "sandbox" u8 confined: sent once, before the first picture, when the
//                             child has given up its rights (1) or could not (0)
//                    "denied" i64 call: the system-call filter refused this call; the child
//                             ends with SIGSYS right after
// Each reader caps body_len before it sizes anything by it.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"

namespace orvella::decoder {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// Largest "au" or "raw" payload the host forwards (the network caps an AU at 4 MiB).
inline constexpr std::size_t MAX_DATA_BYTES = std::size_t{8} << 20;
inline constexpr std::size_t MAX_COMMAND_BODY = MAX_DATA_BYTES + 64;
inline constexpr std::size_t MAX_RESULT_BODY = 256;
inline constexpr std::size_t RECORD_HEADER = 4;

// Parent-to-child commands.
struct ShmCmd {
  std::string name;
  std::int64_t generation = 0;
  std::uint32_t held = 0;  // bit k: slot k is in use until an "ack" frees it
};
struct LimitsCmd {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
struct ResetCmd {
  std::int64_t epoch = 0;
};
struct DataCmd {
  bool raw = false;  // false: one whole access unit; true: any piece of a byte stream
  ByteView bytes;    // points into the record; valid until the next record is read
};
struct AckCmd {
  std::int64_t generation = 0;
  std::uint32_t freed = 0;  // bit k: slot k is free again
};
struct OrientCmd {
  std::int32_t orientation = 0;
};
struct OtherCmd {};  // a kind this side does not know: ignored
using Command = std::variant<ShmCmd, LimitsCmd, ResetCmd, DataCmd, AckCmd, OrientCmd, OtherCmd>;

// Child-to-parent results.
struct ReadyMsg {
  std::int64_t pid = 0;
};
struct FrameMsg {
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  std::int32_t slot = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::int64_t size = 0;
  std::int32_t orientation = 0;
  std::int32_t turn = 0;
  bool operator==(const FrameMsg&) const = default;
};
struct SandboxMsg {
  bool confined = false;
};
struct DeniedMsg {
  std::int64_t call = 0;  // the system call's number on the child's architecture
};
struct OtherMsg {};
using Result = std::variant<ReadyMsg, FrameMsg, SandboxMsg, DeniedMsg, OtherMsg>;

// Whole records (header included).
Bytes encode_shm(std::string_view name, std::int64_t generation, std::uint32_t held = 0);
Bytes encode_limits(std::int32_t width, std::int32_t height);
Bytes encode_reset(std::int64_t epoch);
Bytes encode_ack(std::int64_t generation, std::uint32_t freed);
Bytes encode_orient(std::int32_t orientation);
Bytes encode_ready(std::int64_t pid);
Bytes encode_frame(const FrameMsg& frame);
Bytes encode_sandbox(bool confined);
Bytes encode_denied(std::int64_t call);
// The head of an "au" or "raw" record whose `data_size` payload bytes follow it on the pipe.
Bytes encode_data_head(bool raw, std::size_t data_size);

// Decoding of one record body (without the 4-byte length). nullopt: the body is malformed
// (truncated, trailing bytes after the fields, an empty kind, a name that is not a segment
// name). An unknown kind is not malformed.
std::optional<Command> decode_command(ByteView body);
std::optional<Result> decode_result(ByteView body);

// Whether a "frame" report can be read safely from a segment whose slots are `slot_size` bytes
// long: a slot that exists, positive sizes, rows of at least width * 4 bytes, size = stride *
// height, all of it inside the slot, an orientation code of 0 to 3 and a turn of 0, 90, 180 or
// 270. The parent checks this before it touches shared
// memory: the child parses hostile input and is not trusted.
bool frame_fits(const FrameMsg& frame, std::size_t slot_size);

// Reads length-prefixed records from a channel through one reusable buffer.
class RecordReader {
 public:
  enum class Status { record, end, timeout, error };

  // With `take_descriptors`, descriptors that arrive with the bytes are kept, in order, for
  // take_descriptor(); otherwise they are closed at once.
  RecordReader(int fd, std::size_t max_body, bool take_descriptors = false);

  // Reads the next record. With `wait_limit`, gives up after that long without new bytes
  // (Status::timeout; a partial record is kept for the next call); without it, blocks.
  // On Status::record, `body` is valid until the next call. A body longer than the cap, or a
  // pipe that ends inside a record, is Status::error.
  Status next(ByteView& body, std::optional<Seconds> wait_limit);

  // The oldest descriptor received and not yet taken; empty when there is none. A descriptor
  // arrives with the first bytes of its record, so it is here once that record is.
  UniqueFd take_descriptor();

 private:
  ssize_t receive(std::uint8_t* into, std::size_t len);

  int _fd;
  std::size_t _max_body;
  bool _take_descriptors;
  bool _socket = true;  // false once the channel turned out to be a plain pipe
  Bytes _buf;
  std::size_t _begin = 0;
  std::size_t _end = 0;
  std::deque<UniqueFd> _descriptors;
};

enum class WriteStatus { ok, broken, timeout };

// Writes every byte of `parts` to `fd`, the write end of a sys::make_socket_pipe channel
// (non-blocking or blocking), before `deadline`; `descriptor`, when not -1, travels with the
// first bytes. A channel whose reader is gone gives WriteStatus::broken and never raises
// SIGPIPE.
WriteStatus write_all(int fd, std::span<const ByteView> parts, MonoTime deadline,
                      int descriptor = -1);

}  // namespace orvella::decoder
