#pragma once

// The build self-test, `Orvella --selftest [path]`: proves without a phone and without a display
// that a build, above all the packaged release right after packaging, works end to end. It
// starts the GUI toolkit, makes a TLS identity, a pairing link and its QR code, looks up the
// pinned usbcap helper (and on Windows runs it, which shows that it finds its libusb), starts
// the isolated decoder child and has it decode a short H.264 stream encoded on the spot. What
// it found goes to a JSON report; the exit status says whether every check passed.
//
// The module sits above ui/, right below the program's entry: it uses the GUI's own pieces (the
// QR code picture, the command line), the decoder host, the pairing identity and the helper
// lookup of the USB source, so nothing below it needs to know it exists.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/capture/usb.h"

struct AVCodecContext;

namespace orvella::selftest {

// The temporary data folder the self-test's identity goes to when the user's own folder is not
// overridden; the folder is left in place.
inline constexpr std::string_view SELFTEST_DIR_PREFIX = "ov-selftest-";
// The pairing link in the report is cut here and given this end, so no key is ever written.
inline constexpr std::string_view KEY_PARAM = "&k=";
inline constexpr std::string_view KEY_ELIDED = "&k=\u2026";
// The test stream: pictures of a phone's shape, small enough to encode in a blink.
inline constexpr int TEST_WIDTH = 320;
inline constexpr int TEST_HEIGHT = 640;
inline constexpr int TEST_PICTURES = 12;
// Longest the decoder child may take for its first picture.
inline constexpr Seconds FRAME_WAIT{30.0};
// Longest `usbcap devices` may run.
inline constexpr Seconds HELPER_RUN_LIMIT{30.0};
// Of the helper's standard output and error, the report keeps this many characters.
inline constexpr std::size_t HELPER_TEXT_CHARS = 300;
// Windows' STATUS_DLL_NOT_FOUND: the helper started but its libusb could not be loaded.
inline constexpr std::uint32_t DLL_NOT_FOUND = 0xC0000135;

// Only on Windows does the self-test run the helper: that is where a missing libusb DLL shows
// only when the helper starts. Elsewhere the lookup (and, packaged, its digest checks) is all.
#ifdef _WIN32
inline constexpr bool RUNS_HELPER = true;
#else
inline constexpr bool RUNS_HELPER = false;
#endif

// An H.264 encoder of FFmpeg's and the private options it is opened with.
struct EncoderChoice {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
};

// The encoders tried for the test stream, in order: libopenh264, libx264 (fastest settings,
// headers before every key frame), h264_mf.
std::vector<EncoderChoice> test_encoders();

// What the self-test uses of its surroundings; the defaults are the program's own.
struct SelftestOptions {
  // Started as the decoder child: this executable (tests give theirs, which doubles as it).
  std::string decoder_exe = "/proc/self/exe";
  // Where the helper is looked for; none takes HelperLayout::of_this_build() once the
  // application object exists.
  std::optional<capture::HelperLayout> helper_layout;
  bool run_helper = RUNS_HELPER;
  Seconds helper_limit = HELPER_RUN_LIMIT;
  Seconds frame_wait = FRAME_WAIT;
  std::vector<EncoderChoice> encoders = test_encoders();
};

// Runs the self-test on the calling thread, which becomes the GUI thread: it uses the existing
// Qt application object or makes one for the run (on the offscreen platform when X11 and
// Wayland name no display). When ORVELLA_DATA_DIR is unset or empty it sets it, for the whole
// process, to a new temporary folder, so the identity made here never touches the user's own.
// Writes the report to `out_path` (2-space JSON, ASCII only, keys in the order they were set)
// whether the checks passed or not, and returns 0 when all passed, 1 otherwise. Throws
// std::system_error when the report cannot be written. Blocks for as long as the checks take:
// about a second normally, at most about a minute (helper and decoder limits).
int run_selftest(const std::filesystem::path& out_path, const SelftestOptions& options = {});

// The entry's part, right after its decoder-child check and before reading any other argument:
//
//   if (auto rc = orvella::selftest::run_selftest_if_requested(argc, argv)) return *rc;
//
// When `--selftest` is among the arguments, runs the self-test instead of the GUI, with the
// report going to the argument that follows it or to "selftest.json" in the working folder, and
// returns the exit status: run_selftest's, or 1 with a message on standard error when the
// report cannot be written. nullopt when `--selftest` is not given.
std::optional<int> run_selftest_if_requested(int argc, char** argv,
                                             const SelftestOptions& options = {});

// The checks' own failures, reported under "error" with their fixed texts.
class SelftestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct Encoder {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
  CodecContextPtr context;  // allocated, not opened yet
};

// The first encoder of `choices` whose context FFmpeg can create. Throws SelftestError "no
// H.264 encoder available to build the test stream" when there is none.
Encoder encoder(const std::vector<EncoderChoice>& choices = test_encoders());

struct Packet {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};
struct TestStream {
  std::string encoder;  // the name of the encoder that made it
  std::vector<Packet> packets;
};

// `count` yuv420p pictures of width x height at 30 per second, picture i filled in all three
// planes with the level (i * 9) mod 256, encoded and flushed. Throws SelftestError when no
// encoder is available and std::runtime_error when encoding fails.
TestStream encode(int width = TEST_WIDTH, int height = TEST_HEIGHT, int count = TEST_PICTURES,
                  const std::vector<EncoderChoice>& choices = test_encoders());

// `link` from its first "&k=" on replaced by "&k=…" (the whole link and "&k=…" when it has none).
std::string elide_key(std::string_view link);

// The helper's text for the report: decoded as UTF-8 (bad bytes replaced), white space removed
// at both ends, the first HELPER_TEXT_CHARS characters.
std::string helper_text(std::string_view bytes);

// Whether an exit status, as Windows gives it (unsigned) or as a signed 32-bit number, says the
// helper could not load its libusb.
bool missing_library(std::int64_t exit_status);

// "{kind}: {message}" for the report's "error".
std::string describe_failure(const std::exception& e);

}  // namespace detail

}  // namespace orvella::selftest
