#include "orvella/decoder/host.h"

#include <signal.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "orvella/base/unique_fd.h"
#include "orvella/decoder/child.h"
#include "orvella/decoder/pipe.h"
#include "orvella/sys/process.h"
#include "orvella/sys/shm.h"
#include "orvella/sys/thread_name.h"

namespace orvella::decoder {
namespace {

// The reader polls so that a stop request reaches it even when the child never closes its end.
constexpr Seconds READ_POLL{0.25};
constexpr Seconds CHILD_EXIT_WAIT{0.5};
constexpr Seconds CHILD_KILL_WAIT{1.0};
constexpr Seconds READER_JOIN_WAIT{1.0};
constexpr const char* CHILD_NAME = "Orvella-decoder";

// Set once, at the very end of a reader thread, so that others can wait for it with a limit.
class Done {
 public:
  void set() {
    {
      std::lock_guard lock(_mutex);
      _done = true;
    }
    _cv.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(_mutex);
    return _done;
  }
  bool wait_for(Seconds limit) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, limit, [this] { return _done; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _done = false;  // guarded by _mutex
};

}  // namespace

std::string_view failure_text(Failure failure) {
  switch (failure) {
    case Failure::none:
      return "";
    case Failure::stopping:
      return "the decoder is being stopped";
    case Failure::start_failed:
      return "the decoder process could not be started";
    case Failure::restart_limit:
      return "the decoder process was started 3 times within 30 s";
    case Failure::no_segment:
      return "no shared memory for pictures could be created";
    case Failure::not_told:
      return "the decoder process stopped taking commands";
  }
  return "";
}

// One reader thread. It owns (shares) everything it touches, so when it does not finish in
// time it is left to finish alone instead of being waited for.
class ReaderThread {
 public:
  template <class Body>
  explicit ReaderThread(Body body) : _done(std::make_shared<Done>()) {
    _thread = std::jthread([done = _done, body = std::move(body)](std::stop_token st) mutable {
      body(st);
      done->set();
    });
  }
  ReaderThread(ReaderThread&&) = default;
  ReaderThread& operator=(ReaderThread&&) = default;
  ~ReaderThread() {
    if (!_thread.joinable()) return;
    _thread.request_stop();
    if (_thread.get_id() != std::this_thread::get_id() && _done->is_set()) {
      _thread.join();
    } else {
      _thread.detach();
    }
  }

  void request_stop() { _thread.request_stop(); }
  bool done() const { return _done && _done->is_set(); }

  // Joins when the thread ends within `limit`; otherwise (or when called on the thread
  // itself) leaves it to end alone.
  void finish(Seconds limit) {
    if (!_thread.joinable()) return;
    _thread.request_stop();
    if (_thread.get_id() != std::this_thread::get_id() && _done->wait_for(limit)) {
      _thread.join();
    } else {
      _thread.detach();
    }
  }

 private:
  std::shared_ptr<Done> _done;
  std::jthread _thread;
};

struct DecoderHost::ChildLink {
  explicit ChildLink(std::shared_ptr<sys::ChildProcess> p) : proc(std::move(p)) {}
  const std::shared_ptr<sys::ChildProcess> proc;
  std::atomic<bool> ended{false};          // its reader saw the result pipe end
  std::atomic<bool> ended_by_stop{false};  // stop() ended it on purpose: not a crash
  // Read and written by its reader thread alone: the call the filter refused, if it said.
  std::optional<std::int64_t> denied_call;
};

struct DecoderHost::Shared {
  Shared(FrameCallback on_frame, ErrorCallback on_error, ClockFn clock, std::string exe)
      : _on_frame(std::move(on_frame)),
        _on_error(std::move(on_error)),
        _clock(std::move(clock)),
        _child_exe(std::move(exe)) {}

  // Fixed at construction.
  const FrameCallback _on_frame;
  const ErrorCallback _on_error;
  const ClockFn _clock;
  const std::string _child_exe;

  // Every write to the command pipe happens with this held, so producer records and the
  // reader's acknowledgements never interleave. Re-entrant: configure() reaches _spawn().
  mutable std::recursive_mutex _lock;
  std::shared_ptr<ChildLink> _proc;         // guarded by _lock; writes also hold _proc_mutex
  UniqueFd _tx;                             // guarded by _lock; non-blocking
  std::optional<ReaderThread> _reader;      // guarded by _lock
  std::vector<ReaderThread> _old_readers;   // guarded by _lock; readers of replaced children
  std::shared_ptr<sys::SharedMemory> _shm;  // guarded by _lock
  std::atomic<std::int64_t> _shm_gen{0};    // written under _lock; read anywhere
  std::vector<std::shared_ptr<sys::SharedMemory>> _retired;   // guarded by _lock
  std::pair<int, int> _limits{DEFAULT_LIMIT, DEFAULT_LIMIT};  // guarded by _lock
  std::atomic<std::int64_t> _epoch{0};                        // written under _lock
  Owner _owner = nullptr;                                     // guarded by _lock
  std::deque<MonoTime> _restarts;                             // guarded by _lock
  // Bit k: slot k of the current segment holds a picture handed out with a hold that is
  // still kept. Guarded by _lock.
  std::uint32_t _held = 0;
  // Slots of the current segment let go of since the child was last told; the next "ack"
  // tells it. Guarded by _lock.
  std::uint32_t _freed = 0;

  // Slots let go of, with their segment's generation, not yet taken into _held and _freed.
  // Whoever lets go of a picture only queues it here, so that no thread (the GUI thread least
  // of all) waits for _lock or the pipe to do so. Nobody needs it told sooner: the host hands
  // out holds on all slots but one, so the child never waits for a slot. Never held while
  // calling out.
  std::mutex _release_mutex;
  std::vector<std::pair<std::int64_t, int>> _released;  // guarded by _release_mutex

  // What the getters report, so that they never wait for _lock.
  std::atomic<bool> _child_running{false};  // a child was started and not seen to end
  std::atomic<pid_t> _child_pid{0};         // 0 when there is no child
  std::atomic<std::size_t> _segment_size{0};
  std::atomic<Failure> _failure{Failure::none};
  // The current child's "sandbox" report: -1 before it came, else 0 or 1.
  std::atomic<int> _sandbox{-1};
  mutable std::mutex _crash_mutex;
  std::string _last_crash;  // guarded by _crash_mutex

  // stop() kills the child before it takes _lock (a producer may hold _lock while blocked on
  // a full pipe); it reads _proc under this mutex alone.
  std::mutex _proc_mutex;
  std::atomic<bool> _stopping{false};

  // Held to copy or swap the pointer and around on_orientation (which only queues), never
  // while a unit's tap call runs: producers never wait on each other's units here.
  mutable std::mutex _tap_mutex;
  std::shared_ptr<UnitTap> _tap;  // guarded by _tap_mutex
  // The current owner's orientation; a tap set later starts from it. Guarded by _tap_mutex,
  // which also keeps its announcements to the tap in order.
  int _orientation = 0;

  // _lock held. The segment travels as a descriptor with its record, together with the slots
  // the GUI still shows, which a new child must leave alone.
  WriteStatus send_segment() {
    return write(encode_shm(_shm->name(), _shm_gen, _held), {}, _shm->descriptor());
  }

  // Any thread, never blocking.
  void release_slot(std::int64_t generation, int slot) {
    std::lock_guard lock(_release_mutex);
    _released.emplace_back(generation, slot);
  }

  // _lock held. Moves the slots let go of from _held to _freed; those of a segment since
  // replaced are forgotten.
  void take_released() {
    std::vector<std::pair<std::int64_t, int>> released;
    {
      std::lock_guard lock(_release_mutex);
      released.swap(_released);
    }
    for (const auto& [generation, slot] : released) {
      const std::uint32_t bit = 1u << slot;
      if (generation != _shm_gen || !(_held & bit)) continue;
      _held &= ~bit;
      _freed |= bit;
    }
  }

  // _lock held.
  bool alive_locked() const { return _proc && !_proc->ended.load() && _proc->proc->running(); }

  // _lock held. A write that finds no room for WRITE_LIMIT leaves a half-written record
  // behind, so that child is finished: it is killed and its pipe closed, and the next
  // submission starts a new one.
  WriteStatus write(ByteView head, ByteView data = {}, int descriptor = -1) {
    if (!_tx) return WriteStatus::broken;
    ByteView parts[2] = {head, data};
    WriteStatus st = write_all(_tx.get(), parts, mono_now() + ticks(WRITE_LIMIT), descriptor);
    if (st == WriteStatus::timeout) {
      if (_proc) _proc->proc->kill();
      _tx.reset();
    }
    return st;
  }
};

// What a Frame's hold keeps: its segment mapped, and its slot out of the child's hands until
// the last copy is gone. It refers to the host's state weakly: the GUI may keep a picture
// after the host is gone, and the host's callback leads to where pictures are kept, so a
// strong reference would make a cycle.
struct DecoderHost::SlotHold {
  SlotHold(const std::shared_ptr<Shared>& host, std::shared_ptr<const sys::SharedMemory> segment,
           std::int64_t generation, int slot)
      : _host(host), _segment(std::move(segment)), _generation(generation), _slot(slot) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    if (std::shared_ptr<Shared> host = _host.lock()) host->release_slot(_generation, _slot);
  }

 private:
  const std::weak_ptr<Shared> _host;
  const std::shared_ptr<const sys::SharedMemory> _segment;
  const std::int64_t _generation;
  const int _slot;
};

DecoderHost::DecoderHost(FrameCallback on_frame, ErrorCallback on_error, ClockFn clock,
                         std::string child_exe)
    : _s(std::make_shared<Shared>(std::move(on_frame), std::move(on_error), std::move(clock),
                                  std::move(child_exe))) {}

DecoderHost::~DecoderHost() {
  stop();
}

bool DecoderHost::alive() const {
  return _s->_child_running.load();
}

bool DecoderHost::configure(Owner owner, int width, int height) {
  if (!owner) throw std::invalid_argument("decoder owner must not be null");
  if (width < 1 || height < 1 || width > MAX_CONFIGURE_DIM || height > MAX_CONFIGURE_DIM)
    throw std::invalid_argument("decoder picture size out of range");
  std::lock_guard lock(_s->_lock);
  auto fail = [this](Failure f) {
    _s->_failure = f;
    return false;
  };
  if (_s->_stopping) return fail(Failure::stopping);
  _s->_owner = owner;
  _s->_limits = {width, height};
  std::size_t needed = segment_total_bytes(width, height);
  // Never shrunk: a smaller stream reuses the larger segment.
  if (!_s->_shm || _s->_shm->size() < needed) {
    std::shared_ptr<sys::SharedMemory> fresh;
    try {
      fresh = sys::SharedMemory::create(needed);
    } catch (const std::system_error&) {
      return fail(Failure::no_segment);
    }
    if (_s->_shm) _s->_retired.push_back(std::move(_s->_shm));
    _s->_shm = std::move(fresh);
    _s->_segment_size = _s->_shm->size();
    // Pictures shown from the old segment keep it mapped on their own.
    _s->_held = 0;
    _s->_freed = 0;
    ++_s->_shm_gen;
    // A failure means the child is dead; _ensure() below starts one that gets the segment.
    if (_s->alive_locked()) _s->send_segment();
  }
  ++_s->_epoch;
  need_idr = false;
  if (Failure f = _ensure(); f != Failure::none) return fail(f);
  // A child started just now already got these; twice is harmless.
  WriteStatus st = _s->write(encode_limits(width, height));
  if (st == WriteStatus::ok) st = _s->write(encode_reset(_s->_epoch));
  if (st != WriteStatus::ok) return fail(Failure::not_told);
  _s->_failure = Failure::none;
  return true;
}

bool DecoderHost::submit_au(Owner owner, std::span<const std::uint8_t> au, bool is_idr) {
  if (au.empty() || au.size() > MAX_DATA_BYTES) return false;
  if (need_idr && !is_idr) return false;
  Bytes head = encode_data_head(false, au.size());
  bool sent = _send(owner, head, au);
  if (sent && is_idr) need_idr = false;
  if (sent) {
    if (auto tap = _current_tap()) tap->on_au(au, is_idr);
  }
  return sent;
}

bool DecoderHost::submit_raw(Owner owner, std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > MAX_DATA_BYTES) return false;
  Bytes head = encode_data_head(true, data.size());
  const bool sent = _send(owner, head, data);
  if (sent) {
    if (auto tap = _current_tap()) tap->on_raw(data);
  }
  return sent;
}

void DecoderHost::set_tap(std::shared_ptr<UnitTap> tap) {
  std::lock_guard lock(_s->_tap_mutex);
  _s->_tap = std::move(tap);
  if (_s->_tap) _s->_tap->on_orientation(_s->_orientation);
}

void DecoderHost::set_orientation(Owner owner, int orientation) {
  // Under _lock, so that a turn from a session that has just been replaced cannot land after
  // the new owner's; the tap's call only queues, so holding both is brief.
  std::lock_guard lock(_s->_lock);
  if (!owner || owner != _s->_owner) return;
  {
    std::lock_guard tap_lock(_s->_tap_mutex);
    _s->_orientation = orientation;
    if (_s->_tap) _s->_tap->on_orientation(orientation);
  }
  // The child turns the pictures of the units that follow; a child started later is told in
  // _spawn(). A failed write leaves a dead child that the next submission replaces.
  if (_s->alive_locked()) _s->write(encode_orient(orientation));
}

std::shared_ptr<UnitTap> DecoderHost::_current_tap() const {
  std::lock_guard lock(_s->_tap_mutex);
  return _s->_tap;
}

void DecoderHost::release(Owner owner) {
  std::lock_guard lock(_s->_lock);
  if (owner && _s->_owner == owner) _s->_owner = nullptr;
}

void DecoderHost::stop() {
  _s->_stopping = true;
  {
    // Without _lock: a producer blocked on a full pipe holds it, and only the child's death
    // (a broken pipe) frees that producer.
    std::lock_guard lock(_s->_proc_mutex);
    if (_s->_proc) {
      _s->_proc->ended_by_stop = true;
      _s->_proc->proc->kill();
    }
  }
  std::optional<ReaderThread> reader;
  std::vector<ReaderThread> old_readers;
  {
    std::lock_guard lock(_s->_lock);
    if (_s->_proc) _s->_proc->ended_by_stop = true;  // started after the kill above
    _cleanup_proc();
    reader = std::move(_s->_reader);
    _s->_reader.reset();
    old_readers = std::move(_s->_old_readers);
    _s->_old_readers.clear();
  }
  MonoTime deadline = mono_now() + ticks(READER_JOIN_WAIT);
  if (reader) reader->finish(deadline - mono_now());
  for (ReaderThread& r : old_readers)
    r.finish(std::max(Seconds(0), Seconds(deadline - mono_now())));
  {
    std::lock_guard lock(_s->_lock);
    // A picture still being read elsewhere keeps its segment mapped until it is done.
    _s->_retired.clear();
    _s->_shm.reset();
    _s->_segment_size = 0;
    _s->_held = 0;
    _s->_freed = 0;
    {
      std::lock_guard release_lock(_s->_release_mutex);
      _s->_released.clear();
    }
    _s->_owner = nullptr;
    _s->_restarts.clear();
    need_idr = false;
    _s->_stopping = false;
  }
}

std::optional<pid_t> DecoderHost::child_pid() const {
  const pid_t pid = _s->_child_pid.load();
  if (pid == 0) return std::nullopt;
  return pid;
}

std::size_t DecoderHost::segment_size() const {
  return _s->_segment_size.load();
}

std::int64_t DecoderHost::generation() const {
  return _s->_shm_gen.load();
}

std::int64_t DecoderHost::epoch() const {
  return _s->_epoch.load();
}

std::string DecoderHost::last_failure() const {
  const Failure failure = _s->_failure.load();
  std::string text(failure_text(failure));
  // Children that kept dying: what ended the last one says why.
  if (failure == Failure::restart_limit) {
    if (std::string crash = last_crash(); !crash.empty()) text += " (" + crash + ")";
  }
  return text;
}

std::optional<bool> DecoderHost::sandboxed() const {
  const int state = _s->_sandbox.load();
  if (state < 0) return std::nullopt;
  return state == 1;
}

std::string DecoderHost::last_crash() const {
  std::lock_guard lock(_s->_crash_mutex);
  return _s->_last_crash;
}

std::string crash_text(int term_signal, std::optional<int> exit_code,
                       std::optional<std::int64_t> denied_call) {
  if (term_signal == SIGSYS) {
    if (!denied_call) return "decoder stopped by its sandbox";
    return "decoder stopped by its sandbox: system call " + std::to_string(*denied_call);
  }
  if (term_signal != 0) return "decoder ended by signal " + std::to_string(term_signal);
  if (exit_code) return "decoder exited with status " + std::to_string(*exit_code);
  return "decoder closed its channel";
}

Failure DecoderHost::_spawn() {
  Shared& s = *_s;
  MonoTime now = s._clock();
  while (!s._restarts.empty() && now - s._restarts.front() >= ticks(RESTART_WINDOW))
    s._restarts.pop_front();
  if (s._restarts.size() >= static_cast<std::size_t>(MAX_RESTARTS)) return Failure::restart_limit;
  s._restarts.push_back(now);

  std::shared_ptr<sys::ChildProcess> proc;
  UniqueFd cmd_w;
  UniqueFd res_r;
  try {
    sys::Pipe cmd = sys::make_socket_pipe();
    sys::Pipe res = sys::make_socket_pipe();
    // Writes wait in poll() with a limit, never in write().
    sys::set_nonblocking(cmd.write.get());
    static_assert(CHILD_CMD_FD == 3 && CHILD_RESULT_FD == 4);
    sys::SpawnOptions options;
    options.exe = s._child_exe;
    options.argv = {CHILD_NAME, std::string(CHILD_ARG)};
    options.extra_fds = {cmd.read.get(), res.write.get()};
    proc = sys::ChildProcess::spawn(options);
    cmd_w = std::move(cmd.write);
    res_r = std::move(res.read);
  } catch (const std::system_error&) {
    return Failure::start_failed;
  }

  auto link = std::make_shared<ChildLink>(std::move(proc));
  {
    std::lock_guard lock(s._proc_mutex);
    s._proc = link;
  }
  s._child_pid = link->proc->pid();
  s._child_running = true;
  s._sandbox = -1;
  // A new child starts with every slot free except those still shown (send_segment()).
  s.take_released();
  s._freed = 0;
  s._tx = std::move(cmd_w);
  if (s._shm) s.send_segment();
  s.write(encode_limits(s._limits.first, s._limits.second));
  s.write(encode_reset(s._epoch));
  int orientation = 0;
  {
    std::lock_guard tap_lock(s._tap_mutex);
    orientation = s._orientation;
  }
  s.write(encode_orient(orientation));

  if (s._reader) {
    s._reader->request_stop();
    s._old_readers.push_back(std::move(*s._reader));
    s._reader.reset();
  }
  std::erase_if(s._old_readers, [](const ReaderThread& r) { return r.done(); });
  s._reader.emplace([shared = _s, link, rx = std::move(res_r)](std::stop_token st) {
    _read_loop(st, shared, link, rx.get());
  });
  return Failure::none;
}

Failure DecoderHost::_ensure() {
  if (_s->alive_locked()) return Failure::none;
  if (_s->_proc) {
    _cleanup_proc();
    need_idr = true;
  }
  return _spawn();
}

void DecoderHost::_cleanup_proc() {
  _s->_tx.reset();
  _s->_child_running = false;
  _s->_child_pid = 0;
  std::shared_ptr<ChildLink> link;
  {
    std::lock_guard lock(_s->_proc_mutex);
    link = std::exchange(_s->_proc, nullptr);
  }
  if (!link) return;
  if (!link->proc->wait_for(CHILD_EXIT_WAIT)) {
    link->proc->kill();
    link->proc->wait_for(CHILD_KILL_WAIT);
  }
}

bool DecoderHost::_send(Owner owner, std::span<const std::uint8_t> head,
                        std::span<const std::uint8_t> data) {
  std::lock_guard lock(_s->_lock);
  if (_s->_stopping || !_s->_owner || owner != _s->_owner) return false;
  if (_ensure() != Failure::none) return false;
  return _s->write(head, data) == WriteStatus::ok;
}

void DecoderHost::_read_loop(std::stop_token stop, const std::shared_ptr<Shared>& s,
                             const std::shared_ptr<ChildLink>& link, int rx) {
  sys::set_thread_name("decoder-reader");
  RecordReader reader(rx, MAX_RESULT_BODY);
  while (!stop.stop_requested()) {
    ByteView body;
    RecordReader::Status status = reader.next(body, READ_POLL);
    if (status == RecordReader::Status::timeout) continue;
    if (status != RecordReader::Status::record) break;
    std::optional<Result> msg = decode_result(body);
    if (msg) {
      if (const auto* sandbox = std::get_if<SandboxMsg>(&*msg)) {
        std::lock_guard lock(s->_proc_mutex);
        if (s->_proc == link) s->_sandbox = sandbox->confined ? 1 : 0;
        continue;
      }
      if (const auto* denied = std::get_if<DeniedMsg>(&*msg)) {
        link->denied_call = denied->call;
        continue;
      }
    }
    const FrameMsg* frame = msg ? std::get_if<FrameMsg>(&*msg) : nullptr;
    if (msg && !frame) continue;
    // The child parses hostile input; a report that makes no sense ends it like a crash.
    if (!msg || !frame_fits(*frame, std::numeric_limits<std::size_t>::max())) {
      link->proc->kill();
      break;
    }
    const std::uint32_t bit = 1u << frame->slot;
    std::shared_ptr<sys::SharedMemory> segment;
    std::size_t slot_size = 0;
    bool lie = false;
    bool show = false;
    bool hold = false;
    {
      std::lock_guard lock(s->_lock);
      s->take_released();
      // A replaced child's report is let be: the current segment's slots are not its own.
      if (s->_proc == link && s->_shm && frame->generation == s->_shm_gen) {
        segment = s->_shm;
        slot_size = slot_bytes_of(segment->size());
        // A picture in a slot still shown, or larger than its slot, is a lie.
        lie = (s->_held & bit) != 0 || !frame_fits(*frame, slot_size);
        show = !lie && frame->epoch == s->_epoch && !stop.stop_requested();
        // The child always keeps one slot to convert into, so that it never waits for the GUI;
        // while the GUI keeps the pictures of all the others, one comes to be copied instead.
        hold = show && std::popcount(s->_held) + 1 < PICTURE_SLOTS;
        if (hold) s->_held |= bit;
      }
    }
    if (lie) {
      link->proc->kill();
      break;
    }
    if (show) {
      Frame picture{
          std::span(segment->data() + static_cast<std::size_t>(frame->slot) * slot_size,
                    static_cast<std::size_t>(frame->size)),
          frame->width,
          frame->height,
          frame->stride,
          hold ? std::make_shared<SlotHold>(s, segment, frame->generation, frame->slot) : nullptr,
          frame->orientation,
          frame->turn};
      try {
        s->_on_frame(picture);
      } catch (...) {
        // A failing callback must not take the stream down; the picture is simply not shown.
      }
    }
    segment.reset();
    {
      // Every report is acknowledged, so that the child publishes its next picture; with it go
      // the slots let go of since the last one (during the call too: a hold not kept, the
      // picture a newer one replaced), and this report's own slot unless it is held.
      std::lock_guard lock(s->_lock);
      s->take_released();
      if (s->_proc == link && s->_tx) {
        std::uint32_t freed = s->_freed;
        if (!hold && frame->generation == s->_shm_gen) freed |= bit;
        s->_freed = 0;
        s->write(encode_ack(s->_shm_gen, freed));
      }
    }
  }
  link->ended = true;
  {
    std::lock_guard lock(s->_proc_mutex);
    if (s->_proc == link) s->_child_running = false;
  }
  if (link->ended_by_stop || s->_stopping) return;
  // Its channel has ended, so the child has or is about to: how it ended says why.
  link->proc->wait_for(CHILD_EXIT_WAIT);
  {
    std::lock_guard lock(s->_crash_mutex);
    s->_last_crash =
        crash_text(link->proc->term_signal(), link->proc->exit_code(), link->denied_call);
  }
  if (s->_on_error) {
    try {
      s->_on_error(std::string(CRASH_TEXT));
    } catch (...) {
      // Reporting is best effort; the restart happens on the next submission regardless.
    }
  }
}

}  // namespace orvella::decoder
