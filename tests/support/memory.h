#pragma once

// How much memory this process uses, for bounds on growth under load. Normally the resident
// set. Under AddressSanitizer or ThreadSanitizer the resident set also holds the sanitizer's
// shadow memory and the quarantine of freed blocks, which grow with the work done and not
// with what the program keeps; there the bytes the program has allocated and not freed are
// the honest measure.

#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVELLA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVELLA_TEST_SANITIZED 1
#endif
#endif

#ifdef ORVELLA_TEST_SANITIZED
#include <cstddef>
// Part of every sanitizer runtime's allocator interface; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orvella::testing_support {

inline long memory_in_use_kb() {
#ifdef ORVELLA_TEST_SANITIZED
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
#endif
}

}  // namespace orvella::testing_support
