/*
 * Tests for shared-memory segments that a creator makes and a child maps. The tests expect each
 * segment to be an anonymous memory file labelled orvella-<pid>-<n>, sized up to whole pages,
 * mapped shared and read-only by its creator, and to leave no entry in /dev/shm.
 * `map_shared_memory` gives a writable mapping of the same pages from the descriptor, and the
 * file's size is expected to refuse any change. `mappings_of` reads /proc/self/maps, so every
 * check sees only this process's mappings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "orvella/sys/shm.h"

namespace orvella::sys {
namespace {

// This process's mappings of segments: the permission field of each line of /proc/self/maps
// that maps a memory file labelled `label`.
std::vector<std::string> mappings_of(const std::string& label) {
  std::vector<std::string> perms;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A memory file shows in maps as "/memfd:<label> (deleted)"; the trailing space keeps label
    // "...-1" from matching "...-10".
    if (line.find("/memfd:" + label + " ") == std::string::npos) continue;
    // The permission field is the second column, four characters such as "r--s", where s means
    // shared.
    perms.push_back(line.substr(line.find(' ') + 1, 4));
  }
  return perms;
}

std::vector<std::string> dev_shm_entries() {
  std::vector<std::string> names;
  // The pid prefix restricts the list to names this process could have made.
  const std::string prefix = "orvella-" + std::to_string(::getpid()) + "-";
  // The error_code overload makes a missing /dev/shm give an empty list instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

TEST(SharedMemory, IsAnonymousSizedInPagesAndReadOnlyForItsCreator) {
  auto a = SharedMemory::create(881664);
  auto b = SharedMemory::create(1);
  EXPECT_NE(a->name(), b->name());
  EXPECT_THAT(a->name(),
              testing::MatchesRegex("orvella-" + std::to_string(::getpid()) + "-[0-9]+"));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Sizes are rounded up to whole pages: with 4096-byte pages, 881664 is 215.25 pages, so the size
  // is 216 × 4096 = 884736.
  EXPECT_EQ(a->size(), (881664 + page - 1) / page * page);
  EXPECT_EQ(b->size(), page);
  EXPECT_THAT(dev_shm_entries(), testing::IsEmpty());  // nothing with a name to leave behind
  // The creator's own mapping is expected to be shared and read-only.
  EXPECT_THAT(mappings_of(a->name()), testing::ElementsAre("r--s"));
  EXPECT_THROW(SharedMemory::create(0), std::system_error);
}

TEST(SharedMemory, TheChildWritesWhatTheCreatorReads) {
  auto seg = SharedMemory::create(881664);
  // The descriptor is mapped again, as a child would map it, but inside this process so that both
  // views can be compared.
  Mapping child = map_shared_memory(seg->descriptor());
  ASSERT_EQ(child.size(), seg->size());
  // Writing the first and last byte shows that the whole range is shared, not only its start.
  child.data()[0] = 0xab;
  child.data()[child.size() - 1] = 0xcd;
  EXPECT_EQ(seg->data()[0], 0xab);
  EXPECT_EQ(seg->data()[seg->size() - 1], 0xcd);
  EXPECT_THAT(mappings_of(seg->name()), testing::UnorderedElementsAre("r--s", "rw-s"));
  // An invalid descriptor is expected to throw rather than return an empty mapping.
  EXPECT_THROW(map_shared_memory(-1), std::system_error);
}

// The child holds the descriptor and is not trusted: were it able to shrink the file, the
// creator's reads past the new end would fault.
TEST(SharedMemory, ItsSizeCannotBeChanged) {
  auto seg = SharedMemory::create(65536);
  // Shrinking to 0, shrinking to 4096 and growing past 65536 to 1 MiB must all fail with EPERM.
  for (off_t size : {off_t{0}, off_t{4096}, off_t{1 << 20}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(::ftruncate(seg->descriptor(), size), -1);
    EXPECT_EQ(errno, EPERM);
  }
  // The size seen through /proc is unchanged after the failed attempts.
  EXPECT_EQ(std::filesystem::file_size("/proc/self/fd/" + std::to_string(seg->descriptor())),
            seg->size());
}

TEST(SharedMemory, LastsWhileAnythingMapsIt) {
  auto seg = SharedMemory::create(4096);
  const std::string label = seg->name();
  Mapping child = map_shared_memory(seg->descriptor());
  child.data()[10] = 7;
  // Destroying the creator's object must leave the child's mapping readable, with the same
  // contents.
  seg.reset();
  EXPECT_EQ(child.data()[10], 7);
  EXPECT_THAT(mappings_of(label), testing::ElementsAre("rw-s"));
  // Once the last mapping goes, no line of maps names the label any more.
  child.reset();
  EXPECT_THAT(mappings_of(label), testing::IsEmpty());
}

}  // namespace
}  // namespace orvella::sys
