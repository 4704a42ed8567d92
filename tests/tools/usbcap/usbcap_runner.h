#pragma once

// Runs the real usbcap binary against the stand-in libusb with a scenario, and reads back
// what it did: exit status, stdout, stderr and the simulated bus's transcript.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace usbcap_test {

// A temporary folder with the scenario file and the transcript, removed at the end.
class Scenario {
 public:
  explicit Scenario(nlohmann::json scenario);
  ~Scenario();
  const std::string& dir() const { return _dir; }
  std::string path() const { return _dir + "/scenario.json"; }
  std::vector<nlohmann::json> transcript() const;
  // Transcript events of one kind, in order.
  std::vector<nlohmann::json> events(const std::string& ev) const;

 private:
  std::string _dir;
};

// File: stdout goes to stdoutPath(). ClosedPipe: a pipe whose reader is gone. Pipe: a pipe
// that nobody reads until drainStdout(), like a consumer that falls behind.
enum class StdoutMode { File, ClosedPipe, Pipe };
enum class StdinMode { Pipe, Null };
// Shipped: the usbcap binary itself. ShortWaits: the helper built with shorter waits
// (usbcap_shortwaits.cpp): 20 ms activation pauses, 1 s release waits.
enum class Program { Shipped, ShortWaits };

class UsbcapProcess {
 public:
  UsbcapProcess(const Scenario& scenario, std::vector<std::string> args,
                StdoutMode out = StdoutMode::File, StdinMode in = StdinMode::Pipe,
                Program program = Program::Shipped);
  ~UsbcapProcess();

  void closeStdin();
  void signal(int sig);
  // StdoutMode::Pipe: reads the pipe to its end into stdoutPath(); false when it did not end
  // within the limit.
  bool drainStdout(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit status, or -1 (after killing it) when it did not end within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string stdoutText() const;
  std::string stderrText() const;
  std::string stdoutPath() const { return _dir + "/stdout"; }

 private:
  std::string _dir;
  pid_t _pid = -1;
  int _stdin = -1;
  int _stdout = -1;  // the read end in StdoutMode::Pipe
  int _status = -2;
};

// Runs to the end with stdin from /dev/null.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult runUsbcap(const Scenario& scenario, std::vector<std::string> args,
                    Program program = Program::Shipped);

// Waits until the transcript holds an event of that kind.
bool waitForEvent(const Scenario& scenario, const std::string& ev,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string readFile(const std::string& path);
// Runs a shell command, returns its stdout; status in *status when given.
std::string shell(const std::string& command, int* status = nullptr);

}  // namespace usbcap_test
