#pragma once

// usbcap: lists iOS devices, switches one into its screen-capture configuration, or streams
// its screen as Annex-B H.264 on stdout. One command per run; see cli.h for the outputs.

#include "screencapture/activator.h"
#include "screencapture/messageprocessor.h"
#include "screencapture/usbadapter.h"

namespace usbcap {

// The helper's waits: the activation poll, the release waits of the close and the transport's
// limits. The program runs with these defaults. They are set in code and nowhere else, so
// nothing in the environment can change a shipped helper; only a test build of it
// (tests/tools/usbcap/usbcap_shortwaits.cpp) runs with shorter ones.
struct Timing {
  screencapture::ActivationPoll activation;
  screencapture::MessageProcessorOptions processor;
  screencapture::UsbAdapterOptions adapter;
};

// Runs the command that argv names and returns the exit status. Every thread the command
// started has ended by then, so the caller may return from main normally. Failures do not
// return: they end the process through fail() or a fatal log, as does a stream whose USB
// reader thread could not be waited for.
int Run(int argc, char** argv, const Timing& timing = {});

}  // namespace usbcap
