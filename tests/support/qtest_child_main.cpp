#include "orvella/decoder/child.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/test_process_log.h"

int main(int argc, char** argv) {
  // Tests that start a DecoderHost need this executable to double as the decoder child.
  if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;
  orvella::test::note_test_process();
  return orvella::test::run_gui_tests(argc, argv);
}
