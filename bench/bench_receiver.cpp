// The receiver on loopback: handshake latency from TCP connect to OK, and a session fed at
// 5 MB/s, read at the 2.5 MB/s limit, with the CPU time its thread spends per MB.
// Figures are reported as counters; nothing here asserts a time.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvella/decoder/host.h"
#include "orvella/pairing/identity.h"
#include "orvella/protocol/byte_stream.h"
#include "orvella/protocol/frame_reader.h"
#include "orvella/protocol/messages.h"
#include "orvella/receiver/server.h"

namespace {

using namespace orvella;
using namespace orvella::protocol;
using Clock = std::chrono::steady_clock;

// Takes every access unit and does nothing with it, so only the receiver is measured.
class NullDecoder : public decoder::Sink {
 public:
  bool configure(const void*, int, int) override { return true; }
  bool submit_au(const void*, std::span<const std::uint8_t>, bool) override { return true; }
  void release(const void*) override {}
};

class Ended : public receiver::Events {
 public:
  std::atomic<int> ended{0};
  std::string reason;  // of the last session; read after `ended` moved
  // Stores the reason before the atomic increment, so a thread that loads a changed `ended` also
  // sees this string.
  void session_ended(std::uint64_t, const std::string& r) override {
    reason = r;
    ++ended;
  }
};

// Owns one receiver serving from a fresh temporary data directory, plus a TLS 1.3 client context
// for the fake phone. Construction starts the server; destruction stops it and deletes the
// directory, so each Bench is a separate receiver.
struct Bench {
  std::filesystem::path dir;
  pairing::Identity identity;
  std::shared_ptr<Ended> events = std::make_shared<Ended>();
  std::shared_ptr<receiver::StreamStats> stats = std::make_shared<receiver::StreamStats>();
  std::unique_ptr<receiver::Ovl1Server> server;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free};

  Bench() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvella-bench-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the string's own buffer, which is why a mutable
    // std::string is passed.
    dir = ::mkdtemp(pattern.data());
    identity = pairing::load_or_create(dir, "Bench PC");
    // The port argument is 0, and connect() takes the port to dial from server->port().
    server = std::make_unique<receiver::Ovl1Server>(0, identity, std::make_shared<NullDecoder>(),
                                                    events, stats, true);
    server->start();
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    // TLS does not check the server certificate here; pair() instead proves knowledge of the
    // identity key through the AUTH MAC.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  ~Bench() {
    server->stop();
    std::filesystem::remove_all(dir);
  }

  UniqueFd connect() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect");
    }
    return fd;
  }

  // TLS, HELLO, AUTH, OK: the phone's whole handshake.
  std::unique_ptr<TlsStream> pair() const {
    // One 5-second deadline covers the TLS handshake and both frame reads.
    auto tls = std::make_unique<TlsStream>(connect(), ctx.get(), TlsStream::Role::client);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    tls->handshake(deadline);
    FrameReader reader(*tls);
    reader.deadline = deadline;
    const Frame hello = reader.read_frame();
    Nonce ns{}, nc{};
    PhoneId id{};
    // The server nonce is the last NONCE_LEN bytes of the HELLO payload.
    std::copy(hello.payload.end() - NONCE_LEN, hello.payload.end(), ns.begin());
    RAND_bytes(nc.data(), static_cast<int>(nc.size()));
    // A new random client nonce and phone id on every call.
    RAND_bytes(id.data(), static_cast<int>(id.size()));
    // Keyed with the same identity the server loaded, so the MAC matches what a paired phone would
    // send.
    const Mac mac = mac_client(identity.k.bytes(), ns, nc, identity.fp, id);
    // AUTH payload layout: client nonce, then phone id, then MAC.
    Bytes auth(nc.begin(), nc.end());
    auth.insert(auth.end(), id.begin(), id.end());
    auth.insert(auth.end(), mac.begin(), mac.end());
    tls->send_all(encode_frame(T_AUTH, auth), Seconds(5));
    // Any reply other than OK ends the benchmark with an exception.
    if (reader.read_frame().type != T_OK) throw std::runtime_error("no OK");
    return tls;
  }
};

// Nanoseconds the thread named `name` has run on a CPU, from /proc.
std::optional<double> thread_cpu_seconds(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return std::nullopt;
  std::optional<double> out;
  while (dirent* e = ::readdir(d)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    // getline drops the newline that ends the comm file.
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name) continue;
    double ns = 0;
    // The first schedstat field is nanoseconds on CPU. If several threads share the name, the last
    // one read wins; with no match the result is empty.
    if (std::ifstream(task + "/schedstat") >> ns) out = ns / 1e9;
  }
  ::closedir(d);
  return out;
}

// Manual time runs from before the TCP connect to receipt of OK; sending BYE falls outside it.
void BM_HandshakeConnectToOk(benchmark::State& state) {
  Bench bench;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto tls = bench.pair();
    const auto t1 = Clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    tls->send_all(encode_frame(T_BYE), Seconds(5));
  }
  std::sort(ms.begin(), ms.end());
  // With 300 sorted samples, the median is ms[150] and p90 is ms[270].
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_HandshakeConnectToOk)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// A phone that offers 5 MB/s for `seconds`: the session holds it to 2.5 MB/s on average.
void BM_SessionAtTheRateLimit(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  constexpr double OFFERED = 5e6;
  constexpr std::size_t CHUNK = 64 * 1024;
  for (auto _ : state) {
    Bench bench;
    auto tls = bench.pair();
    const Bytes config{0x01, 0x86, 0x03, 0x4C, 30, 0};  // 390 x 844
    tls->send_all(encode_frame(T_CONFIG, config), Seconds(5));
    // 0x0C is nal_ref_idc 0 with nal_unit_type 12. The remaining bytes stay 0xFF, so the 64 KiB
    // payload contains no further start code.
    Bytes filler(CHUNK, 0xFF);  // one filler-data NAL
    filler[0] = filler[1] = filler[2] = 0;
    filler[3] = 1;
    filler[4] = 0x0C;
    const Bytes frame = encode_frame(T_AU, filler);

    const auto start = Clock::now();
    std::optional<double> cpu_start;
    std::int64_t bytes_at_2s = -1;
    double sent = 0;
    for (;;) {
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      if (t >= seconds) break;
      if (!cpu_start) cpu_start = thread_cpu_seconds("ovl1-127.0.0.1");
      // A snapshot at 2 s, so the steady rate leaves out the start of the session.
      if (bytes_at_2s < 0 && t >= 2.0) bytes_at_2s = bench.stats->bytes_in;
      // Sends while the total stays at or under 5e6 × t. At t = 0.1 s that allows 500 000 bytes,
      // about seven and a half 64 KiB frames; past that it sleeps 1 ms.
      if (sent <= OFFERED * t) {
        tls->send_all(frame, Seconds(10));
        sent += static_cast<double>(frame.size());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before BYE, so the totals cover only the timed window.
    const std::int64_t bytes_in = bench.stats->bytes_in;
    const auto cpu_end = thread_cpu_seconds("ovl1-127.0.0.1");
    tls->send_all(encode_frame(T_BYE), Seconds(10));
    while (bench.events->ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const double mb = static_cast<double>(bytes_in) / 1e6;
    // -1 when either CPU sample is missing.
    const double cpu = cpu_end && cpu_start ? *cpu_end - *cpu_start : -1;
    state.counters["read_MB"] = mb;
    state.counters["avg_read_MBps"] = mb / elapsed;
    state.counters["steady_read_MBps"] =
        static_cast<double>(bytes_in - bytes_at_2s) / 1e6 / (elapsed - 2.0);
    state.counters["session_cpu_ms_per_MB"] = cpu * 1000.0 / mb;
    // CPU seconds per MB × 2.5 MB/s × 100 gives the percent of one core. For example, 0.004 s per
    // MB gives 1 %.
    state.counters["core_pct_at_2.5MBps"] = cpu / mb * 2.5 * 100.0;
    state.counters["timed_out"] = bench.events->reason == "timeout" ? 1 : 0;
    state.counters["bye"] = bench.events->reason == "bye" ? 1 : 0;
  }
}
// A single 12-second iteration, timed on the wall clock.
BENCHMARK(BM_SessionAtTheRateLimit)
    ->Arg(12)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
