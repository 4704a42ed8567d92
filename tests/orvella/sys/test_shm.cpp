#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "orvella/sys/shm.h"

namespace orvella::sys {
namespace {

// Segments of this process still present in /dev/shm.
std::vector<std::string> our_segments() {
  std::vector<std::string> names;
  const std::string prefix = shared_memory_prefix().substr(1);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back("/" + name);
  }
  return names;
}

TEST(SharedMemory, IsPrivateUniqueAndGoneAfterRemove) {
  auto a = SharedMemory::create(881664);
  auto b = SharedMemory::create(881664);
  EXPECT_NE(a->name(), b->name());
  EXPECT_THAT(a->name(), testing::MatchesRegex("/orvella-[0-9]+-[0-9a-f]{32}"));
  EXPECT_GE(a->size(), 881664u);
  EXPECT_EQ(a->size() % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 0u);

  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm" + a->name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), a->size());

  // What the child writes through its own mapping, the host reads through the segment.
  Mapping child = map_shared_memory(a->name());
  child.data()[0] = 0xab;
  child.data()[child.size() - 1] = 0xcd;
  EXPECT_EQ(a->data()[0], 0xab);
  EXPECT_EQ(a->data()[a->size() - 1], 0xcd);

  std::string name = a->name();
  a->remove();
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + name));
  EXPECT_EQ(a->data()[0], 0xab);  // still mapped after its name is gone
  EXPECT_THROW(map_shared_memory(name), std::system_error);
  b.reset();
  EXPECT_THAT(our_segments(), testing::IsEmpty());
}

}  // namespace
}  // namespace orvella::sys
