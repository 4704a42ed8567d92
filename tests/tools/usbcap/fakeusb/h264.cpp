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

}  // namespace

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
  Writer avcC;
  avcC.u8(1).u8(source.sps[1]).u8(source.sps[2]).u8(source.sps[3]).u8(0xFF).u8(0xE1);
  avcC.u8(std::uint8_t(source.sps.size() >> 8)).u8(std::uint8_t(source.sps.size()));
  avcC.raw(source.sps).u8(1);
  avcC.u8(std::uint8_t(source.pps.size() >> 8)).u8(std::uint8_t(source.pps.size()));
  avcC.raw(source.pps);
  source.avcC = std::move(avcC.bytes);
  return source;
}

}  // namespace fakeusb
