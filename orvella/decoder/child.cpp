#include "orvella/decoder/child.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "orvella/decoder/ffmpeg.h"
#include "orvella/decoder/pipe.h"
#include "orvella/decoder/segment.h"
#include "orvella/decoder/turn.h"
#include "orvella/sys/process.h"
#include "orvella/sys/sandbox.h"
#include "orvella/sys/shm.h"
#include "orvella/sys/thread_name.h"

namespace orvella::decoder {
namespace {

// Rounding of the decoder's buffer sizes beyond a picture's own size.
constexpr int MAX_PIXELS_MARGIN = 128;
// At most one unacknowledged report is ever in the result pipe, so it never fills while the
// parent reads; this only ends a child whose parent stopped reading without closing the pipe.
constexpr Seconds RESULT_WRITE_LIMIT{30.0};
constexpr std::uint32_t ALL_SLOTS = (1u << PICTURE_SLOTS) - 1;

enum ExitCode : int {
  EXIT_DONE = 0,
  EXIT_FATAL = 1,
  EXIT_NOT_CHILD = 2,
};

// A failure after which the child cannot go on; the host sees it end and restarts it.
class ChildFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Child {
 public:
  // `commands` is where a segment's descriptor is taken from when its "shm" record comes.
  Child(int result_fd, RecordReader& commands)
      : _result_fd(result_fd), _commands(commands), _threads(decoder_threads()) {
    _packet = make_packet();
    _frame = make_frame();
    _pending = make_frame();
    new_codec();
  }

  void send(const Bytes& record) {
    ByteView part(record);
    MonoTime deadline =
        mono_now() + std::chrono::duration_cast<MonoClock::duration>(RESULT_WRITE_LIMIT);
    if (write_all(_result_fd, std::span(&part, 1), deadline) != WriteStatus::ok)
      throw ChildFatal("result pipe");
  }

  void handle(const Command& cmd) {
    std::visit([this](const auto& c) { on(c); }, cmd);
  }

 private:
  void on(const ShmCmd& c) {
    const UniqueFd fd = _commands.take_descriptor();
    if (!fd) throw ChildFatal("segment " + c.name + " came without its descriptor");
    sys::Mapping next;
    try {
      next = sys::map_shared_memory(fd.get());
    } catch (const std::exception& e) {
      throw ChildFatal(e.what());
    }
    _segment = std::move(next);  // unmaps the previous segment
    _slot_bytes = slot_bytes_of(_segment.size());
    _generation = c.generation;
    // Slots of this segment the GUI still shows (a restarted child learns them here).
    _busy = c.held & ALL_SLOTS;
  }
  void on(const LimitsCmd& c) {
    if (c.width <= 0 || c.height <= 0) return;
    _max_width = c.width;
    _max_height = c.height;
  }
  void on(const ResetCmd& c) {
    _epoch = c.epoch;
    new_codec();
    av_frame_unref(_pending.get());
  }
  void on(const DataCmd& c) {
    // An empty packet would put the decoder into draining mode for good.
    if (c.bytes.empty()) return;
    if (!c.raw) {
      decode(c.bytes.data(), static_cast<int>(c.bytes.size()), _orientation);
      return;
    }
    // The parser reads a little past its input, so it gets a copy with zeroed padding.
    _scratch.assign(c.bytes.begin(), c.bytes.end());
    _scratch.resize(c.bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const std::uint8_t* in = _scratch.data();
    int left = static_cast<int>(c.bytes.size());
    while (left > 0) {
      std::uint8_t* out = nullptr;
      int out_size = 0;
      int used = av_parser_parse2(_parser.get(), _codec.get(), &out, &out_size, in, left,
                                  _orientation, AV_NOPTS_VALUE, 0);
      if (used < 0) return;
      in += used;
      left -= used;
      if (out_size > 0) decode(out, out_size, _parser->pts);
      if (used == 0 && out_size == 0) return;
    }
  }
  void on(const AckCmd& c) {
    _reported = false;
    // Slots of a segment this child has since replaced are nothing to it.
    if (c.generation == _generation) _busy &= ~(c.freed & ALL_SLOTS);
    if (_pending->buf[0] && can_publish()) {
      publish(*_pending);
      av_frame_unref(_pending.get());
    }
  }
  void on(const OrientCmd& c) {
    if (c.orientation >= 0 && c.orientation <= 3) _orientation = c.orientation;
  }
  void on(const OtherCmd&) {}

  // A fresh decoder and parser; a stream after "reset" starts from nothing.
  void new_codec() {
    // Pictures far over the limits are dropped anyway; refusing them up front keeps a hostile
    // stream from making the child allocate for a huge picture first. The check applies to
    // the decoder's buffers, whose sizes are rounded up, hence the margin.
    std::int64_t max_pixels = std::int64_t{_max_width + PAD + MAX_PIXELS_MARGIN} *
                              std::int64_t{_max_height + PAD + MAX_PIXELS_MARGIN};
    _codec = open_h264_decoder(_threads, max_pixels);
    if (!_codec) throw ChildFatal("no H.264 decoder");
    _parser.reset(av_parser_init(AV_CODEC_ID_H264));
    if (!_parser) throw ChildFatal("no H.264 parser");
  }

  // `orientation` is the code the unit was sent with. It rides in the packet's timestamp, which
  // nothing else here uses, so that a picture the decoder holds back for reordering still comes
  // out with its own unit's code and is turned the way the phone held it.
  void decode(const std::uint8_t* data, int size, std::int64_t orientation) {
    // Not reference-counted, so libavcodec takes its own padded copy of the bytes.
    _packet->data = const_cast<std::uint8_t*>(data);
    _packet->size = size;
    _packet->pts = orientation;
    int rc = avcodec_send_packet(_codec.get(), _packet.get());
    _packet->data = nullptr;
    _packet->size = 0;
    if (rc < 0) return;  // a packet that fails to decode is skipped
    while (avcodec_receive_frame(_codec.get(), _frame.get()) == 0) {
      if (can_publish()) {
        publish(*_frame);
        av_frame_unref(_frame.get());
      } else {
        // Newest only: a picture decoded while the parent still reads the last report, or
        // while every slot is in use, replaces the waiting one.
        av_frame_unref(_pending.get());
        av_frame_move_ref(_pending.get(), _frame.get());
      }
    }
  }

  // The lowest slot not in use, or -1. Lowest first, so that a GUI that keeps up touches only
  // two slots' worth of memory.
  int free_slot() const {
    for (int k = 0; k < PICTURE_SLOTS; ++k) {
      if (!(_busy & (1u << k))) return k;
    }
    return -1;
  }

  // One report at a time: the parent reads each before the child publishes the next, so the
  // one it gets next is always the newest.
  bool can_publish() const { return !_reported && free_slot() >= 0; }

  // Bytes of the BGRA picture `width` x `height`, or -1 when it does not fit a slot.
  std::int64_t slot_size_of(int width, int height) const {
    const std::int64_t size = std::int64_t{bgra_stride(width)} * height;
    return static_cast<std::uint64_t>(size) > _slot_bytes ? -1 : size;
  }

  // Called only when can_publish().
  void publish(const AVFrame& picture) {
    if (!_segment) return;
    if (picture.width > _max_width + PAD || picture.height > _max_height + PAD) return;
    if (picture.width <= 0 || picture.height <= 0) return;
    const int orientation = code_of(picture);
    // The picture goes out turned the way it is shown, so the GUI draws it upright. One the
    // turner cannot take (or a turned one whose padded rows would overflow the slot) goes out
    // as decoded, with turn 0, and the GUI turns it instead.
    int turn = picture_turn(picture.width, picture.height, orientation);
    const bool quarter = turn == 90 || turn == 270;
    if (turn != 0 && (!PictureTurner::can_turn(picture.format, turn) ||
                      slot_size_of(quarter ? picture.height : picture.width,
                                   quarter ? picture.width : picture.height) < 0))
      turn = 0;
    const AVFrame* shown = &picture;
    if (turn != 0) {
      shown = _turner.turn(picture, turn);
      if (!shown) {
        shown = &picture;
        turn = 0;
      }
    }
    const int stride = bgra_stride(shown->width);
    const std::int64_t size = slot_size_of(shown->width, shown->height);
    if (size < 0) return;
    const int slot = free_slot();
    // The conversion writes straight into the slot: that is the only copy of the picture on
    // its way to the screen. The parent reads the slot from this report until it frees it.
    std::uint8_t* dst = _segment.data() + static_cast<std::size_t>(slot) * _slot_bytes;
    if (!_converter.convert(*shown, dst, stride)) return;
    _busy |= 1u << slot;
    _reported = true;
    send(encode_frame(
        {_generation, _epoch, slot, shown->width, shown->height, stride, size, orientation, turn}));
  }

  // The orientation code a picture's unit was sent with (decode()), or the current one when the
  // decoder lost it.
  int code_of(const AVFrame& picture) const {
    if (picture.pts >= 0 && picture.pts <= 3) return static_cast<int>(picture.pts);
    return _orientation;
  }

  int _result_fd;
  RecordReader& _commands;
  // Counted once, at the start: the count reads a file, which a confined child cannot open.
  const int _threads;
  sys::Mapping _segment;
  std::size_t _slot_bytes = 0;
  std::int64_t _generation = 0;
  int _max_width = DEFAULT_LIMIT;
  int _max_height = DEFAULT_LIMIT;
  std::int64_t _epoch = 0;
  int _orientation = 0;     // the phone's orientation code for the units that come next
  bool _reported = false;   // a report is out and not yet acknowledged
  std::uint32_t _busy = 0;  // bit k: slot k holds a picture the parent has not freed
  FramePtr _pending;        // the newest picture not yet published; empty when none
  CodecContextPtr _codec;
  ParserPtr _parser;
  PacketPtr _packet;
  FramePtr _frame;
  BgraConverter _converter;
  PictureTurner _turner;
  Bytes _scratch;
};

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Where report_denied() writes; set before the filter is loaded.
int g_denied_fd = -1;
bool g_confined = false;

// Runs in the SIGSYS handler: builds the "denied" record by hand, since nothing that allocates
// may run there, and writes it with one call. Best effort: the host learns the signal anyway.
void report_denied(long call) {
  constexpr std::string_view KIND = "denied";
  constexpr std::size_t BODY = 1 + KIND.size() + 8;
  std::array<std::uint8_t, RECORD_HEADER + BODY> record{};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) record[at++] = static_cast<std::uint8_t>(BODY >> (8 * i));
  record[at++] = static_cast<std::uint8_t>(KIND.size());
  for (char c : KIND) record[at++] = static_cast<std::uint8_t>(c);
  const auto value = static_cast<std::uint64_t>(call);
  for (int i = 0; i < 8; ++i) record[at++] = static_cast<std::uint8_t>(value >> (8 * i));
  [[maybe_unused]] ssize_t ignored = ::write(g_denied_fd, record.data(), record.size());
}

}  // namespace

int child_main(int cmd_fd, int result_fd, bool sandbox) {
  // Reports wait in poll() with a limit. Commands are read blocking: waiting for the next one is
  // all the child does, and the parent ends that wait by closing the pipe.
  try {
    sys::set_nonblocking(result_fd);
    RecordReader reader(cmd_fd, MAX_COMMAND_BODY, true);
    Child child(result_fd, reader);
    child.send(encode_ready(::getpid()));
    for (;;) {
      ByteView body;
      if (reader.next(body, std::nullopt) != RecordReader::Status::record) break;
      std::optional<Command> cmd = decode_command(body);
      if (!cmd) continue;
      // By the first unit the decoder is open, its threads run and the segment is mapped.
      if (sandbox && std::holds_alternative<DataCmd>(*cmd)) {
        if (!confine_child(cmd_fd, result_fd)) return EXIT_FATAL;
        sandbox = false;
      }
      child.handle(*cmd);
    }
  } catch (const std::exception&) {
    return EXIT_FATAL;
  }
  return EXIT_DONE;
}

bool confine_child(int cmd_fd, int result_fd) {
  g_denied_fd = result_fd;
  const int keep[] = {cmd_fd, result_fd};
  const sys::Confinement c = sys::confine_to_decoding(keep, report_denied);
  g_confined = c.confined;
  if (!c.confined)
    std::fprintf(stderr, "Orvella decoder: running without a sandbox: %s\n", c.why_not.c_str());
  const Bytes record = encode_sandbox(c.confined);
  ByteView part(record);
  return write_all(result_fd, std::span(&part, 1), mono_now() + ticks(RESULT_WRITE_LIMIT)) ==
         WriteStatus::ok;
}

int end_child(int rc) {
  if (!g_confined) return rc;
  std::fflush(stderr);
  ::_exit(rc);
}

std::optional<int> run_child_if_requested(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || CHILD_ARG != argv[1]) return std::nullopt;
  if (!is_open(CHILD_CMD_FD) || !is_open(CHILD_RESULT_FD)) return EXIT_NOT_CHILD;
  sys::set_thread_name("Orvella-decoder");
  // Hostile streams make FFmpeg complain on every packet; the GUI's terminal is no place for it.
  av_log_set_level(AV_LOG_FATAL);
  return end_child(child_main(CHILD_CMD_FD, CHILD_RESULT_FD, true));
}

}  // namespace orvella::decoder
