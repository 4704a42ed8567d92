// The diagnostics dialog on the offscreen platform: it opens at once, checks on a worker
// thread while the GUI thread keeps painting, fills in, copies, runs again, and survives being
// closed while a run is still going on.

#include <dirent.h>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include "orvella/diagnostics/linux_firewall.h"
#include "orvella/sys/socket.h"
#include "orvella/ui/diagnostics_dialog.h"
#include "tests/orvella/diagnostics/recorded_system.h"
#include "tests/support/eventually.h"
#include "tests/support/qtest_registry.h"

namespace orvella::ui {
namespace {

using diagnostics::Command;
using diagnostics::Options;

// Stands in for the frame view: repaints on a 10 ms timer, as a stream would.
class PaintingView : public QWidget {
 public:
  PaintingView() {
    resize(200, 200);
    connect(&_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    _timer.start(10);
  }
  std::atomic<int> paints{0};

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), (++paints % 2) ? Qt::black : Qt::darkGray);
  }

 private:
  QTimer _timer;
};

// One network adapter, no firewall to read: only what the test sets up varies.
Options quiet_system(const diagnostics::test::RecordedSystem& system) {
  Options o;
  o.run = system.runner();
  o.read_file = system.reader();
  o.adapters = [] {
    netinfo::AdapterSnapshot s;
    s.adapters = {{"Wi-Fi", {{netinfo::AddressFamily::ipv4, "192.168.1.5", "255.255.255.0"}}}};
    s.is_up = {{"Wi-Fi", true}};
    return std::optional(s);
  };
  return o;
}

// Every command becomes a real `sleep` that outlasts its limit, run by the real runner.
struct SlowCommands {
  std::shared_ptr<std::atomic<int>> inside = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
  std::string marker;

  explicit SlowCommands(std::string marker_) : marker(std::move(marker_)) {}
  Options options(Seconds limit) const {
    diagnostics::test::RecordedSystem none;
    Options o = quiet_system(none);
    o.command_limit = limit;
    o.run = [inside = inside, done = done, marker = marker](const Command&, Seconds l) {
      ++*inside;
      const std::string out = diagnostics::run_command({"/bin/sleep", marker}, l);
      --*inside;
      ++*done;
      return out;
    };
    return o;
  }
};

QPushButton* button(DiagnosticsDialog& d, const QString& text) {
  for (QPushButton* b : d.findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

}  // namespace

class TestDiagnosticsDialog : public QObject {
  Q_OBJECT

 private slots:
  void verdicts() {
    QCOMPARE(verdict_for(diagnostics::OK),
             QString("Everything checks out \u2014 start the broadcast on the phone."));
    QCOMPARE(verdict_for(diagnostics::WARN),
             QString("Mostly fine, but something below needs attention."));
    QCOMPARE(verdict_for(diagnostics::FAIL),
             QString("Found a blocking problem \u2014 see the [FAIL] line(s)."));
  }

  // A streaming phone heads the report, whatever else it holds; otherwise the verdict does.
  void headlines() {
    diagnostics::Report report;
    report.add("VPN adapter", diagnostics::WARN, "VPN/virtual adapter present: tun0");
    report.add("Last error (earlier)", diagnostics::INFO, "Rejected 192.168.1.31.");
    QCOMPARE(headline_for(report), VERDICT_WARN);
    report.streaming = diagnostics::Streaming{"Anna's iPhone", "192.168.1.20", 184};
    QCOMPARE(headline_for(report),
             QString("Connected: Anna's iPhone (192.168.1.20) \u2014 streaming, 184 pictures so "
                     "far."));
    report.streaming->phone.clear();  // a phone that sent no name
    QCOMPARE(headline_for(report),
             QString("Connected: 192.168.1.20 \u2014 streaming, 184 pictures so far."));
  }

  void opensAtOnceAndTheGuiKeepsPaintingWhileACommandOverrunsItsLimit() {
    PaintingView view;
    view.show();
    const SlowCommands slow("29.321");
    auto stats = std::make_shared<receiver::StreamStats>();
    DiagnosticsDialog dialog(7000, false, stats, nullptr, slow.options(Seconds(2.0)));
    dialog.show();

    // The constructor returned before any check ran to its end.
    QVERIFY(dialog.running());
    QCOMPARE(dialog.verdict(), CHECKING_TEXT);
    QCOMPARE(dialog.report_text(), QString());
    QVERIFY(!button(dialog, "Copy")->isEnabled());
    QVERIFY(!button(dialog, "Run again")->isEnabled());

    // While the command sleeps, the view goes on painting.
    QTRY_VERIFY(*slow.inside == 1);
    const int before = view.paints;
    QTRY_VERIFY(view.paints >= before + 10);
    QCOMPARE(slow.inside->load(), 1);
    QVERIFY(dialog.running());

    // The limit ends the command; the report comes without what it would have said.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.running(), 15000);
    QVERIFY(*slow.done >= 1);
    QVERIFY(!testing_support::process_with_arg(slow.marker));
    QCOMPARE(dialog.verdict(), VERDICT_FAIL);
    const QString text = dialog.report_text();
    QVERIFY2(text.startsWith("[FAIL] Listener: Not started"), qPrintable(text));
    QVERIFY2(!text.contains("Firewall"), qPrintable(text));
    QVERIFY(text.contains("[WARN] Phone connection: No phone has connected yet since Start."));
    QVERIFY(button(dialog, "Copy")->isEnabled());
  }

  void closingWhileARunGoesOnIsSafe() {
    const SlowCommands slow("29.654");
    auto stats = std::make_shared<receiver::StreamStats>();
    {
      auto dialog = std::make_unique<DiagnosticsDialog>(7000, false, stats, nullptr,
                                                        slow.options(Seconds(1.0)));
      dialog->show();
      QTRY_VERIFY(*slow.inside == 1);
    }  // closed and gone while the worker sleeps
    // The worker finishes, posts nothing to the dead dialog, and lets go of the counters.
    QTRY_VERIFY_WITH_TIMEOUT(stats.use_count() == 1, 15000);
    QTest::qWait(50);  // any stray post would be delivered here
    QVERIFY(!testing_support::process_with_arg(slow.marker));
  }

  void copyAndRunAgainWithFreshCounters() {
    diagnostics::test::RecordedSystem system;
    auto stats = std::make_shared<receiver::StreamStats>();
    DiagnosticsDialog dialog(7000, false, stats, nullptr, quiet_system(system));
    QTRY_VERIFY(!dialog.running());
    QVERIFY(dialog.report_text().contains("No phone has connected yet since Start."));

    button(dialog, "Copy")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), dialog.report_text());

    stats->connections = 1;
    stats->authenticated = 1;
    stats->set_last_phone("Anna's iPhone");
    stats->set_last_peer("192.168.1.20");
    button(dialog, "Run again")->click();
    QVERIFY(dialog.running());
    QCOMPARE(dialog.verdict(), CHECKING_TEXT);
    QTRY_VERIFY(!dialog.running());
    QVERIFY2(dialog.report_text().contains(
                 "[OK]   Phone connection: 1 connection(s), 1 paired; most recent phone: Anna's "
                 "iPhone (192.168.1.20).\n[FAIL] Video data: Paired, but no video was received."),
             qPrintable(dialog.report_text()));
  }

  void otherSourcesGetTheirNoteWithoutAVerdict() {
    DiagnosticsDialog dialog;
    QVERIFY(!dialog.running());
    QCOMPARE(dialog.verdict(), QString());
    QCOMPARE(dialog.report_text(), OTHER_SOURCE_TEXT);
    QCOMPARE(dialog.windowTitle(), QString("Orvella diagnostics"));
  }

  // Writes what the dialog looks like, checking and done, to look at.
  void renderings() {
    const UniqueFd listener = sys::listen_tcp4(0, 4);
    const int port = sys::local_port(listener.get());
    diagnostics::test::RecordedSystem system;
    const std::string cmd(diagnostics::FIREWALL_CMD);
    system.output(cmd, "--state", "running");
    system.output(cmd, "--get-active-zones", "public\n  interfaces: Wi-Fi\n");
    system.output(cmd, "--zone=public --list-all",
                  "public (active)\n  target: default\n  services: ssh dhcpv6-client\n"
                  "  ports: \n  rich rules: \n");
    Options options = quiet_system(system);
    options.port_check_limit = Seconds(0.3);
    auto stats = std::make_shared<receiver::StreamStats>();
    stats->connections = 3;
    stats->authenticated = 1;
    stats->auth_failures = 2;
    stats->bytes_in = 3 * 1048576 + 200000;
    stats->frames = 184;
    stats->rejected = 1;
    stats->set_last_phone("Anna's iPhone");
    stats->set_last_peer("192.168.1.20");
    stats->set_last_rejected("100.64.0.7 \u2014 not a private (home/office) network address");

    DiagnosticsDialog dialog(port, true, stats, nullptr, options);
    dialog.show();
    QVERIFY(QDir().mkpath(ORVELLA_UI_RENDER_DIR));
    QVERIFY(dialog.grab().save(QString(ORVELLA_UI_RENDER_DIR) + "/diagnostics_checking.png"));
    QTRY_VERIFY(!dialog.running());
    QCOMPARE(dialog.verdict(), VERDICT_WARN);
    QVERIFY(dialog.grab().save(QString(ORVELLA_UI_RENDER_DIR) + "/diagnostics_report.png"));

    // The phone streams now, after a wrong key from elsewhere.
    stats->set_current("Anna's iPhone", "192.168.1.20");
    stats->set_last_error("Rejected 192.168.1.31: not paired (wrong key).");
    dialog.run_again();
    QTRY_VERIFY(!dialog.running());
    QCOMPARE(dialog.verdict(), QString("Connected: Anna's iPhone (192.168.1.20) \u2014 streaming, "
                                       "184 pictures so far."));
    QVERIFY(dialog.grab().save(QString(ORVELLA_UI_RENDER_DIR) + "/diagnostics_streaming.png"));

    DiagnosticsDialog other;
    other.show();
    QVERIFY(other.grab().save(QString(ORVELLA_UI_RENDER_DIR) + "/diagnostics_other_source.png"));
  }
};

ORVELLA_GUI_TEST(TestDiagnosticsDialog);

}  // namespace orvella::ui

#include "test_diagnostics_dialog.moc"
