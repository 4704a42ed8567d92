// Parsing cost of the screen-capture packets that arrive once per frame. A FEED packet must
// cost the same whatever the size of its sample data: the data is viewed, never copied.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <vector>

#include "screencapture/coremedia/dict_serializer.h"
#include "screencapture/packet/asyn.h"
#include "screencapture/packet/asyn_feed.h"
#include "screencapture/packet/sync_cvrp.h"
#include "tests/screencapture/builders.h"

namespace {

namespace pk = screencapture::packet;
using screencapture::common::ByteView;

// A FEED packet as a phone sends it, without the length word the transport strips.
std::shared_ptr<const sctest::Buf> feedPacket(std::size_t sampleBytes, bool withFdsc) {
  return std::make_shared<const sctest::Buf>(
      sctest::asynPacket(sctest::sc::FeedMagic, 0x7FAB00001234,
                         sctest::feedSbuf(sctest::avccSample(sampleBytes), withFdsc)));
}

// Arg 0: sample data bytes; arg 1: 1 when the packet carries a format description.
void BM_ParseFeedPacket(benchmark::State& state) {
  auto message = feedPacket(std::size_t(state.range(0)), state.range(1) != 0);
  ByteView bytes(message);
  for (auto _ : state) {
    auto packet = pk::NewAsynCmSampleBufPacketFromBytes(bytes);
    if (!packet.ok()) state.SkipWithError(packet.err.c_str());
    benchmark::DoNotOptimize(packet.value.sBuf.SampleData.data());
  }
  state.SetLabel(state.range(1) ? "fdsc+stia+satt+sary+sdat" : "stia+satt+sary+sdat");
}
BENCHMARK(BM_ParseFeedPacket)
    ->Args({10 * 1024, 1})
    ->Args({1024 * 1024, 1})
    ->Args({10 * 1024, 0})
    ->Args({1024 * 1024, 0});

void BM_ParseCvrpPacket(benchmark::State& state) {
  ByteView bytes(sctest::syncPacket(
      sctest::sc::CvrpMagic, 1, 0x11,
      sctest::cat({sctest::u64le(0x7FAB00005678),
                   sctest::dict({sctest::entry(
                       "PreparedQueueHighWaterLevel",
                       sctest::dict({sctest::entry("value", sctest::nmbvUInt64(5)),
                                     sctest::entry("timescale", sctest::nmbvInt32(30))}))})})));
  for (auto _ : state) {
    auto packet = pk::NewSyncCvrpPacketFromBytes(bytes);
    benchmark::DoNotOptimize(packet.value.DeviceClockRef);
  }
}
BENCHMARK(BM_ParseCvrpPacket);

void BM_BuildHpa1Packet(benchmark::State& state) {
  for (auto _ : state) {
    auto packet = pk::NewAsynHpa1Packet(pk::CreateHpa1DeviceInfoDict(), 0x1234);
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_BuildHpa1Packet);

}  // namespace

BENCHMARK_MAIN();
