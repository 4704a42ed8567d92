/*
 * Checks the writer that turns length-prefixed video samples into a start-code stream, by handing
 * it one end of a pipe and reading back what reached the other. avcc builds sample data with a
 * four-byte big-endian length before each NAL unit, and video wraps that data in a video sample
 * buffer. Each test compares the pipe's contents with start codes and expected units joined by
 * concat. SetUp makes the pipe large and its read end non-blocking, so a test can let the writer
 * finish and then read everything in one call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "screencapture/common/magic.h"
#include "tools/usbcap/annexb_writer.h"

namespace usbcap {
namespace {

using screencapture::common::ByteView;
using screencapture::coremedia::CMSampleBuffer;
using Bytes = std::vector<std::uint8_t>;

// For {Nal10} this yields 0, 0, 0, 10 and then the ten bytes.
Bytes avcc(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    std::uint32_t n = std::uint32_t(nal.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                           std::uint8_t(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

CMSampleBuffer video(const Bytes& data) {
  CMSampleBuffer sample;
  sample.MediaType = screencapture::common::VideMagic;
  sample.SampleData = ByteView::CopyOf(data);
  sample.hasSampleData = true;
  return sample;
}

// The writer on one end of a pipe, what it wrote read back from the other.
class AnnexBWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(_fds, O_CLOEXEC), 0);
    // Room for every case here without a reader thread.
    fcntl(_fds[1], F_SETPIPE_SZ, 1 << 20);
    // Non-blocking, so written() gives an empty result instead of waiting when the writer produced
    // nothing.
    fcntl(_fds[0], F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    // The closed-reader test closes the read end itself and marks it -1, so it is not closed
    // twice.
    if (_fds[0] >= 0) close(_fds[0]);
    close(_fds[1]);
  }
  Bytes written() {
    Bytes out(1 << 20);
    ssize_t n = read(_fds[0], out.data(), out.size());
    // A failed read, such as EAGAIN on an empty pipe, returns -1 and is taken as no bytes.
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
  }
  int _fds[2] = {-1, -1};
};

const Bytes Sps = {0x67, 0x64, 0x00, 0x1f};
const Bytes Pps = {0x68, 0xee};
const Bytes Nal10(10, 0x65);
const Bytes Nal20(20, 0x41);
const Bytes StartCode = {0, 0, 0, 1};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(AnnexBWriterTest, ParameterSetsThenEveryNalUnitBehindAStartCode) {
  AnnexBWriter writer(_fds[1]);
  CMSampleBuffer first = video(avcc({Nal10, Nal20}));
  first.HasFormatDescription = true;
  first.FormatDescription.SPS = ByteView::CopyOf(Sps);
  first.FormatDescription.PPS = ByteView::CopyOf(Pps);
  ASSERT_EQ(writer.Consume(first), "");
  EXPECT_EQ(written(),
            concat({StartCode, Sps, StartCode, Pps, StartCode, Nal10, StartCode, Nal20}));

  // A later sample without a format description: only its NAL units; stray bytes at the end
  // are dropped without error.
  Bytes data = avcc({Nal20});
  data.insert(data.end(), {1, 2, 3});
  ASSERT_EQ(writer.Consume(video(data)), "");
  EXPECT_EQ(written(), concat({StartCode, Nal20}));
}

TEST_F(AnnexBWriterTest, AudioAndAnEmptyPpsAsDescribed) {
  AnnexBWriter writer(_fds[1]);
  CMSampleBuffer audio = video(avcc({Nal10}));
  audio.MediaType = screencapture::common::SounMagic;
  ASSERT_EQ(writer.Consume(audio), "");
  EXPECT_TRUE(written().empty());

  CMSampleBuffer emptyPps;
  emptyPps.MediaType = screencapture::common::VideMagic;
  emptyPps.HasFormatDescription = true;
  emptyPps.FormatDescription.SPS = ByteView::CopyOf(Sps);
  ASSERT_EQ(writer.Consume(emptyPps), "");
  // An SPS alone still gets a start code for the empty PPS behind it, and the buffer has no sample
  // data, so no NAL units follow.
  EXPECT_EQ(written(), concat({StartCode, Sps, StartCode}));
}

TEST_F(AnnexBWriterTest, MalformedLengthsFailAfterTheUnitsBeforeThem) {
  struct Case {
    Bytes tail;
    std::string error;
  };
  // After the 14 bytes of Nal10, the first tail declares a zero length with 4 bytes left and the
  // second a length of 5 with only 2 left; in both cases Nal10 must already be in the pipe when
  // the error comes back.
  for (const Case& c :
       {Case{{0, 0, 0, 0, 9, 9, 9, 9}, "malformed AVCC sample (nal length 0, 4 bytes left)"},
        Case{{0, 0, 0, 5, 9, 9}, "malformed AVCC sample (nal length 5, 2 bytes left)"}}) {
    AnnexBWriter writer(_fds[1]);
    Bytes data = avcc({Nal10});
    data.insert(data.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(writer.Consume(video(data)), c.error);
    EXPECT_EQ(written(), concat({StartCode, Nal10}));
  }
}

TEST_F(AnnexBWriterTest, AClosedReaderIsAWriteErrorNotASignal) {
  // usbcap ignores SIGPIPE in main; so does this test, as the writer relies on it.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  // With the read end gone and SIGPIPE ignored, the write fails with EPIPE, and the writer reports
  // it under the name /dev/stdout although it holds a pipe.
  close(_fds[0]);
  _fds[0] = -1;
  AnnexBWriter writer(_fds[1]);
  EXPECT_EQ(writer.Consume(video(avcc({Nal10}))), "write /dev/stdout: Broken pipe");
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace usbcap
