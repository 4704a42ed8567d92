#pragma once

// Qt Test classes of orvella_gui_tests register themselves here; gui_main.cpp runs each of
// them with QTest::qExec inside one QApplication on the offscreen platform.
//
//   class TestSomething : public QObject { Q_OBJECT ... };
//   ORVELLA_GUI_TEST(TestSomething)

#include <QObject>
#include <functional>
#include <memory>

namespace orvella::test {

using GuiTestFactory = std::function<std::unique_ptr<QObject>()>;

// Returns a dummy value so that registration can run during static initialisation.
bool register_gui_test(GuiTestFactory factory);

}  // namespace orvella::test

#define ORVELLA_GUI_TEST(Class)                                            \
  [[maybe_unused]] static const bool orvella_gui_test_registered_##Class = \
      ::orvella::test::register_gui_test([] { return std::make_unique<Class>(); })
