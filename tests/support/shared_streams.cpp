/*
 * Supplies the encoded H.264 test streams named by SharedStream, each described by one row of a
 * fixed table giving its size, picture count and encoder options. shared_stream finds the row,
 * then tries the fixture folder named by SHARED_STREAMS_ENV: the file is parsed and must match the
 * row exactly, and if it is absent or differs in any way the stream is encoded in this process
 * instead. Results are cached in a process-wide map under a mutex, so each stream is made at most
 * once per process. write_shared_streams encodes every row into the same format that parse reads.
 */
#include "tests/support/shared_streams.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvella::test {
namespace {

// One row per stream: `file` is its name inside the fixture folder, and width, height and count
// are what a file read from there must match.
struct Spec {
  SharedStream id;
  const char* file;
  int width;
  int height;
  int count;
  StreamOptions options;
};

const std::array<Spec, 8>& specs() {
  static const std::array<Spec, 8> all = {{
      {SharedStream::small, "small", 320, 640, 24, {.gop = 8}},
      {SharedStream::wide, "wide", 640, 1280, 1, {}},
      {SharedStream::at_limit, "at_limit", 1186, 2548, 1, {}},
      {SharedStream::too_wide, "too_wide", 1187, 2532, 1, {.yuv444 = true}},
      {SharedStream::nominal, "nominal", 1170, 2532, 1, {}},
      {SharedStream::three_320, "three_320", 320, 640, 6, {.gop = 3, .slices = 1}},
      {SharedStream::three_1170, "three_1170", 1170, 2532, 4, {.gop = 3, .slices = 4}},
      {SharedStream::three_1920, "three_1920", 1920, 1080, 4, {.gop = 3, .slices = 2}},
  }};
  return all;
}

const Spec& spec_of(SharedStream which) {
  for (const Spec& s : specs()) {
    if (s.id == which) return s;
  }
  // Reached only by an enumerator that has no row in the table.
  throw std::logic_error("unknown shared stream");
}

// File layout, integers little-endian: "OVTS" | u32 width | u32 height | u32 count, then per
// access unit: u32 size | u8 is_idr | the unit's bytes.
constexpr char MAGIC[4] = {'O', 'V', 'T', 'S'};

// Writes the low byte first: 0x01020304 goes out as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reads idr[i] for every unit, so idr must hold at least as many entries as aus.
std::string serialise(const EncodedStream& s) {
  std::string out(MAGIC, sizeof MAGIC);
  put_u32(out, static_cast<std::uint32_t>(s.width));
  put_u32(out, static_cast<std::uint32_t>(s.height));
  put_u32(out, static_cast<std::uint32_t>(s.aus.size()));
  for (std::size_t i = 0; i < s.aus.size(); ++i) {
    put_u32(out, static_cast<std::uint32_t>(s.aus[i].size()));
    out.push_back(s.idr[i] ? 1 : 0);
    out.append(reinterpret_cast<const char*>(s.aus[i].data()), s.aus[i].size());
  }
  return out;
}

// Null when the bytes are not a whole stream of `spec`'s size and count.
std::optional<EncodedStream> parse(const std::string& in, const Spec& spec) {
  std::size_t at = 0;
  auto u32 = [&](std::uint32_t& v) {
    // Written as a difference because `at` never passes in.size(), so the subtraction cannot wrap
    // the way at + 4 could overflow.
    if (in.size() - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v |= std::uint32_t{static_cast<std::uint8_t>(in[at + i])} << (8 * i);
    at += 4;
    return true;
  };
  if (in.size() < sizeof MAGIC || std::memcmp(in.data(), MAGIC, sizeof MAGIC) != 0) return {};
  at = sizeof MAGIC;
  std::uint32_t width, height, count;
  if (!u32(width) || !u32(height) || !u32(count)) return {};
  // A file made for other table values is rejected: a 320 x 640 file holding 6 pictures, read for
  // small (which expects 24), gives null, and the caller encodes.
  if (static_cast<int>(width) != spec.width || static_cast<int>(height) != spec.height ||
      static_cast<int>(count) != spec.count)
    return {};
  EncodedStream s{spec.width, spec.height, {}, {}};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size;
    // The + 1 is the is_idr byte that comes before the unit's bytes.
    if (!u32(size) || in.size() - at < std::size_t{size} + 1) return {};
    s.idr.push_back(in[at] != 0);
    ++at;
    s.aus.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at),
                       in.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  // Trailing bytes also reject the file, so it must end exactly after its last unit.
  if (at != in.size()) return {};
  return s;
}

EncodedStream load_or_encode(const Spec& spec) {
  // An unset or empty variable skips the folder altogether.
  if (const char* dir = std::getenv(SHARED_STREAMS_ENV); dir && *dir) {
    std::ifstream in(std::filesystem::path(dir) / spec.file, std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (std::optional<EncodedStream> s = parse(bytes, spec)) return std::move(*s);
    }
  }
  // A file that cannot be opened or does not parse ends up here too.
  return encode_stream(spec.width, spec.height, spec.count, spec.options);
}

}  // namespace

const EncodedStream& shared_stream(SharedStream which) {
  static std::mutex mutex;
  static std::map<SharedStream, EncodedStream> loaded;  // guarded by mutex; never shrinks
  // The lock is held while encoding, so two threads asking for the same stream encode it once; map
  // nodes never move, so references already returned stay valid as streams are added.
  std::lock_guard lock(mutex);
  auto it = loaded.find(which);
  if (it == loaded.end()) it = loaded.emplace(which, load_or_encode(spec_of(which))).first;
  return it->second;
}

void write_shared_streams(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const Spec& spec : specs()) {
    const std::string bytes =
        serialise(encode_stream(spec.width, spec.height, spec.count, spec.options));
    // Written under a ".part" name and then renamed, so a process reading the folder sees either
    // no file or a whole one.
    const std::filesystem::path part = dir / (std::string(spec.file) + ".part");
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // A failed write throws before the rename, leaving only the .part file.
      if (!out.flush()) throw std::runtime_error("cannot write " + part.string());
    }
    std::filesystem::rename(part, dir / spec.file);
  }
}

}  // namespace orvella::test
