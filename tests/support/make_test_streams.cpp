// Encodes the streams the test processes of one run share (shared_streams.h) into the folder
// given as the only argument. CTest runs it as a fixture before the tests that read them.

#include <cstdio>
#include <exception>

#include "tests/support/shared_streams.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_test_streams FOLDER\n");
    return 2;
  }
  try {
    orvella::test::write_shared_streams(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_streams: %s\n", e.what());
    return 1;
  }
  return 0;
}
