#pragma once

// Confinement of the decoder child. The child parses video from the network or a USB device,
// which may be crafted to exploit the decoder; once it has set itself up (decoder open, its
// threads started, the picture segment mapped, its channel ready) it gives up every right that
// decoding does not need, so that code smuggled in through a stream can neither read the user's
// files (the pairing key among them), nor reach the network, nor start or signal other
// processes. What it keeps: its own descriptors, memory without execute rights, threads of its
// own, futexes and clocks.
//
// Linux (sandbox_linux.cpp): no new privileges, every other descriptor closed, resource limits,
// and a seccomp-bpf filter whose list of allowed system calls is kept there with the reason for
// each. Any other call ends the process with SIGSYS.
// Windows, when the decoder is ported: a job object that allows no child processes, a
// restricted token at untrusted integrity and a desktop of its own for the child.
// macOS, when the decoder is ported: a sandbox profile that denies file, network and process
// operations, entered by the child before its first unit.

#include <span>
#include <string>

namespace orvella::sys {

// Whether the system can confine a process at all (Linux: the kernel offers seccomp filters).
// Changes nothing.
bool sandbox_available();

// Told, from a signal handler on the offending thread, which system call the filter refused,
// just before the process ends with SIGSYS. Must use async-signal-safe calls only (write).
using DeniedHandler = void (*)(long syscall_number);

struct Confinement {
  bool confined = false;
  std::string why_not;  // when not confined: what failed, for the log
};

// Confines the calling process for the rest of its life to decoding: closes every descriptor
// above standard error except `keep`, forbids new privileges, processes and descriptors beyond
// one more than `keep` needs (room for a segment that arrives), and loads the filter on all of
// its threads. When the filter cannot be loaded the process goes on unconfined (the descriptors
// are closed and the limits set all the same) and the result says why. Call it once, from a
// process of its own: never from a test runner or fuzzer that must go on doing other things.
Confinement confine_to_decoding(std::span<const int> keep, DeniedHandler on_denied);

}  // namespace orvella::sys
