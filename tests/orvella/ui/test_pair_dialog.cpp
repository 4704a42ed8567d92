// The pairing dialog on the offscreen platform: its QR code read back by a real scanner
// (zbarimg), its address list over fixed adapters, and Forget against a recording target and
// against the network source with ovl1-phone as the phone.

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "orvella/capture/network.h"
#include "orvella/pairing/identity.h"
#include "orvella/ui/pair_dialog.h"
#include "tests/support/local_pc.h"
#include "tests/support/phone_runner.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/temp_dir.h"

// Registering LocalNetwork with Qt's metatype system lets it be a QTest data column (addColumn and
// QFETCH) in address_list and copy_link.
Q_DECLARE_METATYPE(orvella::ui::LocalNetwork)

namespace orvella::ui {
namespace {

using testing_support::free_port;
using testing_support::TempDir;
using namespace std::chrono_literals;

// The limit in milliseconds for the QTRY_*_WITH_TIMEOUT waits on the ovl1-phone helper, so 60
// seconds.
constexpr int PHONE_MS = 60000;

// The exact text the "qr" label shows when the address list is empty. address_list and
// this_machines_own_interfaces compare against it.
const QString NO_NETWORK =
    "No Wi-Fi or Ethernet network found.\n(VPN and virtual adapters are ignored.)\nConnect this "
    "PC to the same network as the iPhone.";

// A pairing target that keeps its identity and port in memory and counts set_identity calls in
// `installed`. The Forget tests read that count: it stays 0 after No or after a key that could not
// be stored, and becomes 1 after a successful Yes.
class RecordingTarget : public pairing::PairingTarget {
 public:
  RecordingTarget(pairing::Identity identity, int port)
      : _identity(std::move(identity)), _port(port) {}
  const pairing::Identity& identity() const override { return _identity; }
  int port() const override { return _port; }
  void set_identity(pairing::Identity identity) override {
    _identity = std::move(identity);
    ++installed;
  }
  int installed = 0;

 private:
  pairing::Identity _identity;
  int _port;
};

struct Iface {
  // One fixed adapter with one IPv4 address and its mask, in dotted form.
  std::string name, ip, mask;
};

// Builds a LocalNetwork from fixed adapters. Each adapter gets a single IPv4 address and is marked
// up. Both lambdas capture copies, so every call returns the same snapshot and route. An empty
// `route` means there is no default route.
LocalNetwork network_of(std::vector<Iface> ifaces, std::optional<std::string> route) {
  netinfo::AdapterSnapshot snapshot;
  for (const Iface& i : ifaces) {
    snapshot.adapters.push_back({i.name, {{netinfo::AddressFamily::ipv4, i.ip, i.mask}}});
    snapshot.is_up[i.name] = true;
  }
  return {[snapshot] { return std::optional(snapshot); }, [route] { return route; }};
}

// One Wi-Fi adapter and no default route, so the list has the single entry 192.168.1.5. It is used
// wherever the host in the link does not matter.
const LocalNetwork ONE_WIFI = network_of({{"Wi-Fi", "192.168.1.5", "255.255.255.0"}}, {});

template <class W>
W* child(QWidget& dialog, const char* name) {
  // A missing widget stops the whole run through qFatal instead of returning null. A renamed
  // objectName then fails here, not later as a crash.
  W* w = dialog.findChild<W*>(name);
  if (w == nullptr) qFatal("no widget %s", name);
  return w;
}

QString link_of(PairDialog& d) {
  // The link field's text is the full pairing link the dialog built; it is empty when no address
  // is listed.
  return child<QLineEdit>(d, "link")->text();
}
QImage qr_of(PairDialog& d) {
  // The QR label's pixmap as an image, ready to save for zbarimg or to compare with another image.
  return child<QLabel>(d, "qr")->pixmap().toImage();
}

// Every parameter of a pairing link by name.
std::map<QString, QString> params(const QString& link) {
  std::map<QString, QString> out;
  // Only the text after the first '?' is parsed. FullyEncoded keeps values percent-encoded, as
  // they appear in the link. If a key repeats, its last value wins.
  for (const auto& [key, value] : QUrlQuery(link.section('?', 1)).queryItems(QUrl::FullyEncoded))
    out[key] = value;
  return out;
}

// The pairing key a link carries (URL-safe base64 without padding).
pairing::PairingKey target_key(const QString& link) {
  // Decodes "k" as URL-safe base64 that may lack padding. If from_bytes rejects the decoded bytes,
  // a default PairingKey comes back, so a later comparison fails instead of throwing.
  const QByteArray k = QByteArray::fromBase64(
      params(link)["k"].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(k.constData()),
                               static_cast<std::size_t>(k.size()));
  return pairing::PairingKey::from_bytes(bytes).value_or(pairing::PairingKey());
}

// What a phone camera would read: the image decoded by zbarimg, or an error text. Started
// through the program's own process facility (posix_spawn), not QProcess, whose fork
// ThreadSanitizer cannot follow in a process with threads.
QString scan(const QImage& img) {
  // The temporary directory and the PNG in it are removed when scan returns, which is after
  // zbarimg has finished reading the file.
  QTemporaryDir dir;
  const QString path = dir.filePath("qr.png");
  // Failures come back as text in angle brackets, so QCOMPARE prints them as the mismatching
  // value.
  if (!img.save(path)) return "<cannot save>";
  testing_support::ProgramRun run;
  try {
    // --raw prints only the decoded data and --quiet drops the summary line. The run is limited to
    // 20 seconds.
    run = testing_support::run_program("zbarimg", {"--raw", "--quiet", path.toStdString()},
                                       Seconds(20.0));
  } catch (const std::exception& e) {
    // An exception thrown while starting the program becomes a readable hint in the comparison.
    return QString("<%1: install zbar-tools>").arg(e.what());
  }
  // Any nonzero exit status is reported with its number instead of the output.
  if (run.status != 0) return QString("<zbarimg: status %1>").arg(run.status);
  QString out = QString::fromStdString(run.out);
  // zbarimg ends its output with a newline. Dropping it lets the text equal the link exactly.
  if (out.endsWith('\n')) out.chop(1);
  return out;
}

// Answers the next question box with `button` once it shows, noting what it asked.
struct Question {
  // What the box showed when it was answered; a test can compare these after its click returns.
  QString title, text;
  QMessageBox::StandardButtons buttons;
};
// Must be armed before the click that opens the box: the box is modal, so the click does not
// return until the box closes. The timer fires inside the box's own event loop. It tries every 10
// ms, up to 200 more times. If no visible box appears in that time, nothing is clicked and `asked`
// keeps its old contents. `asked` is captured by reference, so the caller's Question must outlive
// the timer.
void answer_next_question(QMessageBox::StandardButton button, Question& asked, int tries = 200) {
  QTimer::singleShot(10, [button, &asked, tries] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      // Hidden boxes are skipped, so a box that has already closed is never answered again.
      if (box == nullptr || !box->isVisible()) continue;
      asked = {box->windowTitle(), box->text(), box->standardButtons()};
      box->button(button)->click();
      return;
    }
    // Each retry schedules a fresh timer instead of looping, so events keep flowing between
    // attempts.
    if (tries > 0) answer_next_question(button, asked, tries - 1);
  });
}

// Reads the whole file as raw bytes. A missing file gives an empty vector.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Does nothing unless ORVELLA_UI_SNAPSHOTS names a directory. Showing the dialog and processing
// events lets the layout settle before grab renders it.
void save_for_review(QWidget& dialog, const QString& name) {
  const QByteArray dir = qgetenv("ORVELLA_UI_SNAPSHOTS");
  if (dir.isEmpty()) return;
  dialog.show();
  QCoreApplication::processEvents();
  dialog.grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// A wait of zero seconds makes this a non-blocking check that the phone process has finished.
bool ready(const std::future<receiver::test::PhoneRun>& phone) {
  return phone.wait_for(0s) == std::future_status::ready;
}

}  // namespace

class TestPairDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> _dir;
  std::optional<pairing::Identity> _identity;

 private slots:
  // Runs before each test function. Each test gets a new directory and an identity named "Studio
  // PC", so each starts with its own pairing.key.
  void init() {
    _dir = std::make_unique<TempDir>();
    _identity = pairing::load_or_create(_dir->path(), "Studio PC");
  }
  // Runs after each test function and removes that test's directory.
  void cleanup() { _dir.reset(); }

  void code_scans_to_the_link_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("short") << "Studio PC";
    // 64 characters of several scripts: about 600 characters of link once percent-encoded.
    QTest::newRow("long non-ASCII name")
        << QString("Präsentationsrechner Großer Saal — Bühne Ω 会议室 第二投影仪 Ünïcødé ✓✓✓")
               .left(64);
  }
  void code_scans_to_the_link() {
    QFETCH(QString, name);
    // The identity comes from the same directory, under the data row's name. Port 7000 is what the
    // "port" label and the link's p parameter must show.
    RecordingTarget target(pairing::load_or_create(_dir->path(), name.toStdString()), 7000);
    PairDialog dialog(target, nullptr, ONE_WIFI);
    const QString link = link_of(dialog);
    // The host is ONE_WIFI's only address and the port is the target's. Parameters after fp are
    // not checked here.
    QVERIFY(link.startsWith("orvella://pair?v=1&h=192.168.1.5&p=7000&fp="));
    // The scanner must read the link back unchanged, including the long percent-encoded name row.
    QCOMPARE(scan(qr_of(dialog)), link);
    QCOMPARE(child<QLabel>(dialog, "pc_name")->text(), name);
    QCOMPARE(child<QLabel>(dialog, "port")->text(), QString("7000"));
    // A cursor at 0 keeps the start of a long link in view.
    QCOMPARE(child<QLineEdit>(dialog, "link")->cursorPosition(), 0);
    // The snapshot name comes from the data tag, with spaces turned into underscores.
    save_for_review(dialog, "pair_dialog_" + QString(QTest::currentDataTag()).replace(' ', '_'));
  }

  void module_size_follows_the_module_count_data() {
    QTest::addColumn<int>("chars");
    QTest::addColumn<int>("px");
    // "modules" is the expected width in modules including the quiet zone, and "scale" is pixels
    // per module.
    QTest::addColumn<int>("modules");  // 0: any count above 150
    QTest::addColumn<int>("scale");
    // 170 bytes need version 9 at level M: 53 modules, 61 with the quiet zone.
    QTest::newRow("61 modules") << 170 << 300 << 61 << 4;
    // The same code with twice the requested size must grow to 9 pixels per module: 61 × 9 = 549
    // pixels wide.
    QTest::newRow("61 modules, larger picture") << 170 << 600 << 61 << 9;
    // 1500 characters need more than 150 modules. The row expects 2 pixels per module even with
    // 300 pixels asked for.
    QTest::newRow("more than 150 modules") << 1500 << 300 << 0 << 2;
    // A 10-pixel request still expects 2 pixels per module, so the picture comes out larger than
    // asked.
    QTest::newRow("tiny picture asked for") << 170 << 10 << 61 << 2;
  }
  void module_size_follows_the_module_count() {
    QFETCH(int, chars);
    QFETCH(int, px);
    QFETCH(int, modules);
    QFETCH(int, scale);
    QString text;
    // The letters are fixed but varied, stepping 7 places through the alphabet: i = 0, 1, 2 give
    // 'a', 'h', 'o'.
    for (int i = 0; i < chars; ++i) text += QChar('a' + (i * 7) % 26);
    const QImage img = qr_pixmap(text, px).toImage();
    QCOMPARE(img.width(), img.height());
    // The finder pattern's corner sits right after the 4-module quiet zone.
    int corner = 0;
    while (corner < img.width() && img.pixel(corner, corner) == qRgb(255, 255, 255)) ++corner;
    // At 4 pixels per module the quiet zone is 16 pixels, so corner = 16: 16 % 4 = 0 and 16 / 4 =
    // 4, the scale.
    QCOMPARE(corner % 4, 0);
    QCOMPARE(corner / 4, scale);
    // The whole width is a number of modules times the scale, for example 61 × 4 = 244.
    QCOMPARE(img.width() % scale, 0);
    if (modules > 0) {
      QCOMPARE(img.width() / scale, modules);
    } else {
      QVERIFY(img.width() / scale > 150);
    }
    // Pure black modules on pure white: no grey edges from smoothing.
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width(); ++x) {
        const QRgb c = img.pixel(x, y);
        if (c != qRgb(0, 0, 0) && c != qRgb(255, 255, 255))
          QFAIL("a pixel neither black nor white");
      }
    }
    // The image must still decode to the exact text, whatever size it was drawn at.
    QCOMPARE(scan(img), text);
  }

  void address_list_data() {
    QTest::addColumn<LocalNetwork>("network");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("enabled");
    const Iface wifi{"Wi-Fi", "192.168.1.5", "255.255.255.0"};
    const Iface ethernet{"Ethernet", "10.0.0.7", "255.0.0.0"};
    // Each row gives the adapters, the expected entries in order, the selected index, and whether
    // the list can be changed.
    QTest::newRow("none") << network_of({}, {}) << QStringList() << -1 << false;
    // A failed enumeration gives an empty list even though a default route exists.
    QTest::newRow("enumeration failed")
        << LocalNetwork{[] { return std::nullopt; },
                        [] { return std::optional<std::string>("192.168.1.5"); }}
        << QStringList() << -1 << false;
    // A single entry is selected but the list is disabled, since there is nothing to choose.
    QTest::newRow("one") << network_of({wifi}, "192.168.1.5")
                         << QStringList({"192.168.1.5  (Wi-Fi)"}) << 0 << false;
    // The entry whose address matches the default route is selected, here index 1.
    QTest::newRow("two, default route on the second")
        << network_of({wifi, ethernet}, "10.0.0.7")
        << QStringList({"192.168.1.5  (Wi-Fi)", "10.0.0.7  (Ethernet)"}) << 1 << true;
    // The route's address matches no listed entry, so the first entry is selected. The tailscale0
    // adapter is not listed.
    QTest::newRow("two, default route through a VPN")
        << network_of({wifi, ethernet, {"tailscale0", "10.1.2.3", "255.255.255.255"}},
                      "100.100.1.1")
        << QStringList({"192.168.1.5  (Wi-Fi)", "10.0.0.7  (Ethernet)"}) << 0 << true;
  }
  void address_list() {
    QFETCH(LocalNetwork, network);
    QFETCH(QStringList, labels);
    QFETCH(int, selected);
    QFETCH(bool, enabled);
    RecordingTarget target(*_identity, 7000);
    PairDialog dialog(target, nullptr, network);
    auto* list = child<QComboBox>(dialog, "addresses");
    QStringList shown;
    for (int i = 0; i < list->count(); ++i) shown << list->itemText(i);
    QCOMPARE(shown, labels);
    QCOMPARE(list->currentIndex(), selected);
    QCOMPARE(list->isEnabled(), enabled);
    auto* qr = child<QLabel>(dialog, "qr");
    if (labels.isEmpty()) {
      QCOMPARE(qr->text(), NO_NETWORK);
      QVERIFY(qr->pixmap().isNull());
      QCOMPARE(link_of(dialog), QString());
      save_for_review(dialog, "pair_dialog_no_network");
    } else {
      // Each entry carries its IP as item data, and the link's h parameter must equal the selected
      // one.
      const QString ip = list->currentData().toString();
      QCOMPARE(params(link_of(dialog))["h"], ip);
      QCOMPARE(scan(qr_of(dialog)), link_of(dialog));
    }
    // The rest of the dialog works either way.
    QCOMPARE(child<QLabel>(dialog, "pc_name")->text(), QString("Studio PC"));
    QCOMPARE(child<QLabel>(dialog, "port")->text(), QString("7000"));
  }

  void this_machines_own_interfaces() {
    // Whatever networks the machine running the tests has; a build machine often has none.
    const std::vector<netinfo::LanInterface> real = netinfo::lan_interfaces();
    RecordingTarget target(*_identity, 7000);
    PairDialog dialog(target);
    auto* list = child<QComboBox>(dialog, "addresses");
    QCOMPARE(list->count(), static_cast<int>(real.size()));
    // The list can only be changed when there are at least two entries.
    QCOMPARE(list->isEnabled(), real.size() > 1);
    if (real.empty()) {
      QCOMPARE(child<QLabel>(dialog, "qr")->text(), NO_NETWORK);
      QCOMPARE(link_of(dialog), QString());
      // Filling the clipboard first shows that Copy replaces it with the empty link rather than
      // leaving it alone.
      QApplication::clipboard()->setText("something copied earlier");
      child<QPushButton>(dialog, "copy")->click();
      QCOMPARE(QApplication::clipboard()->text(), QString());
    } else {
      QCOMPARE(scan(qr_of(dialog)), link_of(dialog));
    }
  }

  void choosing_another_address_renders_again() {
    RecordingTarget target(*_identity, 7000);
    // The default route selects Ethernet (index 1) first. Choosing index 0 must rebuild both the
    // link and the code.
    PairDialog dialog(target, nullptr,
                      network_of({{"Wi-Fi", "192.168.1.5", "255.255.255.0"},
                                  {"Ethernet", "10.0.0.7", "255.0.0.0"}},
                                 "10.0.0.7"));
    const QString before = link_of(dialog);
    const QImage code_before = qr_of(dialog);
    child<QComboBox>(dialog, "addresses")->setCurrentIndex(0);
    const QString after = link_of(dialog);
    QCOMPARE(params(before)["h"], QString("10.0.0.7"));
    QCOMPARE(params(after)["h"], QString("192.168.1.5"));
    QCOMPARE(QString(after).replace("192.168.1.5", "10.0.0.7"), before);
    QVERIFY(qr_of(dialog) != code_before);
    QCOMPARE(scan(qr_of(dialog)), after);
  }

  void copy_link_data() {
    QTest::addColumn<LocalNetwork>("network");
    QTest::newRow("a network") << ONE_WIFI;
    // With no network, Copy must put the empty link on the clipboard.
    QTest::newRow("no network") << network_of({}, {});
  }
  void copy_link() {
    QFETCH(LocalNetwork, network);
    RecordingTarget target(*_identity, 7000);
    PairDialog dialog(target, nullptr, network);
    QApplication::clipboard()->setText("something copied earlier");
    child<QPushButton>(dialog, "copy")->click();
    QCOMPARE(QApplication::clipboard()->text(), link_of(dialog));
  }

  void forget_asks_and_no_changes_nothing() {
    RecordingTarget target(*_identity, 7000);
    PairDialog dialog(target, nullptr, ONE_WIFI);
    const QString link = link_of(dialog);
    const auto key_file = file_bytes(_dir->path() / "pairing.key");
    Question asked;
    // With No, neither the link, the target's count nor the stored key file may change.
    answer_next_question(QMessageBox::No, asked);
    child<QPushButton>(dialog, "forget")->click();
    QCOMPARE(asked.title, QString("Forget paired phones"));
    QCOMPARE(asked.text, QString("Every phone paired with this PC will stop working until it "
                                 "scans the new QR code. Continue?"));
    QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(link_of(dialog), link);
    QCOMPARE(target.installed, 0);
    QCOMPARE(file_bytes(_dir->path() / "pairing.key"), key_file);
  }

  // Yes must install exactly one new identity and change only the k parameter of the link.
  void forget_yes_replaces_only_the_key() {
    RecordingTarget target(*_identity, 7000);
    PairDialog dialog(target, nullptr, ONE_WIFI);
    const QString link = link_of(dialog);
    Question asked;
    answer_next_question(QMessageBox::Yes, asked);
    child<QPushButton>(dialog, "forget")->click();
    QCOMPARE(target.installed, 1);
    auto before = params(link);
    auto after = params(link_of(dialog));
    QVERIFY(after["k"] != before["k"]);
    // 43 characters is 32 bytes in unpadded base64: 32 × 8 = 256 bits, and 256 / 6 = 42.67,
    // rounded up to 43.
    QCOMPARE(after["k"].size(), 43);
    before.erase("k");
    after.erase("k");
    QCOMPARE(after, before);
    // The new key is the stored one, and the code carries it.
    const auto stored = file_bytes(_dir->path() / "pairing.key");
    // The bytes written to pairing.key are the new key that was given to the target.
    QVERIFY(std::equal(stored.begin(), stored.end(), target.identity().k.bytes().begin(),
                       target.identity().k.bytes().end()));
    QCOMPARE(scan(qr_of(dialog)), link_of(dialog));
    QVERIFY(child<QLabel>(dialog, "forget_error")->isHidden());
  }

  void forget_that_cannot_store_keeps_the_old_key_and_says_so() {
    RecordingTarget target(*_identity, 7000);
    PairDialog dialog(target, nullptr, ONE_WIFI);
    const QString link = link_of(dialog);
    const auto key_file = file_bytes(_dir->path() / "pairing.key");
    dialog.show();  // the message appears in a dialog that is already open
    QCoreApplication::processEvents();
    // The key is written through pairing.key.tmp; a folder in its place makes that fail.
    std::filesystem::create_directory(_dir->path() / "pairing.key.tmp");
    Question asked;
    answer_next_question(QMessageBox::Yes, asked);
    child<QPushButton>(dialog, "forget")->click();
    // Lets the dialog lay itself out again after the error label appears.
    QCoreApplication::processEvents();
    QCOMPARE(asked.title, QString("Forget paired phones"));
    QCOMPARE(target.installed, 0);
    QCOMPARE(link_of(dialog), link);
    QCOMPARE(file_bytes(_dir->path() / "pairing.key"), key_file);
    auto* error = child<QLabel>(dialog, "forget_error");
    QVERIFY(!error->isHidden());
    QVERIFY2(error->text().startsWith("The pairing key was NOT replaced (cannot create "),
             qPrintable(error->text()));
    QVERIFY(error->text().contains("Phones paired before can still connect."));
    // The dialog made room for it: nothing overlaps the code.
    const QRect code = child<QLabel>(dialog, "qr")->geometry();
    // The code keeps at least 320 pixels of height and stays above the "pc_name" label.
    QVERIFY(code.height() >= 320);
    QVERIFY(code.bottom() < child<QLabel>(dialog, "pc_name")->geometry().top());
    auto* forget = child<QPushButton>(dialog, "forget");
    // The button's top is mapped into dialog coordinates because the button may sit in a nested
    // layout. This puts it in the same coordinates as the label's geometry.
    QVERIFY(error->geometry().bottom() < forget->mapTo(&dialog, QPoint(0, 0)).y());
    // The label is at least as tall as its wrapped text needs at its current width.
    QVERIFY(error->height() >= error->heightForWidth(error->width()));
    save_for_review(dialog, "pair_dialog_forget_failed");

    // Once the folder is fixed, trying again works and the message goes away.
    std::filesystem::remove(_dir->path() / "pairing.key.tmp");
    answer_next_question(QMessageBox::Yes, asked);
    child<QPushButton>(dialog, "forget")->click();
    // The retry installs exactly one identity, hides the error and changes the link.
    QCOMPARE(target.installed, 1);
    QVERIFY(error->isHidden());
    QVERIFY(link_of(dialog) != link);
  }
};

ORVELLA_GUI_TEST(TestPairDialog);

// The dialog on the network source itself, as the main window opens it while that source is
// current.
class TestPairingTheNetworkSource : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> _dir;
  // A fresh identity for each test function, stored in `_dir`.
  std::optional<pairing::Identity> _identity;

  static QString on_loopback(QString link) {
    return link.replace("&h=192.168.1.5&", "&h=127.0.0.1&");
  }

 private slots:
  void initTestCase() {
    // The whole class is skipped when no phone helper binary was built.
    if (std::string(receiver::test::PHONE_BIN).empty()) QSKIP("ovl1-phone is not built here");
  }
  void init() {
    _dir = std::make_unique<TempDir>();
    _identity = pairing::load_or_create(_dir->path(), "Studio PC");
  }
  void cleanup() { _dir.reset(); }

  void forget_drops_the_session_and_only_the_new_key_pairs() {
    const int port = free_port();
    // The source listens on a free port with the test identity, so the dialog's link carries that
    // port.
    capture::NetworkCapture source(port, *_identity, true);
    QStringList statuses;
    // Every status text is collected for the checks on disconnect and rejection messages.
    connect(&source, &capture::Source::status, this, [&](const QString& t) { statuses << t; });
    source.start();
    QVERIFY(source.listening());
    PairDialog dialog(source, nullptr, ONE_WIFI);
    const QString old_link = on_loopback(link_of(dialog));
    QCOMPARE(params(old_link)["p"], QString::number(port));
    // The first phone runs in the background with the old link for up to 20 seconds.
    auto first = receiver::test::start_phone(
        {"--link", old_link.toStdString(), "--name", "Phone A", "--seconds", "20"});
    // Waits until the source reports the connected phone's name.
    QTRY_COMPARE_WITH_TIMEOUT(source.phone_name(), QString("Phone A"), PHONE_MS);

    // A key that cannot be stored changes nothing: the session goes on with the old key.
    std::filesystem::create_directory(_dir->path() / "pairing.key.tmp");
    Question asked;
    answer_next_question(QMessageBox::Yes, asked);
    child<QPushButton>(dialog, "forget")->click();
    QVERIFY(!child<QLabel>(dialog, "forget_error")->isHidden());
    // After a Forget that could not store the key, the session must still be alive 300 ms later,
    // with the same phone, a running helper and an unchanged link.
    QTest::qWait(300);
    QCOMPARE(source.phone_name(), QString("Phone A"));
    QVERIFY(!ready(first));
    QCOMPARE(on_loopback(link_of(dialog)), old_link);
    std::filesystem::remove(_dir->path() / "pairing.key.tmp");

    answer_next_question(QMessageBox::Yes, asked);
    child<QPushButton>(dialog, "forget")->click();
    // The second Forget stores the key. The source then ends the session, and the helper reports
    // that the PC closed it.
    QTRY_VERIFY_WITH_TIMEOUT(ready(first), PHONE_MS);
    QVERIFY(first.get().summary["closed_by_pc"].get<bool>());
    QTRY_VERIFY(!statuses.filter("Phone disconnected (replaced). Listening on port").isEmpty());
    QCOMPARE(source.phone_name(), QString());
    const QString new_link = on_loopback(link_of(dialog));
    // The key the source now uses is the one the new link carries.
    QCOMPARE(source.identity().k, target_key(new_link));
    auto before = params(old_link);
    auto after = params(new_link);
    QVERIFY(before["k"] != after["k"]);
    before.erase("k");
    after.erase("k");
    QCOMPARE(after, before);

    // The phone that scanned the new code is admitted...
    const auto fresh = receiver::test::run_phone(
        {"--link", new_link.toStdString(), "--name", "Phone B", "--seconds", "1"});
    // run_phone blocks until the helper exits. On failure its output is shown.
    QVERIFY2(fresh.status == 0, (fresh.out + fresh.err).c_str());
    QVERIFY(fresh.summary["authenticated"].get<bool>());
    // ... and one still holding the old key is refused before its session.
    const auto stale =
        receiver::test::run_phone({"--link", old_link.toStdString(), "--seconds", "1"});
    // The phone with the old key exits with status 1 without authenticating, and the source
    // reports the rejection.
    QCOMPARE(stale.status, 1);
    QVERIFY(!stale.summary["authenticated"].get<bool>());
    QTRY_VERIFY(
        statuses.contains("Rejected a connection from 127.0.0.1 — that phone isn't "
                          "paired with this PC. Use “Pair iPhone”."));
    source.stop();
  }

  void damaged_identity_leaves_a_working_window() {
    // With the private key damaged, the source is built from ORVELLA_DATA_DIR. The variable is
    // unset on both paths, because QFAIL returns from the function at once.
    testing_support::damage_private_key(_identity->pem_path);
    qputenv("ORVELLA_DATA_DIR", QByteArray::fromStdString(_dir->path().string()));
    std::unique_ptr<capture::NetworkCapture> source;
    try {
      source = std::make_unique<capture::NetworkCapture>(7000);
    } catch (const std::exception& e) {
      qunsetenv("ORVELLA_DATA_DIR");
      QFAIL(e.what());
    }
    qunsetenv("ORVELLA_DATA_DIR");
    QSignalSpy status(source.get(), &capture::Source::status);
    source->start();
    // Starting fails without throwing: the source is not listening and its last status explains
    // why.
    QVERIFY(!source->listening());
    QVERIFY(status.last().at(0).toString().startsWith("Could not start listening: "));

    // The pairing dialog still opens on the stopped source, and Forget makes a new identity.
    PairDialog dialog(*source, nullptr, ONE_WIFI);
    const QString link = link_of(dialog);
    QCOMPARE(scan(qr_of(dialog)), link);
    Question asked;
    answer_next_question(QMessageBox::Yes, asked);
    child<QPushButton>(dialog, "forget")->click();
    QVERIFY(child<QLabel>(dialog, "forget_error")->isHidden());
    // Forget replaced the damaged identity. The source's key differs from the old one and matches
    // the key in the new link.
    QVERIFY(!(source->identity().k == _identity->k));
    QCOMPARE(source->identity().k, target_key(link_of(dialog)));
    QVERIFY(params(link_of(dialog))["k"] != params(link)["k"]);
  }
};

ORVELLA_GUI_TEST(TestPairingTheNetworkSource);

}  // namespace orvella::ui

#include "test_pair_dialog.moc"
