#pragma once

// The stream command's consumer: every video sample becomes Annex-B H.264 on a file
// descriptor (standard output), each NAL unit behind the start code 00 00 00 01, the SPS and
// PPS first when the sample carries a format description. Audio is dropped.

#include <cstdint>
#include <span>
#include <vector>

#include "screencapture/samplebufconsumer.h"

namespace usbcap {

class AnnexBWriter final : public screencapture::CmSampleBufConsumer {
 public:
  // fd is written, never closed. A failed write is only returned: the processor turns it into
  // the session's stop request and keeps it for the program's exit status.
  explicit AnnexBWriter(int fd) : _fd(fd) {}

  screencapture::common::Error Consume(
      const screencapture::coremedia::CMSampleBuffer& sample) override;
  void Stop() override {}

  // Start code and NAL unit in one write.
  screencapture::common::Error writeNalu(std::span<const std::uint8_t> nal);

 private:
  int _fd;
  std::vector<std::uint8_t> _buf;  // reused for every NAL unit, never shrunk
};

}  // namespace usbcap
