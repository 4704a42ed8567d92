#include <QApplication>
#include <QTest>
#include <vector>

#include "orvella/decoder/child.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/test_process_log.h"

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

}  // namespace orvella::test

int main(int argc, char** argv) {
  // Tests that start a DecoderHost need this executable to double as the decoder child.
  if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;
  orvella::test::note_test_process();
  QApplication app(argc, argv);
  int failed = 0;
  for (const auto& make : orvella::test::registry()) {
    std::unique_ptr<QObject> test = make();
    failed += QTest::qExec(test.get(), argc, argv) != 0 ? 1 : 0;
  }
  return failed == 0 ? 0 : 1;
}
