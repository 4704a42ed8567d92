#include "tests/support/qtest_registry.h"

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <string_view>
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
  std::vector<std::string_view> only;
  std::vector<std::string_view> skip;
  std::vector<char*> qtest_args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--only=")) {
      only.push_back(arg.substr(7));
    } else if (arg.starts_with("--skip=")) {
      skip.push_back(arg.substr(7));
    } else {
      qtest_args.push_back(argv[i]);
    }
  }
  int qtest_argc = static_cast<int>(qtest_args.size());
  qtest_args.push_back(nullptr);

  QApplication app(qtest_argc, qtest_args.data());
  const auto listed = [](const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  int failed = 0;
  for (const auto& make : registry()) {
    std::unique_ptr<QObject> test = make();
    const std::string_view name = test->metaObject()->className();
    if ((!only.empty() && !listed(only, name)) || listed(skip, name)) continue;
    failed += QTest::qExec(test.get(), qtest_argc, qtest_args.data()) != 0 ? 1 : 0;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace orvella::test
