#include "orvella/selftest/selftest.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <errno.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <sstream>
#include <system_error>

#include "orvella/build_info.h"
#include "orvella/decoder/ffmpeg.h"
#include "orvella/decoder/host.h"
#include "orvella/pairing/identity.h"
#include "orvella/sys/process.h"
#include "orvella/ui/command_line.h"
#include "orvella/ui/pair_dialog.h"

namespace orvella::selftest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The pairing link is made for a fixed, typical LAN address: the self-test checks that a link
// and its code can be made, not which address the PC has.
constexpr std::string_view LINK_HOST = "192.168.1.2";
constexpr int LINK_PORT = 7000;
constexpr int TEST_FPS = 30;
constexpr int LEVEL_STEP = 9;
// A waiting round: long enough not to spin, short enough that pending GUI events stay fresh.
constexpr auto WAIT_ROUND = std::chrono::milliseconds(50);
// More of the helper's output than the report keeps; the rest is read and dropped, so the
// helper never blocks on a full pipe.
constexpr std::size_t MAX_HELPER_OUTPUT = std::size_t{1} << 20;

// X11 and Wayland name their display in the environment; Windows and macOS always have one.
#if defined(_WIN32) || defined(__APPLE__)
constexpr bool DISPLAY_FROM_ENV = false;
#else
constexpr bool DISPLAY_FROM_ENV = true;
#endif

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

void check_av(int rc, std::string_view what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + decoder::error_text(rc));
}

// The Qt application object for the run: the one that exists, or one made here (and destroyed
// after the run) with the single argument "Orvella". The QR code needs a GUI application.
class RunApplication {
 public:
  RunApplication() {
    if (QCoreApplication* existing = QCoreApplication::instance()) {
      if (qobject_cast<QGuiApplication*>(existing) == nullptr) {
        throw SelftestError("the application object is not a GUI application");
      }
      return;
    }
    // Nothing is shown, so a machine without a display (a build server) runs it all the same.
    if (DISPLAY_FROM_ENV && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    _app = std::make_unique<QGuiApplication>(_argc, _argv.data());
  }

 private:
  // QGuiApplication keeps references to argc and argv for its whole life.
  int _argc = 1;
  std::string _name = "Orvella";
  std::array<char*, 2> _argv{_name.data(), nullptr};
  std::unique_ptr<QGuiApplication> _app;
};

// The identity made by the self-test goes to a throwaway folder unless the data folder is
// overridden; an empty override counts as none, as it does for the data folder itself.
void use_temporary_data_dir() {
  if (!qEnvironmentVariableIsEmpty("ORVELLA_DATA_DIR")) return;
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/") +
                    QString::fromUtf8(SELFTEST_DIR_PREFIX) + QStringLiteral("XXXXXX"));
  if (!dir.isValid()) {
    throw std::runtime_error("cannot make a temporary data folder: " +
                             dir.errorString().toStdString());
  }
  dir.setAutoRemove(false);
  if (!qputenv("ORVELLA_DATA_DIR", QFile::encodeName(dir.path()))) {
    throw std::runtime_error("cannot set ORVELLA_DATA_DIR");
  }
}

// The link carries the pairing key; its memory is cleared once the link is no longer needed.
class ClearedText {
 public:
  explicit ClearedText(std::string text) : _text(std::move(text)) {}
  ClearedText(const ClearedText&) = delete;
  ClearedText& operator=(const ClearedText&) = delete;
  ~ClearedText() { OPENSSL_cleanse(_text.data(), _text.size()); }
  const std::string& text() const { return _text; }

 private:
  std::string _text;
};

struct HelperRun {
  std::uint32_t exit_status = 0;
  std::string out;
  std::string err;
};

// Runs `{helper} devices` with both output streams captured. Throws std::runtime_error when it
// does not end within `limit` (it is killed then) or is ended by a signal, std::system_error
// when it cannot be started.
HelperRun run_helper(const fs::path& helper, Seconds limit) {
  sys::SpawnOptions options;
  options.exe = helper.string();
  options.argv = {helper.string(), "devices"};
  sys::CollectedRun collected = sys::run_collecting(std::move(options), limit, MAX_HELPER_OUTPUT);
  if (collected.timed_out) {
    std::ostringstream too_slow;
    too_slow << "usbcap devices did not end within " << limit.count() << " s";
    throw std::runtime_error(too_slow.str());
  }
  if (!collected.exit_code) {
    throw std::runtime_error("usbcap devices was ended by signal " +
                             std::to_string(collected.term_signal));
  }
  HelperRun run;
  // Windows' exit statuses are unsigned 32-bit numbers; NTSTATUS codes come out negative as int.
  run.exit_status = static_cast<std::uint32_t>(*collected.exit_code);
  run.out = std::move(collected.out);
  run.err = std::move(collected.err);
  return run;
}

void check_helper(Json& report, const capture::FoundHelper& helper, Seconds limit) {
  if (!helper.path) {
    throw SelftestError("usbcap unavailable: " + helper.problem.toStdString());
  }
  const HelperRun run = run_helper(*helper.path, limit);
  report["usbcap_exit"] = run.exit_status;
  report["usbcap_stdout"] = detail::helper_text(run.out);
  report["usbcap_stderr"] = detail::helper_text(run.err);
  // Any other status passes, a failing one too: without a phone `devices` may well fail, and
  // the helper has shown that it starts with its library.
  if (detail::missing_library(run.exit_status)) {
    throw SelftestError("usbcap.exe could not load libusb-1.0.dll");
  }
}

// What the decoder's reader thread records of the pictures it receives.
struct Pictures {
  std::mutex lock;
  std::condition_variable arrived;
  int count = 0;                             // guarded by lock
  std::optional<std::pair<int, int>> first;  // width, height; guarded by lock
};

void check_decoder(Json& report, const SelftestOptions& options) {
  const auto pictures = std::make_shared<Pictures>();
  // Stopped by its destructor on every way out, so a failure after configure() leaves neither
  // the child nor its shared segment behind.
  decoder::DecoderHost host(
      [pictures](const decoder::Frame& frame) {
        {
          const std::lock_guard lock(pictures->lock);
          if (pictures->count++ == 0) pictures->first.emplace(frame.width, frame.height);
        }
        pictures->arrived.notify_all();
      },
      {}, mono_now, options.decoder_exe);
  const int owner_object = 0;
  const decoder::Owner owner = &owner_object;
  if (!host.configure(owner, TEST_WIDTH, TEST_HEIGHT)) {
    throw SelftestError("decoder process failed to start");
  }

  const detail::TestStream stream =
      detail::encode(TEST_WIDTH, TEST_HEIGHT, TEST_PICTURES, options.encoders);
  report["test_encoder"] = stream.encoder;
  Json ffmpeg;
  ffmpeg["version"] = av_version_info();
  ffmpeg["avcodec_license"] = avcodec_license();
  ffmpeg["avcodec_configuration"] = avcodec_configuration();
  report["ffmpeg"] = std::move(ffmpeg);

  for (const detail::Packet& packet : stream.packets) {
    host.submit_au(owner, packet.bytes, packet.key);
  }

  const MonoTime deadline = mono_now() + ticks(options.frame_wait);
  for (;;) {
    QCoreApplication::processEvents();
    std::unique_lock lock(pictures->lock);
    if (pictures->count > 0 || mono_now() >= deadline) break;
    pictures->arrived.wait_for(lock, WAIT_ROUND, [&] { return pictures->count > 0; });
  }

  host.stop();
  // The reader thread has ended with stop(), but the lock keeps the reads plainly ordered.
  const std::lock_guard lock(pictures->lock);
  report["decoded_frames"] = pictures->count;
  report["frame_size"] = pictures->first
                             ? Json::array({pictures->first->first, pictures->first->second})
                             : Json(nullptr);
  if (pictures->count == 0) throw SelftestError("decoder child produced no frames");
}

void run_checks(Json& report, const SelftestOptions& options, std::optional<RunApplication>& app) {
  use_temporary_data_dir();
  app.emplace();

  const pairing::Identity identity = pairing::load_or_create();
  if (!identity.server_context()) throw std::runtime_error("no TLS server context");

  {
    const ClearedText link(identity.pairing_uri(LINK_HOST, LINK_PORT));
    report["pairing_link"] = detail::elide_key(link.text());
    report["qr_ok"] = !ui::qr_pixmap(QString::fromStdString(link.text())).isNull();
  }

  const capture::FoundHelper helper = capture::find_usbcap(
      options.helper_layout ? *options.helper_layout : capture::HelperLayout::of_this_build());
  report["usbcap"] = helper.path ? utf8(*helper.path) : helper.problem.toStdString();
  if (options.run_helper) check_helper(report, helper, options.helper_limit);

  check_decoder(report, options);
  report["ok"] = true;
}

void write_report(const fs::path& path, const Json& report) {
  // Replacing bad UTF-8 (say, from a system error text) keeps the report writable.
  const std::string text =
      report.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace) + "\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out) {
    const int error = errno != 0 ? errno : EIO;
    throw std::system_error(error, std::generic_category(),
                            "cannot write the self-test report " + utf8(path));
  }
}

void drain(AVCodecContext* context, AVPacket* packet, detail::TestStream& stream) {
  for (;;) {
    const int rc = avcodec_receive_packet(context, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    check_av(rc, "encoding the test stream");
    stream.packets.push_back(
        {{packet->data, packet->data + packet->size}, (packet->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(packet);
  }
}

}  // namespace

std::vector<EncoderChoice> test_encoders() {
  return {
      {"libopenh264", {}},
      {"libx264",
       {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"x264-params", "repeat-headers=1"}}},
      {"h264_mf", {}},
  };
}

int run_selftest(const fs::path& out_path, const SelftestOptions& options) {
  Json report;
  report["frozen"] = build_info::PACKAGED;
  report["ok"] = false;
  // Outlives the checks, so that nothing they leave behind outlives it.
  std::optional<RunApplication> app;
  try {
    run_checks(report, options, app);
  } catch (const std::exception& e) {
    report["error"] = detail::describe_failure(e);
  } catch (...) {
    report["error"] = "unknown failure";
  }
  write_report(out_path, report);
  return report["ok"].get<bool>() ? 0 : 1;
}

std::optional<int> run_selftest_if_requested(int argc, char** argv,
                                             const SelftestOptions& options) {
  const std::vector<std::string> args(argv, argv + std::max(argc, 0));
  const std::optional<fs::path> out_path = ui::selftest_report(args);
  if (!out_path) return std::nullopt;
  try {
    return run_selftest(*out_path, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Orvella --selftest: %s\n", e.what());
    return 1;
  }
}

namespace detail {

void CodecContextDeleter::operator()(AVCodecContext* context) const {
  avcodec_free_context(&context);
}

Encoder encoder(const std::vector<EncoderChoice>& choices) {
  for (const EncoderChoice& choice : choices) {
    const AVCodec* codec = avcodec_find_encoder_by_name(choice.name.c_str());
    if (codec == nullptr) continue;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (context) return {choice.name, choice.options, std::move(context)};
  }
  throw SelftestError("no H.264 encoder available to build the test stream");
}

TestStream encode(int width, int height, int count, const std::vector<EncoderChoice>& choices) {
  Encoder chosen = encoder(choices);
  AVCodecContext* context = chosen.context.get();
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, TEST_FPS};
  context->framerate = {TEST_FPS, 1};
  for (const auto& [key, value] : chosen.options) {
    check_av(av_opt_set(context->priv_data, key.c_str(), value.c_str(), 0),
             chosen.name + " option " + key);
  }
  check_av(avcodec_open2(context, context->codec, nullptr), "opening " + chosen.name);

  decoder::FramePtr frame = decoder::make_frame();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  check_av(av_frame_get_buffer(frame.get(), 0), "allocating a test picture");
  decoder::PacketPtr packet = decoder::make_packet();

  TestStream stream{chosen.name, {}};
  const std::array<int, 3> plane_rows{height, (height + 1) / 2, (height + 1) / 2};
  for (int i = 0; i < count; ++i) {
    check_av(av_frame_make_writable(frame.get()), "preparing a test picture");
    const auto level = static_cast<std::uint8_t>((i * LEVEL_STEP) % 256);
    for (std::size_t p = 0; p < plane_rows.size(); ++p) {
      std::memset(frame->data[p], level,
                  static_cast<std::size_t>(frame->linesize[p]) * plane_rows[p]);
    }
    frame->pts = i;
    check_av(avcodec_send_frame(context, frame.get()), "encoding the test stream");
    drain(context, packet.get(), stream);
  }
  check_av(avcodec_send_frame(context, nullptr), "flushing the test stream");
  drain(context, packet.get(), stream);
  return stream;
}

std::string elide_key(std::string_view link) {
  return std::string(link.substr(0, link.find(KEY_PARAM))) + std::string(KEY_ELIDED);
}

std::string helper_text(std::string_view bytes) {
  const QString text =
      QString::fromUtf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())))
          .trimmed();
  // Characters, not UTF-16 units: a cut never splits a surrogate pair.
  QList<uint> chars = text.toUcs4();
  if (chars.size() > static_cast<qsizetype>(HELPER_TEXT_CHARS)) {
    chars.resize(static_cast<qsizetype>(HELPER_TEXT_CHARS));
  }
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), chars.size())
      .toStdString();
}

bool missing_library(std::int64_t exit_status) {
  return static_cast<std::uint32_t>(exit_status) == DLL_NOT_FOUND;
}

std::string describe_failure(const std::exception& e) {
  // The most derived kinds first.
  std::string_view kind = "std::exception";
  if (dynamic_cast<const SelftestError*>(&e)) {
    kind = "SelftestError";
  } else if (dynamic_cast<const fs::filesystem_error*>(&e)) {
    kind = "std::filesystem::filesystem_error";
  } else if (dynamic_cast<const std::system_error*>(&e)) {
    kind = "std::system_error";
  } else if (dynamic_cast<const std::runtime_error*>(&e)) {
    kind = "std::runtime_error";
  } else if (dynamic_cast<const std::invalid_argument*>(&e)) {
    kind = "std::invalid_argument";
  } else if (dynamic_cast<const std::logic_error*>(&e)) {
    kind = "std::logic_error";
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    kind = "std::bad_alloc";
  }
  return std::string(kind) + ": " + e.what();
}

}  // namespace detail

}  // namespace orvella::selftest
