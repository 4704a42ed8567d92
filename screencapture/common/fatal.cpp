#include "screencapture/common/fatal.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace screencapture::common {

void FatalPlainLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} {}\n", local, message);
  std::fflush(stderr);
  // _Exit, not exit: other threads may still run and must not see static destructors.
  std::_Exit(1);
}

}  // namespace screencapture::common
