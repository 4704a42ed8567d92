#include "orvella/ui/profiles.h"

#include <algorithm>

namespace orvella::ui {
namespace {

constexpr bool island_xor_notch() {
  return std::ranges::none_of(PROFILES, [](const DeviceProfile& p) { return p.island && p.notch; });
}
static_assert(island_xor_notch(), "a profile has an island, a notch or neither, never both");
static_assert(PROFILES.front().key == DEFAULT_PROFILE,
              "the default profile heads the Frame list, where it is selected at start");

}  // namespace

const DeviceProfile* find_profile(std::string_view key) {
  auto it = std::ranges::find(PROFILES, key, &DeviceProfile::key);
  return it == PROFILES.end() ? nullptr : &*it;
}

const DeviceProfile* find_profile_for_screen(int width, int height) {
  auto it = std::ranges::find_if(PROFILES, [&](const DeviceProfile& p) {
    return (p.screen_w == width && p.screen_h == height) ||
           (p.screen_w == height && p.screen_h == width);
  });
  return it == PROFILES.end() ? nullptr : &*it;
}

}  // namespace orvella::ui
