#include "orvella/capture/frame_slot.h"

#include <cstring>
#include <utility>

namespace orvella::capture {

QImage qimage_from_buffer(std::span<const std::uint8_t> view, int width, int height, int stride) {
  if (width <= 0 || height <= 0 || stride <= 0) return {};
  const auto row = static_cast<std::size_t>(width) * 4;
  if (static_cast<std::size_t>(stride) < row) return {};
  const std::size_t needed = static_cast<std::size_t>(stride) * (height - 1) + row;
  if (view.size() < needed) return {};
  QImage img(width, height, QImage::Format_RGB32);
  if (img.isNull()) return {};
  // Row by row: the source rows may carry padding the image must not keep.
  for (int y = 0; y < height; ++y) {
    std::memcpy(img.scanLine(y), view.data() + static_cast<std::size_t>(stride) * y, row);
  }
  return img;
}

void FrameSlot::put(QImage img) {
  bool notify;
  std::optional<QImage> replaced;
  {
    std::lock_guard lock(_lock);
    replaced = std::exchange(_img, std::move(img));
    if (replaced) _replaced.fetch_add(1, std::memory_order_relaxed);
    notify = !_pending;
    _pending = true;
  }
  if (notify) emit frame_available();
}

std::optional<QImage> FrameSlot::take() {
  std::lock_guard lock(_lock);
  _pending = false;
  return std::exchange(_img, std::nullopt);
}

void FrameSlot::clear() {
  take();
}

}  // namespace orvella::capture
