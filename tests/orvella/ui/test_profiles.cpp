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
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"iphone16promax", "iPhone 16 Pro Max"},
        {"iphone16pro", "iPhone 16 Pro"},
        {"iphone16", "iPhone 16 / 16 Plus"},
        {"iphone_notch",
         "iPhone 11\xE2\x80\x93"
         "14 (notch)"},
        {"ipadpro13", "iPad Pro 13\x22 (M4)"},
    };
    QCOMPARE(PROFILES.size(), std::size(expected));
    for (std::size_t i = 0; i < PROFILES.size(); ++i) {
      QCOMPARE(PROFILES[i].key, expected[i].first);
      QCOMPARE(PROFILES[i].name, expected[i].second);
    }
  }

  void default_profile_is_first_and_found_by_key() {
    QCOMPARE(PROFILES.front().key, DEFAULT_PROFILE);
    const DeviceProfile* found = find_profile(DEFAULT_PROFILE);
    QVERIFY(found == &PROFILES.front());
    QVERIFY(find_profile("ipadpro13") == &PROFILES.back());
    QVERIFY(find_profile("iphone17") == nullptr);
    QVERIFY(find_profile("") == nullptr);
  }

  void profile_for_a_screen_size_standing_or_lying() {
    QVERIFY(find_profile_for_screen(1170, 2532) == find_profile("iphone_notch"));
    QVERIFY(find_profile_for_screen(2532, 1170) == find_profile("iphone_notch"));
    QVERIFY(find_profile_for_screen(2752, 2064) == find_profile("ipadpro13"));
    QVERIFY(find_profile_for_screen(1320, 2868) == find_profile("iphone16promax"));
    QVERIFY(find_profile_for_screen(1170, 2556) == nullptr);  // one side only
    QVERIFY(find_profile_for_screen(585, 1266) == nullptr);   // half the size
    QVERIFY(find_profile_for_screen(0, 0) == nullptr);
  }

  void islands_notches_and_buttons() {
    for (const DeviceProfile& p : PROFILES) {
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
