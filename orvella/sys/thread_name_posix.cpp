#include <pthread.h>

#include <string>

#include "orvella/sys/thread_name.h"

namespace orvella::sys {
namespace {

constexpr std::size_t THREAD_NAME_MAX = 15;  // Linux limit, without the terminator

}  // namespace

void set_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, THREAD_NAME_MAX));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace orvella::sys
