#include "h264.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fakeusb {

namespace {

std::vector<Bytes> splitNalUnits(const Bytes& data) {
  std::vector<Bytes> nals;
  std::size_t i = 0;
  auto startCodeAt = [&](std::size_t k) -> std::size_t {
    if (k + 3 <= data.size() && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return 3;
    if (k + 4 <= data.size() && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 0 &&
        data[k + 3] == 1) {
      return 4;
    }
    return 0;
  };
  std::size_t begin = std::string::npos;
  while (i < data.size()) {
    if (std::size_t n = startCodeAt(i); n > 0) {
      if (begin != std::string::npos) {
        std::size_t end = i;
        while (end > begin && data[end - 1] == 0) --end;  // trailing zero bytes
        nals.emplace_back(data.begin() + begin, data.begin() + end);
      }
      i += n;
      begin = i;
      continue;
    }
    ++i;
  }
  if (begin != std::string::npos && begin < data.size()) {
    nals.emplace_back(data.begin() + begin, data.end());
  }
  return nals;
}

void appendAvcc(Bytes& out, const Bytes& nal) {
  std::uint32_t n = std::uint32_t(nal.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(n >> s));
  out.insert(out.end(), nal.begin(), nal.end());
}

Bytes makeAvcC(const Bytes& sps, const Bytes& pps) {
  Writer avcC;
  avcC.u8(1).u8(sps[1]).u8(sps[2]).u8(sps[3]).u8(0xFF).u8(0xE1);
  avcC.u8(std::uint8_t(sps.size() >> 8)).u8(std::uint8_t(sps.size()));
  avcC.raw(sps).u8(1);
  avcC.u8(std::uint8_t(pps.size() >> 8)).u8(std::uint8_t(pps.size()));
  avcC.raw(pps);
  return std::move(avcC.bytes);
}

// Exp-Golomb bits, most significant first.
class Bits {
 public:
  void u(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint32_t v) {
    std::uint32_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, x);
  }
  void se(std::int32_t v) { ue(v > 0 ? std::uint32_t(2 * v - 1) : std::uint32_t(-2 * v)); }
  void align() {
    while (_n % 8) bit(0);
  }
  void byte(std::uint8_t b) { u(8, b); }
  // rbsp_trailing_bits, then the NAL unit with its header byte and emulation prevention.
  Bytes nal(std::uint8_t header) {
    bit(1);
    align();
    Bytes out{header};
    int zeros = 0;
    for (std::uint8_t b : _bytes) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(unsigned b) {
    if (_n % 8 == 0) _bytes.push_back(0);
    if (b) _bytes.back() |= std::uint8_t(0x80 >> (_n % 8));
    ++_n;
  }
  Bytes _bytes;
  std::size_t _n = 0;
};

}  // namespace

H264Source whitePicture(int width, int height) {
  const std::uint32_t mbw = std::uint32_t(width + 15) / 16;
  const std::uint32_t mbh = std::uint32_t(height + 15) / 16;
  H264Source source;
  source.width = width;
  source.height = height;

  Bits sps;
  sps.byte(100);  // High, like the phone's own streams
  sps.byte(0);
  sps.byte(51);
  sps.ue(0);  // seq_parameter_set_id
  sps.ue(1);  // 4:2:0
  sps.ue(0);  // 8-bit luma
  sps.ue(0);  // 8-bit chroma
  sps.u(1, 0);
  sps.u(1, 0);  // no scaling matrices
  sps.ue(0);    // log2_max_frame_num - 4
  sps.ue(2);    // picture order = decoding order
  sps.ue(1);    // one reference frame
  sps.u(1, 0);
  sps.ue(mbw - 1);
  sps.ue(mbh - 1);
  sps.u(1, 1);  // frames only
  sps.u(1, 1);  // direct_8x8_inference
  const std::uint32_t cropRight = (mbw * 16 - std::uint32_t(width)) / 2;
  const std::uint32_t cropBottom = (mbh * 16 - std::uint32_t(height)) / 2;
  sps.u(1, cropRight || cropBottom ? 1 : 0);
  if (cropRight || cropBottom) {
    sps.ue(0);
    sps.ue(cropRight);
    sps.ue(0);
    sps.ue(cropBottom);
  }
  sps.u(1, 0);  // no VUI
  source.sps = sps.nal(0x67);

  Bits pps;
  pps.ue(0);    // pic_parameter_set_id
  pps.ue(0);    // seq_parameter_set_id
  pps.u(1, 0);  // CAVLC
  pps.u(1, 0);
  pps.ue(0);  // one slice group
  pps.ue(0);
  pps.ue(0);
  pps.u(1, 0);
  pps.u(2, 0);
  pps.se(0);  // QP 26
  pps.se(0);
  pps.se(0);
  pps.u(1, 1);  // deblocking control in the slice header
  pps.u(1, 0);
  pps.u(1, 0);
  source.pps = pps.nal(0x68);

  Bits slice;
  slice.ue(0);    // first_mb_in_slice
  slice.ue(7);    // I, every slice of the picture
  slice.ue(0);    // pic_parameter_set_id
  slice.u(4, 0);  // frame_num
  slice.ue(1);    // idr_pic_id
  slice.u(1, 0);  // no_output_of_prior_pics
  slice.u(1, 0);  // not long-term
  slice.se(0);    // slice_qp_delta
  slice.ue(1);    // no deblocking: nothing would change anyway
  for (std::uint32_t y = 0; y < mbh; ++y) {
    for (std::uint32_t x = 0; x < mbw; ++x) {
      if (x == 0 && y == 0) {
        slice.ue(25);  // I_PCM: the samples themselves
        slice.align();
        for (int i = 0; i < 256; ++i) slice.byte(235);
        for (int i = 0; i < 128; ++i) slice.byte(128);
        continue;
      }
      slice.ue(3);  // I_16x16, DC prediction, no coded blocks
      slice.ue(0);  // chroma DC prediction
      slice.se(0);  // mb_qp_delta
      // The luma DC block's coeff_token for no coefficients; its table depends on the
      // neighbours' coefficient counts, which an I_PCM neighbour sets to 16.
      const bool nextToPcm = (x == 1 && y == 0) || (x == 0 && y == 1);
      if (nextToPcm) {
        slice.u(6, 3);
      } else {
        slice.u(1, 1);
      }
    }
  }
  Bytes idr = slice.nal(0x65);
  appendAvcc(source.samples.emplace_back(), idr);
  source.avcC = makeAvcC(source.sps, source.pps);
  return source;
}

H264Source loadAnnexB(const std::string& path, int width, int height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  H264Source source;
  source.width = width;
  source.height = height;
  Bytes current;
  for (const Bytes& nal : splitNalUnits(data)) {
    if (nal.empty()) continue;
    int type = nal[0] & 0x1F;
    if (type == 7) {
      if (source.sps.empty()) source.sps = nal;
      continue;
    }
    if (type == 8) {
      if (source.pps.empty()) source.pps = nal;
      continue;
    }
    if (type == 9) continue;  // access unit delimiters do not travel in AVCC samples
    appendAvcc(current, nal);
    // One slice per picture, as x264 writes by default: a picture ends its access unit.
    if (type == 1 || type == 5) {
      source.samples.push_back(std::move(current));
      current.clear();
    }
  }
  if (source.samples.empty() || source.sps.size() < 4 || source.pps.empty()) {
    throw std::runtime_error("no H.264 pictures with parameter sets in " + path);
  }
  source.avcC = makeAvcC(source.sps, source.pps);
  return source;
}

}  // namespace fakeusb
