#include "orvella/decoder/host.h"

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

MonoClock::duration to_duration(Seconds s) {
  return std::chrono::duration_cast<MonoClock::duration>(s);
}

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
  const Bytes _ack = encode_ack();

  // Every write to the command pipe happens with this held, so producer records and the
  // reader's acknowledgements never interleave. Re-entrant: configure() reaches _spawn().
  mutable std::recursive_mutex _lock;
  std::shared_ptr<ChildLink> _proc;         // guarded by _lock; writes also hold _proc_mutex
  UniqueFd _tx;                             // guarded by _lock; non-blocking
  std::optional<ReaderThread> _reader;      // guarded by _lock
  std::vector<ReaderThread> _old_readers;   // guarded by _lock; readers of replaced children
  std::shared_ptr<sys::SharedMemory> _shm;  // guarded by _lock
  std::int64_t _shm_gen = 0;                // guarded by _lock
  std::vector<std::shared_ptr<sys::SharedMemory>> _retired;   // guarded by _lock
  std::pair<int, int> _limits{DEFAULT_LIMIT, DEFAULT_LIMIT};  // guarded by _lock
  std::int64_t _epoch = 0;                                    // guarded by _lock
  Owner _owner = nullptr;                                     // guarded by _lock
  std::deque<MonoTime> _restarts;                             // guarded by _lock

  // stop() kills the child before it takes _lock (a producer may hold _lock while blocked on
  // a full pipe); it reads _proc under this mutex alone.
  std::mutex _proc_mutex;
  std::atomic<bool> _stopping{false};

  // Held only to copy or swap the pointer, never while the tap runs: producers never wait on
  // each other here.
  mutable std::mutex _tap_mutex;
  std::shared_ptr<UnitTap> _tap;  // guarded by _tap_mutex

  // _lock held.
  bool alive_locked() const { return _proc && !_proc->ended.load() && _proc->proc->running(); }

  // _lock held. A write that finds no room for WRITE_LIMIT leaves a half-written record
  // behind, so that child is finished: it is killed and its pipe closed, and the next
  // submission starts a new one.
  WriteStatus write(ByteView head, ByteView data = {}) {
    if (!_tx) return WriteStatus::broken;
    ByteView parts[2] = {head, data};
    WriteStatus st = write_all(_tx.get(), parts, mono_now() + to_duration(WRITE_LIMIT));
    if (st == WriteStatus::timeout) {
      if (_proc) _proc->proc->kill();
      _tx.reset();
    }
    return st;
  }
};

DecoderHost::DecoderHost(FrameCallback on_frame, ErrorCallback on_error, ClockFn clock,
                         std::string child_exe)
    : _s(std::make_shared<Shared>(std::move(on_frame), std::move(on_error), std::move(clock),
                                  std::move(child_exe))) {}

DecoderHost::~DecoderHost() {
  stop();
}

bool DecoderHost::alive() const {
  std::lock_guard lock(_s->_lock);
  return _s->alive_locked();
}

bool DecoderHost::configure(Owner owner, int width, int height) {
  if (!owner) throw std::invalid_argument("decoder owner must not be null");
  if (width < 1 || height < 1 || width > MAX_CONFIGURE_DIM || height > MAX_CONFIGURE_DIM)
    throw std::invalid_argument("decoder picture size out of range");
  std::lock_guard lock(_s->_lock);
  if (_s->_stopping) return false;
  _s->_owner = owner;
  _s->_limits = {width, height};
  std::size_t needed = segment_bytes(width, height);
  // Never shrunk: a smaller stream reuses the larger segment.
  if (!_s->_shm || _s->_shm->size() < needed) {
    std::shared_ptr<sys::SharedMemory> fresh = sys::SharedMemory::create(needed);
    if (_s->_shm) _s->_retired.push_back(std::move(_s->_shm));
    _s->_shm = std::move(fresh);
    ++_s->_shm_gen;
    // A failure means the child is dead; _ensure() below starts one that gets the segment.
    if (_s->alive_locked()) _s->write(encode_shm(_s->_shm->name(), _s->_shm_gen));
  }
  ++_s->_epoch;
  need_idr = false;
  if (!_ensure()) return false;
  // A child started just now already got these; twice is harmless.
  WriteStatus st = _s->write(encode_limits(width, height));
  if (st == WriteStatus::ok) st = _s->write(encode_reset(_s->_epoch));
  if (st != WriteStatus::ok) {
    throw std::system_error(st == WriteStatus::timeout ? ETIMEDOUT : EPIPE, std::generic_category(),
                            "decoder command pipe");
  }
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
  MonoTime deadline = mono_now() + to_duration(READER_JOIN_WAIT);
  if (reader) reader->finish(deadline - mono_now());
  for (ReaderThread& r : old_readers)
    r.finish(std::max(Seconds(0), Seconds(deadline - mono_now())));
  {
    std::lock_guard lock(_s->_lock);
    for (auto& seg : _s->_retired) seg->remove();
    _s->_retired.clear();
    if (_s->_shm) _s->_shm->remove();
    _s->_shm.reset();
    _s->_owner = nullptr;
    _s->_restarts.clear();
    need_idr = false;
    _s->_stopping = false;
  }
}

std::optional<pid_t> DecoderHost::child_pid() const {
  std::lock_guard lock(_s->_lock);
  if (!_s->_proc) return std::nullopt;
  return _s->_proc->proc->pid();
}

std::string DecoderHost::segment_name() const {
  std::lock_guard lock(_s->_lock);
  return _s->_shm ? _s->_shm->name() : std::string();
}

std::int64_t DecoderHost::generation() const {
  std::lock_guard lock(_s->_lock);
  return _s->_shm_gen;
}

std::int64_t DecoderHost::epoch() const {
  std::lock_guard lock(_s->_lock);
  return _s->_epoch;
}

bool DecoderHost::_spawn() {
  Shared& s = *_s;
  MonoTime now = s._clock();
  while (!s._restarts.empty() && now - s._restarts.front() >= to_duration(RESTART_WINDOW))
    s._restarts.pop_front();
  if (s._restarts.size() >= static_cast<std::size_t>(MAX_RESTARTS)) return false;
  s._restarts.push_back(now);

  std::shared_ptr<sys::ChildProcess> proc;
  UniqueFd cmd_w;
  UniqueFd res_r;
  try {
    sys::Pipe cmd = sys::make_pipe();
    sys::Pipe res = sys::make_pipe();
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
    return false;
  }

  auto link = std::make_shared<ChildLink>(std::move(proc));
  {
    std::lock_guard lock(s._proc_mutex);
    s._proc = link;
  }
  s._tx = std::move(cmd_w);
  if (s._shm) s.write(encode_shm(s._shm->name(), s._shm_gen));
  s.write(encode_limits(s._limits.first, s._limits.second));
  s.write(encode_reset(s._epoch));

  if (s._reader) {
    s._reader->request_stop();
    s._old_readers.push_back(std::move(*s._reader));
    s._reader.reset();
  }
  std::erase_if(s._old_readers, [](const ReaderThread& r) { return r.done(); });
  s._reader.emplace([shared = _s, link, rx = std::move(res_r)](std::stop_token st) {
    _read_loop(st, shared, link, rx.get());
  });
  return true;
}

bool DecoderHost::_ensure() {
  if (_s->alive_locked()) return true;
  if (_s->_proc) {
    _cleanup_proc();
    need_idr = true;
  }
  return _spawn();
}

void DecoderHost::_cleanup_proc() {
  _s->_tx.reset();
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
  if (!_ensure()) return false;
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
    const FrameMsg* frame = msg ? std::get_if<FrameMsg>(&*msg) : nullptr;
    if (msg && !frame) continue;
    // The child parses hostile input; a report that makes no sense ends it like a crash.
    if (!msg || !frame_fits(*frame, std::numeric_limits<std::size_t>::max())) {
      link->proc->kill();
      break;
    }
    std::shared_ptr<sys::SharedMemory> segment;
    bool fresh;
    {
      std::lock_guard lock(s->_lock);
      if (frame->generation == s->_shm_gen) segment = s->_shm;
      fresh = frame->epoch == s->_epoch;
    }
    if (segment && fresh && frame_fits(*frame, segment->size()) && !stop.stop_requested()) {
      try {
        s->_on_frame(std::span(segment->data(), static_cast<std::size_t>(frame->size)),
                     frame->width, frame->height, frame->stride);
      } catch (...) {
        // A failing callback must not take the stream down; the picture is simply not shown.
      }
    }
    segment.reset();
    {
      // Fresh or not, every report is acknowledged so that the child's busy flag clears.
      std::lock_guard lock(s->_lock);
      if (s->_proc == link && s->_tx) s->write(s->_ack);
    }
  }
  link->ended = true;
  if (!link->ended_by_stop && !s->_stopping && s->_on_error) {
    try {
      s->_on_error(std::string(CRASH_TEXT));
    } catch (...) {
      // Reporting is best effort; the restart happens on the next submission regardless.
    }
  }
}

}  // namespace orvella::decoder
