#pragma once

// Qt Test classes register themselves here; run_gui_tests runs each of them with QTest::qExec
// inside one QApplication (on the offscreen platform under CTest). Link orvella_qtest_main, or
// orvella_qtest_child_main for an executable that must double as the decoder child.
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

// Runs every registered class; 0 when all passed. Two arguments of ours pick classes, so that
// CTest can run a slow class as a test of its own: --only=<class> and --skip=<class> (the
// class's full name, e.g. orvella::ui::TestRenderings; each may be given more than once).
// The remaining arguments go to QTest.
int run_gui_tests(int argc, char** argv);

}  // namespace orvella::test

#define ORVELLA_GUI_TEST(Class)                                            \
  [[maybe_unused]] static const bool orvella_gui_test_registered_##Class = \
      ::orvella::test::register_gui_test([] { return std::make_unique<Class>(); })
