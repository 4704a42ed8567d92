// FrameReader over a peer that sends arbitrary bytes in arbitrary pieces, with timeouts in
// between. The first input bytes choose the piece sizes, the rest is the stream.
#include <cstdint>
#include <span>

#include "orvella/protocol/frame_reader.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace orvella;
using namespace orvella::protocol;

// A ByteStream whose every recv call is decided by the next byte of the plan, taken in turn and
// starting over at its end, so that pieces and timeouts interleave as the input draws them.
class FuzzStream : public ByteStream {
 public:
  FuzzStream(std::span<const std::uint8_t> plan, std::span<const std::uint8_t> data,
             testing_support::FakeClock& clock)
      : _plan(plan), _data(data), _clock(clock) {}

  void set_timeout(Seconds t) override { _timeout = t; }
  std::optional<std::size_t> recv(std::span<std::uint8_t> buf) override {
    // With an empty plan every step is 0xFF: data comes in pieces of up to 255 * 64 = 16320 bytes
    // and no poll ever times out.
    const std::uint8_t step = _plan.empty() ? 0xFF : _plan[_step++ % _plan.size()];
    // Plan bytes 0 to 15 advance the fake clock by the timeout last set, so the reader's timeouts
    // and deadline pass without real waiting.
    if (step < 16) {  // a quiet poll
      _clock.advance(_timeout);
      return std::nullopt;
    }
    // Once the data is used up, 0 stands for the peer closing the connection.
    if (_data.empty()) return 0;
    // Step 16 lets at most 1024 bytes through, step 255 at most 16320, and never more than the
    // buffer holds or data is left.
    const std::size_t n = std::min({buf.size(), _data.size(), std::size_t{step} * 64});
    std::copy_n(_data.begin(), n, buf.begin());
    _data = _data.subspan(n);
    return n;
  }
  void send_all(std::span<const std::uint8_t>, Seconds) override {}
  void shutdown() noexcept override {}

 private:
  std::span<const std::uint8_t> _plan, _data;
  testing_support::FakeClock& _clock;
  // Used until the reader sets its own timeout.
  Seconds _timeout{0.5};
  std::size_t _step = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte gives the plan length, capped at the bytes left; e.g. data[0] = 3 with size 10
  // gives plan bytes 1 to 3 and a 6-byte stream.
  const std::size_t plan_len = std::min<std::size_t>(data[0], size - 1);
  testing_support::FakeClock clock;
  FuzzStream stream({data + 1, plan_len}, {data + 1 + plan_len, size - 1 - plan_len}, clock);
  FrameReader reader(stream, {}, {}, clock.fn());
  // An odd first byte also sets a 5-second deadline, so reads both with and without one are
  // fuzzed.
  if (data[0] & 1) reader.deadline = clock.now() + std::chrono::seconds(5);
  try {
    // The loop ends only by a ProtocolError or ConnectionError; any other exception leaves the
    // function.
    for (;;) {
      const Frame frame = reader.read_frame();
      if (frame.payload.size() > MAX_FRAME) __builtin_trap();
    }
  } catch (const ProtocolError&) {
  } catch (const ConnectionError&) {
  }
  return 0;
}
