#pragma once

#include "screencapture/discovery.h"
#include "tools/usbcap/program.h"

namespace usbcap {

// The stream command: activates the device, captures its screen as Annex-B H.264 on stdout
// until SIGINT, SIGTERM or the end of stdin, then closes the session. With an audioFd (0 or
// more, checked by the caller) the device's sound goes there as s16le stereo 48 kHz PCM
// (audio_writer.h); without one the sound is dropped. Returns after a session
// that was set up and closed; set-up failures end the process through fail(). Returns false
// when the USB reader thread was still busy at the end (its consumer blocked on a full
// stdout), true when every thread the command started has ended.
bool stream(const screencapture::IosDevice& record, const Timing& timing, int audioFd = -1);

}  // namespace usbcap
