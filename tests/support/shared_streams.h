#pragma once

// The H.264 streams that many test processes of one run use. Encoding them takes longer than
// most tests, and CTest runs every test case in a process of its own, so a fixture encodes
// them once per run into a folder (make_test_streams) and every process reads them from
// there. Run by hand, without that folder, a process encodes what it needs itself.

#include <filesystem>

#include "tests/support/h264_test_stream.h"

namespace orvella::test {

enum class SharedStream {
  small,       // 320 x 640, 24 pictures, an IDR every 8
  wide,        // 640 x 1280, one IDR
  at_limit,    // 1186 x 2548, one IDR: 1170 x 2532 plus the slack
  too_wide,    // 1187 x 2532 (4:4:4, for the odd width), one IDR: one pixel over that
  nominal,     // 1170 x 2532, one IDR
  three_320,   // 320 x 640, 6 pictures, an IDR every 3
  three_1170,  // 1170 x 2532, 4 pictures, an IDR every 3, 4 slices per picture
  three_1920,  // 1920 x 1080, 4 pictures, an IDR every 3, 2 slices per picture
};

// The folder the fixture fills, named by this environment variable.
inline constexpr const char* SHARED_STREAMS_ENV = "ORVELLA_TEST_STREAMS";

// The stream, read from the fixture's folder when the variable names one that holds it,
// otherwise encoded in this process; kept for the rest of the process either way.
const EncodedStream& shared_stream(SharedStream which);

// Encodes every shared stream into `dir`, each through a temporary file and a rename.
void write_shared_streams(const std::filesystem::path& dir);

}  // namespace orvella::test
