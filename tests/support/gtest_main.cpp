#include <gtest/gtest.h>

#include "orvella/decoder/child.h"
#include "tests/support/test_process_log.h"

int main(int argc, char** argv) {
  if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;
  orvella::test::note_test_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
