#pragma once

// The bridge between the threads that make pictures (a decoder host's reader thread, a capture
// thread) and the GUI thread that shows them: a QImage made on the worker (over the decoder's
// shared memory where it can, otherwise one copy), and a one-slot hand-off that keeps only the
// newest image and wakes the GUI thread at most once per image.

#include <QImage>
#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "orvella/decoder/frame.h"

namespace orvella::capture {

// Copies `height` rows of `width` BGRA pixels, `stride` bytes apart in `view`, into a new
// image of Format_RGB32 (each pixel the word 0xffRRGGBB; the fourth byte is ignored). The
// image owns its pixels, so the buffer may be reused once this returns. Gives a null image when
// the sizes are not positive, a row is shorter than width * 4 bytes or `view` is too short.
QImage qimage_from_buffer(std::span<const std::uint8_t> view, int width, int height, int stride);

// The decoder's picture as an image of Format_RGB32. With a hold, the image shows the picture
// where it lies, read-only (Qt copies it only if someone writes to it), and keeps the hold
// until the image and all its copies are gone, so it stays valid and unchanged for as long as
// anyone keeps it. Without one, or with rows Qt cannot use in place, it is a copy, as
// qimage_from_buffer makes it. Null under the same conditions as qimage_from_buffer.
QImage qimage_from_frame(const decoder::Frame& frame);

// Where the decoder's pictures that come without a hold are copied: a few buffers of the
// picture's size, each used again once the last image over it is gone. A fresh allocation per
// copy would leave picture-sized blocks behind in the allocator: it keeps freed memory per
// arena, and the reader thread of every restarted decoder may be given an arena of its own.
class PictureCopies {
 public:
  // Buffers kept of the current size: the picture being made, the one waiting in the frame
  // slot and the one on screen.
  static constexpr std::size_t BUFFERS = 3;

  PictureCopies();
  ~PictureCopies();
  PictureCopies(const PictureCopies&) = delete;
  PictureCopies& operator=(const PictureCopies&) = delete;

  // The picture as qimage_from_frame makes it, except that a copy goes into a free buffer of
  // this set (a fresh image only when all are in use). One thread at a time calls it (the
  // decoder host's reader); the images may be dropped on any thread, also after this is gone.
  QImage image_of(const decoder::Frame& frame);

  // Shared with the images, which hand their buffer back as the last copy goes (frame_slot.cpp).
  struct Pool;

 private:
  const std::shared_ptr<Pool> _pool;
};

// Holds the newest image not yet taken. put() from any thread; take() and clear() on the GUI
// thread. frame_available is emitted only when an image lands in a slot that has not been
// notified since the last take(), so the GUI's event queue holds at most one delivery per slot
// and a slow GUI skips pictures instead of queueing them.
class FrameSlot : public QObject {
  Q_OBJECT

 public:
  explicit FrameSlot(QObject* parent = nullptr) : QObject(parent) {}

  void put(QImage img);
  std::optional<QImage> take();
  void clear();

  // Images that put() discarded because a newer one came before the GUI took them: what a slow
  // GUI skipped. Read from any thread.
  std::int64_t replaced() const { return _replaced.load(std::memory_order_relaxed); }

 signals:
  void frame_available();

 private:
  std::mutex _lock;            // held only to exchange the two fields below, never while emitting
  std::optional<QImage> _img;  // guarded by _lock
  bool _pending = false;       // guarded by _lock: notified and not taken since
  std::atomic<std::int64_t> _replaced{0};
};

}  // namespace orvella::capture
