#pragma once

// usbcap: lists iOS devices, switches one into its screen-capture configuration, or streams
// its screen as Annex-B H.264 on stdout. One command per run; see cli.h for the outputs.

namespace usbcap {

// Runs the command that argv names and returns the exit status. Every thread the command
// started has ended by then, so the caller may return from main normally. Failures do not
// return: they end the process through fail() or a fatal log, as does a stream whose USB
// reader thread could not be waited for.
int Run(int argc, char** argv);

}  // namespace usbcap
