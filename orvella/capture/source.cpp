#include "orvella/capture/source.h"

#include <optional>
#include <utility>

namespace orvella::capture {
namespace {

bool put_decoded(FrameSlot& slot, std::span<const std::uint8_t> view, int width, int height,
                 int stride) {
  QImage img = qimage_from_buffer(view, width, height, stride);
  if (img.isNull()) return false;
  slot.put(std::move(img));
  return true;
}

}  // namespace

Source::Source(QObject* parent) : QObject(parent) {
  connect(slot.get(), &FrameSlot::frame_available, this, &Source::_deliver);
}

std::shared_ptr<decoder::DecoderHost> Source::make_decoder(decoder::ErrorCallback on_error,
                                                           std::function<void()> on_picture,
                                                           std::string child_exe) {
  // The copies outlive every restart of the decoder child: each restart brings a reader thread
  // of its own, and copies made with fresh memory on each would stay behind in the allocator.
  auto copies = std::make_shared<PictureCopies>();
  return std::make_shared<decoder::DecoderHost>(
      [slot = slot, copies, on_picture = std::move(on_picture)](const decoder::Frame& frame) {
        QImage img = copies->image_of(frame);
        if (img.isNull()) return;
        slot->put(std::move(img));
        if (on_picture) on_picture();
      },
      std::move(on_error), mono_now, std::move(child_exe));
}

void Source::_on_decoded(std::span<const std::uint8_t> view, int width, int height, int stride) {
  put_decoded(*slot, view, width, height, stride);
}

void Source::_deliver() {
  if (std::optional<QImage> img = slot->take()) emit frame_ready(*img);
}

}  // namespace orvella::capture
