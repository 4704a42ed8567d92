/*
 * Qt Test checks of the device profile table: the order, keys and display names of PROFILES,
 * lookup by key and by picture size, and which screen features and side buttons each entry
 * carries. Lookups return pointers into PROFILES itself, so the tests compare addresses as well as
 * keys. The size test is data-driven: Qt Test runs profile_for_a_picture_size_data first and then
 * runs profile_for_a_picture_size once per row, reading each row's values through QFETCH.
 */
#include <QTest>
#include <string>
#include <string_view>

#include "orvella/ui/profiles.h"
#include "tests/support/qtest_registry.h"

namespace orvella::ui {
namespace {

class TestProfiles : public QObject {
  Q_OBJECT

 private slots:
  // The Frame list shows these names, in this order; the en dash and the inch sign are the
  // characters themselves, not a hyphen or two apostrophes.
  void table_order_keys_and_names() {
    // The en dash escape is closed by splitting the literal, because a hex escape keeps taking hex
    // digits and would swallow the "14" that follows it.
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"iphone16promax", "iPhone 16 Pro Max"},
        {"iphone16pro", "iPhone 16 Pro"},
        {"iphone16", "iPhone 16 / 16 Plus"},
        {"iphone_notch",
         "iPhone 11\xE2\x80\x93"
         "14 (notch)"},
        {"ipadpro13", "iPad Pro 13\x22 (M4)"},
    };
    // The counts are compared first, so the indexed loop below cannot read past the end of
    // expected.
    QCOMPARE(PROFILES.size(), std::size(expected));
    for (std::size_t i = 0; i < PROFILES.size(); ++i) {
      QCOMPARE(PROFILES[i].key, expected[i].first);
      QCOMPARE(PROFILES[i].name, expected[i].second);
    }
  }

  // The default key has to name the first entry. A lookup returns the table's own element, so
  // pointer equality holds. An unknown key or an empty key yields nullptr.
  void default_profile_is_first_and_found_by_key() {
    QCOMPARE(PROFILES.front().key, DEFAULT_PROFILE);
    const DeviceProfile* found = find_profile(DEFAULT_PROFILE);
    QVERIFY(found == &PROFILES.front());
    QVERIFY(find_profile("ipadpro13") == &PROFILES.back());
    QVERIFY(find_profile("iphone17") == nullptr);
    QVERIFY(find_profile("") == nullptr);
  }

  // Each row gives a width, a height and the key expected back. Both orientations of a size match
  // the same profile. A one-pixel difference, 1178 or 1180 against 1179, still matches. Zero,
  // negative or unmatched shapes give an empty key.
  void profile_for_a_picture_size_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("key");  // empty: no profile is near
    QTest::newRow("exact, standing") << 1170 << 2532 << "iphone_notch";
    QTest::newRow("exact, lying") << 2532 << 1170 << "iphone_notch";
    QTest::newRow("exact iPad, lying") << 2752 << 2064 << "ipadpro13";
    QTest::newRow("exact 16 Pro Max") << 1320 << 2868 << "iphone16promax";
    // H.264 4:2:0 codes even sizes only: a 1179-wide screen arrives a pixel narrower or wider.
    QTest::newRow("odd width rounded down") << 1178 << 2556 << "iphone16";
    QTest::newRow("odd width rounded up") << 1180 << 2556 << "iphone16";
    QTest::newRow("odd width rounded up, lying") << 2556 << 1180 << "iphone16";
    QTest::newRow("half size") << 590 << 1278 << "iphone16";
    // Its shape is nearer the 16 Pro Max's; the simple scale says 16 Pro.
    QTest::newRow("half a 16 Pro, both sides rounded up") << 604 << 1312 << "iphone16pro";
    QTest::newRow("half the notch model") << 585 << 1266 << "iphone_notch";
    QTest::newRow("a third of the notch model") << 390 << 844 << "iphone_notch";
    QTest::newRow("iPad scaled to 1280 high: its shape") << 960 << 1280 << "ipadpro13";
    QTest::newRow("16:9, no phone's shape") << 1080 << 1920 << "";
    QTest::newRow("square") << 1000 << 1000 << "";
    QTest::newRow("nothing") << 0 << 0 << "";
    QTest::newRow("negative") << -1178 << 2556 << "";
  }
  // A null result becomes a null QString, which compares equal to the empty key of the no-match
  // rows.
  void profile_for_a_picture_size() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, key);
    const DeviceProfile* found = find_profile_for_screen(width, height);
    QCOMPARE(found ? QString::fromUtf8(found->key.data(), found->key.size()) : QString(), key);
  }

  // No profile may have both an island and a notch, and every button side must be exactly "left"
  // or "right".
  void islands_notches_and_buttons() {
    for (const DeviceProfile& p : PROFILES) {
      // A std::string is built so that the name, held as a string_view, is null-terminated for the
      // failure message.
      QVERIFY2(!(p.island && p.notch), std::string(p.name).c_str());
      for (const Button& b : p.buttons) QVERIFY(b.side == "left" || b.side == "right");
    }
    const DeviceProfile& ipad = *find_profile("ipadpro13");
    QVERIFY(!ipad.island && !ipad.notch);
    QCOMPARE(ipad.buttons.size(), std::size_t{2});
    for (const Button& b : ipad.buttons) QCOMPARE(b.side, std::string_view("right"));
    QVERIFY(find_profile("iphone_notch")->notch.has_value());
    QVERIFY(find_profile("iphone16")->island.has_value());
  }
};

ORVELLA_GUI_TEST(TestProfiles);

}  // namespace
}  // namespace orvella::ui

#include "test_profiles.moc"
