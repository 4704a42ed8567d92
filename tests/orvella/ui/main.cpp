#include <QApplication>
#include <QTest>
#include <memory>

#include "tests/orvella/ui/ui_tests.h"

// Every Qt Test class of orvella_ui_tests, run in one QApplication on the offscreen platform.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int failed = 0;
  for (const auto& make : orvella::ui::test::all_tests()) {
    std::unique_ptr<QObject> test = make();
    failed += QTest::qExec(test.get(), argc, argv) != 0 ? 1 : 0;
  }
  return failed == 0 ? 0 : 1;
}
