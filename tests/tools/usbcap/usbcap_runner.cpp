#include "usbcap_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace usbcap_test {

namespace {

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "usbcap-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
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

UsbcapProcess::UsbcapProcess(const Scenario& scenario, std::vector<std::string> args,
                             StdoutMode out, StdinMode in, Program program)
    : _dir(scenario.dir()) {
  const char* binary = program == Program::Shipped ? USBCAP_BIN : USBCAP_SHORTWAITS_BIN;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int stdinPipe[2] = {-1, -1};
  if (in == StdinMode::Pipe) {
    if (pipe2(stdinPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, stdinPipe[0], 0);
    _stdin = stdinPipe[1];
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  int stdoutPipe[2] = {-1, -1};
  if (out == StdoutMode::File) {
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    // ClosedPipe: the reader end is closed at once, so the first write fails with EPIPE.
    if (pipe2(stdoutPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, stdoutPipe[1], 1);
  }
  std::string errPath = _dir + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0 || entry.rfind("FAKEUSB_SCENARIO=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back(std::string("LD_LIBRARY_PATH=") + FAKEUSB_DIR);
  env.push_back("FAKEUSB_SCENARIO=" + scenario.path());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child must not inherit a blocked SIGTERM/SIGINT or an ignored SIGPIPE of ours.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&_pid, binary, &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (stdinPipe[0] >= 0) ::close(stdinPipe[0]);
  if (stdoutPipe[0] >= 0) {
    if (out == StdoutMode::Pipe) {
      _stdout = stdoutPipe[0];
    } else {
      ::close(stdoutPipe[0]);
    }
    ::close(stdoutPipe[1]);
  }
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

UsbcapProcess::~UsbcapProcess() {
  if (_status == -2) wait(std::chrono::milliseconds(1));
  closeStdin();
  if (_stdout >= 0) ::close(_stdout);
}

void UsbcapProcess::closeStdin() {
  if (_stdin >= 0) ::close(_stdin);
  _stdin = -1;
}

bool UsbcapProcess::drainStdout(std::chrono::milliseconds limit) {
  std::ofstream file(stdoutPath(), std::ios::binary | std::ios::trunc);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{_stdout, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::read(_stdout, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    file.write(buf, n);
  }
  return false;
}

void UsbcapProcess::signal(int sig) {
  ::kill(_pid, sig);
}

int UsbcapProcess::wait(std::chrono::milliseconds limit) {
  if (_status != -2) return _status;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(_pid, &raw, WNOHANG);
    if (done == _pid) {
      _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return _status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, &raw, 0);
      _status = -1;
      return _status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
