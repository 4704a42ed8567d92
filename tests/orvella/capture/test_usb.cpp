// The USB source with the real usbcap helper on the simulated USB bus (the stand-in libusb,
// loaded into the helper only, through its environment) and the real isolated decoder. What the
// helper did to the device is read back from the bus's transcript; helper layouts (packaged,
// development) are built in temporary folders.

#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvella/capture/usb.h"
#include "tests/orvella/capture/recorder.h"
#include "tests/support/h264_test_stream.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/temp_dir.h"
#include "usbcap_runner.h"

namespace orvella::capture {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;
using usbcap_test::Scenario;

// The size the test stream is encoded at and the size every decoded frame must arrive at; phone()
// hands the same numbers to the simulated device, so a frame of this size shows that the picture
// went all the way through the decoder.
constexpr int WIDTH = 360;
constexpr int HEIGHT = 640;
// Sixty frames at the 30 fps set in initTestCase make two seconds of video per pass through the
// file.
constexpr int FRAMES = 60;
constexpr int WAIT_MS = 30000;  // the longest a helper here may take to show something
// The listed id of the device with the default serial from iphone(): the same hex digits with a
// hyphen after the eighth, as lists_the_devices_by_name checks.
const QString UDID = QStringLiteral("00008030-001A2B3C4D5E6F70");
const QString SECOND_UDID = QStringLiteral("00008101-000A1B2C3D4E5F60");
// Shown only when the helper's output ends without a stop; several tests check that a stop, or an
// earlier run's end, never produces it.
const QString ENDED = QStringLiteral("USB stream ended.");

// The usbcap processes that are children of this one, zombies included.
std::vector<pid_t> usbcap_children() {
  // Scans every process, not only children, because the parent pid is read from each stat line; a
  // zombie still has its /proc entry, so a helper that was never reaped is counted too.
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes; entries such as self or sys are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name sits between the first '(' and the last ')'; taking the last one keeps a
    // name that itself contains ')' whole.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    // After the name come the state letter and then the parent pid; a line that does not parse is
    // skipped rather than counted.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && comm == "usbcap") found.push_back(std::stoi(name));
  }
  return found;
}

// One device on the simulated bus; the second device in the tests uses its own serial and address
// 6. The product name carries '&' and angle brackets so the listing shows it is passed on
// unchanged.
json iphone(const std::string& serial = "00008030001A2B3C4D5E6F70", int address = 5) {
  return {{"serial", serial}, {"serial_nul_padding", 16}, {"product", "iPhone & <Co>"},
          {"bus", 1},         {"address", address},       {"vid", 0x05ac},
          {"pid", 0x12a8}};
}

// The device's end of a session the host closed in order: HPA0, HPD0, HPD0 again after the two
// release notices, the interface released, the disable request, back to the usual
// configuration.
QStringList close_sequence(const Scenario& scenario, const std::string& serial) {
  // Collects one token per event of interest, in transcript order, so two sessions' events would
  // interleave in the order the bus saw them.
  QStringList tail;
  for (const json& e : scenario.transcript()) {
    // value() with a default means an entry without a "dev" field is skipped instead of throwing.
    if (e.value("dev", "") != serial) continue;
    const std::string ev = e["ev"];
    // Only outgoing transfers of the two named types count; every other kind of transfer is
    // ignored.
    if (ev == "out" && (e["type"] == "hpa0" || e["type"] == "hpd0")) {
      tail << QString::fromStdString(e["type"]);
    }
    if (ev == "release") tail << "release";
    // A control transfer with request type 0x40 and index 0 is recorded as the disable request.
    if (ev == "control" && e["index"] == 0 && e["type"] == 0x40) tail << "disable";
    // Records each configuration change with its value, so the opening switch and the final return
    // both show up.
    if (ev == "set_configuration") tail << "config " + QString::number(e["value"].get<int>());
  }
  return tail;
}
// A full, orderly session: the switch to configuration 5 at start, then the close, ending back on
// configuration 4. Tests that interrupt the close compare only parts of it.
const QStringList ORDERLY = {"config 5", "hpa0", "hpd0", "hpd0", "release", "disable", "config 4"};

// Changes the file's hash but not its length, so a pinned-hash check fails while the file still
// exists.
void flip_a_byte(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  // The middle byte: for a 1000-byte file, tellg() gives 1000 and the byte at offset 500 is
  // changed.
  const std::streamoff middle = f.tellg() / 2;
  f.seekg(middle);
  char c = 0;
  f.get(c);
  // get() moved the shared position one byte on, so the put position is set back to the byte that
  // was read.
  f.seekp(middle);
  // XOR with 1 always changes the byte, whatever its value.
  f.put(static_cast<char>(c ^ 0x01));
}

// Creates a small script file with the given permissions; the search and launch tests look only at
// whether it exists and can be run.
void touch(const fs::path& file, fs::perms perms) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, perms);
}

// A packaged program's folder with bin/usbcap and bin/libusb, and pins that match them.
HelperLayout packaged_copy(const fs::path& root) {
  fs::create_directories(root / "bin");
  // The built helper is copied under the name the packaged check expects.
  fs::copy_file(USBCAP_BIN, root / "bin" / HELPER_NAME);
  // Any library stands in for the pinned libusb: only its bytes matter to the check.
  fs::copy_file(FAKEUSB_LIB, root / "bin" / LIBUSB_NAME);
  HelperLayout layout;
  layout.packaged = true;
  layout.program_dir = root;
  // The pins are taken from the copies themselves, so the layout passes its checks until a test
  // alters or removes a file.
  layout.usbcap_sha256 = sha256(root / "bin" / HELPER_NAME).value();
  layout.libusb_sha256 = sha256(root / "bin" / LIBUSB_NAME).value();
  return layout;
}

// A development layout; the defaults leave the source tree and the search path empty.
HelperLayout development(const fs::path& program_dir, const fs::path& source_dir = {},
                         const std::string& search_path = {}) {
  HelperLayout layout;
  layout.program_dir = program_dir;
  layout.source_dir = source_dir;
  layout.search_path = search_path;
  return layout;
}

}  // namespace

// QtTest runs each private slot as a test function: initTestCase once first, cleanup after each
// function and data row, cleanupTestCase once at the end.
class TestUsbCapture : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> _streams;
  // The encoded stream file that every simulated session plays back; written once in initTestCase.
  fs::path _h264;

  // Builds a device whose session plays _h264 at WIDTH x HEIGHT; fps stays 30 unless the caller
  // set it, and any other session keys such as release_delay_ms or misbehave are kept.
  json phone(json session = json::object(), json device = iphone()) const {
    session["h264"] = _h264.string();
    session["width"] = WIDTH;
    session["height"] = HEIGHT;
    if (!session.contains("fps")) session["fps"] = 30;
    device["session"] = session;
    return device;
  }

  // The default layout is a development one whose program folder is where the built helper lies,
  // so the helper is found beside the program.
  static Capture::Options options(
      const Scenario& scenario,
      HelperLayout layout = development(fs::path(USBCAP_BIN).parent_path())) {
    Capture::Options o;
    o.layout = std::move(layout);
    // The scenario's environment goes only to the helper process, which is how the simulated
    // libusb is loaded there and nowhere else.
    o.helper_env = scenario.environment();
    return o;
  }

 private slots:
  void initTestCase() {
    _streams = std::make_unique<TempDir>("orvella-usb-stream");
    _h264 = _streams->path() / "phone.h264";
    test::StreamOptions stream;
    stream.fps = 30;
    // The frames are encoded and then written as an Annex B byte stream.
    const test::Bytes bytes = test::annexb(test::encode_stream(WIDTH, HEIGHT, FRAMES, stream));
    std::ofstream(_h264, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // Drops the temporary folder and the stream file inside it.
  void cleanupTestCase() { _streams.reset(); }
  // After every test no usbcap child may remain, running or zombie; the tests that kill, time out
  // or destroy helpers depend on this check to show that each helper was reaped.
  void cleanup() { QCOMPARE(usbcap_children(), std::vector<pid_t>{}); }

  void lists_the_devices_by_name() {
    Scenario scenario(json{{"devices", {iphone(), iphone("00008101000A1B2C3D4E5F60", 6)}}});
    // No closings object: listing runs the helper only for the query, with no session to close.
    Capture source({}, nullptr, options(scenario));
    const std::vector<DeviceSource::Device> devices = source.list_devices();
    QCOMPARE(devices.size(), std::size_t{2});
    // Devices keep the bus order, and the id is the hyphenated form of the serial.
    QCOMPARE(devices[0].id, UDID);
    QCOMPARE(devices[0].name, QStringLiteral("iPhone & <Co>"));
    QCOMPARE(devices[1].id, SECOND_UDID);

    Scenario empty(json{{"devices", json::array()}});
    // A bus with no devices gives an empty list, not an error.
    QVERIFY(Capture({}, nullptr, options(empty)).list_devices().empty());
    // A listing that fails (the helper's error object, status 1) lists nothing either.
    json unreadable = iphone();
    unreadable["unreadable"] = true;
    Scenario failing(json{{"devices", {unreadable}}});
    // The device is marked unreadable, so the helper's listing fails.
    QVERIFY(Capture({}, nullptr, options(failing)).list_devices().empty());
  }

  // The window's own path, through the interface it holds: list, choose, start, stop.
  void the_chosen_device_streams_through_the_window_interface() {
    Scenario scenario(
        json{{"devices", {phone(), phone({}, iphone("00008101000A1B2C3D4E5F60", 6))}}});
    // Shared with the source so helpers that are still closing can be waited on here, after
    // stop().
    auto closings = std::make_shared<HelperClosings>();
    // Held and driven only as a DeviceSource, the same way the window uses it.
    const std::unique_ptr<DeviceSource> made =
        std::make_unique<Capture>(QString(), closings, options(scenario));
    DeviceSource& device = *made;
    Recorder rec(device);
    const std::vector<DeviceSource::Device> devices = device.list_devices();
    QCOMPARE(devices.size(), std::size_t{2});
    // The second device is chosen by setting udid before start().
    device.udid = devices[1].id;
    device.start();
    QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), WAIT_MS);
    QCOMPARE(rec.of("frame").front().size, QSize(WIDTH, HEIGHT));
    device.stop();
    QVERIFY(closings->wait(EXIT_WAIT));
    // Only the chosen device went through a session and its close.
    QCOMPARE(close_sequence(scenario, "00008101000A1B2C3D4E5F60"), ORDERLY);
    // The other device was never opened, so it shows no events at all.
    QCOMPARE(close_sequence(scenario, "00008030001A2B3C4D5E6F70"), QStringList());
    // The simulated libusb was the helper's alone: this process never loaded a libusb.
    std::ifstream maps("/proc/self/maps");
    // Reads the whole memory map of this process as text.
    const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
    QVERIFY(mapped.find("libusb") == std::string::npos);
  }

  void a_device_query_that_hangs_is_given_up() {
    // The listing would hang for 600000 ms (ten minutes); the 0.5 s list_limit makes
    // list_devices() give up and return nothing.
    Scenario scenario(json{{"listing_hang_ms", 600000}, {"devices", {iphone()}}});
    Capture::Options o = options(scenario);
    o.list_limit = Seconds(0.5);
    Capture source({}, nullptr, o);
    QVERIFY(source.list_devices().empty());
    // cleanup(): the helper was killed and reaped.
  }

  void streams_and_stop_lets_the_device_close_in_order_data() {
    QTest::addColumn<int>("release_delay_ms");
    QTest::newRow("prompt device") << 0;
    // Each release notice comes half a second before the helper would stop waiting for it.
    QTest::newRow("slow device") << 2500;
  }
  void streams_and_stop_lets_the_device_close_in_order() {
    QFETCH(int, release_delay_ms);
    Scenario scenario(json{{"devices", {phone({{"release_delay_ms", release_delay_ms}})}}});
    auto closings = std::make_shared<HelperClosings>();
    Capture source({}, closings, options(scenario));
    Recorder rec(source);
    source.start();
    // start() reports running at once and only once, before any frame has come.
    QCOMPARE(rec.numbers("running"), std::vector<int>{1});
    QCOMPARE(rec.texts("status"), QStringList({"Streaming from device…"}));
    QTRY_VERIFY_WITH_TIMEOUT(rec.of("frame").size() >= 5, WAIT_MS);
    for (const Emitted& f : rec.of("frame")) QCOMPARE(f.size, QSize(WIDTH, HEIGHT));

    // Cleared so that only what follows the stop is checked.
    rec.clear();
    source.stop();
    // stop() did not wait for the close: the device has not even been released yet.
    if (release_delay_ms > 0) QVERIFY(scenario.events("release").empty());
    // The pid reads 0 as soon as stop() returns, although the helper is still closing; it is then
    // tracked only by closings.
    QCOMPARE(source.helper_pid(), 0L);
    QCOMPARE(rec.of("disconnected").size(), std::size_t{1});
    QCOMPARE(rec.numbers("running"), std::vector<int>{0});

    QVERIFY(closings->wait(EXIT_WAIT));
    // Lets any late signal arrive before the next checks, which expect none.
    QTest::qWait(100);  // room for a late end signal or picture to show up, wrongly
    QVERIFY(!rec.texts("status").contains(ENDED));
    QVERIFY(rec.of("frame").empty());
    QCOMPARE(close_sequence(scenario, "00008030001A2B3C4D5E6F70"), ORDERLY);
    // The simulated bus records a violation event when the helper breaks its protocol; there must
    // be none.
    QVERIFY(scenario.events("violation").empty());
  }

  // The helper's output ends without a stop: the source stops itself and says so.
  void the_end_of_the_helper_ends_the_stream_and_clears_the_picture_data() {
    QTest::addColumn<bool>("unplug");  // or the helper is killed
    QTest::newRow("device unplugged") << true;
    QTest::newRow("helper killed") << false;
  }
  void the_end_of_the_helper_ends_the_stream_and_clears_the_picture() {
    QFETCH(bool, unplug);
    // The simulated device drops off the bus after 20 feeds; the other row kills the helper once
    // the first frame has come.
    const json session =
        unplug ? json{{"misbehave", {{"unplug_after_feeds", 20}}}} : json::object();
    Scenario scenario(json{{"devices", {phone(session)}}});
    auto closings = std::make_shared<HelperClosings>();
    Capture source({}, closings, options(scenario));
    Recorder rec(source);
    source.start();
    if (!unplug) {
      QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), WAIT_MS);
      ::kill(static_cast<pid_t>(source.helper_pid()), SIGKILL);
    }
    QTRY_COMPARE_WITH_TIMEOUT(rec.last_status(), ENDED, WAIT_MS);
    // Exactly two status texts, start and end, and nothing else.
    QCOMPARE(rec.texts("status"), QStringList({"Streaming from device…", ENDED}));
    QCOMPARE(rec.numbers("running"), (std::vector<int>{1, 0}));
    QCOMPARE(source.helper_pid(), 0L);
    // Index of the disconnect in the recorded order; frames recorded after it would mean a picture
    // came after the end.
    const std::size_t gone = rec.find("disconnected", {});
    QVERIFY(gone != std::string::npos);
    QVERIFY(!rec.of("frame").empty());
    QVERIFY(rec.of("frame", gone).empty());
    // The source's slot holds no picture once the stream has ended.
    QVERIFY(!source.slot->take());
    QVERIFY(closings->wait(EXIT_WAIT));
    if (unplug) QVERIFY(!scenario.events("unplugged").empty());
    // cleanup(): the helper was reaped, no zombie is left.
  }

  void a_helper_that_ends_by_itself_leaves_the_device_as_it_was() {
    // The device sends something the helper does not know: it closes the session itself.
    Scenario scenario(
        json{{"devices", {phone({{"misbehave", {{"unknown_magic_after_feeds", 10}}}})}}});
    auto closings = std::make_shared<HelperClosings>();
    Capture source({}, closings, options(scenario));
    Recorder rec(source);
    source.start();
    QTRY_COMPARE_WITH_TIMEOUT(rec.last_status(), ENDED, WAIT_MS);
    QCOMPARE(rec.numbers("running"), (std::vector<int>{1, 0}));
    QVERIFY(closings->wait(EXIT_WAIT));
    QCOMPARE(close_sequence(scenario, "00008030001A2B3C4D5E6F70"), ORDERLY);
  }

  void a_helper_that_overstays_its_close_is_killed() {
    // The device's first release notice would come after the time the source gives the close.
    Scenario scenario(json{{"devices", {phone({{"release_delay_ms", 2500}})}}});
    Capture::Options o = options(scenario);
    o.close_limit = Seconds(1.0);
    auto closings = std::make_shared<HelperClosings>();
    Capture source({}, closings, o);
    Recorder rec(source);
    source.start();
    QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), WAIT_MS);
    source.stop();
    QVERIFY(closings->wait(EXIT_WAIT));
    // Killed while waiting for the device: its close began and never finished.
    const QStringList close = close_sequence(scenario, "00008030001A2B3C4D5E6F70");
    // The close had begun: the capture configuration was set and hpa0 was sent.
    QVERIFY2(close.startsWith("config 5") && close.contains("hpa0"), qPrintable(close.join(',')));
    // The release and the return to configuration 4 never happened, which shows the kill came
    // mid-close.
    QVERIFY2(!close.contains("release") && !close.contains("config 4"),
             qPrintable(close.join(',')));
    // A kill during a requested close is not reported as the stream ending.
    QVERIFY(!rec.texts("status").contains(ENDED));
    // cleanup(): the killed helper was reaped.
  }

  void destroying_the_source_lets_the_helper_close() {
    Scenario scenario(json{{"devices", {phone({{"release_delay_ms", 1000}})}}});
    auto closings = std::make_shared<HelperClosings>();
    {
      // The source is destroyed while streaming when this block ends.
      Capture source({}, closings, options(scenario));
      Recorder rec(source);
      source.start();
      QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), WAIT_MS);
    }
    // The helper outlives its source, tracked only by closings, which the test still holds.
    QCOMPARE(closings->pending(), std::size_t{1});
    QVERIFY(closings->wait(EXIT_WAIT));
    QCOMPARE(close_sequence(scenario, "00008030001A2B3C4D5E6F70"), ORDERLY);
  }

  // The program may die at any moment (a crash, kill -9). Its helper then finds its stdin at
  // an end and its stdout broken at the same time, and must close the session either way: the
  // phone would otherwise stay in its capture configuration.
  void a_helper_whose_program_is_killed_closes_the_session() {
    // The phone keeps streaming, so that the helper meets the broken stdout with its next
    // sample.
    Scenario scenario(json{{"devices", {phone({{"frames", 1000000}})}}});
    sys::Pipe out = sys::make_pipe();
    sys::SpawnOptions spawn;
    spawn.exe = USB_GUI_STANDIN_BIN;
    // The program gets the helper's folder, then the scenario's environment as NAME=VALUE
    // arguments.
    spawn.argv = {"usb_gui_standin", fs::path(USBCAP_BIN).parent_path().string()};
    for (const auto& [name, value] : scenario.environment()) {
      spawn.argv.push_back(name + "=" + value);
    }
    spawn.stdout_fd = out.write.get();
    const std::shared_ptr<sys::ChildProcess> program = sys::ChildProcess::spawn(spawn);
    // Closes this process's copy of the write end, so that only the child holds it and a read
    // reaches end of file once the child is gone.
    out.write.reset();
    std::string said;
    // The 30 s limit, WAIT_MS converted to seconds.
    const MonoTime deadline = mono_now() + ticks(Seconds(WAIT_MS / 1000.0));
    // Reads until the first full line or the deadline; polling in 100 ms steps keeps the deadline
    // checked while nothing arrives.
    while (said.find('\n') == std::string::npos && mono_now() < deadline) {
      pollfd pfd{out.read.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out.read.get(), buf, sizeof buf);
      // End of file or a read error stops the loop; the check below then fails with whatever was
      // read so far.
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    long helper = 0;
    // The line must read "helper <pid>" with a positive pid, which is printed if the check fails.
    QVERIFY2(std::sscanf(said.c_str(), "helper %ld", &helper) == 1 && helper > 0, said.c_str());

    // Killing the program ends its stdout pipe for the helper, which is then no longer the
    // program's child.
    program->kill();
    QVERIFY(program->wait_for(Seconds(5.0)));
    // The helper is no child of ours: it has ended when it is gone or a zombie.
    const auto ended = [helper] {
      std::ifstream in("/proc/" + std::to_string(helper) + "/stat");
      std::string stat;
      // No stat file left means the process is gone.
      if (!std::getline(in, stat)) return true;
      const std::size_t close = stat.rfind(')');
      // The state letter sits two places after the last ')', past a space; 'Z' means it has exited
      // and not been reaped.
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    // The limit is CLOSE_LIMIT in milliseconds, since the helper may take that long to close the
    // session.
    QTRY_VERIFY_WITH_TIMEOUT(ended(), static_cast<int>(CLOSE_LIMIT.count() * 1000));
    QCOMPARE(close_sequence(scenario, "00008030001A2B3C4D5E6F70"), ORDERLY);
  }

  void the_end_of_an_earlier_run_does_not_stop_the_next() {
    Scenario scenario(json{
        {"devices",
         {phone({{"release_delay_ms", 500}}), phone({}, iphone("00008101000A1B2C3D4E5F60", 6))}}});
    auto closings = std::make_shared<HelperClosings>();
    Capture source(UDID, closings, options(scenario));
    Recorder rec(source);
    source.start();
    QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), WAIT_MS);
    source.stop();
    source.udid = SECOND_UDID;
    source.start();
    // The first run's reader ends, and reports it, once its helper has closed.
    QTRY_COMPARE_WITH_TIMEOUT(closings->pending(), std::size_t{1}, WAIT_MS);
    QTest::qWait(100);
    // The first run's end did not show the ended status, and the running signals below show the
    // second run was not stopped.
    QVERIFY(!rec.texts("status").contains(ENDED));
    QCOMPARE(rec.numbers("running"), (std::vector<int>{1, 0, 1}));
    QVERIFY(source.helper_pid() != 0);
    // Frame count so far; new frames after it show that the second run keeps streaming.
    const std::size_t second = rec.of("frame").size();
    QTRY_VERIFY_WITH_TIMEOUT(rec.of("frame").size() > second, WAIT_MS);
    source.stop();
    QVERIFY(closings->wait(EXIT_WAIT));
    QCOMPARE(close_sequence(scenario, "00008101000A1B2C3D4E5F60"), ORDERLY);
  }

  void a_decoder_crash_is_reported_and_the_source_keeps_running() {
    Scenario scenario(json{{"devices", {phone()}}});
    auto closings = std::make_shared<HelperClosings>();
    Capture source({}, closings, options(scenario));
    Recorder rec(source);
    source.start();
    QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), WAIT_MS);
    // The decoder runs as a separate child process with its own pid.
    const std::optional<pid_t> child = source.decoder()->child_pid();
    QVERIFY(child);
    ::kill(*child, SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(
        rec.texts("status").contains("The video decoder stopped unexpectedly; restarting it."),
        WAIT_MS);
    // Killing the decoder neither stops the source nor ends the helper; the close afterwards is
    // still orderly.
    QCOMPARE(rec.numbers("running"), std::vector<int>{1});
    QVERIFY(source.helper_pid() != 0);
    source.stop();
    QVERIFY(closings->wait(EXIT_WAIT));
    QCOMPARE(close_sequence(scenario, "00008030001A2B3C4D5E6F70"), ORDERLY);
  }

  // Every way start() can fail: one status text, no helper, the source stays stopped.
  void start_failures_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("udid");
    QTest::addColumn<QString>("expected");
    const QString mismatch =
        QStringLiteral(" does not match this build (modified or corrupted). Reinstall Orvella.");
    QTest::newRow("packaged, helper altered")
        << "helper altered" << QString() << QString::fromUtf8(HELPER_NAME) + mismatch;
    QTest::newRow("packaged, library altered")
        << "library altered" << QString() << QString::fromUtf8(LIBUSB_NAME) + mismatch;
    QTest::newRow("packaged, helper missing")
        << "helper missing" << QString()
        << QString::fromUtf8(HELPER_NAME) + " is missing from the installation.";
    QTest::newRow("packaged, library missing")
        << "library missing" << QString()
        << QString::fromUtf8(LIBUSB_NAME) + " is missing from the installation.";
    QTest::newRow("packaged, no pins")
        << "no pins" << QString()
        << "This build has no pinned hashes for usbcap — USB capture disabled.";
    QTest::newRow("development, no helper anywhere")
        << "no helper" << QString()
        << "usbcap not found. Build tools/usbcap into bin/ (see README).";
    // 23 characters, two short of the 25 the id pattern needs.
    QTest::newRow("device id of 23 characters") << "development"
                                                << "00008030-001A2B3C4D5E6F"
                                                << "Invalid device id.";
    QTest::newRow("device id with a G") << "development"
                                        << "00008030-001A2B3C4D5E6F7G"
                                        << "Invalid device id.";
    // A trailing newline must make the id invalid, not be trimmed off.
    QTest::newRow("device id with a line break") << "development"
                                                 << "00008030-001A2B3C4D5E6F70\n"
                                                 << "Invalid device id.";
    QTest::newRow("helper cannot be started")
        << "not executable" << QString() << "Failed to launch usbcap: Permission denied";
    QTest::newRow("decoder cannot be started")
        << "no decoder" << QString()
        << "Could not start the video decoder: no decoder process could be started";
  }
  void start_failures() {
    QFETCH(QString, layout);
    QFETCH(QString, udid);
    QFETCH(QString, expected);
    TempDir dir;
    Scenario scenario(json{{"devices", {phone()}}});
    Capture::Options o = options(scenario);
    const fs::path bin = dir.path() / "bin";
    // The default options already point at the built helper.
    if (layout == "development") {
      // The built helper, found next to the program.
    } else if (layout == "no helper") {
      // The program folder, the source tree's bin and the search path all exist and hold no
      // helper.
      fs::create_directories(dir.path() / "src" / "bin");
      fs::create_directories(dir.path() / "path");
      o.layout = development(dir.path(), dir.path() / "src", (dir.path() / "path").string());
    } else if (layout == "not executable") {
      // A helper beside the program that cannot be run makes the launch fail with Permission
      // denied.
      touch(dir.path() / HELPER_NAME, fs::perms::owner_read | fs::perms::owner_write);
      o.layout = development(dir.path());
    } else if (layout == "no decoder") {
      // A decoder path that does not exist, so the decoder cannot be started.
      o.decoder_exe = (dir.path() / "no-such-program").string();
    } else {
      o.layout = packaged_copy(dir.path());
      if (layout == "helper altered") {
        flip_a_byte(bin / HELPER_NAME);
        flip_a_byte(bin / LIBUSB_NAME);  // never looked at: the helper fails first
      }
      if (layout == "library altered") flip_a_byte(bin / LIBUSB_NAME);
      if (layout == "helper missing") fs::remove(bin / HELPER_NAME);
      if (layout == "library missing") fs::remove(bin / LIBUSB_NAME);
      // With the libusb pin cleared, this build has no pins to check against.
      if (layout == "no pins") o.layout.libusb_sha256.clear();
    }
    auto closings = std::make_shared<HelperClosings>();
    Capture source(udid, closings, o);
    Recorder rec(source);
    source.start();
    // Exactly one status text, the expected one.
    QCOMPARE(rec.texts("status"), QStringList({expected}));
    // No running signal at all: the source never counted as started.
    QVERIFY(rec.of("running").empty());
    QCOMPARE(source.helper_pid(), 0L);
    QCOMPARE(closings->pending(), std::size_t{0});
    QVERIFY(!source.decoder()->alive());
    // An empty transcript shows that no helper ever ran on the bus.
    QVERIFY(scenario.transcript().empty());  // no helper ever reached the bus
  }

  void a_packaged_layout_whose_files_match_streams() {
    TempDir dir;
    Scenario scenario(json{{"devices", {phone()}}});
    HelperLayout layout = packaged_copy(dir.path());
    // Pins are compared in lower case.
    for (char& c : layout.usbcap_sha256) c = static_cast<char>(std::toupper(c));
    const FoundHelper found = find_usbcap(layout);
    QCOMPARE(found.problem, QString());
    QCOMPARE(found.path.value(), dir.path() / "bin" / HELPER_NAME);

    // With the pins matching, the packaged layout lists, streams and closes like a development
    // one.
    auto closings = std::make_shared<HelperClosings>();
    Capture source({}, closings, options(scenario, layout));
    Recorder rec(source);
    QCOMPARE(source.list_devices().size(), std::size_t{1});
    source.start();
    QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), WAIT_MS);
    source.stop();
    QVERIFY(closings->wait(EXIT_WAIT));
    QCOMPARE(close_sequence(scenario, "00008030001A2B3C4D5E6F70"), ORDERLY);
  }

  void a_development_build_searches_in_order_data() {
    // Which of the three places hold a runnable helper in this row.
    QTest::addColumn<QStringList>("present");  // of "program", "source", "path"
    QTest::addColumn<QString>("found");        // which one is used; empty for none
    QTest::newRow("beside the program first")
        << QStringList{"program", "source", "path"} << "program";
    QTest::newRow("then the source tree's bin") << QStringList{"source", "path"} << "source";
    QTest::newRow("then the search path") << QStringList{"path"} << "path";
    QTest::newRow("nowhere") << QStringList{} << QString();
  }
  void a_development_build_searches_in_order() {
    QFETCH(QStringList, present);
    QFETCH(QString, found);
    TempDir dir;
    // owner_all includes the owner's execute bit, so these files can be run.
    const fs::perms exec = fs::perms::owner_all;
    const std::map<QString, fs::path> places = {
        {"program", dir.path() / "program" / HELPER_NAME},
        {"source", dir.path() / "src" / "bin" / HELPER_NAME},
        {"path", dir.path() / "path2" / HELPER_NAME}};
    for (const QString& p : present) touch(places.at(p), exec);
    // A file on the search path that cannot be run is passed over.
    touch(dir.path() / "path1" / HELPER_NAME, fs::perms::owner_read);
    // The program folder exists in every row, even when no helper is placed in it.
    fs::create_directories(dir.path() / "program");
    const FoundHelper result = find_usbcap(
        development(dir.path() / "program", dir.path() / "src",
                    (dir.path() / "path1").string() + ":" + (dir.path() / "path2").string()));
    if (found.isEmpty()) {
      QVERIFY(!result.path);
      // The same text that start() shows when no helper is found.
      QCOMPARE(result.problem, "usbcap not found. Build tools/usbcap into bin/ (see README).");
    } else {
      QCOMPARE(result.path.value(), places.at(found));
      QCOMPARE(result.problem, QString());
    }
  }

  void the_device_list_is_read_as_described_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("expected");  // id and name, alternately
    const QString name80 = QString(80, 'n');
    QTest::newRow("the helper's document")
        << R"({"devices":[{"deviceName":"iPhone \u0026 Co","screen_mirroring_enabled":false,)"
           R"("udid":"00008030-001A2B3C4D5E6F70","usb_device_info":"vid=05ac"}]})"
        << QStringList{UDID, "iPhone & Co"};
    // 25 characters of mixed-case hex with the hyphen in ninth place make a valid id.
    QTest::newRow("25 characters are an id")
        << R"({"devices":[{"udid":"12345678-9abcdefABCDEF0123","deviceName":"A"}]})"
        << QStringList{"12345678-9abcdefABCDEF0123", "A"};
    // A missing name or an empty one both fall back to the id.
    QTest::newRow("no name: listed under its id")
        << R"({"devices":[{"udid":"00008030-001A2B3C4D5E6F70"},)"
           R"({"udid":"00008030-001A2B3C4D5E6F70","deviceName":""}]})"
        << QStringList{UDID, UDID, UDID, UDID};
    QTest::newRow("a long name is cut to 64 characters")
        << QString(R"({"devices":[{"udid":"00008030-001A2B3C4D5E6F70","deviceName":"%1"}]})")
               .arg(name80)
        << QStringList{UDID, QString(64, 'n')};
    // The last two characters each take two UTF-16 units; the cut keeps the 63 a's plus one whole
    // character, 64 characters in all.
    QTest::newRow("characters, not UTF-16 units")
        << QString(R"({"devices":[{"udid":"00008030-001A2B3C4D5E6F70","deviceName":"%1"}]})")
               .arg(QString(63, 'a') + QString::fromUtf8("\xF0\x9F\x93\xB1\xF0\x9F\x93\xB1"))
        << QStringList{UDID, QString(63, 'a') + QString::fromUtf8("\xF0\x9F\x93\xB1")};
    // Too short, a non-hex 'G', no udid, and entries that are not objects are all skipped; only
    // the last entry is kept.
    QTest::newRow("ids not of the pattern are left out")
        << R"({"devices":[{"udid":"00008030-001A2B3C4D5E6F","deviceName":"short"},)"
           R"({"udid":"00008030-001A2B3C4D5E6F7G","deviceName":"G"},)"
           R"({"deviceName":"none"},"text",7,)"
           R"({"udid":"00008030-001A2B3C4D5E6F70","deviceName":"kept"}]})"
        << QStringList{UDID, "kept"};
    // A list, a number or an object in either field drops the entry; a null name drops it as well,
    // unlike a missing one.
    QTest::newRow("a udid or name that is not a string leaves the entry out")
        << R"({"devices":[{"udid":["00008030-001A2B3C4D5E6F70"],"deviceName":"list"},)"
           R"({"udid":"00008030-001A2B3C4D5E6F70","deviceName":7},)"
           R"({"udid":"00008030-001A2B3C4D5E6F70","deviceName":{"n":"x"}},)"
           R"({"udid":"00008030-001A2B3C4D5E6F70","deviceName":null}]})"
        << QStringList{UDID, UDID};
    // What a broken helper may print within the listing limit: 1 MB of nesting, far deeper
    // than the stack of any thread that would walk it.
    const QString deep = QString(500000, '[') + QString(500000, ']');
    QTest::newRow("values nested half a million deep")
        << QString(R"({"devices":[{"udid":%1,"deviceName":"a"},)"
                   R"({"udid":"00008030-001A2B3C4D5E6F70","deviceName":%1},)"
                   R"({"udid":"00008030-001A2B3C4D5E6F70","deviceName":"kept"}]})")
               .arg(deep)
        << QStringList{UDID, "kept"};
    // Empty output, non-JSON text, a top-level array or a devices field that is not a list each
    // give an empty list.
    QTest::newRow("empty output") << "" << QStringList{};
    QTest::newRow("not JSON") << "usbcap: error" << QStringList{};
    QTest::newRow("not an object") << R"([{"udid":"00008030-001A2B3C4D5E6F70"}])" << QStringList{};
    QTest::newRow("devices not a list") << R"({"devices":{"udid":"x"}})" << QStringList{};
  }
  void the_device_list_is_read_as_described() {
    QFETCH(QString, output);
    QFETCH(QStringList, expected);
    QStringList got;
    // The parser is called directly on the text, with no helper involved.
    for (const DeviceSource::Device& d : detail::parse_device_list(output.toStdString())) {
      // Flattened as id, name, id, name, to compare with the expected column.
      got << d.id << d.name;
    }
    QCOMPARE(got, expected);
  }
};

ORVELLA_GUI_TEST(TestUsbCapture);

}  // namespace orvella::capture

#include "test_usb.moc"
