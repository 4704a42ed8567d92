#pragma once

// The decoder child: the program's own executable started by DecoderHost in decoder-child
// mode. It reads commands and H.264 from one pipe, decodes with FFmpeg, writes each picture as
// BGRA into the shared segment and reports it on a second pipe. No Qt here: the child must
// start without any GUI library.

#include <optional>
#include <string_view>

namespace orvella::decoder {

// The reserved first argument of decoder-child mode. The child's command pipe is descriptor
// CHILD_CMD_FD and its result pipe CHILD_RESULT_FD.
inline constexpr std::string_view CHILD_ARG = "--orvella-decoder-child";
inline constexpr int CHILD_CMD_FD = 3;
inline constexpr int CHILD_RESULT_FD = 4;

// The first statement of every main() whose executable may be started as the decoder child:
//
//   if (auto rc = orvella::decoder::run_child_if_requested(argc, argv)) return *rc;
//
// Runs the child until its command pipe ends and returns its exit status, or returns nullopt
// when the executable was not started in decoder-child mode. Looks at argv[1] only.
std::optional<int> run_child_if_requested(int argc, char** argv);

// The child's main loop over its two pipe ends. Returns 0 when the command pipe ended, non-zero
// after a failure that ends the child (a segment that cannot be mapped, a decoder that cannot
// be made, a report that cannot be written). Changes nothing process-wide, so tests can run it
// on a thread.
int child_main(int cmd_fd, int result_fd);

}  // namespace orvella::decoder
