// The last check of a test run, a CTest fixture around every test that may make decoder
// segments. A segment is an anonymous memory file, gone once no process holds or maps it; so
// what can be left behind is a process of the run that still does (an orphaned decoder child, a
// test process that never ended), and, should a segment ever get a name, the name in /dev/shm.
//   orvella_shm_check start LOG   empties the log of the run's pids
//   orvella_shm_check check LOG   fails on a process whose environment carries
//                                 ORVELLA_TEST_PID_LOG=LOG and that still holds or maps a
//                                 segment, and on a name in /dev/shm made by a logged pid (which
//                                 it removes); removes the log
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/segment_holders.h"
#include "tests/support/segments.h"
#include "tests/support/test_process_log.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace orvella::testing_support;
  if (argc != 3 || (std::string(argv[1]) != "start" && std::string(argv[1]) != "check")) {
    std::fprintf(stderr, "usage: orvella_shm_check start|check LOG\n");
    return 2;
  }
  const std::string log = argv[2];
  if (std::string(argv[1]) == "start") {
    std::ofstream{log, std::ios::trunc};
    return 0;
  }

  std::vector<pid_t> pids;
  {
    std::ifstream in(log);
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  }
  std::error_code ignored;
  fs::remove(log, ignored);

  bool clean = true;
  for (const SegmentHolder& h :
       segment_holders(std::string(orvella::test::PID_LOG_ENV) + "=" + log)) {
    std::fprintf(stderr, "process %d of this test run still holds segment %s (%s)\n",
                 static_cast<int>(h.pid), h.label.c_str(), h.how.c_str());
    clean = false;
  }
  for (pid_t pid : pids) {
    for (const std::string& name : shm_entries_of(pid)) {
      std::fprintf(stderr, "shared memory this test run left in /dev/shm (now removed): %s\n",
                   name.c_str());
      fs::remove(fs::path("/dev/shm") / name, ignored);
      clean = false;
    }
  }
  if (clean) {
    std::printf("no decoder segment held or left by this run (%zu test processes logged)\n",
                pids.size());
  }
  return clean ? 0 : 1;
}
