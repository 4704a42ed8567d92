#include "tools/usbcap/annexb_writer.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "screencapture/common/bytes.h"
#include "screencapture/common/magic.h"

namespace usbcap {

namespace {

constexpr std::uint8_t StartCode[] = {0, 0, 0, 1};

// One write call in the normal case; the loop only finishes what a signal or a non-blocking
// descriptor cut short. SIGPIPE is ignored by main, so a closed reader shows up as EPIPE.
screencapture::common::Error writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    return fmt::format("write /dev/stdout: {}", std::strerror(errno));
  }
  return {};
}

}  // namespace

screencapture::common::Error AnnexBWriter::Consume(
    const screencapture::coremedia::CMSampleBuffer& sample) {
  if (sample.MediaType == screencapture::common::SounMagic) return {};
  if (sample.HasFormatDescription) {
    if (auto err = writeNalu(sample.FormatDescription.SPS); !err.empty()) return err;
    if (auto err = writeNalu(sample.FormatDescription.PPS); !err.empty()) return err;
  }
  if (!sample.HasSampleData()) return {};
  // AVCC: NAL units behind 4-byte big-endian lengths; 1 to 3 stray bytes at the end are
  // ignored.
  std::span<const std::uint8_t> data = sample.SampleData;
  while (data.size() >= 4) {
    std::uint32_t n = screencapture::common::ReadU32BE(data.data());
    std::size_t left = data.size() - 4;
    if (n == 0 || n > left) {
      return fmt::format("malformed AVCC sample (nal length {}, {} bytes left)", n, left);
    }
    if (auto err = writeNalu(data.subspan(4, n)); !err.empty()) return err;
    data = data.subspan(4 + n);
  }
  return {};
}

screencapture::common::Error AnnexBWriter::writeNalu(std::span<const std::uint8_t> nal) {
  // resize keeps the capacity, so the buffer only ever grows.
  _buf.resize(sizeof StartCode + nal.size());
  std::memcpy(_buf.data(), StartCode, sizeof StartCode);
  if (!nal.empty()) std::memcpy(_buf.data() + sizeof StartCode, nal.data(), nal.size());
  return writeAll(_fd, _buf);
}

}  // namespace usbcap
