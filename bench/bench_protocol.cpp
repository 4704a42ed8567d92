// What the connection thread spends per access unit before the decoder sees it.
#include <benchmark/benchmark.h>

#include <random>

#include "orvella/protocol/h264.h"
#include "orvella/receiver/au_check.h"
#include "tests/support/h264_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace orvella;

// Slice data as an encoder leaves it: random bytes in which 00 00 0x never occurs
// (emulation prevention), so the only start codes are the real ones.
Bytes slice_payload(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  int zeros = 0;
  while (out.size() < size) {
    auto b = static_cast<std::uint8_t>(rng());
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The SPS libx264 writes for a 1170x2532 High-profile stream.
Bytes phone_sps() {
  testing_support::BitWriter w;
  w.u(8, 100);
  w.u(8, 0);
  w.u(8, 51);
  w.ue(0);
  w.ue(1);  // 4:2:0
  w.ue(0);
  w.ue(0);
  w.u(1, 0);
  w.u(1, 0);
  w.ue(0);
  w.ue(0);
  w.ue(4);
  w.ue(3);
  w.u(1, 0);
  w.ue(73);
  w.ue(158);
  w.u(1, 1);
  w.u(1, 1);
  w.u(1, 1);
  w.ue(0);
  w.ue(7);
  w.ue(0);
  w.ue(6);
  w.u(1, 0);
  return testing_support::make_nal(0x67, w.finish());
}

Bytes access_unit(std::size_t slice_bytes) {
  Bytes au;
  testing_support::append_nal(au, phone_sps());
  testing_support::append_nal(au, Bytes{0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0});
  Bytes idr{0x65};
  const Bytes body = slice_payload(slice_bytes, 7);
  idr.insert(idr.end(), body.begin(), body.end());
  testing_support::append_nal(au, idr);
  return au;
}

void BM_IterNals4MiB(benchmark::State& state) {
  Bytes au;
  for (int i = 0; i < 4; ++i) {
    Bytes nal{0x41};
    const Bytes body = slice_payload((1 << 20) - 8, 100 + i);
    nal.insert(nal.end(), body.begin(), body.end());
    testing_support::append_nal(au, nal);
  }
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& nal : protocol::iter_nals(au)) n += nal.end - nal.start;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}
BENCHMARK(BM_IterNals4MiB);

void BM_SpsDimensions(benchmark::State& state) {
  const Bytes sps = phone_sps();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::sps_dimensions(sps));
}
BENCHMARK(BM_SpsDimensions);

// An SPS-carrying AU: the scan of the slice plus one SPS parse. Compare with the scan alone
// to see what the check adds.
void BM_CheckAu(benchmark::State& state) {
  const Bytes au = access_unit(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(receiver::check_au(au, {1170, 2532}, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}
BENCHMARK(BM_CheckAu)->Arg(64)->Arg(16 << 10)->Arg(256 << 10);

void BM_ScanOnly(benchmark::State& state) {
  const Bytes au = access_unit(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int n = 0;
    for (const auto& nal : protocol::iter_nals(au)) n += nal.type;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ScanOnly)->Arg(64)->Arg(16 << 10)->Arg(256 << 10);

}  // namespace

BENCHMARK_MAIN();
