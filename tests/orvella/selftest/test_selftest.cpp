// The build self-test run for real: its own QGuiApplication on the offscreen platform, a real
// identity in a temporary folder, and this executable started as the decoder child. The user's
// data folder is a temporary one too, so a test can see that it was never touched.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QCryptographicHash>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "orvella/decoder/ffmpeg.h"
#include "orvella/selftest/selftest.h"
#include "orvella/sys/sandbox.h"
#include "orvella/sys/shm.h"
#include "tests/support/env_override.h"
#include "tests/support/segments.h"
#include "tests/support/temp_dir.h"

namespace orvella::selftest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::TempDir;

constexpr std::string_view NO_PINS_TEXT =
    "This build has no pinned hashes for usbcap \u2014 USB capture disabled.";
constexpr std::string_view NOT_FOUND_TEXT =
    "usbcap not found. Build tools/usbcap into bin/ (see README).";

using testing_support::EnvOverride;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> keys_of(const Json& report) {
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  return keys;
}

// Processes whose parent is this one: a decoder child left running, or one never reaped.
std::vector<int> our_children() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid ...; comm may hold spaces, so read after its closing bracket.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      pids.push_back(std::atoi(e->d_name));
    }
  }
  ::closedir(dir);
  return pids;
}

std::string base64url(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 63];
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// A run's surroundings: HOME, the user's configuration folder and the temporary folder all
// inside one test folder, so nothing reaches the real ones and everything goes with the test.
class SelftestTest : public testing::Test {
 protected:
  SelftestTest() {
    fs::create_directories(home());
    fs::create_directories(tmp());
    env.set("HOME", home().string());
    env.set("XDG_CONFIG_HOME", (home() / ".config").string());
    env.set("TMPDIR", tmp().string());
    env.set("ORVELLA_DATA_DIR", std::nullopt);
    // No helper anywhere: the lookup's answer is fixed whatever this machine has. The helper
    // run has tests of its own (SelftestHelper); the others leave it out, as on macOS.
    options.helper_layout = capture::HelperLayout{.packaged = false,
                                                  .program_dir = dir.path() / "no-helper",
                                                  .usbcap_sha256 = {},
                                                  .libusb_sha256 = {},
                                                  .source_dir = {},
                                                  .search_path = {}};
    options.run_helper = false;
  }
  ~SelftestTest() override {
    EXPECT_THAT(our_children(), IsEmpty());
    EXPECT_THAT(testing_support::mapped_segments(), IsEmpty());
    EXPECT_THAT(testing_support::shm_entries_of(), IsEmpty());
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path tmp() const { return dir.path() / "tmp"; }
  fs::path out() const { return dir.path() / "r.json"; }

  // Runs the self-test; the report as written, and as parsed.
  int run() {
    status = run_selftest(out(), options);
    text = read_file(out());
    report = Json::parse(text);
    return status;
  }

  TempDir dir{"orvella-selftest-test"};
  EnvOverride env;
  SelftestOptions options;
  int status = -1;
  std::string text;
  Json report;
};

// libx264's statistics after every run are noise here.
class QuietFfmpeg : public testing::Environment {
 public:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};
const auto* const quiet_ffmpeg = testing::AddGlobalTestEnvironment(new QuietFfmpeg);

// ---- a passing run -----------------------------------------------------------------------

// Where the identity goes for each value of ORVELLA_DATA_DIR: a new "ov-selftest-" folder in
// the temporary folder when it is unset or empty, the given folder otherwise.
struct DataDirCase {
  const char* name;
  std::optional<std::string> value;  // "@" stands for a folder of the test
};
void PrintTo(const DataDirCase& c, std::ostream* os) {
  *os << c.name;
}

class SelftestDataDir : public SelftestTest, public testing::WithParamInterface<DataDirCase> {};

TEST_P(SelftestDataDir, PassingRunWritesTheReportWithoutTheKey) {
  std::optional<std::string> value = GetParam().value;
  if (value == "@") value = (dir.path() / "given").string();
  env.set("ORVELLA_DATA_DIR", value);

  ASSERT_EQ(run(), 0) << text;

  EXPECT_THAT(keys_of(report),
              ElementsAre("frozen", "ok", "pairing_link", "qr_ok", "usbcap", "test_encoder",
                          "ffmpeg", "decoded_frames", "frame_size", "decoder_sandbox"));
  EXPECT_EQ(report["frozen"], false);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["qr_ok"], true);
  EXPECT_EQ(report["usbcap"], NOT_FOUND_TEXT);
  EXPECT_EQ(report["test_encoder"], "libx264");
  EXPECT_THAT(keys_of(report["ffmpeg"]),
              ElementsAre("version", "avcodec_license", "avcodec_configuration"));
  for (const auto& item : report["ffmpeg"].items()) {
    EXPECT_TRUE(item.value().is_string() && !item.value().get<std::string>().empty()) << item.key();
  }
  EXPECT_GE(report["decoded_frames"].get<int>(), 1);
  EXPECT_EQ(report["frame_size"], Json::array({320, 640}));
  // The decoder child confines itself wherever the system lets it.
  EXPECT_EQ(report["decoder_sandbox"], sys::sandbox_available());

  // The link ends where the key would begin; the ellipsis is written as an escape, and the file
  // holds only ASCII, indented by two spaces.
  const std::string link = report["pairing_link"];
  EXPECT_THAT(link, StartsWith("orvella://pair?v=1&h=192.168.1.2&p=7000&fp="));
  EXPECT_TRUE(link.ends_with("&k=\u2026")) << link;
  EXPECT_THAT(text, HasSubstr("&k=\\u2026\""));
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }));
  EXPECT_THAT(text, StartsWith("{\n  \"frozen\": false,\n  \"ok\": true,\n"));

  // The identity went where it should, and its key appears nowhere in the report.
  const std::optional<std::string> used = env.get("ORVELLA_DATA_DIR");
  ASSERT_TRUE(used.has_value());
  if (value && !value->empty()) {
    EXPECT_EQ(*used, *value);
  } else {
    EXPECT_EQ(fs::path(*used).parent_path(), tmp());
    EXPECT_THAT(fs::path(*used).filename().string(), StartsWith("ov-selftest-"));
  }
  const std::string key = read_file(fs::path(*used) / "pairing.key");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_THAT(text, testing::Not(HasSubstr(base64url(key))));
  EXPECT_THAT(text, testing::Not(HasSubstr(hex(key))));
  EXPECT_THAT(text, testing::Not(HasSubstr("&n=")));

  // The user's own data folder was never made.
  EXPECT_FALSE(fs::exists(home() / ".config" / "Orvella"));
}

INSTANTIATE_TEST_SUITE_P(Values, SelftestDataDir,
                         testing::Values(DataDirCase{"Unset", std::nullopt},
                                         DataDirCase{"Empty", ""}, DataDirCase{"Given", "@"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the helper is not run (macOS), its lookup is reported and the other checks decide.
TEST_F(SelftestTest, PackagedBuildWithoutPinsReportsTheLookupsTextEscaped) {
  options.helper_layout->packaged = true;
  options.helper_layout->program_dir = dir.path();

  ASSERT_EQ(run(), 0) << text;
  EXPECT_EQ(report["usbcap"], NO_PINS_TEXT);
  EXPECT_THAT(text, HasSubstr("\"usbcap\": \"This build has no pinned hashes for usbcap \\u2014 "
                              "USB capture disabled.\""));
}

// ---- failures ------------------------------------------------------------------------------

// Each failure ends the checks where it happens: the report holds the keys of the steps reached
// and the error, and the decoder child and its segment are gone, also when the failure came
// after the decoder was started.
struct FailureCase {
  const char* name;
  const char* decoder_script;  // a stand-in for the decoder child; null for this executable
  bool missing_decoder;
  std::vector<EncoderChoice> encoders;
  Json expected;  // the error, and what else the case decides
  std::vector<std::string> keys;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class SelftestFailure : public SelftestTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(SelftestFailure, IsReportedAndLeavesNothingRunning) {
  const FailureCase& c = GetParam();
  if (c.missing_decoder) options.decoder_exe = (dir.path() / "missing").string();
  if (c.decoder_script) {
    write_script(dir.path() / "decoder", c.decoder_script);
    options.decoder_exe = (dir.path() / "decoder").string();
  }
  options.encoders = c.encoders;
  options.frame_wait = Seconds(0.3);

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(report["ok"], false);
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(report[key], value) << key;
  EXPECT_THAT(keys_of(report), ElementsAreArray(c.keys));
}

const std::vector<std::string> UP_TO_HELPER{"frozen", "ok", "pairing_link", "qr_ok", "usbcap"};

std::vector<std::string> up_to_helper_and(std::vector<std::string> more) {
  std::vector<std::string> keys = UP_TO_HELPER;
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelftestFailure,
    testing::Values(
        FailureCase{"DecoderCannotStart", nullptr, true, test_encoders(),
                    Json{{"error", "SelftestError: decoder process failed to start"}},
                    up_to_helper_and({"error"})},
        FailureCase{
            "NoEncoderAfterTheDecoderStarted",
            nullptr,
            false,
            {{"no-such-encoder", {}}},
            Json{{"error", "SelftestError: no H.264 encoder available to build the test stream"}},
            up_to_helper_and({"error"})},
        // A child that takes in nothing and never answers.
        FailureCase{"DecoderProducesNoFrames", "exec sleep 60", false, test_encoders(),
                    Json{{"error", "SelftestError: decoder child produced no frames"},
                         {"decoded_frames", 0},
                         {"frame_size", nullptr},
                         {"decoder_sandbox", false}},
                    up_to_helper_and({"test_encoder", "ffmpeg", "decoded_frames", "frame_size",
                                      "decoder_sandbox", "error"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelftestTest, UnwritableReportIsAnError) {
  const fs::path inside_missing = dir.path() / "missing" / "r.json";
  EXPECT_THROW(run_selftest(inside_missing, options), std::system_error);
  EXPECT_THROW(run_selftest(dir.path(), options), std::system_error);
}

// ---- the entry's option -------------------------------------------------------------------

struct EntryCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<int> status;
  const char* report;   // the file written in the working folder; null for none
  const char* message;  // on standard error; null for none
};
void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class SelftestEntry : public SelftestTest, public testing::WithParamInterface<EntryCase> {
 protected:
  SelftestEntry() : _old_cwd(fs::current_path()) { fs::current_path(dir.path()); }
  ~SelftestEntry() override { fs::current_path(_old_cwd); }

 private:
  fs::path _old_cwd;
};

TEST_P(SelftestEntry, RunsInsteadOfTheGui) {
  const EntryCase& c = GetParam();
  std::vector<std::string> args = c.args;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  testing::internal::CaptureStderr();
  const std::optional<int> rc =
      run_selftest_if_requested(static_cast<int>(args.size()), argv.data(), options);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(rc, c.status);
  if (c.report) {
    EXPECT_EQ(Json::parse(read_file(dir.path() / c.report))["ok"], true);
  } else {
    EXPECT_FALSE(fs::exists(dir.path() / "selftest.json"));
  }
  if (c.message) {
    EXPECT_THAT(err, HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelftestEntry,
    testing::Values(
        EntryCase{"NotAsked", {"Orvella", "--port", "7100"}, std::nullopt, nullptr, nullptr},
        EntryCase{"DefaultPath", {"Orvella", "--selftest"}, 0, "selftest.json", nullptr},
        EntryCase{"GivenPath",
                  {"Orvella", "--port", "7100", "--selftest", "r.json"},
                  0,
                  "r.json",
                  nullptr},
        EntryCase{"UnwritablePath",
                  {"Orvella", "--selftest", "missing/r.json"},
                  1,
                  nullptr,
                  "Orvella --selftest: cannot write the self-test report missing/r.json"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the helper run (Windows and Linux; run here with stand-in helpers) --------------------

struct HelperCase {
  const char* name;
  const char* script;  // null: no helper at all
  double limit_s;
  bool ok;
  Json expected;  // the helper's keys, or the error
  fs::perms perms = fs::perms::owner_all;
};
void PrintTo(const HelperCase& c, std::ostream* os) {
  *os << c.name;
}

class SelftestHelper : public SelftestTest, public testing::WithParamInterface<HelperCase> {};

TEST_P(SelftestHelper, RunsItAndReportsWhatItSaid) {
  const HelperCase& c = GetParam();
  if (c.script) {
    fs::create_directories(options.helper_layout->program_dir);
    write_script(options.helper_layout->program_dir / "usbcap", c.script);
    fs::permissions(options.helper_layout->program_dir / "usbcap", c.perms);
  }
  options.run_helper = true;
  options.helper_limit = Seconds(c.limit_s);

  EXPECT_EQ(run(), c.ok ? 0 : 1) << text;
  const std::string helper = (options.helper_layout->program_dir / "usbcap").string();
  for (const auto& [key, given] : c.expected.items()) {
    Json value = given;
    if (value.is_string()) {
      std::string expected = value;
      if (const auto at = expected.find("{helper}"); at != std::string::npos) {
        expected.replace(at, std::strlen("{helper}"), helper);
      }
      value = expected;
    }
    EXPECT_EQ(report[key], value) << key;
  }
  if (c.ok) {
    EXPECT_THAT(keys_of(report),
                ElementsAre("frozen", "ok", "pairing_link", "qr_ok", "usbcap", "usbcap_exit",
                            "usbcap_stdout", "usbcap_stderr", "test_encoder", "ffmpeg",
                            "decoded_frames", "frame_size", "decoder_sandbox"));
  } else {
    EXPECT_FALSE(report.contains("test_encoder"));
  }
}

std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelftestHelper,
    testing::Values(
        // A failing status passes: without a phone the listing may fail.
        HelperCase{"FailingListingPasses",
                   "printf '  {\"devices\": []}\\n\\n'; printf 'no access\\n' >&2; exit 3", 30.0,
                   true,
                   Json{{"usbcap_exit", 3},
                        {"usbcap_stdout", "{\"devices\": []}"},
                        {"usbcap_stderr", "no access"}}},
        // Characters, not bytes, are counted: 300 two-byte ones are kept.
        HelperCase{"LongOutputIsCut",
                   "i=0; while [ $i -lt 400 ]; do printf '\\303\\251'; i=$((i+1)); done", 30.0,
                   true,
                   Json{{"usbcap_exit", 0},
                        {"usbcap_stdout", repeated("\u00e9", 300)},
                        {"usbcap_stderr", ""}}},
        HelperCase{
            "Missing", nullptr, 30.0, false,
            Json{{"usbcap", NOT_FOUND_TEXT},
                 {"error", "SelftestError: usbcap unavailable: " + std::string(NOT_FOUND_TEXT)}}},
        // What the loader says when the helper's libusb is missing, with its exit status.
        HelperCase{"LibraryMissing",
                   "echo 'usbcap: error while loading shared libraries: libusb-1.0.so.0: cannot "
                   "open shared object file: No such file or directory' >&2; exit 127",
                   30.0, false,
                   Json{{"usbcap_exit", 127},
                        {"error",
                         "SelftestError: usbcap unavailable: usbcap: error while loading shared "
                         "libraries: libusb-1.0.so.0: cannot open shared object file: No such "
                         "file or directory"}}},
        HelperCase{"LoaderFailedWithoutAWord", "exit 127", 30.0, false,
                   Json{{"usbcap_exit", 127},
                        {"error",
                         "SelftestError: usbcap unavailable: usbcap devices exited with status "
                         "127"}}},
        HelperCase{"Hanging", "exec sleep 60", 0.3, false,
                   Json{{"error",
                         "SelftestError: usbcap unavailable: usbcap devices did not end within "
                         "0.3 s"}}},
        // Ended by a signal (one that leaves no core file behind).
        HelperCase{"Killed", "kill -TERM $$", 30.0, false,
                   Json{{"error",
                         "SelftestError: usbcap unavailable: usbcap devices was ended by signal "
                         "15"}}},
        HelperCase{"NotExecutable", "exit 0", 30.0, false,
                   Json{{"error",
                         "SelftestError: usbcap unavailable: cannot start {helper}: Permission "
                         "denied"}},
                   fs::perms::owner_read}),
    [](const auto& info) { return std::string(info.param.name); });

// A packaged build runs only the helper its pins vouch for; one they refuse fails the run with
// the lookup's reason.
struct PinnedCase {
  const char* name;
  bool pinned;          // false: a build without pins
  bool helper_changed;  // the helper differs from what the pins were taken of
  const char* problem;  // null: the helper passes and is run
};
void PrintTo(const PinnedCase& c, std::ostream* os) {
  *os << c.name;
}

class SelftestPinnedHelper : public SelftestTest, public testing::WithParamInterface<PinnedCase> {};

std::string sha256_of(const fs::path& file) {
  const std::string bytes = read_file(file);
  return QCryptographicHash::hash(
             QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
             QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

TEST_P(SelftestPinnedHelper, RunsOnlyAHelperItsPinsVouchFor) {
  const PinnedCase& c = GetParam();
  const fs::path bin = dir.path() / "program" / "bin";
  fs::create_directories(bin);
  write_script(bin / "usbcap", "printf '{\"devices\": []}'");
  std::ofstream(bin / "libusb-1.0.so.0") << "a library";
  options.helper_layout->packaged = true;
  options.helper_layout->program_dir = bin.parent_path();
  if (c.pinned) {
    options.helper_layout->usbcap_sha256 = sha256_of(bin / "usbcap");
    options.helper_layout->libusb_sha256 = sha256_of(bin / "libusb-1.0.so.0");
  }
  if (c.helper_changed) write_script(bin / "usbcap", "printf '{\"devices\": []} '");
  options.run_helper = true;

  if (!c.problem) {
    ASSERT_EQ(run(), 0) << text;
    EXPECT_EQ(report["usbcap"], (bin / "usbcap").string());
    EXPECT_EQ(report["usbcap_stdout"], "{\"devices\": []}");
    return;
  }
  EXPECT_EQ(run(), 1) << text;
  EXPECT_EQ(report["usbcap"], c.problem);
  EXPECT_EQ(report["error"], "SelftestError: usbcap unavailable: " + std::string(c.problem));
  EXPECT_FALSE(report.contains("usbcap_exit"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelftestPinnedHelper,
    testing::Values(PinnedCase{"Matching", true, false, nullptr},
                    PinnedCase{"Changed", true, true,
                               "usbcap does not match this build (modified or corrupted). "
                               "Reinstall Orvella."},
                    PinnedCase{"NoPins", false, false, NO_PINS_TEXT.data()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelftestHelperStatus, MissingLibraryIsTheDllNotFoundStatusEitherWayRound) {
  struct Case {
    std::int64_t status;
    bool missing;
  };
  for (const Case c : {Case{3221225781, true}, Case{-1073741515, true}, Case{0, false},
                       Case{1, false}, Case{0xC0000139, false}, Case{-1, false}}) {
    EXPECT_EQ(detail::missing_library(c.status), c.missing) << c.status;
  }
}

TEST(SelftestHelperText, TrimsDecodesAndCutsByCharacter) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string emoji = "\U0001F4F1";  // four UTF-8 bytes, a surrogate pair in UTF-16
  for (const Case& c : {
           Case{" \t\r\n devices \r\n", "devices"},
           Case{"", ""},
           Case{"ok \xff\xfe end", "ok \uFFFD\uFFFD end"},
           Case{repeated(emoji, 301), repeated(emoji, 300)},
           Case{repeated("a", 299) + emoji + "b", repeated("a", 299) + emoji},
       }) {
    EXPECT_EQ(detail::helper_text(c.bytes), c.text) << c.bytes.substr(0, 20);
  }
}

// ---- the test stream -----------------------------------------------------------------------

TEST(SelftestStream, IsTheUniformPicturesInOrder) {
  const detail::TestStream stream = detail::encode(64, 48, 12);
  EXPECT_EQ(stream.encoder, "libx264");
  ASSERT_FALSE(stream.packets.empty());
  EXPECT_TRUE(stream.packets.front().key);

  // Decoded as they are, planes and all: picture i is (i * 9) in every byte of Y, U and V
  // (within the encoder's rounding).
  const decoder::CodecContextPtr dec = decoder::open_h264_decoder(1);
  ASSERT_TRUE(dec);
  const decoder::PacketPtr pkt = decoder::make_packet();
  const decoder::FramePtr frame = decoder::make_frame();
  int index = 0;
  auto check_pictures = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      ASSERT_EQ(frame->width, 64);
      ASSERT_EQ(frame->height, 48);
      const int level = index * 9;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? 64 : 32;
        const int h = plane == 0 ? 48 : 24;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            ASSERT_NEAR(frame->data[plane][y * frame->linesize[plane] + x], level, 2)
                << "picture " << index << " plane " << plane;
          }
        }
      }
      ++index;
      av_frame_unref(frame.get());
    }
  };
  for (const detail::Packet& p : stream.packets) {
    pkt->data = const_cast<std::uint8_t*>(p.bytes.data());
    pkt->size = static_cast<int>(p.bytes.size());
    ASSERT_EQ(avcodec_send_packet(dec.get(), pkt.get()), 0);
    check_pictures();
  }
  ASSERT_EQ(avcodec_send_packet(dec.get(), nullptr), 0);
  check_pictures();
  EXPECT_EQ(index, 12);
}

TEST(SelftestStream, TakesTheFirstEncoderThatExists) {
  EXPECT_EQ(detail::encoder({{"no-such-encoder", {}}, {"libx264", {}}}).name, "libx264");
  for (const auto& choices : {std::vector<EncoderChoice>{}, {{"no-such-encoder", {}}}}) {
    try {
      detail::encoder(choices);
      ADD_FAILURE() << "no error";
    } catch (const SelftestError& e) {
      EXPECT_STREQ(e.what(), "no H.264 encoder available to build the test stream");
    }
  }
}

}  // namespace
}  // namespace orvella::selftest
