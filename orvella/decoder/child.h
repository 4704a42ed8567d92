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
// Runs the child, confined, until its command pipe ends and returns its exit status (a confined
// child ends the process itself, skipping the handlers that run at exit), or returns nullopt
// when the executable was not started in decoder-child mode. Looks at argv[1] only.
std::optional<int> run_child_if_requested(int argc, char** argv);

// The child's main loop over its two pipe ends. Returns 0 when the command pipe ended, non-zero
// after a failure that ends the child (a segment that cannot be mapped, a decoder that cannot
// be made, a report that cannot be written). Without `sandbox` it changes nothing process-wide,
// so tests and fuzzers can run it on a thread. With it, the child confines its whole process
// (confine_child()) right before it handles its first unit; only a process of its own may ask
// for that.
int child_main(int cmd_fd, int result_fd, bool sandbox = false);

// How the child confines itself once set up, right before its first unit; stand-ins for the
// child in tests use it to be confined exactly like it. Closes every descriptor above standard
// error but the two channels (the segment's descriptor is closed once it is mapped), sets the
// limits, loads the system-call filter (sys/sandbox.h), which reports a refused call on
// `result_fd` as "denied" before the process ends with SIGSYS, and reports "sandbox" there.
// Without a sandbox it says why once on standard error and the child decodes unconfined.
// False when the report cannot be written. Blocks at most 30 s, for that report.
bool confine_child(int cmd_fd, int result_fd);

// The end of a child's main(): returns `rc`, except that a confined process ends at once with
// it, before the handlers that run at exit (AddressSanitizer's leak check, for one, stops the
// threads with ptrace, which the filter forbids).
int end_child(int rc);

}  // namespace orvella::decoder
