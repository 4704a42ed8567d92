// The puppet decoder child (puppet.h): started by a DecoderHost in place of the real child,
// with its command pipe on descriptor 3 and its result pipe on 4.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "orvella/decoder/child.h"
#include "orvella/decoder/pipe.h"
#include "orvella/decoder/segment.h"
#include "orvella/sys/shm.h"
#include "tests/orvella/decoder/puppet.h"

int main() {
  using namespace orvella;
  using namespace orvella::decoder;
  RecordReader commands(CHILD_CMD_FD, MAX_COMMAND_BODY, true);
  auto send = [](const Bytes& record) {
    ByteView part(record);
    return write_all(CHILD_RESULT_FD, std::span(&part, 1), mono_now() + std::chrono::seconds(30)) ==
           WriteStatus::ok;
  };
  if (!send(encode_ready(::getpid()))) return 1;
  sys::Mapping segment;
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  for (;;) {
    ByteView body;
    if (commands.next(body, std::nullopt) != RecordReader::Status::record) return 0;
    std::optional<Command> cmd = decode_command(body);
    if (!cmd) continue;
    if (const auto* shm = std::get_if<ShmCmd>(&*cmd)) {
      UniqueFd fd = commands.take_descriptor();
      if (!fd) return 1;
      segment = sys::map_shared_memory(fd.get());
      generation = shm->generation;
    } else if (const auto* reset = std::get_if<ResetCmd>(&*cmd)) {
      epoch = reset->epoch;
    } else if (const auto* data = std::get_if<DataCmd>(&*cmd)) {
      std::optional<testkit::PuppetStep> step = testkit::decode_step(data->bytes);
      if (!step) continue;
      FrameMsg report = step->report;
      if (report.generation == -1) report.generation = generation;
      if (report.epoch == -1) report.epoch = epoch;
      if (segment && report.slot >= 0 && report.size > 0) {
        const std::size_t at =
            static_cast<std::size_t>(report.slot) * slot_bytes_of(segment.size());
        if (at < segment.size()) {
          const std::size_t n =
              std::min(segment.size() - at, static_cast<std::size_t>(report.size));
          std::memset(segment.data() + at, step->fill, n);
        }
      }
      if (!send(encode_frame(report))) return 1;
    }
  }
}
