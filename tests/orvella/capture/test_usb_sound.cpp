// The USB source's sound path with a stand-in helper: a script that writes known PCM to the
// descriptor the source names in odd-sized pieces, which cut frames in two, and then waits for
// its standard input to close, as usbcap does.

#include <QTest>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "orvella/capture/usb.h"
#include "tests/orvella/capture/recorder.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/temp_dir.h"

namespace orvella::capture {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr int WAIT_MS = 15000;

// Keeps every block and when it arrived.
class KeptSound : public audio::PcmTap {
 public:
  void on_pcm(std::span<const std::int16_t> pcm, MonoTime arrival) override {
    std::lock_guard lock(_lock);
    _pcm.insert(_pcm.end(), pcm.begin(), pcm.end());
    _blocks.push_back({pcm.size(), arrival});
  }
  std::vector<std::int16_t> pcm() const {
    std::lock_guard lock(_lock);
    return _pcm;
  }
  std::size_t blocks() const {
    std::lock_guard lock(_lock);
    return _blocks.size();
  }
  bool whole_frames_in_order() const {
    std::lock_guard lock(_lock);
    for (std::size_t i = 0; i < _blocks.size(); ++i) {
      if (_blocks[i].samples % audio::CHANNELS != 0) return false;
      if (i > 0 && _blocks[i].arrival < _blocks[i - 1].arrival) return false;
    }
    return true;
  }

 private:
  struct Block {
    std::size_t samples;
    MonoTime arrival;
  };
  mutable std::mutex _lock;
  std::vector<std::int16_t> _pcm;  // guarded by _lock
  std::vector<Block> _blocks;      // guarded by _lock
};

// Frames whose samples count up, so that a lost, doubled or shifted byte shows.
std::vector<std::int16_t> counting(int frames) {
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < frames * audio::CHANNELS; ++i)
    pcm.push_back(static_cast<std::int16_t>(i * 7));
  return pcm;
}

}  // namespace

class TestUsbSound : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> _dir;
  std::vector<std::int16_t> _pcm = counting(48000);

  // A development layout whose program folder holds the stand-in helper.
  Capture::Options options(bool sound = true) const {
    Capture::Options o;
    o.layout.program_dir = _dir->path();
    o.helper_env = {{"SOUND_FILE", (_dir->path() / "sound.pcm").string()},
                    {"ARGS_FILE", (_dir->path() / "args").string()}};
    o.sound = sound;
    return o;
  }

  std::string args() const {
    std::ifstream in(_dir->path() / "args");
    std::string line;
    std::getline(in, line);
    return line;
  }

 private slots:
  void init() {
    _dir = std::make_unique<TempDir>("orvella-usb-sound");
    std::ofstream(_dir->path() / "sound.pcm", std::ios::binary)
        .write(reinterpret_cast<const char*>(_pcm.data()),
               static_cast<std::streamsize>(_pcm.size() * sizeof(std::int16_t)));
    const fs::path helper = _dir->path() / HELPER_NAME;
    // dd's 1001-byte pieces split frames (4 bytes each) between reads.
    std::ofstream(helper) << "#!/bin/sh\n"
                             "echo \"$*\" > \"$ARGS_FILE\"\n"
                             "fd=\n"
                             "while [ $# -gt 0 ]; do\n"
                             "  [ \"$1\" = --audio-fd ] && fd=$2\n"
                             "  shift\n"
                             "done\n"
                             "[ -n \"$fd\" ] && eval \"dd if=\\\"\\$SOUND_FILE\\\" bs=1001 "
                             "status=none >&$fd\"\n"
                             "cat > /dev/null\n";
    fs::permissions(helper, fs::perms::owner_all);
  }
  void cleanup() { _dir.reset(); }

  void hands_every_frame_to_the_player_and_the_tap() {
    Capture source({}, nullptr, options());
    QVERIFY(source.has_sound());
    auto player = std::make_shared<KeptSound>();
    auto tap = std::make_shared<KeptSound>();
    source.set_sound_output(player);
    source.set_pcm_tap(tap);
    source.start();
    QTRY_COMPARE_WITH_TIMEOUT(tap->pcm().size(), _pcm.size(), WAIT_MS);
    QCOMPARE(args(), std::string("stream --pipe - --audio-fd 3"));
    QCOMPARE(player->pcm(), _pcm);
    QCOMPARE(tap->pcm(), _pcm);
    QVERIFY(tap->whole_frames_in_order());
    QVERIFY(player->blocks() > 1);
    source.stop();
    QVERIFY(source.closings()->wait(EXIT_WAIT));
  }

  // Removing the tap (a recording ended) leaves the player playing, and the tap set later
  // gets the sound from then on.
  void a_tap_removed_gets_nothing_more() {
    Capture source({}, nullptr, options());
    auto tap = std::make_shared<KeptSound>();
    source.set_pcm_tap(tap);
    source.set_pcm_tap(nullptr);
    auto player = std::make_shared<KeptSound>();
    source.set_sound_output(player);
    source.start();
    QTRY_COMPARE_WITH_TIMEOUT(player->pcm().size(), _pcm.size(), WAIT_MS);
    QCOMPARE(tap->blocks(), std::size_t{0});
    source.stop();
    QVERIFY(source.closings()->wait(EXIT_WAIT));
  }

  void without_sound_the_helper_is_not_asked_for_it() {
    Capture source({}, nullptr, options(false));
    QVERIFY(!source.has_sound());
    auto tap = std::make_shared<KeptSound>();
    source.set_pcm_tap(tap);
    source.start();
    QTRY_VERIFY_WITH_TIMEOUT(!args().empty(), WAIT_MS);
    QCOMPARE(args(), std::string("stream --pipe -"));
    source.stop();
    QVERIFY(source.closings()->wait(EXIT_WAIT));
    QCOMPARE(tap->blocks(), std::size_t{0});
  }
};
ORVELLA_GUI_TEST(TestUsbSound);

}  // namespace orvella::capture

#include "test_usb_sound.moc"
