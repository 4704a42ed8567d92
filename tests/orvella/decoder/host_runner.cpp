// A process that streams through a DecoderHost until it is killed, for the test that kills a
// host while its child streams: it prints "streaming <decoder child pid>" once the first
// picture came back, then keeps submitting the small test stream in a loop. Doubles as its
// own decoder child, as the program does.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "orvella/decoder/child.h"
#include "orvella/decoder/host.h"
#include "tests/support/shared_streams.h"
#include "tests/support/test_process_log.h"

int main(int argc, char** argv) {
  using namespace orvella;
  if (auto rc = decoder::run_child_if_requested(argc, argv)) return *rc;
  test::note_test_process();
  const test::EncodedStream& stream = test::shared_stream(test::SharedStream::small);
  std::mutex mutex;
  std::condition_variable cv;
  bool shown = false;  // guarded by mutex
  decoder::DecoderHost host([&](const decoder::Frame&) {
    std::lock_guard lock(mutex);
    shown = true;
    cv.notify_all();
  });
  int owner = 0;
  if (!host.configure(&owner, stream.width, stream.height)) return 1;
  for (std::size_t i = 0;; i = (i + 1) % stream.aus.size()) {
    host.submit_au(&owner, stream.aus[i], stream.idr[i]);
    std::unique_lock lock(mutex);
    if (!shown && cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return shown; })) {
      std::printf("streaming %d\n", static_cast<int>(host.child_pid().value_or(-1)));
      std::fflush(stdout);
    }
  }
}
