#include <gtest/gtest.h>

#include "orvella/decoder/child.h"

int main(int argc, char** argv) {
  if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
