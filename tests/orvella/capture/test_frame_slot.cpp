#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvella/capture/frame_slot.h"
#include "orvella/capture/source.h"
#include "orvella/decoder/host.h"
#include "tests/support/h264_test_stream.h"
#include "tests/support/qtest_registry.h"

namespace orvella::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pixel (x, y) of picture `seed`: blue x, green y, red seed, alpha 5; row padding is 0xee.
Bytes bgra_buffer(int width, int height, int stride, std::uint8_t seed) {
  Bytes buf(static_cast<std::size_t>(stride) * height, 0xee);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &buf[static_cast<std::size_t>(y) * stride + x * 4];
      px[0] = static_cast<std::uint8_t>(x);
      px[1] = static_cast<std::uint8_t>(y);
      px[2] = seed;
      px[3] = 5;
    }
  }
  return buf;
}

bool image_matches(const QImage& img, int width, int height, std::uint8_t seed) {
  if (img.isNull() || img.width() != width || img.height() != height) return false;
  if (img.format() != QImage::Format_RGB32) return false;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (qRed(img.pixel(x, y)) != seed || qGreen(img.pixel(x, y)) != (y & 0xff) ||
          qBlue(img.pixel(x, y)) != (x & 0xff))
        return false;
    }
  }
  return true;
}

bool shows(const QImage& img, const test::Picture& ref) {
  if (img.width() != ref.width || img.height() != ref.height) return false;
  for (int y = 0; y < ref.height; ++y) {
    if (std::memcmp(img.constScanLine(y),
                    ref.bgra.data() + static_cast<std::size_t>(y) * ref.width * 4,
                    static_cast<std::size_t>(ref.width) * 4) != 0)
      return false;
  }
  return true;
}

// The address ranges of the decoder's shared memory mapped in this process.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segment_ranges() {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/memfd:orvella-") == std::string::npos) continue;
    std::uintptr_t begin = 0, end = 0;
    std::sscanf(line.c_str(), "%lx-%lx", &begin, &end);
    ranges.emplace_back(begin, end);
  }
  return ranges;
}

int mapped_segments() {
  return static_cast<int>(segment_ranges().size());
}

bool in_shared_memory(const QImage& img) {
  const auto at = reinterpret_cast<std::uintptr_t>(img.constBits());
  for (const auto& [begin, end] : segment_ranges()) {
    if (at >= begin && at + img.sizeInBytes() <= end) return true;
  }
  return false;
}

QImage image_of(std::uint8_t seed) {
  Bytes buf = bgra_buffer(4, 3, 16, seed);
  return qimage_from_buffer(buf, 4, 3, 16);
}

// The smallest source: what start() and stop() do is not under test here.
class PlainSource : public Source {
 public:
  void start() override { emit running_changed(true); }
  void stop() override {
    slot->clear();
    emit running_changed(false);
  }
};

// A source fed by a real decoder host, as the network and USB sources are.
class DecodingSource : public Source {
 public:
  ~DecodingSource() override { host->stop(); }
  void start() override {}
  void stop() override {
    host->stop();
    slot->clear();
  }
  std::shared_ptr<decoder::DecoderHost> host = make_decoder();
};

}  // namespace

class TestCapture : public QObject {
  Q_OBJECT

 private slots:
  void image_is_one_deep_copy() {
    Bytes buf = bgra_buffer(5, 4, 20, 77);
    QImage img = qimage_from_buffer(buf, 5, 4, 20);
    QVERIFY(image_matches(img, 5, 4, 77));
    QCOMPARE(img.pixel(2, 3) >> 24, 0xffu);  // the fourth byte is ignored
    std::memset(buf.data(), 0, buf.size());
    QVERIFY(image_matches(img, 5, 4, 77));
  }

  void image_drops_row_padding_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("stride");
    QTest::newRow("tight") << 7 << 28;
    QTest::newRow("4 bytes of padding") << 7 << 32;
    QTest::newRow("rows rounded to 64") << 7 << 64;
    QTest::newRow("wide padding") << 3 << 200;
  }
  void image_drops_row_padding() {
    QFETCH(int, width);
    QFETCH(int, stride);
    Bytes buf = bgra_buffer(width, 6, stride, 9);
    QImage img = qimage_from_buffer(buf, width, 6, stride);
    QVERIFY(image_matches(img, width, 6, 9));
  }

  void image_refuses_bad_geometry_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("stride");
    QTest::addColumn<int>("bytes");
    QTest::newRow("zero width") << 0 << 4 << 16 << 64;
    QTest::newRow("zero height") << 4 << 0 << 16 << 64;
    QTest::newRow("negative stride") << 4 << 4 << -16 << 64;
    QTest::newRow("row shorter than width") << 4 << 4 << 12 << 64;
    QTest::newRow("buffer one byte short") << 4 << 4 << 16 << 63;
  }
  void image_refuses_bad_geometry() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, stride);
    QFETCH(int, bytes);
    Bytes buf(static_cast<std::size_t>(bytes), 1);
    QVERIFY(qimage_from_buffer(buf, width, height, stride).isNull());
  }

  void last_row_needs_no_padding() {
    Bytes buf = bgra_buffer(4, 3, 32, 3);
    buf.resize(32 * 2 + 16);  // the last row ends at width * 4
    QVERIFY(image_matches(qimage_from_buffer(buf, 4, 3, 32), 4, 3, 3));
  }

  void three_puts_one_delivery_of_the_third() {
    PlainSource source;
    std::atomic<int> notified{0};
    connect(
        source.slot.get(), &FrameSlot::frame_available, this, [&] { ++notified; },
        Qt::DirectConnection);
    QSignalSpy ready(&source, &Source::frame_ready);
    std::thread([&] {
      for (std::uint8_t seed : {1, 2, 3}) source.slot->put(image_of(seed));
    }).join();
    QCOMPARE(notified.load(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(ready.count(), 1);
    QVERIFY(image_matches(ready.at(0).at(0).value<QImage>(), 4, 3, 3));
    QVERIFY(!source.slot->take());
    QCOMPARE(source.slot->replaced(), 2);
  }

  void take_rearms_the_notification() {
    FrameSlot slot;
    QSignalSpy available(&slot, &FrameSlot::frame_available);
    slot.put(image_of(1));
    std::optional<QImage> first = slot.take();
    QVERIFY(first && image_matches(*first, 4, 3, 1));
    slot.put(image_of(2));
    QCOMPARE(available.count(), 2);
    std::optional<QImage> second = slot.take();
    QVERIFY(second && image_matches(*second, 4, 3, 2));
    QVERIFY(!slot.take());
    QCOMPARE(slot.replaced(), 0);
  }

  void clear_while_queued_delivers_nothing() {
    PlainSource source;
    QSignalSpy ready(&source, &Source::frame_ready);
    std::thread([&] { source.slot->put(image_of(1)); }).join();  // queues one delivery
    source.slot->clear();
    QCoreApplication::processEvents();
    QCOMPARE(ready.count(), 0);
    // The clear took the slot, so the next picture notifies again.
    std::thread([&] { source.slot->put(image_of(2)); }).join();
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(image_matches(ready.at(0).at(0).value<QImage>(), 4, 3, 2));
  }

  void worker_pictures_arrive_on_the_gui_thread_newest_only() {
    PlainSource source;
    std::atomic<int> notified{0};
    connect(
        source.slot.get(), &FrameSlot::frame_available, this, [&] { ++notified; },
        Qt::DirectConnection);
    std::vector<QImage> shown;
    bool on_gui_thread = true;
    connect(&source, &Source::frame_ready, this, [&](const QImage& img) {
      on_gui_thread = on_gui_thread && QThread::currentThread() == thread();
      shown.push_back(img);
    });
    const Bytes buf = bgra_buffer(6, 5, 32, 0);
    std::thread worker([&] {
      for (int seed = 1; seed <= 50; ++seed) {
        Bytes b = bgra_buffer(6, 5, 32, static_cast<std::uint8_t>(seed));
        source._on_decoded(b, 6, 5, 32);
        std::memset(b.data(), 0, b.size());  // the buffer is free as soon as the call returns
      }
    });
    worker.join();
    QCoreApplication::processEvents();
    QVERIFY(on_gui_thread);
    QCOMPARE(shown.size(), std::size_t{1});  // the GUI never ran in between: one delivery
    QCOMPARE(notified.load(), 1);
    QVERIFY(image_matches(shown.back(), 6, 5, 50));
  }

  void frame_with_a_hold_is_shown_in_place_until_the_last_copy_goes() {
    Bytes buf = bgra_buffer(5, 4, 32, 7);
    auto hold = std::make_shared<int>(0);
    {
      QImage img = qimage_from_frame({buf, 5, 4, 32, hold});
      QVERIFY(image_matches(img, 5, 4, 7));
      QCOMPARE(img.constBits(), buf.data());  // no copy
      QCOMPARE(hold.use_count(), 2);
      QImage copy = img;
      img = QImage();
      QCOMPARE(hold.use_count(), 2);  // the copy still shows it
      // Writing detaches: the shared picture is never written through an image.
      copy.setPixel(0, 0, 0xff000000);
      QCOMPARE(buf[2], std::uint8_t{7});
      QCOMPARE(hold.use_count(), 1);  // the written copy owns its pixels
    }
    QCOMPARE(hold.use_count(), 1);
  }

  void frame_without_a_hold_or_with_odd_rows_is_copied_data() {
    QTest::addColumn<bool>("with_hold");
    QTest::addColumn<int>("stride");
    QTest::newRow("no hold") << false << 32;
    QTest::newRow("rows not 32-bit aligned") << true << 22;
  }
  void frame_without_a_hold_or_with_odd_rows_is_copied() {
    QFETCH(bool, with_hold);
    QFETCH(int, stride);
    Bytes buf = bgra_buffer(5, 4, stride, 9);
    auto hold = std::make_shared<int>(0);
    QImage img = qimage_from_frame({buf, 5, 4, stride, with_hold ? hold : nullptr});
    QVERIFY(image_matches(img, 5, 4, 9));
    QVERIFY(img.constBits() != buf.data());
    QCOMPARE(hold.use_count(), 1);
    std::memset(buf.data(), 0, buf.size());
    QVERIFY(image_matches(img, 5, 4, 9));
  }

  void frame_with_bad_geometry_is_null_and_keeps_no_hold() {
    Bytes buf(63, 1);
    auto hold = std::make_shared<int>(0);
    QVERIFY(qimage_from_frame({buf, 4, 4, 16, hold}).isNull());
    QCOMPARE(hold.use_count(), 1);
  }

  // Pictures without a hold are copied into a few buffers that come back as their last image
  // goes, on any thread: a restarted decoder's new reader thread copies into the same memory as
  // the reader before it, instead of leaving picture-sized blocks in an allocator arena of its
  // own. A buffer still shown is never written, and a set that is all in use falls back to a
  // plain copy.
  void copies_without_a_hold_reuse_a_few_buffers_across_threads() {
    PictureCopies copies;
    Bytes first = bgra_buffer(6, 5, 32, 1);
    // The earlier reader: its copy goes back once the GUI drops it, while the thread lives on.
    const std::uint8_t* used = nullptr;
    std::thread earlier([&] {
      QImage img = copies.image_of({first, 6, 5, 32, nullptr});
      QVERIFY(image_matches(img, 6, 5, 1));
      used = img.constBits();
    });
    earlier.join();

    std::vector<QImage> shown;
    std::thread later([&] {
      for (std::uint8_t seed = 2; seed < 2 + PictureCopies::BUFFERS + 1; ++seed) {
        Bytes buf = bgra_buffer(6, 5, 32, seed);
        shown.push_back(copies.image_of({buf, 6, 5, 32, nullptr}));
        std::memset(buf.data(), 0, buf.size());
      }
    });
    later.join();
    QCOMPARE(shown.front().constBits(), used);
    std::set<const std::uint8_t*> buffers;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      QVERIFY(image_matches(shown[i], 6, 5, static_cast<std::uint8_t>(2 + i)));
      buffers.insert(shown[i].constBits());
    }
    // All in use at once: the last one is a plain copy of its own.
    QCOMPARE(buffers.size(), shown.size());
    // One given back on the GUI thread is the next one used; writing to an image copies it
    // first, so that the buffer stays as it was shown.
    QImage written = shown[1];
    written.setPixel(0, 0, 0xff000000);
    const std::uint8_t* second = shown[1].constBits();
    shown[1] = QImage();
    QVERIFY(image_matches(shown[0], 6, 5, 2));
    QCOMPARE(copies.image_of({first, 6, 5, 32, nullptr}).constBits(), second);
    // Another size starts a new set; images of the old size stay valid.
    Bytes larger = bgra_buffer(8, 6, 32, 9);
    QImage other = copies.image_of({larger, 8, 6, 32, nullptr});
    QVERIFY(image_matches(other, 8, 6, 9));
    QVERIFY(image_matches(shown[2], 6, 5, 4));
    // Images may outlive the set.
    std::optional<PictureCopies> gone(std::in_place);
    QImage kept = gone->image_of({first, 6, 5, 32, nullptr});
    gone.reset();
    QVERIFY(image_matches(kept, 6, 5, 1));
  }

  void bad_pictures_are_not_put() {
    PlainSource source;
    const Bytes buf(8, 0);
    source._on_decoded(buf, 4, 4, 16);
    QVERIFY(!source.slot->take());
  }

  void queued_is_the_queued_connection() { QCOMPARE(Source::_queued(), Qt::QueuedConnection); }

  // What the frame view does: it keeps the last image for repaints, and here a second holder
  // keeps the first one as well. Both are shown from the decoder's shared memory, stay
  // unchanged while decoding goes on, and outlive the source and its decoder.
  void decoded_images_are_shown_in_place_and_stay_unchanged() {
    const test::EncodedStream stream = test::encode_stream(320, 640, 8, {.gop = 8});
    const std::vector<test::Picture> ref = test::reference_decode(stream.aus);
    QImage first;
    QImage last;
    int shown = 0;
    {
      DecodingSource source;
      connect(&source, &Source::frame_ready, this, [&](const QImage& img) {
        last = img;
        ++shown;
      });
      int owner = 0;
      QVERIFY(source.host->configure(&owner, 320, 640));
      for (std::size_t i = 0; i < stream.aus.size(); ++i) {
        std::thread([&] { source.host->submit_au(&owner, stream.aus[i], stream.idr[i]); }).join();
        QTRY_COMPARE_WITH_TIMEOUT(shown, static_cast<int>(i) + 1, 30000);
        QVERIFY(shows(last, ref[i]));
        if (i == 0) {
          first = last;
          QVERIFY(in_shared_memory(first));
        }
      }
      QVERIFY(shows(first, ref[0]));
    }
    // Source and decoder are gone; the images are not.
    QVERIFY(shows(first, ref[0]));
    QVERIFY(shows(last, ref.back()));
    first = QImage();
    last = QImage();
    QCOMPARE(mapped_segments(), 0);
  }

  void decoded_stream_reaches_frame_ready() {
    const test::EncodedStream stream = test::encode_stream(320, 640, 4, {.gop = 4});
    const std::vector<test::Picture> ref = test::reference_decode(stream.aus);
    DecodingSource source;
    QSignalSpy ready(&source, &Source::frame_ready);
    int owner = 0;
    QVERIFY(source.host->configure(&owner, 320, 640));
    // Submitted from a worker, as a network session does.
    std::thread session([&] {
      for (std::size_t i = 0; i < stream.aus.size(); ++i)
        source.host->submit_au(&owner, stream.aus[i], stream.idr[i]);
    });
    session.join();
    auto shows_last_picture = [&] {
      if (ready.isEmpty()) return false;
      QImage img = ready.last().at(0).value<QImage>();
      if (img.width() != 320 || img.height() != 640) return false;
      for (int y = 0; y < 640; ++y) {
        if (std::memcmp(img.constScanLine(y), ref.back().bgra.data() + y * 320 * 4, 320 * 4))
          return false;
      }
      return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(shows_last_picture(), 30000);
    source.stop();
    QVERIFY(!source.host->alive());
  }
};

ORVELLA_GUI_TEST(TestCapture);

}  // namespace orvella::capture

#include "test_frame_slot.moc"
