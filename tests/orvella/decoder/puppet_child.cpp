// The puppet decoder child (puppet.h): started by a DecoderHost in place of the real child,
// with its command pipe on descriptor 3 and its result pipe on 4. Like the real child it
// confines itself right before its first unit; a unit that names a forbidden action
// (puppet.h) makes it try that action.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "orvella/decoder/child.h"
#include "orvella/decoder/pipe.h"
#include "orvella/decoder/segment.h"
#include "orvella/sys/shm.h"
#include "tests/orvella/decoder/puppet.h"

namespace {

using namespace orvella;
using namespace orvella::decoder;

// Does what `action` names, as code smuggled in through a stream might. Returns only when the
// action was not refused (or is unknown): then the puppet exits with ESCAPED.
constexpr int ESCAPED = 7;
void attempt(const testkit::Forbidden& action, pid_t parent) {
  switch (action.what) {
    case testkit::Forbidden::open_file: {
      const int fd = ::open(action.arg.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[64];
      if (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) return;
      break;
    }
    case testkit::Forbidden::make_socket:
      ::socket(AF_INET, SOCK_STREAM, 0);
      break;
    case testkit::Forbidden::connect_port: {
      // On the channel's own socket: what matters is that connect() never runs.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(action.arg)));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(CHILD_CMD_FD, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      break;
    }
    case testkit::Forbidden::run_program: {
      char* const argv[] = {const_cast<char*>(action.arg.c_str()), nullptr};
      ::execve(action.arg.c_str(), argv, environ);
      break;
    }
    case testkit::Forbidden::signal_parent:
      ::kill(parent, SIGCONT);
      break;
    case testkit::Forbidden::trace_parent:
      ::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr);
      break;
    case testkit::Forbidden::start_process:
      // fork() by the system call itself, as smuggled code would: the C library's and the
      // sanitizers' wrappers around it do work of their own first.
      if (::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0) == 0) ::_exit(0);
      break;
    case testkit::Forbidden::map_executable:
      ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      break;
  }
}

int run() {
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
  bool confined = false;
  const pid_t parent = ::getppid();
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
      if (!confined) {
        if (!confine_child(CHILD_CMD_FD, CHILD_RESULT_FD)) return 1;
        confined = true;
      }
      if (std::optional<testkit::Forbidden> action = testkit::decode_forbidden(data->bytes)) {
        attempt(*action, parent);
        return ESCAPED;
      }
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

}  // namespace

int main() {
  return orvella::decoder::end_child(run());
}
