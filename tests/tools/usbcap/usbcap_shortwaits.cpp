// usbcap with its waits shortened, for the end-to-end tests whose runs would otherwise wait
// them out in real seconds: an activation poll that runs out (60 pauses of 500 ms), release
// waits that time out (3 s each). Everything but this main is the program's own code, and the
// tests still run the shipped helper wherever they do not wait, including one case of each
// kind at its real durations.

#include <chrono>

#include "tools/usbcap/program.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  usbcap::Timing timing;
  timing.activation.pause = 20ms;
  // Long enough for the simulated device to send its release notices under a sanitizer.
  timing.processor.releaseWait = 1s;
  timing.adapter.closingWriteWait = 200ms;
  timing.adapter.cancelWait = 500ms;
  return usbcap::Run(argc, argv, timing);
}
