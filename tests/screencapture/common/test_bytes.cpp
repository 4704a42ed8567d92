/*
 * Checks the endian read and write helpers against one fixed byte pattern, and checks that
 * ByteView shares ownership of its buffer, compares by content rather than by address, and takes a
 * moved-in vector without copying it.
 */
#include <gtest/gtest.h>

#include "screencapture/common/bytes.h"

namespace screencapture::common {
namespace {

using Buf = std::vector<std::uint8_t>;

TEST(ByteOrder, ReadsAndWrites) {
  // The last byte, 0x88, has its top bit set, and the 64-bit little-endian read must put it
  // unchanged into the top byte of the result.
  const Buf b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(ReadU16LE(b.data()), 0x0201);
  EXPECT_EQ(ReadU16BE(b.data()), 0x0102);
  EXPECT_EQ(ReadU32LE(b.data()), 0x04030201u);
  EXPECT_EQ(ReadU32BE(b.data()), 0x01020304u);
  EXPECT_EQ(ReadU64LE(b.data()), 0x8807060504030201u);

  Buf out(8);
  WriteU64LE(out.data(), 0x8807060504030201u);
  EXPECT_EQ(out, b);
  WriteF64LE(out.data(), -2.5);
  EXPECT_EQ(ReadF64LE(out.data()), -2.5);
  // 0x3F800000 is the IEEE-754 single-precision form of 1.0, stored here low byte first.
  const Buf one = {0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(ReadF32LE(one.data()), 1.0f);
}

TEST(ByteView, SubViewsKeepTheBufferAlive) {
  auto buffer = std::make_shared<const Buf>(Buf{1, 2, 3, 4, 5});
  ByteView whole(buffer);
  ByteView middle = whole.sub(1, 3);
  ByteView tail = whole.sub(4);
  // Once the caller's pointer and the whole view are both dropped, the sub-views are the only
  // owners left, so their reads show that they hold the buffer themselves.
  buffer.reset();
  whole = ByteView();
  EXPECT_EQ(middle.ToVector(), Buf({2, 3, 4}));
  EXPECT_EQ(tail.ToVector(), Buf({5}));
  // middle has three bytes, so sub(3) starts at its end and gives an empty view rather than
  // failing.
  EXPECT_TRUE(middle.sub(3).empty());
}

TEST(ByteView, ComparesByContent) {
  ByteView a(Buf{1, 2});
  ByteView b = ByteView::CopyOf(Buf{1, 2});
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());
  EXPECT_FALSE(a == ByteView(Buf{1, 3}));
  EXPECT_EQ(ByteView(), ByteView(Buf{}));
  EXPECT_EQ(ByteView(Buf{'h', 'i'}).ToString(), "hi");
}

TEST(ByteView, MovingABufferInDoesNotCopyIt) {
  Buf message(1000, 7);
  const std::uint8_t* data = message.data();
  ByteView view(std::move(message));
  EXPECT_EQ(view.data(), data);
  EXPECT_EQ(view.size(), 1000u);
}

}  // namespace
}  // namespace screencapture::common
