#include "tests/support/qtest_registry.h"

#include <QApplication>
#include <QTest>
#include <vector>

namespace orvella::test {
namespace {

std::vector<GuiTestFactory>& registry() {
  static std::vector<GuiTestFactory> factories;
  return factories;
}

}  // namespace

bool register_gui_test(GuiTestFactory factory) {
  registry().push_back(std::move(factory));
  return true;
}

int run_gui_tests(int argc, char** argv) {
  QApplication app(argc, argv);
  int failed = 0;
  // ORVELLA_QTEST_CLASSES=TestA,TestB runs only those classes (names without namespace).
  const QStringList only =
      qEnvironmentVariable("ORVELLA_QTEST_CLASSES").split(',', Qt::SkipEmptyParts);
  for (const auto& make : registry()) {
    std::unique_ptr<QObject> test = make();
    const QString name = QString::fromLatin1(test->metaObject()->className()).section("::", -1);
    if (!only.isEmpty() && !only.contains(name)) continue;
    failed += QTest::qExec(test.get(), argc, argv) != 0 ? 1 : 0;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace orvella::test
