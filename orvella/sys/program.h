#pragma once

// The running program itself: where its executable and its own resources are, and the
// terminal's requests to quit (Ctrl-C, a terminating signal) as something the event loop can
// wait on.

#include <filesystem>

#include "orvella/base/unique_fd.h"

namespace orvella::sys {

// The running executable's absolute path; empty when the system cannot tell.
std::filesystem::path executable_path();

// The folder of the program's own resources ("assets", and in a packaged Windows build
// "bin"), the first of these that holds an "assets" folder: the executable's folder (the build
// tree, a Windows or portable package); "share/orvella" beside it (an install under a prefix,
// bin/Orvella and share/orvella/assets); "Resources" beside it (a macOS bundle). Otherwise the
// executable's folder.
std::filesystem::path resource_dir();

// Same, for an executable at `exe`.
std::filesystem::path resource_dir_of(const std::filesystem::path& exe);

// Makes the first SIGINT, SIGTERM or SIGHUP write one byte to the returned descriptor
// (non-blocking, close-on-exec) instead of ending the process, so that the program can close
// its windows, stop its child processes and remove its shared memory. The handler then gives
// the signal back its default action: a second Ctrl-C ends a program that no longer
// responds. Call once, before any thread starts. Throws std::system_error.
UniqueFd catch_quit_signals();

}  // namespace orvella::sys
