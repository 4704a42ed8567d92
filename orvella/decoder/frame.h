#pragma once

// One decoded picture as DecoderHost hands it to its frame callback.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace orvella::decoder {

// `view` holds `height` rows of `stride` bytes, BGRA, top row first, in shared memory that the
// host maps read-only. It is valid during the callback.
//
// `hold`, when set, keeps the picture valid and unchanged for as long as any copy of it lives:
// the memory stays mapped, also after the host stopped, and the child writes the picture's
// slot again only once the last copy is gone. Keeping one (in a QImage's clean-up function,
// say) shows the picture without copying it. Copies may be dropped on any thread; dropping the
// last one never blocks. `hold` is null when the picture must be copied during the call: the
// host always leaves the child one slot to convert into, so while the GUI side keeps the other
// slots' pictures, the next picture comes without one.
struct Frame {
  std::span<const std::uint8_t> view;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::shared_ptr<const void> hold;
  // The phone's orientation code (0 to 3) the picture's units were sent with, and the degrees
  // clockwise (0, 90, 180 or 270) the child has already turned it for that code: width and
  // height are those of the turned picture. They travel with the picture, so a picture is
  // never shown with the turn of another.
  int orientation = 0;
  int turn = 0;
};

// Receives each fresh picture on the host's reader thread.
using FrameCallback = std::function<void(const Frame& frame)>;

}  // namespace orvella::decoder
