/*
 * Tests for spawning child processes, driven by /bin/sh scripts built with `shell`. They check how
 * an ended child is reported (exit code or signal), that waits give up at their limit, which
 * descriptors and environment variables reach the child, and that a missing executable throws.
 * They also check that `run_collecting` gathers both output streams and how the child ended, with
 * byte and time limits. `read_all` drains a pipe until EOF or the WAIT deadline, and `run` wires
 * standard output to a pipe before it reads and waits.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "orvella/sys/process.h"

namespace orvella::sys {
namespace {

// Upper bound on every wait, so that a hung child fails the test instead of blocking it forever.
constexpr Seconds WAIT{30.0};
constexpr const char* SH = "/bin/sh";

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.exe = SH;
  // The whole script is one argument after -c, and argv[0] is "sh".
  o.argv = {"sh", "-c", script};
  return o;
}

// Everything `fd` delivers until its writers are gone, or what came within WAIT.
std::string read_all(int fd) {
  std::string out;
  // The deadline is fixed once, converting the double-based Seconds to the monotonic clock's
  // duration.
  const MonoTime end = mono_now() + std::chrono::duration_cast<MonoClock::duration>(WAIT);
  char buf[256];
  while (mono_now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll timeout rechecks the deadline at least ten times a second; a timeout or poll
    // error just loops.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 means every write end is closed (EOF); a negative result also stops reading.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs `o` with its standard output on a pipe; returns the output and the ended child.
std::pair<std::string, std::shared_ptr<ChildProcess>> run(SpawnOptions o) {
  Pipe out = make_pipe();
  o.stdout_fd = out.write.get();
  auto child = ChildProcess::spawn(o);
  // The parent's copy of the write end must be closed, or the pipe never reaches EOF and read_all
  // waits out the full WAIT.
  out.write.reset();
  std::string text = read_all(out.read.get());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(child->wait_for(WAIT));
  return {text, child};
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    const char* what;
    std::string script;
    int signal_to_send;
    std::optional<int> exit_code;
    int term_signal;
  };
  // Normal exits expect an exit code and term_signal 0; signalled children expect no exit code and
  // term_signal equal to the signal sent. "exec" makes sleep replace the shell, so the signal
  // reaches it directly.
  const Case cases[] = {
      {"exit 0", "exit 0", 0, 0, 0},
      {"exit 3", "exit 3", 0, 3, 0},
      {"killed", "exec sleep 30", SIGKILL, std::nullopt, SIGKILL},
      {"terminated", "exec sleep 30", SIGTERM, std::nullopt, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = ChildProcess::spawn(shell(c.script));
    if (c.signal_to_send != 0) {
      EXPECT_TRUE(child->running());
      child->signal(c.signal_to_send);
    }
    ASSERT_TRUE(child->wait_for(WAIT));
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->exit_code(), c.exit_code);
    EXPECT_EQ(child->term_signal(), c.term_signal);
    child->kill();  // after the end: harmless
  }
}

TEST(ChildProcess, WaitGivesUpAfterItsLimit) {
  auto child = ChildProcess::spawn(shell("exec sleep 30"));
  const MonoTime t0 = mono_now();
  EXPECT_FALSE(child->wait_for(Seconds(0.1)));
  const double took = Seconds(mono_now() - t0).count();
  EXPECT_GE(took, 0.09);
  EXPECT_LT(took, 5.0);
  EXPECT_TRUE(child->running());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());  // a process group of its own
  // Killing and reaping the child keeps sleep from outliving the test.
  child->kill();
  EXPECT_TRUE(child->wait_for(WAIT));
}

TEST(ChildProcess, GetsExactlyTheDescriptorsItIsGiven) {
  Pipe in = make_pipe();
  Pipe back = make_pipe();
  // A descriptor opened without close-on-exec must not reach the child.
  UniqueFd stray(::dup(in.read.get()));
  ASSERT_TRUE(stray);
  // The test expects the first entry of extra_fds to become descriptor 3 and the second descriptor
  // 4. The script copies 3 to 4, then looks for the stray descriptor's number in the shell's own
  // /proc fd folder.
  const std::string script = "cat <&3 >&4; if [ -e /proc/$$/fd/" + std::to_string(stray.get()) +
                             " ]; then echo leaked; else echo clean; fi";
  SpawnOptions o = shell(script);
  o.extra_fds = {in.read.get(), back.write.get()};
  Pipe out = make_pipe();
  o.stdout_fd = out.write.get();
  auto child = ChildProcess::spawn(o);
  // The parent drops its copies of the child's ends, so that the back and out pipes reach EOF once
  // the child exits.
  in.read.reset();
  back.write.reset();
  out.write.reset();
  ASSERT_EQ(::write(in.write.get(), "hello", 5), 5);
  // Closing the only write end gives cat EOF, so it ends and the script goes on to its check.
  in.write.reset();
  EXPECT_EQ(read_all(back.read.get()), "hello");
  EXPECT_EQ(read_all(out.read.get()), "clean\n");
  EXPECT_TRUE(child->wait_for(WAIT));
  EXPECT_EQ(child->exit_code(), 0);
}

TEST(ChildProcess, SetsTheRequestedEnvironment) {
  ::setenv("ORVELLA_TEST_KEPT", "kept", 1);
  ::setenv("ORVELLA_TEST_REPLACED", "old", 1);
  SpawnOptions o = shell(
      "printf '%s %s %s' \"$ORVELLA_TEST_KEPT\" \"$ORVELLA_TEST_REPLACED\" "
      "\"$ORVELLA_TEST_NEW\"");
  o.env = {{"ORVELLA_TEST_REPLACED", "new"}, {"ORVELLA_TEST_NEW", "added"}};
  auto [text, child] = run(o);
  EXPECT_EQ(text, "kept new added");
  ::unsetenv("ORVELLA_TEST_KEPT");
  ::unsetenv("ORVELLA_TEST_REPLACED");
}

TEST(ChildProcess, MissingExecutableIsAnError) {
  SpawnOptions o;
  o.exe = "/nonexistent/orvella-program";
  // The failure is expected to surface as a throw from spawn itself, not as a child that exits
  // with an error.
  EXPECT_THROW(ChildProcess::spawn(o), std::system_error);
}

// run_collecting: what the child wrote on both streams and how it ended, within the limit.
TEST(RunCollecting, CollectsBothStreamsAndHowTheChildEnded) {
  struct Case {
    const char* what;
    std::string script;
    Seconds limit;
    std::size_t max_bytes;
    std::string out, err;
    std::optional<int> exit_code;
    int term_signal;
    bool timed_out, truncated;
  };
  // The largest size_t, used as max_bytes so that nothing is cut.
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {"both streams and the exit code", "printf out; printf err >&2; exit 4", WAIT, all, "out",
       "err", 4, 0, false, false},
      // 200 kB fill the error pipe several times over while the output stays empty: read as it
      // comes, the child is never stalled, and only the first bytes are kept.
      {"a flooded stream is cut, never stalls",
       "head -c 200000 /dev/zero | tr '\\0' x >&2; printf done", WAIT, 10, "done", "xxxxxxxxxx", 0,
       0, false, true},
      {"ended by a signal", "printf partial; kill -TERM $$", WAIT, all, "partial", "", std::nullopt,
       SIGTERM, false, false},
      {"killed at the limit", "printf early; exec sleep 30", Seconds(0.3), all, "early", "",
       std::nullopt, SIGKILL, true, false},
      // The streams end long before the child does.
      {"streams closed, still running", "exec >&- 2>&-; exec sleep 30", Seconds(0.3), all, "", "",
       std::nullopt, SIGKILL, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case checks all six results of one run, so a wrong field shows which case failed
    // through SCOPED_TRACE.
    const CollectedRun run = run_collecting(shell(c.script), c.limit, c.max_bytes);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.term_signal, c.term_signal);
    EXPECT_EQ(run.timed_out, c.timed_out);
    EXPECT_EQ(run.truncated, c.truncated);
  }
  SpawnOptions missing;
  missing.exe = "/nonexistent/orvella-program";
  // The two-argument form, with max_bytes left at its default.
  EXPECT_THROW(run_collecting(missing, WAIT), std::system_error);
}

}  // namespace
}  // namespace orvella::sys
