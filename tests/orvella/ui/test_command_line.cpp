// The GUI program's own options: what is taken out of the command line, what Qt gets, and
// the errors that end the program before any window opens.

#include <QTest>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvella/ui/command_line.h"
#include "tests/support/qtest_registry.h"

namespace orvella::ui {
namespace {

using Args = std::vector<std::string>;

}  // namespace

// Drives parse_command_line, help_text and selftest_report from tables: each *_data slot adds
// named columns and rows, and the matching slot runs once per row, reading them back by name with
// QFETCH.
class TestCommandLine : public QObject {
  Q_OBJECT

 private slots:
  // The parser keeps any whole number after --port as given, so 80 and -5 come back unchanged for
  // a later check to judge, and a value too long for any integer is expected back as 65536, one
  // past the highest port.
  void options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("packaged");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<int>("port");  // 0: none
    QTest::addColumn<QStringList>("rest");
    QTest::newRow("nothing") << QStringList{"Orvella"} << false << false << 0
                             << QStringList{"Orvella"};
    QTest::newRow("port") << QStringList{"Orvella", "--port", "7100"} << false << false << 7100
                          << QStringList{"Orvella"};
    QTest::newRow("port=N") << QStringList{"Orvella", "--port=7100"} << false << false << 7100
                            << QStringList{"Orvella"};
    // With port 0 the expected result is an empty optional: options() checks has_value() against
    // port != 0, so this row demands that no port was set.
    QTest::newRow("port 0 counts as not given")
        << QStringList{"Orvella", "--port", "0"} << false << false << 0 << QStringList{"Orvella"};
    QTest::newRow("below the range, left to the window")
        << QStringList{"Orvella", "--port", "80"} << false << false << 80 << QStringList{"Orvella"};
    QTest::newRow("negative") << QStringList{"Orvella", "--port", "-5"} << false << false << -5
                              << QStringList{"Orvella"};
    QTest::newRow("too many digits for any integer")
        << QStringList{"Orvella", "--port", "123456789012345678901234567890"} << false << false
        << 65536 << QStringList{"Orvella"};
    QTest::newRow("loopback in a development build")
        << QStringList{"Orvella", "--test-allow-loopback"} << false << true << 0
        << QStringList{"Orvella"};
    // In a packaged build the loopback flag is still taken out of rest but leaves allow_loopback
    // false, while --port works as usual.
    QTest::newRow("packaged build: loopback ignored, port kept")
        << QStringList{"Orvella", "--port", "7100", "--test-allow-loopback"} << true << false
        << 7100 << QStringList{"Orvella"};
    // Only the program's own options are removed; everything else reaches Qt in the order it was
    // given, with the program name kept first.
    QTest::newRow("the rest goes to Qt in order")
        << QStringList{"Orvella", "-platform", "xcb", "--port", "7100", "--test-allow-loopback",
                       "-style",  "fusion"}
        << false << true << 7100 << QStringList{"Orvella", "-platform", "xcb", "-style", "fusion"};
    QTest::newRow("the last port wins")
        << QStringList{"Orvella", "--port", "7100", "--port", "7200"} << false << false << 7200
        << QStringList{"Orvella"};
  }
  // Turns the row's QStringList into the std::vector<std::string> the parser takes, then checks
  // each field of the result.
  void options() {
    QFETCH(QStringList, args);
    QFETCH(bool, packaged);
    QFETCH(bool, loopback);
    QFETCH(int, port);
    QFETCH(QStringList, rest);
    Args in;
    for (const QString& a : args) in.push_back(a.toStdString());
    const CommandLine out = parse_command_line(in, packaged);
    QCOMPARE(out.allow_loopback, loopback);
    // The port is checked twice. For example, "--port 7100" gives value_or(0) == 7100 and
    // has_value() == true, matching 7100 != 0, while the "nothing" row needs both 0 and no value.
    QCOMPARE(out.port.value_or(0), port);
    QCOMPARE(out.port.has_value(), port != 0);
    QStringList got;
    for (const std::string& a : out.rest) got << QString::fromStdString(a);
    QCOMPARE(got, rest);
  }

  // The word after --port is always taken as its value, even when it starts with dashes. So
  // "--port --help" is an error, not a request for help, and the message quotes the value exactly,
  // including an empty one from "--port=".
  void bad_port_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing") << QStringList{"Orvella", "--port"} << "--port needs a port number";
    QTest::newRow("a word") << QStringList{"Orvella", "--port", "abc"}
                            << "--port needs a whole number, not 'abc'";
    QTest::newRow("a fraction") << QStringList{"Orvella", "--port", "7000.5"}
                                << "--port needs a whole number, not '7000.5'";
    QTest::newRow("empty") << QStringList{"Orvella", "--port="}
                           << "--port needs a whole number, not ''";
    QTest::newRow("a sign alone") << QStringList{"Orvella", "--port", "-"}
                                  << "--port needs a whole number, not '-'";
    QTest::newRow("the next option") << QStringList{"Orvella", "--port", "--test-allow-loopback"}
                                     << "--port needs a whole number, not '--test-allow-loopback'";
    QTest::newRow("--help as the value") << QStringList{"Orvella", "--port", "--help"}
                                         << "--port needs a whole number, not '--help'";
    // The error comes from "abc" before --help is reached, the opposite order from the "a bad port
    // after it" row in print_data.
    QTest::newRow("before --help") << QStringList{"Orvella", "--port", "abc", "--help"}
                                   << "--port needs a whole number, not 'abc'";
  }
  // A row passes only if std::invalid_argument is thrown with the exact text. A normal return hits
  // QFAIL, and any other exception type escapes the catch and fails the test.
  void bad_port() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    Args in;
    for (const QString& a : args) in.push_back(a.toStdString());
    try {
      parse_command_line(in, false);
      QFAIL("no error");
    } catch (const std::invalid_argument& e) {
      QCOMPARE(QString::fromStdString(e.what()), error);
    }
  }

  // --help and --version end the reading where they stand: what follows is never judged.
  void print_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("print");
    using P = CommandLine::Print;
    // The first element is the program name and is skipped; Qt's own options ask for nothing to be
    // printed.
    QTest::newRow("none") << QStringList{"Orvella", "-platform", "xcb"} << int(P::nothing);
    QTest::newRow("--help") << QStringList{"Orvella", "--help"} << int(P::help);
    QTest::newRow("-h") << QStringList{"Orvella", "-h"} << int(P::help);
    QTest::newRow("--version") << QStringList{"Orvella", "--version"} << int(P::version);
    QTest::newRow("a bad port after it")
        << QStringList{"Orvella", "--help", "--port", "abc"} << int(P::help);
    // The port before --version is read normally, and --help after it is never looked at, so
    // version wins.
    QTest::newRow("the first one wins")
        << QStringList{"Orvella", "--port", "7100", "--version", "--help"} << int(P::version);
    // Element zero is treated as the program name even when it reads "--help", so nothing is
    // printed.
    QTest::newRow("the program's own name is not an option")
        << QStringList{"--help"} << int(P::nothing);
  }
  // The Print values are stored and compared as int because the table column is declared as int.
  void print() {
    QFETCH(QStringList, args);
    QFETCH(int, print);
    Args in;
    for (const QString& a : args) in.push_back(a.toStdString());
    QCOMPARE(int(parse_command_line(in, false).print), print);
  }

  // A packaged release ignores --test-allow-loopback, so its help does not offer it.
  void help_offers_loopback_only_in_development() {
    QVERIFY(help_text(false).find("--test-allow-loopback") != std::string::npos);
    QVERIFY(help_text(true).find("--test-allow-loopback") == std::string::npos);
  }

  // selftest_report reads the same argument vector through its own function, separate from
  // parse_command_line.
  void selftest_report_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("report");  // empty: no self-test
    QTest::newRow("absent") << QStringList{"Orvella", "--port", "7100"} << QString();
    QTest::newRow("with a path") << QStringList{"Orvella", "--selftest", "out/report.json"}
                                 << "out/report.json";
    // When --selftest has no path, the report path falls back to "selftest.json".
    QTest::newRow("without a path") << QStringList{"Orvella", "--selftest"} << "selftest.json";
    QTest::newRow("after other options")
        << QStringList{"Orvella", "--test-allow-loopback", "--selftest", "r.json"} << "r.json";
    QTest::newRow("the program's own name is not an option")
        << QStringList{"--selftest"} << QString();
  }
  void selftest_report() {
    QFETCH(QStringList, args);
    QFETCH(QString, report);
    Args in;
    for (const QString& a : args) in.push_back(a.toStdString());
    // The ui:: prefix is needed because inside the class the name selftest_report first finds this
    // slot, which would hide the free function.
    const std::optional<std::filesystem::path> out = ui::selftest_report(in);
    QCOMPARE(out.has_value(), !report.isEmpty());
    if (out) QCOMPARE(QString::fromStdString(out->string()), report);
  }
};

ORVELLA_GUI_TEST(TestCommandLine);

}  // namespace orvella::ui

#include "test_command_line.moc"
