#include "orvella/capture/frame_slot.h"

#include <QStringList>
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

const QString TURN_KEY = QStringLiteral("orvella-turn");

// Qt's clean-up function for an image over a decoder picture: lets go of the hold.
void drop_hold(void* hold) {
  std::unique_ptr<Hold> owned(static_cast<Hold*>(hold));
}

// The image over the frame's pixels, or a copy of them, without its turn.
QImage qimage_over_frame(const decoder::Frame& f) {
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

}  // namespace

void set_picture_turn(QImage& img, PictureTurn turn) {
  img.setText(TURN_KEY, QStringLiteral("%1 %2").arg(turn.orientation).arg(turn.turn));
}

std::optional<PictureTurn> picture_turn_of(const QImage& img) {
  const QString text = img.text(TURN_KEY);
  if (text.isEmpty()) return std::nullopt;
  const QStringList parts = text.split(u' ');
  if (parts.size() != 2) return std::nullopt;
  bool ok_orientation = false;
  bool ok_turn = false;
  PictureTurn turn{parts[0].toInt(&ok_orientation), parts[1].toInt(&ok_turn)};
  if (!ok_orientation || !ok_turn) return std::nullopt;
  if (turn.orientation < 0 || turn.orientation > 3 || turn.turn < 0 || turn.turn >= 360 ||
      turn.turn % 90 != 0)
    return std::nullopt;
  return turn;
}

QSize decoded_size(const QImage& img) {
  const std::optional<PictureTurn> turn = picture_turn_of(img);
  return turn && turn->turn % 180 != 0 ? img.size().transposed() : img.size();
}

QImage qimage_from_frame(const decoder::Frame& f) {
  QImage img = qimage_over_frame(f);
  if (!img.isNull()) set_picture_turn(img, {f.orientation, f.turn});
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

namespace {

// The copy of image_of: into a free buffer of `pool`, or a plain copy when all are in use.
QImage copy_into(const std::shared_ptr<PictureCopies::Pool>& pool, const decoder::Frame& f) {
  if (!fits(f.view, f.width, f.height, f.stride)) return {};
  const auto row = static_cast<std::size_t>(f.width) * 4;
  const std::size_t size = row * static_cast<std::size_t>(f.height);
  auto lent = std::make_unique<Lent>();
  lent->pool = pool;
  lent->size = size;
  {
    std::lock_guard lock(pool->lock);
    if (pool->size != size) {
      pool->size = size;
      pool->made = 0;
      pool->free.clear();
    }
    if (!pool->free.empty()) {
      lent->buffer = std::move(pool->free.back());
      pool->free.pop_back();
    } else if (pool->made < PictureCopies::BUFFERS) {
      ++pool->made;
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

}  // namespace

QImage PictureCopies::image_of(const decoder::Frame& f) {
  if (f.hold) {
    QImage in_place = qimage_from_frame(f);
    if (!in_place.isNull()) return in_place;
  }
  // A copy carries the turn as the picture shown in place does.
  QImage img = copy_into(_pool, f);
  if (!img.isNull()) set_picture_turn(img, {f.orientation, f.turn});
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
