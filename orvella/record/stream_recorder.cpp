#include "orvella/record/stream_recorder.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "orvella/protocol/h264.h"
#include "orvella/record/au_splitter.h"
#include "orvella/record/mp4_writer.h"
#include "orvella/record/sound_track.h"
#include "orvella/sys/thread_name.h"

namespace orvella::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct UnitItem {
  Bytes bytes;
  MonoTime arrival;
  bool raw;  // a piece of a byte stream rather than one whole unit
};
struct OrientationItem {
  int orientation;
};
struct SoundItem {
  std::vector<std::int16_t> pcm;
  MonoTime arrival;
  bool after_loss;  // blocks before it were dropped
};
using Item = std::variant<UnitItem, OrientationItem, SoundItem>;

// What one access unit says about itself.
struct UnitFacts {
  bool idr = false;
  std::optional<Bytes> sps, pps;  // the NAL units, without start codes
};

UnitFacts inspect(std::span<const std::uint8_t> au) {
  UnitFacts f;
  for (const protocol::Nal& nal : protocol::iter_nals(au)) {
    auto bytes = au.subspan(nal.start, nal.end - nal.start);
    while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
    if (nal.type == protocol::NAL_IDR) f.idr = true;
    if (nal.type == protocol::NAL_SPS && !f.sps) f.sps = Bytes(bytes.begin(), bytes.end());
    if (nal.type == protocol::NAL_PPS && !f.pps) f.pps = Bytes(bytes.begin(), bytes.end());
  }
  return f;
}

}  // namespace

struct StreamRecorder::State final : audio::PcmTap {
  explicit State(StreamRecorderOptions o, int orientation)
      : options(std::move(o)), orientation(orientation) {}

  const StreamRecorderOptions options;

  std::mutex lock;
  std::condition_variable wake;
  std::deque<Item> queue;        // guarded by lock
  std::size_t queued_bytes = 0;  // guarded by lock
  bool lost = false;             // guarded by lock: the last unit offered was dropped
  bool lost_sound = false;       // guarded by lock: the last block of sound was dropped
  bool stopping = false;         // guarded by lock
  bool finished = false;         // guarded by lock: the thread has ended
  std::condition_variable ended;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> dropped_sound{0};

  // The rest belongs to the recorder's thread alone.
  int orientation;
  int file_orientation = 0;
  int part = 0;
  std::unique_ptr<Mp4Writer> writer;
  MonoTime file_start{};
  int width = 0, height = 0;
  Bytes sps, pps;       // the newest parameter sets seen
  bool resync = false;  // a unit was lost: wait for an IDR before writing more
  bool failed = false;
  AuSplitter splitter;
  SoundTrack sound;
  MonoTime last_arrival{};             // of the newest unit written
  std::unique_ptr<Mp4Writer> closing;  // a finished file waiting for the end of its sound
  MonoTime closing_end{};              // where its pictures end

  void report(RecorderEvent e) {
    if (options.on_event) options.on_event(e);
  }

  // Orientation changes are never dropped: they are few, and a lost one would leave a file
  // turned the wrong way.
  void push(Item item, std::size_t size) {
    {
      std::lock_guard g(lock);
      if (stopping) return;
      const bool unit = std::holds_alternative<UnitItem>(item);
      if (unit && (queue.size() >= options.max_queued_units ||
                   queued_bytes + size > options.max_queued_bytes)) {
        dropped.fetch_add(1);
        // What follows the lost unit cannot be decoded until the next IDR; one mark in the
        // queue (an empty unit) tells the thread where.
        if (!lost) queue.push_back(UnitItem{{}, MonoTime{}, false});
        lost = true;
        return;
      }
      lost = false;
      queued_bytes += size;
      queue.push_back(std::move(item));
    }
    wake.notify_one();
  }

  void on_pcm(std::span<const std::int16_t> pcm, MonoTime arrival) override {
    if (!options.sound || pcm.empty()) return;
    const std::size_t size = pcm.size_bytes();
    {
      std::lock_guard g(lock);
      if (stopping) return;
      if (queue.size() >= options.max_queued_units ||
          queued_bytes + size > options.max_queued_bytes) {
        dropped_sound.fetch_add(1);
        lost_sound = true;
        return;
      }
      queued_bytes += size;
      queue.push_back(
          SoundItem{{pcm.begin(), pcm.end()}, arrival, std::exchange(lost_sound, false)});
    }
    wake.notify_one();
  }

  std::filesystem::path path_of(int n) const {
    const std::string name =
        n == 1 ? options.stem + ".mp4" : options.stem + " (" + std::to_string(n) + ").mp4";
    return options.folder / name;
  }

  // Ends the current file. With sound, the sound of its last moments may still be on its way
  // (the split comes with the first picture after them): unless `now`, the file waits for it
  // in `closing` until its sound is complete, the next file starts, or the pictures are
  // LATE_LIMIT past its end.
  void close_file(bool now = true) {
    if (!writer) return;
    std::unique_ptr<Mp4Writer> w = std::move(writer);
    if (options.sound) {
      finish_closing();
      closing = std::move(w);
      // The sound ends where the pictures do.
      closing_end =
          file_start + std::chrono::microseconds(closing->video_end() * 1000000 / TIMESCALE);
      if (now) {
        finish_closing();
      } else {
        sound_for_closing();
      }
      return;
    }
    finish(std::move(w));
  }

  // Writes the sound that has arrived for the file waiting in `closing`, and finishes the file
  // once its sound is complete.
  void sound_for_closing() {
    if (!closing) return;
    try {
      sound.write_until(*closing, closing_end);
    } catch (const WriteError& e) {
      const std::filesystem::path path = closing->path();
      fail(path, e.what());
      return;
    }
    if (sound.complete_until(closing_end)) finish_closing();
  }

  void finish_closing() {
    if (!closing) return;
    std::unique_ptr<Mp4Writer> w = std::move(closing);
    try {
      sound.finish(*w, closing_end);
    } catch (const WriteError& e) {
      fail(w->path(), e.what());
      return;
    }
    finish(std::move(w));
  }

  void finish(std::unique_ptr<Mp4Writer> w) {
    try {
      w->finish();
      report({RecorderEvent::Kind::file_finished, w->path(), w->frames(), {}});
    } catch (const WriteError& e) {
      fail(w->path(), e.what());
    }
  }

  void fail(const std::filesystem::path& path, const std::string& error) {
    failed = true;
    // Each ends at its last whole fragment.
    writer.reset();
    closing.reset();
    report({RecorderEvent::Kind::failed, path, 0, error});
  }

  void open_file(MonoTime arrival) {
    const std::filesystem::path path = path_of(++part);
    TrackInfo track;
    track.width = width;
    track.height = height;
    track.rotation = options.rotation ? options.rotation(width, height, orientation) : 0;
    static constexpr std::uint8_t CODE[] = {0, 0, 0, 1};
    track.parameter_sets.assign(std::begin(CODE), std::end(CODE));
    track.parameter_sets.insert(track.parameter_sets.end(), sps.begin(), sps.end());
    track.parameter_sets.insert(track.parameter_sets.end(), std::begin(CODE), std::end(CODE));
    track.parameter_sets.insert(track.parameter_sets.end(), pps.begin(), pps.end());
    finish_closing();
    try {
      if (options.sound) {
        const SoundTrackInfo with = sound.begin(arrival);
        writer = std::make_unique<Mp4Writer>(path, track, &with);
      } else {
        writer = std::make_unique<Mp4Writer>(path, track);
      }
    } catch (const WriteError& e) {
      fail(path, e.what());
      return;
    }
    file_start = arrival;
    file_orientation = orientation;
    report({RecorderEvent::Kind::file_started, path, 0, {}});
  }

  void unit(std::span<const std::uint8_t> au, MonoTime arrival) {
    if (failed) return;
    const UnitFacts f = inspect(au);
    if (f.sps) {
      try {
        const protocol::SpsDimensions d = protocol::sps_dimensions(*f.sps);
        const int w = static_cast<int>(d.cropped_width);
        const int h = static_cast<int>(d.cropped_height);
        if (writer && (w != width || h != height)) close_file(false);
        width = w;
        height = h;
        sps = *f.sps;
      } catch (const protocol::SpsError&) {
        // The decoder shows nothing of a unit with a broken SPS; neither does the file.
        return;
      }
    }
    if (f.pps) pps = *f.pps;
    if (writer && orientation != file_orientation) close_file(false);
    if (closing && arrival - closing_end > ticks(SoundTrack::LATE_LIMIT)) finish_closing();
    if (failed) return;
    if (f.idr) resync = false;
    if (resync) return;
    if (!writer) {
      if (!f.idr || sps.empty() || pps.empty() || width <= 0 || height <= 0) return;
      open_file(arrival);
      if (!writer) return;
    }
    const auto ticks =
        std::chrono::duration_cast<std::chrono::microseconds>(arrival - file_start).count() *
        TIMESCALE / 1000000;
    try {
      writer->write(au, ticks, f.idr);
      last_arrival = arrival;
      if (options.sound) sound.write_until(*writer, arrival);
    } catch (const WriteError& e) {
      fail(writer->path(), e.what());
    }
  }

  void sound_block(const SoundItem& s) {
    sound.add(s.pcm, s.arrival, s.after_loss);
    sound_for_closing();
    if (!writer) return;
    try {
      sound.write_until(*writer, last_arrival);
    } catch (const WriteError& e) {
      fail(writer->path(), e.what());
    }
  }

  void handle(Item& item) {
    if (auto* o = std::get_if<OrientationItem>(&item)) {
      orientation = o->orientation;
      return;
    }
    if (auto* s = std::get_if<SoundItem>(&item)) {
      sound_block(*s);
      return;
    }
    auto& u = std::get<UnitItem>(item);
    if (u.bytes.empty()) {
      resync = true;
      return;
    }
    if (!u.raw) {
      unit(u.bytes, u.arrival);
      return;
    }
    std::vector<AccessUnit> units;
    splitter.feed(u.bytes, u.arrival, units);
    for (AccessUnit& a : units) unit(a.bytes, a.arrival);
  }

  void run() {
    sys::set_thread_name("stream-rec");
    for (;;) {
      std::deque<Item> batch;
      bool stop_now = false;
      {
        std::unique_lock g(lock);
        wake.wait_for(g, std::chrono::milliseconds(250),
                      [&] { return stopping || !queue.empty(); });
        batch.swap(queue);
        queued_bytes = 0;
        stop_now = stopping;
      }
      for (Item& item : batch) handle(item);
      if (stop_now) break;
    }
    std::vector<AccessUnit> rest;
    splitter.flush(rest);
    for (AccessUnit& a : rest) unit(a.bytes, a.arrival);
    finish_closing();
    close_file();
    {
      std::lock_guard g(lock);
      finished = true;
    }
    ended.notify_all();
  }
};

StreamRecorder::StreamRecorder(StreamRecorderOptions options, int orientation)
    : _s(std::make_shared<State>(std::move(options), orientation)) {
  std::thread([s = _s] { s->run(); }).detach();
}

StreamRecorder::~StreamRecorder() {
  stop();
}

void StreamRecorder::on_au(std::span<const std::uint8_t> au, bool /*is_idr*/) {
  const MonoTime now = _s->options.clock();
  _s->push(UnitItem{Bytes(au.begin(), au.end()), now, false}, au.size());
}

void StreamRecorder::on_raw(std::span<const std::uint8_t> data) {
  const MonoTime now = _s->options.clock();
  _s->push(UnitItem{Bytes(data.begin(), data.end()), now, true}, data.size());
}

void StreamRecorder::on_orientation(int orientation) {
  _s->push(OrientationItem{orientation}, 0);
}

void StreamRecorder::stop(Seconds limit) {
  std::unique_lock g(_s->lock);
  _s->stopping = true;
  _s->wake.notify_one();
  _s->ended.wait_for(g, limit, [&] { return _s->finished; });
}

std::uint64_t StreamRecorder::dropped() const {
  return _s->dropped.load();
}

std::uint64_t StreamRecorder::dropped_sound() const {
  return _s->dropped_sound.load();
}

std::shared_ptr<audio::PcmTap> StreamRecorder::pcm_tap() const {
  return _s;
}

}  // namespace orvella::record
