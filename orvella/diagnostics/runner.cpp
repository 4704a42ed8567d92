#include "orvella/diagnostics/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "orvella/sys/process.h"
#include "orvella/sys/socket.h"

namespace orvella::diagnostics {

namespace {

// Reads everything the child writes until it closes its end, or nullopt when `deadline`
// passes first or the output grows past MAX_COMMAND_OUTPUT.
std::optional<std::string> read_all(int fd, MonoTime deadline) {
  std::string out;
  char buf[16384];
  for (;;) {
    if (sys::wait_fd(fd, false, deadline) == sys::Ready::timeout) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > MAX_COMMAND_OUTPUT) return std::nullopt;
  }
}

}  // namespace

std::string trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string run_command(const Command& command, Seconds limit) {
  if (command.empty()) return {};
  const MonoTime deadline = mono_now() + std::chrono::duration_cast<MonoClock::duration>(limit);
  try {
    sys::Pipe out = sys::make_pipe();
    sys::set_nonblocking(out.read.get());
    sys::SpawnOptions options;
    options.exe = command.front();
    options.argv = command;
    options.stdout_fd = out.write.get();
    options.stderr_fd = sys::DEV_NULL;
    // Keywords such as "running" or "enabled" are read from the output, so no translations.
    options.env = {{"LC_ALL", "C"}, {"LANG", "C"}};
    const std::shared_ptr<sys::ChildProcess> child = sys::ChildProcess::spawn(options);
    out.write.reset();  // the child holds the only write end now, so its exit ends the read

    std::optional<std::string> text = read_all(out.read.get(), deadline);
    // Output closed is not the end yet: the exit must fit the same limit.
    if (!text || !child->wait_for(std::max(Seconds(0.0), Seconds(deadline - mono_now())))) {
      child->kill();
      child->wait_for(Seconds(1.0));
      return {};
    }
    return trim(*text);
  } catch (...) {
    // Could not start (a missing tool included): the checks read empty output as unknown.
    return {};
  }
}

std::optional<std::string> read_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_CONFIG_FILE) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace orvella::diagnostics
