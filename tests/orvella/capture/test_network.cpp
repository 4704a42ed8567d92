// The network source with the real receiver on loopback, ovl1-phone as the phone and the real
// isolated decoder; late and stale receiver events are injected through the source's own
// event adapter, as the receiver's threads would deliver them.

#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "orvella/capture/network.h"
#include "orvella/pairing/identity.h"
#include "tests/orvella/capture/recorder.h"
#include "tests/support/local_pc.h"
#include "tests/support/phone_runner.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/temp_dir.h"

namespace orvella::capture {
namespace {

using receiver::test::PhoneRun;
using testing_support::damage_private_key;
using testing_support::free_port;
using testing_support::PortHolder;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr int PHONE_MS = 60000;  // the longest any phone script here may take

QString waiting(int port) {
  return QStringLiteral(
             "Listening on port %1 — start the broadcast on a paired iPhone (not paired yet? "
             "click “Pair iPhone”).")
      .arg(port);
}

bool ready(const std::future<PhoneRun>& phone) {
  return phone.wait_for(0s) == std::future_status::ready;
}

QImage small_picture() {
  QImage img(4, 4, QImage::Format_RGB32);
  img.fill(Qt::red);
  return img;
}

}  // namespace

class TestNetworkCapture : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> _dir;
  std::optional<pairing::Identity> _identity;

  std::unique_ptr<NetworkCapture> make_source(int port) {
    return std::make_unique<NetworkCapture>(port, *_identity, true);
  }

  std::vector<std::string> phone_args(int port, std::initializer_list<std::string> more) const {
    return receiver::test::phone_args(_dir->path(), port, more);
  }

 private slots:
  void initTestCase() {
    if (std::string(receiver::test::PHONE_BIN).empty()) QSKIP("ovl1-phone is not built here");
  }
  void init() {
    _dir = std::make_unique<TempDir>();
    _identity = pairing::load_or_create(_dir->path(), "Studio PC");
  }
  void cleanup() { _dir.reset(); }

  void paired_phone_streams_turns_and_says_bye() {
    const int port = free_port();
    auto source = make_source(port);
    Recorder rec(*source);
    source->start();
    QVERIFY(source->listening());
    QCOMPARE(rec.numbers("running"), std::vector<int>{1});
    QCOMPARE(rec.last_status(), waiting(port));

    auto phone = receiver::test::start_phone(
        phone_args(port, {"--name", "Presenter's iPhone", "--size", "360x640", "--fps", "30",
                          "--seconds", "3", "--rotate-every", "0.5"}));
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
    const PhoneRun run = phone.get();
    QVERIFY2(run.status == 0, (run.out + run.err).c_str());
    QTRY_COMPARE_WITH_TIMEOUT(rec.of("disconnected").size(), std::size_t{1}, 5000);
    QTest::qWait(300);  // room for pictures still in the decoder to show up, wrongly

    QVERIFY(rec.texts("status").contains("Connected: Presenter's iPhone (127.0.0.1) — streaming."));
    QCOMPARE(rec.last_status(), "Phone disconnected (bye). " + waiting(port));
    QCOMPARE(rec.texts("phone"), QStringList({"Presenter's iPhone", ""}));
    // CONFIG carries orientation 0; then the phone turns a quarter every half second.
    const std::vector<int> turns = rec.numbers("orientation");
    QVERIFY(turns.size() >= 4);
    QCOMPARE(std::vector<int>(turns.begin(), turns.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
    const auto frames = rec.of("frame");
    QVERIFY2(frames.size() >= 10, QString("%1 shown of %2 decoded from %3 units")
                                      .arg(frames.size())
                                      .arg(source->stats()->frames.load())
                                      .arg(source->stats()->aus.load())
                                      .toUtf8());
    for (const Emitted& f : frames) QCOMPARE(f.size, QSize(360, 640));
    // The picture went black with the session and stayed black.
    const std::size_t gone = rec.find("disconnected", {});
    QVERIFY(rec.of("frame", gone).empty());
    QVERIFY(source->stats()->frames.load() >= static_cast<std::int64_t>(frames.size()));
    QCOMPARE(source->stats()->authenticated.load(), 1);
    QCOMPARE(source->phone_name(), QString());
    QVERIFY(source->listening());
  }

  void second_phone_replaces_the_first_without_its_late_events() {
    const int port = free_port();
    auto source = make_source(port);
    Recorder rec(*source);
    source->start();
    // The first phone turns ten times a second until it is replaced.
    auto first =
        receiver::test::start_phone(phone_args(port, {"--name", "Phone A", "--size", "320x240",
                                                      "--seconds", "20", "--rotate-every", "0.1"}));
    QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), PHONE_MS);
    auto second = receiver::test::start_phone(phone_args(
        port, {"--name", "Phone B", "--size", "240x320", "--orientation", "2", "--seconds", "2"}));
    QTRY_VERIFY_WITH_TIMEOUT(ready(first), PHONE_MS);
    QVERIFY(first.get().summary["closed_by_pc"].get<bool>());
    QTRY_VERIFY_WITH_TIMEOUT(ready(second), PHONE_MS);
    QCOMPARE(second.get().status, 0);
    QTRY_VERIFY_WITH_TIMEOUT(rec.last_status().startsWith("Phone disconnected (bye)."), 5000);

    const std::size_t b_start = rec.find("phone", "Phone B");
    QVERIFY(b_start != std::string::npos);
    // From B's start on, only B is heard: its one orientation, its pictures, its end.
    for (int o : rec.numbers("orientation", b_start)) QCOMPARE(o, 2);
    QVERIFY(!rec.numbers("orientation", b_start).empty());
    QCOMPARE(rec.find("phone", "Phone A") < b_start, true);
    std::size_t a_after_b = 0;
    for (const Emitted& e : rec.of("phone", b_start + 1)) a_after_b += e.text == "Phone A";
    QCOMPARE(a_after_b, std::size_t{0});
    QStringList statuses_after_b;
    for (const Emitted& e : rec.of("status", b_start)) statuses_after_b << e.text;
    QCOMPARE(statuses_after_b, QStringList({"Connected: Phone B (127.0.0.1) — streaming.",
                                            "Phone disconnected (bye). " + waiting(port)}));
    QVERIFY(!rec.of("frame", b_start).empty());
    for (const Emitted& f : rec.of("frame", b_start)) {
      // A's last picture may still be on its way when B starts; after B's first, only B's.
      if (f.size == QSize(240, 320)) break;
      QCOMPARE(f.size, QSize(320, 240));
    }
    QCOMPARE(rec.of("frame", b_start).back().size, QSize(240, 320));
  }

  void stop_during_a_stream_keeps_its_budget_and_silences_the_old_server() {
    const int port = free_port();
    auto source = make_source(port);
    Recorder rec(*source);
    source->start();
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--name", "Phone A", "--seconds", "20", "--rotate-every", "0.1"}));
    QTRY_VERIFY_WITH_TIMEOUT(!rec.of("frame").empty(), PHONE_MS);

    rec.clear();
    QElapsedTimer took;
    took.start();
    source->stop();
    QVERIFY2(took.elapsed() < 3000, QByteArray::number(took.elapsed()));
    QVERIFY(!source->listening());
    QCOMPARE(rec.texts("phone"), QStringList({""}));
    QCOMPARE(rec.of("disconnected").size(), std::size_t{1});
    QCOMPARE(rec.numbers("running"), std::vector<int>{0});

    // The old server's "stopped" end, orientations and pictures were queued during stop().
    rec.clear();
    QTest::qWait(500);
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
    QVERIFY(phone.get().summary["closed_by_pc"].get<bool>());
    QCoreApplication::processEvents();
    QVERIFY(rec.all().empty());
    QVERIFY(!source->decoder()->alive());
  }

  void start_and_stop_repeat_as_described() {
    auto source = make_source(free_port());
    Recorder rec(*source);
    source->start();
    source->start();  // already listening: nothing happens
    QCOMPARE(rec.numbers("running"), std::vector<int>{1});
    QCOMPARE(rec.of("status").size(), std::size_t{1});
    source->stop();
    source->stop();  // already stopped: says so again
    QCOMPARE(rec.numbers("running"), (std::vector<int>{1, 0, 0}));
    QCOMPARE(rec.of("disconnected").size(), std::size_t{2});
    QVERIFY(!source->listening());
  }

  void port_in_use_then_a_free_port() {
    PortHolder taken(true);
    auto source = make_source(taken.port());
    Recorder rec(*source);
    source->start();
    QCOMPARE(rec.texts("status"),
             QStringList({QStringLiteral("Port %1 is already in use.").arg(taken.port())}));
    QCOMPARE(rec.numbers("running"), std::vector<int>{0});
    QVERIFY(!source->listening());

    const int port = free_port();
    source->set_port(port);
    source->start();
    QVERIFY(source->listening());
    QCOMPARE(rec.numbers("running"), (std::vector<int>{0, 1}));
    QCOMPARE(rec.last_status(), waiting(port));
  }

  void damaged_key_in_the_data_folder_gives_a_status_not_a_crash() {
    damage_private_key(_identity->pem_path);
    qputenv("ORVELLA_DATA_DIR", QByteArray::fromStdString(_dir->path().string()));
    std::unique_ptr<NetworkCapture> source;
    try {
      source = std::make_unique<NetworkCapture>(free_port());  // loads the stored identity
    } catch (const std::exception& e) {
      qunsetenv("ORVELLA_DATA_DIR");
      QFAIL(e.what());
    }
    qunsetenv("ORVELLA_DATA_DIR");
    QCOMPARE(source->identity().fp, _identity->fp);  // the certificate was intact
    Recorder rec(*source);
    source->start();
    QCOMPARE(rec.numbers("running"), std::vector<int>{0});
    QVERIFY(!source->listening());
    QCOMPARE(rec.of("status").size(), std::size_t{1});
    const QString text = rec.last_status();
    const QString pem = QString::fromStdString(_identity->pem_path.string());
    QVERIFY2(text.startsWith("Could not start listening: cannot use " + pem), qPrintable(text));
    QVERIFY2(text.endsWith(". Delete " + pem +
                           " and restart Orvella to make a new identity, then pair the iPhone "
                           "again."),
             qPrintable(text));
    // Still a working source: it can be stopped, and it tries again on the next start.
    source->stop();
    source->start();
    QCOMPARE(rec.numbers("running"), (std::vector<int>{0, 0, 0}));
  }

  void late_events_of_older_sessions_are_dropped() {
    const int port = free_port();
    auto source = make_source(port);
    Recorder rec(*source);
    source->start();
    auto events = detail::events(*source, detail::epoch(*source));
    rec.clear();

    // B (generation 2) replaced A; A's start arrives after B's.
    events->session_started(2, "Phone B", "10.0.0.2");
    events->session_started(1, "Phone A", "10.0.0.1");
    events->session_orientation(1, 3);
    events->session_config(2, 640, 480, 30, 1);
    events->session_ended(1, "replaced");
    QCoreApplication::processEvents();
    QCOMPARE(rec.texts("status"), QStringList({"Connected: Phone B (10.0.0.2) — streaming."}));
    QCOMPARE(rec.texts("phone"), QStringList({"Phone B"}));
    QCOMPARE(rec.numbers("orientation"), std::vector<int>{1});
    QVERIFY(rec.of("disconnected").empty());
    QCOMPARE(source->phone_name(), QString("Phone B"));

    // B ends; then A's start comes even later and must not bring A back.
    rec.clear();
    events->session_ended(2, "timeout");
    events->session_started(1, "Phone A", "10.0.0.1");
    QCoreApplication::processEvents();
    QCOMPARE(rec.texts("status"), QStringList({"Phone disconnected (timeout). " + waiting(port)}));
    QCOMPARE(rec.texts("phone"), QStringList({""}));
    QCOMPARE(rec.of("disconnected").size(), std::size_t{1});

    // A new session after that is heard again.
    rec.clear();
    events->session_started(3, "Phone C", "10.0.0.3");
    QCoreApplication::processEvents();
    QCOMPARE(rec.texts("phone"), QStringList({"Phone C"}));
  }

  void pictures_of_an_ended_session_never_show() {
    auto source = make_source(free_port());
    Recorder rec(*source);
    source->start();
    auto events = detail::events(*source, detail::epoch(*source));
    auto put_from_decoder = [&] {
      std::thread([&] { source->slot->put(small_picture()); }).join();
      QCoreApplication::processEvents();
    };

    put_from_decoder();  // listening, no session yet
    events->session_started(1, "Phone A", "10.0.0.1");
    QCoreApplication::processEvents();
    put_from_decoder();
    QCOMPARE(rec.of("frame").size(), std::size_t{1});

    // A picture that was in the decoder when the session ended arrives after the end.
    events->session_ended(1, "bye");
    QCoreApplication::processEvents();
    put_from_decoder();
    QCOMPARE(rec.of("frame").size(), std::size_t{1});
    QVERIFY(!source->slot->take());  // taken and dropped, not left for later

    // One that lands while the end is still queued is taken away by the end.
    events->session_started(2, "Phone A", "10.0.0.1");
    QCoreApplication::processEvents();
    events->session_ended(2, "bye");
    std::thread([&] { source->slot->put(small_picture()); }).join();
    QCoreApplication::processEvents();
    QCOMPARE(rec.of("frame").size(), std::size_t{1});
  }

  void stale_server_runs_and_listener_failures() {
    const int port = free_port();
    auto source = make_source(port);
    Recorder rec(*source);
    source->start();
    auto old_run = detail::events(*source, detail::epoch(*source));
    old_run->session_started(1, "Phone A", "10.0.0.1");  // queued, not yet delivered
    source->stop();
    source->start();
    rec.clear();
    old_run->status("Rejected a connection from 10.0.0.9");
    old_run->session_started(2, "Phone B", "10.0.0.2");
    old_run->session_orientation(2, 1);
    old_run->session_ended(1, "stopped");
    old_run->server_stopped(std::string("Bad file descriptor"));
    QCoreApplication::processEvents();
    QVERIFY(rec.all().empty());
    QVERIFY(source->listening());

    auto run = detail::events(*source, detail::epoch(*source));
    run->server_stopped(std::nullopt);  // a listener stopped on purpose says nothing
    QCoreApplication::processEvents();
    QVERIFY(rec.all().empty());
    QVERIFY(source->listening());

    run->status("Rejected a connection from 10.0.0.9");
    run->server_stopped(std::string("Too many open files"));
    QCoreApplication::processEvents();
    QCOMPARE(rec.texts("status"), QStringList({"Rejected a connection from 10.0.0.9",
                                               "Listener stopped: Too many open files"}));
    QCOMPARE(rec.numbers("running"), std::vector<int>{0});
    QCOMPARE(rec.of("disconnected").size(), std::size_t{1});
    QVERIFY(!source->listening());
  }

  void decoder_crash_is_recorded_and_pictures_come_back() {
    const int port = free_port();
    auto source = make_source(port);
    Recorder rec(*source);
    source->start();
    // An IDR every half second.
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--size", "320x240", "--fps", "30", "--gop", "15", "--seconds", "20"}));
    QTRY_VERIFY_WITH_TIMEOUT(rec.of("frame").size() >= 5, PHONE_MS);
    const std::optional<pid_t> child = source->decoder()->child_pid();
    QVERIFY(child);
    QCOMPARE(::kill(*child, SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(source->stats()->last_error(), std::string(decoder::CRASH_TEXT),
                              5000);
    const std::size_t before = rec.of("frame").size();
    QTRY_VERIFY_WITH_TIMEOUT(rec.of("frame").size() >= before + 10, 10000);
    QVERIFY(source->decoder()->child_pid() != child);
    source->stop();
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
  }

  // The pictures come from the decoder's shared memory without a copy. A view keeps its last
  // one for repaints: it must stay intact while decoding goes on, after stop() and after the
  // source and its decoder are gone.
  void a_kept_picture_outlives_the_stream_and_the_source() {
    const int port = free_port();
    auto source = make_source(port);
    QImage kept;
    QImage kept_copy;
    int shown = 0;
    connect(source.get(), &Source::frame_ready, this, [&](const QImage& img) {
      if (++shown == 3) {
        kept = img;
        kept_copy = img.copy();
      }
    });
    source->start();
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--size", "320x240", "--fps", "30", "--seconds", "20"}));
    QTRY_VERIFY_WITH_TIMEOUT(shown >= 20, PHONE_MS);
    QVERIFY(kept.constBits() != kept_copy.constBits());
    QCOMPARE(kept, kept_copy);
    source->stop();
    QCOMPARE(kept, kept_copy);
    source.reset();
    QCOMPARE(kept, kept_copy);
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
  }
};

ORVELLA_GUI_TEST(TestNetworkCapture);

}  // namespace orvella::capture

#include "test_network.moc"
