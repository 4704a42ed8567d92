// The end-of-run check of decoder segments (shm_check.cpp), run on holders planted in a run of
// its own: a process of that run that still holds a segment by a descriptor, or only maps it,
// fails the check; once it has ended, the check passes.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "orvella/sys/process.h"
#include "orvella/sys/shm.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process_log.h"

namespace orvella::testing_support {
namespace {

constexpr const char* MAP_AND_WAIT = "--map-and-wait";

std::string self_exe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// What the planted holder does with the segment it gets as descriptor 3.
enum class Holds { descriptor, mapping };

TEST(ShmCheck, FailsWhileAProcessOfTheRunHoldsASegment) {
  for (Holds holds : {Holds::descriptor, Holds::mapping}) {
    SCOPED_TRACE(holds == Holds::descriptor ? "descriptor" : "mapping");
    TempDir dir;
    const std::string log = (dir.path() / "pids").string();
    ASSERT_EQ(run_program(SHM_CHECK_BIN, {"start", log}).status, 0);

    std::shared_ptr<sys::SharedMemory> segment = sys::SharedMemory::create(4096);
    const std::string label = segment->name();
    sys::Pipe ready = sys::make_pipe();
    sys::SpawnOptions plant;
    if (holds == Holds::descriptor) {
      plant.exe = find_program("sleep");
      plant.argv = {"sleep", "60"};
    } else {
      plant.exe = self_exe();
      plant.argv = {"holder", MAP_AND_WAIT};
      plant.stdout_fd = ready.write.get();
    }
    plant.extra_fds = {segment->descriptor()};
    plant.env = {{test::PID_LOG_ENV, log}};
    const std::shared_ptr<sys::ChildProcess> holder = sys::ChildProcess::spawn(plant);
    ready.write.reset();
    // Only the holder has it now.
    segment.reset();
    if (holds == Holds::mapping) {
      pollfd pfd{ready.read.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the holder never mapped the segment";
    }

    const ProgramRun found = run_program(SHM_CHECK_BIN, {"check", log});
    EXPECT_EQ(found.status, 1) << found.out << found.err;
    const std::string what = holds == Holds::descriptor ? "(descriptor 3)" : "(mapping)";
    EXPECT_NE(found.err.find("process " + std::to_string(holder->pid()) +
                             " of this test run still holds segment " + label + " " + what),
              std::string::npos)
        << found.err;

    holder->kill();
    ASSERT_TRUE(holder->wait_for(Seconds(5.0)));
    ASSERT_EQ(run_program(SHM_CHECK_BIN, {"start", log}).status, 0);
    const ProgramRun clean = run_program(SHM_CHECK_BIN, {"check", log});
    EXPECT_EQ(clean.status, 0) << clean.err;
  }
}

}  // namespace
}  // namespace orvella::testing_support

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == orvella::testing_support::MAP_AND_WAIT) {
    // A holder that keeps only a mapping: maps descriptor 3, closes it, says so, and waits to
    // be killed (a minute at most).
    orvella::sys::Mapping mapping = orvella::sys::map_shared_memory(3);
    ::close(3);
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "mapped\n", 7);
    ::sleep(60);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
