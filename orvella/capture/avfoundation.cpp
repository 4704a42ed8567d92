#ifdef __APPLE__

#include "orvella/capture/avfoundation.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "orvella/capture/frame_slot.h"
#include "orvella/sys/thread_name.h"

namespace orvella::capture {

namespace {

constexpr auto STOP_WAIT = std::chrono::seconds(3);
constexpr auto NO_PICTURE_YET = std::chrono::milliseconds(5);

struct FormatClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct DictFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

std::string av_error(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + av_error(rc));
}

const AVInputFormat* avfoundation_input() {
  static std::once_flag registered;
  std::call_once(registered, [] { avdevice_register_all(); });
  return av_find_input_format("avfoundation");
}

// FFmpeg reports the device listing only through its log, which is process-wide: the messages
// of one listing are collected here while it runs.
std::mutex listing_lock;   // held through a whole listing: one at a time
std::mutex messages_lock;  // guards listing_messages
std::vector<std::string>* listing_messages = nullptr;  // the current listing's, or none

// FFmpeg's log callback while a listing runs; FFmpeg may call it from any thread.
void collect_message(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_INFO) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard lock(messages_lock);
  if (listing_messages != nullptr) listing_messages->push_back(line);
}

void collect_into(std::vector<std::string>* messages) {
  std::lock_guard lock(messages_lock);
  listing_messages = messages;
}

// Opens device `index` and puts each decoded picture into `slot` while `run` is current.
// Returns when the device's stream ends; throws on failure.
void capture(ProbeRun& run, const std::string& index, FrameSlot& slot) {
  const AVInputFormat* input = avfoundation_input();
  if (input == nullptr) throw std::runtime_error("FFmpeg has no avfoundation input");

  AVFormatContext* opened = avformat_alloc_context();
  if (opened == nullptr) throw std::runtime_error("out of memory");
  // Every blocking FFmpeg call below asks this run, and only this run, whether to give up.
  opened->interrupt_callback.callback = &ProbeRun::interrupted;
  opened->interrupt_callback.opaque = &run;
  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "framerate", "30", 0);
  av_dict_set(&raw_options, "probesize", "5000000", 0);
  const int rc = avformat_open_input(&opened, index.c_str(), input, &raw_options);
  std::unique_ptr<AVDictionary, DictFree> options(raw_options);
  check(rc, "opening the device");  // a failed open has freed the context
  std::unique_ptr<AVFormatContext, FormatClose> format(opened);

  check(avformat_find_stream_info(format.get(), nullptr), "reading the stream");
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  check(stream, "finding the video stream");
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw std::runtime_error("out of memory");
  check(avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar),
        "setting up the decoder");
  decoder->thread_type = FF_THREAD_SLICE;
  decoder->thread_count = 0;
  check(avcodec_open2(decoder.get(), codec, nullptr), "opening the decoder");

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) throw std::runtime_error("out of memory");
  std::unique_ptr<SwsContext, SwsFree> converter;
  std::vector<std::uint8_t> bgra;

  while (!run.stopping()) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR(EAGAIN)) {
      std::this_thread::sleep_for(NO_PICTURE_YET);
      continue;
    }
    if (read == AVERROR_EOF) return;  // the device's stream ended: no message
    check(read, "reading from the device");
    if (packet->stream_index != stream) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) continue;  // a packet that fails is skipped
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      if (run.stopping()) return;
      const int w = frame->width, h = frame->height;
      converter.reset(
          sws_getCachedContext(converter.release(), w, h, static_cast<AVPixelFormat>(frame->format),
                               w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (!converter) throw std::runtime_error("cannot convert the device's pictures");
      const int stride = w * 4;
      bgra.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
      std::uint8_t* planes[4] = {bgra.data(), nullptr, nullptr, nullptr};
      int strides[4] = {stride, 0, 0, 0};
      sws_scale(converter.get(), frame->data, frame->linesize, 0, h, planes, strides);
      QImage img = qimage_from_buffer(bgra, w, h, stride);
      av_frame_unref(frame.get());
      if (!img.isNull()) run.deliver([&] { slot.put(std::move(img)); });
    }
  }
}

}  // namespace

// The link from the capture threads to the source; cut by the destructor, so a thread left
// behind by a stop that gave up waiting finds nothing to emit into.
struct AVFoundationCapture::Relay {
  std::mutex lock;
  AVFoundationCapture* target = nullptr;  // guarded by lock
};

// A capture thread and the sign that it has ended.
struct AVFoundationCapture::Worker {
  std::thread thread;
  std::future<void> ended;
};

AVFoundationCapture::AVFoundationCapture(QString device, QObject* parent)
    : DeviceSource(parent), _relay(std::make_shared<Relay>()) {
  udid = std::move(device);
  _relay->target = this;
  connect(this, &AVFoundationCapture::_report, this, &AVFoundationCapture::_on_report, _queued());
}

AVFoundationCapture::~AVFoundationCapture() {
  {
    std::lock_guard lock(_relay->lock);
    _relay->target = nullptr;
  }
  _stop_run();
}

std::vector<DeviceSource::Device> AVFoundationCapture::list_avf_devices() {
  const AVInputFormat* input = avfoundation_input();
  if (input == nullptr) return {};
  std::vector<std::string> messages;
  {
    std::lock_guard lock(listing_lock);
    collect_into(&messages);
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(collect_message);
    AVDictionary* raw_options = nullptr;
    av_dict_set(&raw_options, "list_devices", "true", 0);
    AVFormatContext* context = nullptr;
    // Listing is all this open does; it then fails, and that failure means nothing.
    if (avformat_open_input(&context, "", input, &raw_options) >= 0) {
      avformat_close_input(&context);
    }
    av_dict_free(&raw_options);
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(level);
    collect_into(nullptr);
  }
  return parse_avf_listing(messages);
}

void AVFoundationCapture::start() {
  if (_worker) return;
  const std::optional<QString> index = device_to_open(udid, list_avf_devices());
  if (!index) {
    emit status(QString::fromUtf8(USB_UNAVAILABLE_MAC.data(),
                                  static_cast<qsizetype>(USB_UNAVAILABLE_MAC.size())));
    emit disconnected();
    emit running_changed(false);
    return;
  }
  auto run = std::make_shared<ProbeRun>(++_run_id);
  std::promise<void> done;
  auto worker = std::make_unique<Worker>();
  worker->ended = done.get_future();
  worker->thread = std::thread([run, slot = slot, relay = _relay, device = index->toStdString(),
                                done = std::move(done)]() mutable {
    sys::set_thread_name("avf-capture");
    try {
      capture(*run, device, *slot);
    } catch (const std::exception& e) {
      run->deliver([&] {
        std::lock_guard lock(relay->lock);
        if (relay->target == nullptr) return;
        emit relay->target->_report(
            run->id,
            QStringLiteral("USB capture failed: %1. Unlock the device, tap Trust, and make sure "
                           "nothing else (QuickTime) is using it.")
                .arg(QString::fromStdString(e.what())),
            QPrivateSignal());
      });
    }
    done.set_value();
  });
  _run = std::move(run);
  _worker = std::move(worker);
  emit running_changed(true);
  emit status(QStringLiteral("Opening the device over USB…"));
}

void AVFoundationCapture::stop() {
  _stop_run();
  slot->clear();
  emit disconnected();
  emit running_changed(false);
}

void AVFoundationCapture::_stop_run() {
  ++_run_id;  // a report still queued from the run is stale from here on
  if (_run) _run->request_stop();
  _run.reset();
  std::unique_ptr<Worker> worker = std::move(_worker);
  if (!worker) return;
  if (worker->ended.wait_for(STOP_WAIT) == std::future_status::ready) {
    worker->thread.join();
  } else {
    // Stuck in FFmpeg past its interrupt checks: it holds what it touches and delivers
    // nothing more, since its run was asked to stop.
    worker->thread.detach();
  }
}

void AVFoundationCapture::_on_report(quint64 run_id, const QString& text) {
  { std::lock_guard lock(_relay->lock); }  // orders this after the emit, for ThreadSanitizer
  if (run_id != _run_id) return;
  emit status(text);
}

}  // namespace orvella::capture

#endif  // __APPLE__
