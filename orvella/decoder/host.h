#pragma once

// DecoderHost, the GUI side of the isolated decoder. H.264 from the network session or the USB
// reader goes down a pipe to a child process (the program's own executable in decoder-child
// mode, child.h); the child decodes, converts to BGRA straight into a free slot of a shared
// segment the host owns, and reports it. The host's reader thread hands each fresh picture to
// `on_frame` where it lies (frame.h) and acknowledges the report, which lets the child publish
// its next one; the slot is the child's again once nobody shows the picture any more. Newest
// only, no queue of pictures anywhere, and no copy on the way to the screen. A crash of the
// decoder on hostile input kills only the child, which the next submission starts again.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvella/base/clock.h"
#include "orvella/decoder/frame.h"
#include "orvella/decoder/segment.h"
#include "orvella/decoder/sink.h"

namespace orvella::decoder {

inline constexpr std::string_view PIX_FMT = "bgra";
inline constexpr int MAX_RESTARTS = 3;
inline constexpr Seconds RESTART_WINDOW{30.0};
// Largest width or height configure() accepts (CONFIG allows at most 4096).
inline constexpr int MAX_CONFIGURE_DIM = 8192;
// Longest a write to the child's command pipe may wait for room. A child that takes in
// nothing for this long is stuck; it is killed and restarted like a crashed one.
inline constexpr Seconds WRITE_LIMIT{2.0};
inline constexpr std::string_view CRASH_TEXT =
    "The video decoder stopped unexpectedly; restarting it.";

// Why configure() returned false; last_failure() gives the text, for diagnostics.
enum class Failure {
  none,
  stopping,       // stop() was running
  start_failed,   // the child process could not be started
  restart_limit,  // MAX_RESTARTS children were started within RESTART_WINDOW
  no_segment,     // the shared memory for pictures could not be created
  not_told,       // the child took no commands: it died or hung just as it was told
};
std::string_view failure_text(Failure failure);  // empty for none

// Sees the H.264 the host has just sent to its child, on the producer's thread (a network
// connection thread or the USB reader), after the send: a recorder taps the stream here. The
// bytes are only valid during the call. It must return at once: whatever it does costs the
// receiving path its time, so it copies and hands over, and never waits.
class UnitTap {
 public:
  virtual ~UnitTap() = default;
  // One whole access unit, as submit_au sent it.
  virtual void on_au(std::span<const std::uint8_t> au, bool is_idr) = 0;
  // A piece of an Annex-B byte stream, as submit_raw sent it.
  virtual void on_raw(std::span<const std::uint8_t> data) = 0;
  // The orientation code of the units that follow: once when the tap is set (the stream's
  // orientation at that moment), then at every set_orientation() of the current owner.
  virtual void on_orientation(int orientation) = 0;
};

// Why a child ended, as last_crash() gives it: by the system-call filter (SIGSYS, with the
// call it named, if it did), by another signal, with an exit status, or none of those yet.
std::string crash_text(int term_signal, std::optional<int> exit_code,
                       std::optional<std::int64_t> denied_call);

// Receives CRASH_TEXT once per child that ended unexpectedly, on the reader thread.
using ErrorCallback = std::function<void(const std::string& text)>;

// How long the calls below block. Every write to the child's command pipe happens under one
// lock and waits at most WRITE_LIMIT for room; ending a dead or replaced child waits at most
// 1.5 s. So a call that takes the lock may first wait up to about 3.5 s for a producer that
// holds it (a full pipe, a dead child found), then spend up to about 3.5 s of its own; both
// happen only with a stuck or dying child, and the usual cost is well under a millisecond.
// The getters read atomics and never wait. The GUI thread calls the constructor, configure()
// (the USB source), release(), stop(), the destructor and the getters.
class DecoderHost final : public Sink {
 public:
  // Nothing starts until the first configure(). `clock` measures the restart window.
  // `child_exe` is the executable started in decoder-child mode: this program itself. The
  // callbacks run on the reader thread until stop() returns, so what they touch must outlive
  // that. Does not block.
  explicit DecoderHost(FrameCallback on_frame, ErrorCallback on_error = {},
                       ClockFn clock = mono_now, std::string child_exe = "/proc/self/exe");
  ~DecoderHost() override;  // stop(): blocks at most about 2.5 s
  DecoderHost(const DecoderHost&) = delete;
  DecoderHost& operator=(const DecoderHost&) = delete;

  // False with last_failure() set when no decoder can run. Blocks at most about 7 s (3.5 s
  // for the lock, 3.5 s of its own: a dead child ended, one write to a stuck one).
  bool configure(Owner owner, int width, int height) override;
  // A unit that is empty or larger than MAX_DATA_BYTES is refused. Blocks like configure().
  bool submit_au(Owner owner, std::span<const std::uint8_t> au, bool is_idr) override;
  // Sends any piece of an Annex-B byte stream; the child's parser finds the units. Not held
  // back by need_idr. Blocks like configure().
  bool submit_raw(Owner owner, std::span<const std::uint8_t> data);
  // Tells the tap, if any, and the child, which turns the pictures of the units that follow
  // for this code. Blocks like configure(): the lock, then one write.
  void set_orientation(Owner owner, int orientation) override;
  // Blocks at most about 3.5 s, waiting for the lock.
  void release(Owner owner) override;
  // Shows `tap` (none removes it) everything sent from now on, starting with the current
  // orientation. Never waits for a unit's tap call: a producer already inside one keeps its own
  // reference until it returns. Waits only for a set_orientation() telling the previous tap.
  void set_tap(std::shared_ptr<UnitTap> tap);
  // Ends the child, lets go of every segment and returns to the initial state; configure() may
  // follow. Returns within about 2.5 s even when the child is stuck or a producer is blocked on
  // a full pipe: it kills the child before it takes the lock, which frees such a producer at
  // once. After it returns on_frame is not called again, except that a callback already
  // running for over a second is left to finish on its own.
  void stop();

  // After a dead child was replaced, access units that are not IDR are refused until an IDR
  // one is accepted.
  std::atomic<bool> need_idr{false};

  // For diagnostics and tests; atomics, never blocking.
  // A child was started and has not been seen to end.
  bool alive() const;
  std::optional<pid_t> child_pid() const;
  std::size_t segment_size() const;  // bytes; 0 when there is none
  std::int64_t generation() const;
  std::int64_t epoch() const;
  // Why the last configure() that returned false failed; empty after one that succeeded. When
  // children kept ending, with why the last one ended (last_crash()).
  std::string last_failure() const override;
  // Whether the current child confined itself (sys/sandbox.h); nullopt until it has said, which
  // it does before its first picture. Never waits.
  std::optional<bool> sandboxed() const override;
  // Why the last child that ended unexpectedly ended, e.g. "decoder stopped by its sandbox:
  // system call 41"; empty when none has. Waits only for a reader thread's brief store.
  std::string last_crash() const;

 private:
  struct Shared;     // state the reader threads share; defined in host.cpp
  struct ChildLink;  // one child and its result pipe
  struct SlotHold;   // what a Frame's hold keeps

  Failure _spawn();
  Failure _ensure();
  void _cleanup_proc();
  std::shared_ptr<UnitTap> _current_tap() const;
  bool _send(Owner owner, std::span<const std::uint8_t> head, std::span<const std::uint8_t> data);
  static void _read_loop(std::stop_token stop, const std::shared_ptr<Shared>& s,
                         const std::shared_ptr<ChildLink>& link, int rx);

  std::shared_ptr<Shared> _s;
};

}  // namespace orvella::decoder
