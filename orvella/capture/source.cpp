#include "orvella/capture/source.h"

#include <optional>
#include <utility>

namespace orvella::capture {

Source::Source(QObject* parent) : QObject(parent) {
  connect(&slot, &FrameSlot::frame_available, this, &Source::_deliver);
}

void Source::_on_decoded(std::span<const std::uint8_t> view, int width, int height, int stride) {
  QImage img = qimage_from_buffer(view, width, height, stride);
  if (!img.isNull()) slot.put(std::move(img));
}

void Source::_deliver() {
  if (std::optional<QImage> img = slot.take()) emit frame_ready(*img);
}

}  // namespace orvella::capture
