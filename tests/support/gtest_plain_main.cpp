#include <gtest/gtest.h>

#include "tests/support/test_process_log.h"

int main(int argc, char** argv) {
  orvella::test::note_test_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
