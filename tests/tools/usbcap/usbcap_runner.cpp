#include "usbcap_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace usbcap_test {

namespace {

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "usbcap-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

orvella::UniqueFd openForWriting(const std::string& path) {
  orvella::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
  return fd;
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

orvella::testing_support::ProgramRun run(const std::string& program,
                                         const std::vector<std::string>& args) {
  return orvella::testing_support::run_program(program, args);
}

Scenario::Scenario(nlohmann::json scenario) : _dir(makeTempDir()) {
  scenario["transcript"] = _dir + "/transcript.jsonl";
  std::ofstream(path()) << scenario.dump(2);
}

Scenario::~Scenario() {
  std::error_code ignored;
  std::filesystem::remove_all(_dir, ignored);
}

std::vector<nlohmann::json> Scenario::transcript() const {
  std::vector<nlohmann::json> events;
  std::istringstream lines(readFile(_dir + "/transcript.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) events.push_back(nlohmann::json::parse(line));
  }
  return events;
}

std::vector<nlohmann::json> Scenario::events(const std::string& ev) const {
  std::vector<nlohmann::json> found;
  for (auto& event : transcript()) {
    if (event["ev"] == ev) found.push_back(event);
  }
  return found;
}

std::vector<std::pair<std::string, std::string>> Scenario::environment() const {
  return {{"LD_LIBRARY_PATH", FAKEUSB_DIR}, {"FAKEUSB_SCENARIO", path()}};
}

UsbcapProcess::UsbcapProcess(const Scenario& scenario, std::vector<std::string> args,
                             StdoutMode out, StdinMode in, Program program, AudioOut audio)
    : _dir(scenario.dir()) {
  namespace sys = orvella::sys;
  const std::string binary = program == Program::Shipped ? USBCAP_BIN : USBCAP_SHORTWAITS_BIN;
  sys::SpawnOptions options;
  options.exe = binary;
  options.argv = {binary};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = scenario.environment();

  std::optional<sys::Pipe> stdinPipe;
  if (in == StdinMode::Pipe) {
    stdinPipe = sys::make_pipe();
    options.stdin_fd = stdinPipe->read.get();
  } else {
    options.stdin_fd = sys::DEV_NULL;
  }
  orvella::UniqueFd stdoutFile;
  std::optional<sys::Pipe> stdoutPipe;
  if (out == StdoutMode::File) {
    stdoutFile = openForWriting(stdoutPath());
    options.stdout_fd = stdoutFile.get();
  } else {
    stdoutPipe = sys::make_pipe();
    options.stdout_fd = stdoutPipe->write.get();
    // ClosedPipe: the reader end is closed at once, so the first write fails with EPIPE.
    if (out == StdoutMode::ClosedPipe) stdoutPipe->read.reset();
  }
  orvella::UniqueFd stderrFile = openForWriting(_dir + "/stderr");
  options.stderr_fd = stderrFile.get();
  orvella::UniqueFd audioFile;
  std::optional<sys::Pipe> audioPipe;
  if (audio == AudioOut::File) {
    audioFile = openForWriting(audioPath());
    options.extra_fds.push_back(audioFile.get());
  } else if (audio != AudioOut::None) {
    audioPipe = sys::make_pipe();
    if (::fcntl(audioPipe->write.get(), F_SETPIPE_SZ, 4096) < 0) {
      throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
    }
    options.extra_fds.push_back(audioPipe->write.get());
    if (audio == AudioOut::ClosedPipe) audioPipe->read.reset();
  }

  _child = sys::ChildProcess::spawn(options);
  if (stdinPipe) _stdin = std::move(stdinPipe->write);
  if (stdoutPipe && out == StdoutMode::Pipe) _stdout = std::move(stdoutPipe->read);
  if (audioPipe) _audio = std::move(audioPipe->read);
}

UsbcapProcess::~UsbcapProcess() {
  if (_status == -2) wait(std::chrono::milliseconds(1));
  closeStdin();
}

void UsbcapProcess::closeStdin() {
  _stdin.reset();
}

void UsbcapProcess::closeStdout() {
  _stdout.reset();
}

bool UsbcapProcess::drainStdout(std::chrono::milliseconds limit) {
  std::ofstream file(stdoutPath(), std::ios::binary | std::ios::trunc);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{_stdout.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::read(_stdout.get(), buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    file.write(buf, n);
  }
  return false;
}

void UsbcapProcess::signal(int sig) {
  _child->signal(sig);
}

int UsbcapProcess::wait(std::chrono::milliseconds limit) {
  if (_status != -2) return _status;
  if (!_child->wait_for(orvella::Seconds(limit))) {
    _child->kill();
    _child->wait_for(orvella::Seconds(5.0));
    _status = -1;
    return _status;
  }
  const std::optional<int> code = _child->exit_code();
  _status = code ? *code : 128 + _child->term_signal();
  return _status;
}

std::string UsbcapProcess::stdoutText() const {
  return readFile(stdoutPath());
}
std::string UsbcapProcess::stderrText() const {
  return readFile(_dir + "/stderr");
}

RunResult runUsbcap(const Scenario& scenario, std::vector<std::string> args, Program program) {
  UsbcapProcess process(scenario, std::move(args), StdoutMode::File, StdinMode::Null, program);
  // Long enough for the shipped helper's activation poll to run out (about 30 seconds).
  int status = process.wait(std::chrono::seconds(60));
  return {status, process.stdoutText(), process.stderrText()};
}

bool waitForEvent(const Scenario& scenario, const std::string& ev,
                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!scenario.events(ev).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace usbcap_test
