#pragma once

// Runs the real usbcap binary against the stand-in libusb with a scenario, and reads back
// what it did: exit status, stdout, stderr and the simulated bus's transcript. Processes are
// started through the program's own process facility (sys::ChildProcess), like every other
// child of the tests.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvella/base/unique_fd.h"
#include "orvella/sys/process.h"
#include "tests/support/run_program.h"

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
  // What a usbcap process needs in its environment, beside ours, to see this scenario's bus
  // through the stand-in libusb.
  std::vector<std::pair<std::string, std::string>> environment() const;

 private:
  std::string _dir;
};

// File: stdout goes to stdoutPath(). ClosedPipe: a pipe whose reader is gone. Pipe: a pipe
// that nobody reads until drainStdout(), like a consumer that falls behind.
enum class StdoutMode { File, ClosedPipe, Pipe };
enum class StdinMode { Pipe, Null };
// Where descriptor 3 of the child goes, for --audio-fd 3. None: nowhere (closed). File:
// audioPath(). Pipe: a pipe of one page that nobody reads, full after a few milliseconds of
// sound. ClosedPipe: a pipe whose reader is gone.
enum class AudioOut { None, File, Pipe, ClosedPipe };
// Shipped: the usbcap binary itself. ShortWaits: the helper built with shorter waits
// (usbcap_shortwaits.cpp): 20 ms activation pauses, 1 s release waits.
enum class Program { Shipped, ShortWaits };

class UsbcapProcess {
 public:
  UsbcapProcess(const Scenario& scenario, std::vector<std::string> args,
                StdoutMode out = StdoutMode::File, StdinMode in = StdinMode::Pipe,
                Program program = Program::Shipped, AudioOut audio = AudioOut::None);
  ~UsbcapProcess();

  void closeStdin();
  // StdoutMode::Pipe: closes the read end, like a consumer that went away mid-stream.
  void closeStdout();
  void signal(int sig);
  // StdoutMode::Pipe: reads the pipe to its end into stdoutPath(); false when it did not end
  // within the limit.
  bool drainStdout(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit status, or -1 (after killing it) when it did not end within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string stdoutText() const;
  std::string stderrText() const;
  std::string stdoutPath() const { return _dir + "/stdout"; }
  std::string audioPath() const { return _dir + "/audio.pcm"; }

 private:
  std::string _dir;
  std::shared_ptr<orvella::sys::ChildProcess> _child;
  orvella::UniqueFd _stdin;
  orvella::UniqueFd _stdout;  // the read end in StdoutMode::Pipe
  orvella::UniqueFd _audio;   // the read end in AudioOut::Pipe, kept open and never read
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
// Runs a tool (nm, ffmpeg, ffprobe) without a shell and collects its outputs.
orvella::testing_support::ProgramRun run(const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace usbcap_test
