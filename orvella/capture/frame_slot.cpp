#include "orvella/capture/frame_slot.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace orvella::capture {

namespace {

bool fits(std::span<const std::uint8_t> view, int width, int height, int stride) {
  if (width <= 0 || height <= 0 || stride <= 0) return false;
  const auto row = static_cast<std::size_t>(width) * 4;
  if (static_cast<std::size_t>(stride) < row) return false;
  return view.size() >= static_cast<std::size_t>(stride) * (height - 1) + row;
}

using Hold = std::shared_ptr<const void>;

// Qt's clean-up function for an image over a decoder picture: lets go of the hold.
void drop_hold(void* hold) {
  std::unique_ptr<Hold> owned(static_cast<Hold*>(hold));
}

}  // namespace

QImage qimage_from_frame(const decoder::Frame& f) {
  if (!fits(f.view, f.width, f.height, f.stride)) return {};
  // Qt reads 32-bit pixels in place only from aligned rows.
  const bool in_place =
      f.hold && f.stride % 4 == 0 &&
      reinterpret_cast<std::uintptr_t>(f.view.data()) % alignof(std::uint32_t) == 0;
  if (!in_place) return qimage_from_buffer(f.view, f.width, f.height, f.stride);
  auto hold = std::make_unique<Hold>(f.hold);
  // The const data makes the image read-only: writing to it detaches a copy first.
  QImage img(static_cast<const uchar*>(f.view.data()), f.width, f.height, f.stride,
             QImage::Format_RGB32, drop_hold, hold.get());
  if (img.isNull()) return qimage_from_buffer(f.view, f.width, f.height, f.stride);
  hold.release();  // now Qt's: drop_hold frees it with the last copy of the image
  return img;
}

QImage qimage_from_buffer(std::span<const std::uint8_t> view, int width, int height, int stride) {
  if (!fits(view, width, height, stride)) return {};
  const auto row = static_cast<std::size_t>(width) * 4;
  QImage img(width, height, QImage::Format_RGB32);
  if (img.isNull()) return {};
  // Row by row: the source rows may carry padding the image must not keep.
  for (int y = 0; y < height; ++y) {
    std::memcpy(img.scanLine(y), view.data() + static_cast<std::size_t>(stride) * y, row);
  }
  return img;
}

struct PictureCopies::Pool {
  std::mutex lock;
  std::size_t size = 0;  // guarded by lock: bytes of the buffers kept
  std::size_t made = 0;  // guarded by lock: buffers of that size made, free or in use
  std::vector<std::unique_ptr<std::uint8_t[]>> free;  // guarded by lock
};

namespace {

// What an image over a buffer of the set keeps, for Qt's clean-up function.
struct Lent {
  std::weak_ptr<PictureCopies::Pool> pool;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t size = 0;
};

// Runs as the last copy of the image goes, on whichever thread drops it. The buffer goes back
// unless the set has moved on to another size or is gone; then it is freed.
void give_back(void* info) {
  std::unique_ptr<Lent> lent(static_cast<Lent*>(info));
  std::shared_ptr<PictureCopies::Pool> pool = lent->pool.lock();
  if (!pool) return;
  std::lock_guard lock(pool->lock);
  if (lent->size == pool->size) pool->free.push_back(std::move(lent->buffer));
}

}  // namespace

PictureCopies::PictureCopies() : _pool(std::make_shared<Pool>()) {}

PictureCopies::~PictureCopies() = default;

QImage PictureCopies::image_of(const decoder::Frame& f) {
  QImage in_place = f.hold ? qimage_from_frame(f) : QImage();
  if (!in_place.isNull() || !fits(f.view, f.width, f.height, f.stride)) return in_place;
  const auto row = static_cast<std::size_t>(f.width) * 4;
  const std::size_t size = row * static_cast<std::size_t>(f.height);
  auto lent = std::make_unique<Lent>();
  lent->pool = _pool;
  lent->size = size;
  {
    std::lock_guard lock(_pool->lock);
    if (_pool->size != size) {
      _pool->size = size;
      _pool->made = 0;
      _pool->free.clear();
    }
    if (!_pool->free.empty()) {
      lent->buffer = std::move(_pool->free.back());
      _pool->free.pop_back();
    } else if (_pool->made < BUFFERS) {
      ++_pool->made;
      lent->buffer = std::make_unique<std::uint8_t[]>(size);
    }
  }
  // Every buffer is shown somewhere (a consumer keeps more pictures than usual): a plain copy.
  if (!lent->buffer) return qimage_from_buffer(f.view, f.width, f.height, f.stride);
  std::uint8_t* data = lent->buffer.get();
  for (int y = 0; y < f.height; ++y) {
    std::memcpy(data + row * static_cast<std::size_t>(y),
                f.view.data() + static_cast<std::size_t>(f.stride) * y, row);
  }
  // Read-only, like the pictures shown in place: writing to it detaches a copy first.
  QImage img(static_cast<const uchar*>(data), f.width, f.height, static_cast<qsizetype>(row),
             QImage::Format_RGB32, give_back, lent.get());
  // Should Qt refuse it, the buffer goes back with `lent`'s end instead.
  if (img.isNull()) return qimage_from_buffer(f.view, f.width, f.height, f.stride);
  lent.release();  // now Qt's: give_back runs with the last copy of the image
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
