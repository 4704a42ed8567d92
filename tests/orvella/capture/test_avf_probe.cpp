// The macOS probe's parts that need no macOS: FFmpeg's device listing as the "avfoundation"
// input logs it (messages as its log callback receives them), the choice of the device a run
// opens, and the isolation of runs from each other.

#include <QTest>
#include <string>
#include <thread>
#include <vector>

#include "orvella/capture/avf_probe.h"
#include "orvella/capture/frame_slot.h"
#include "tests/support/qtest_registry.h"

namespace orvella::capture {

namespace {

using Messages = std::vector<std::string>;

// A Mac with its camera, a phone offered as a camera, a desk view, two screens, and a device
// that could be a phone's screen; audio devices after.
const Messages MAC_WITH_A_SCREEN_DEVICE = {"AVFoundation video devices:\n",
                                           "[0] FaceTime HD Camera\n",
                                           "[1] Jane’s iPhone Camera\n",
                                           "[2] Jane’s iPhone Desk View Camera\n",
                                           "[3] Jane’s iPhone\n",
                                           "[4] Capture screen 0\n",
                                           "[5] Capture screen 1\n",
                                           "AVFoundation audio devices:\n",
                                           "[0] MacBook Pro Microphone\n",
                                           "[1] Jane’s iPhone Microphone\n",
                                           "Error opening input: Input/output error\n"};

// What current macOS offers: cameras and screens only.
const Messages MAC_WITHOUT = {"AVFoundation video devices:\n", "[0] FaceTime HD Camera\n",
                              "[1] Capture screen 0\n", "AVFoundation audio devices:\n",
                              "[0] MacBook Pro Microphone\n"};

QStringList flat(const std::vector<DeviceSource::Device>& devices) {
  QStringList out;
  for (const DeviceSource::Device& d : devices) out << d.id << d.name;
  return out;
}

}  // namespace

class TestAvfProbe : public QObject {
  Q_OBJECT

 private slots:
  void the_listing_keeps_only_what_could_be_a_phone_screen_data() {
    QTest::addColumn<Messages>("messages");
    QTest::addColumn<QStringList>("expected");  // index and label, alternately
    QTest::newRow("a phone's screen among cameras and screens")
        << MAC_WITH_A_SCREEN_DEVICE << QStringList{"3", "Jane’s iPhone"};
    QTest::newRow("only cameras and the Mac's screens") << MAC_WITHOUT << QStringList{};
    QTest::newRow("a non-numeric index is left out")
        << Messages{"AVFoundation video devices:", "[a] Odd device", "[1x] Odder", "[] Nameless",
                    "[7] Real device"}
        << QStringList{"7", "Real device"};
    QTest::newRow("devices after the audio heading are not taken")
        << Messages{"AVFoundation video devices:", "AVFoundation audio devices:",
                    "[0] Some USB Audio", "[1] iPhone"}
        << QStringList{};
    QTest::newRow("before any heading nothing is a device")
        << Messages{"[0] iPhone", "AVFoundation VIDEO DEVICES:", "  [2]   Kiosk iPad  \n"}
        << QStringList{"2", "Kiosk iPad"};
    QTest::newRow("a line without a closing bracket is skipped")
        << Messages{"AVFoundation video devices:", "[3 iPhone", "[4] iPad"}
        << QStringList{"4", "iPad"};
    QTest::newRow("case does not hide a camera")
        << Messages{"AVFoundation video devices:", "[0] USB CAMERA", "[1] desk view",
                    "[2] CAPTURE SCREEN 2"}
        << QStringList{};
    QTest::newRow("nothing logged") << Messages{} << QStringList{};
  }
  void the_listing_keeps_only_what_could_be_a_phone_screen() {
    QFETCH(Messages, messages);
    QFETCH(QStringList, expected);
    QCOMPARE(flat(parse_avf_listing(messages)), expected);
  }

  void a_run_opens_an_entry_of_the_fresh_listing_data() {
    QTest::addColumn<QString>("udid");
    QTest::addColumn<QStringList>("listing");  // indices
    QTest::addColumn<QString>("opened");       // empty for none
    QTest::newRow("none chosen: the first entry, not index 0")
        << "" << QStringList{"3", "5"} << "3";
    QTest::newRow("the chosen one, still offered") << "5" << QStringList{"3", "5"} << "5";
    QTest::newRow("the chosen one is gone: the first entry") << "0" << QStringList{"3"} << "3";
    QTest::newRow("nothing offered") << "" << QStringList{} << "";
    QTest::newRow("nothing offered, even when one was chosen") << "3" << QStringList{} << "";
  }
  void a_run_opens_an_entry_of_the_fresh_listing() {
    QFETCH(QString, udid);
    QFETCH(QStringList, listing);
    QFETCH(QString, opened);
    std::vector<DeviceSource::Device> devices;
    for (const QString& index : listing) devices.push_back({index, "device " + index});
    const std::optional<QString> chosen = device_to_open(udid, devices);
    QCOMPARE(chosen.value_or(QString()), opened);
  }

  // A thread of a stopped run that comes back from FFmpeg late finds its own flag set: it
  // delivers nothing into the slot the next run uses, and FFmpeg's interrupt check tells it
  // to give up, while the next run's check does not.
  void a_stopped_run_never_feeds_the_next() {
    FrameSlot slot;
    ProbeRun first(1);
    ProbeRun second(2);
    QImage red(2, 2, QImage::Format_RGB32);
    red.fill(Qt::red);
    QImage blue(2, 2, QImage::Format_RGB32);
    blue.fill(Qt::blue);

    QVERIFY(first.deliver([&] { slot.put(red); }));
    QCOMPARE(ProbeRun::interrupted(&first), 0);
    first.request_stop();
    slot.clear();
    QCOMPARE(ProbeRun::interrupted(&first), 1);
    QCOMPARE(ProbeRun::interrupted(&second), 0);

    bool late = true;
    std::thread stuck([&] { late = first.deliver([&] { slot.put(red); }); });
    stuck.join();
    QVERIFY(!late);
    QVERIFY(!slot.take());
    QVERIFY(second.deliver([&] { slot.put(blue); }));
    QCOMPARE(slot.take().value(), blue);
  }
};

ORVELLA_GUI_TEST(TestAvfProbe);

}  // namespace orvella::capture

#include "test_avf_probe.moc"
