#include "tests/support/qtest_registry.h"

int main(int argc, char** argv) {
  return orvella::test::run_gui_tests(argc, argv);
}
