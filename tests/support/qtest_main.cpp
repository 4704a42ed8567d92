#include "tests/support/qtest_registry.h"
#include "tests/support/test_process_log.h"

int main(int argc, char** argv) {
  orvella::test::note_test_process();
  return orvella::test::run_gui_tests(argc, argv);
}
