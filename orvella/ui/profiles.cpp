#include "orvella/ui/profiles.h"

#include <algorithm>
#include <array>
#include <cmath>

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
  if (width <= 0 || height <= 0) return nullptr;
  // Every profile's screen is given standing, narrow side first.
  const double w = std::min(width, height);
  const double h = std::max(width, height);

  // The factors by which a phone app would plausibly scale its screen down, native first.
  struct Scale {
    int num, den;
  };
  constexpr std::array<Scale, 6> SCALES{{{1, 1}, {1, 2}, {2, 3}, {1, 3}, {3, 4}, {1, 4}}};
  const DeviceProfile* nearest = nullptr;
  double least = 0;
  for (const Scale s : SCALES) {
    for (const DeviceProfile& p : PROFILES) {
      const double off = std::max(std::abs(w - double(p.screen_w) * s.num / s.den),
                                  std::abs(h - double(p.screen_h) * s.num / s.den));
      // Strictly less: on a tie the native scale and the earlier profile stay.
      if (off <= SCREEN_NEAR_PIXELS && (nearest == nullptr || off < least)) {
        nearest = &p;
        least = off;
      }
    }
  }
  if (nearest != nullptr) return nearest;

  // Scaled to some other size: only the shape is left to go by.
  double closest = 0;
  const double aspect = w / h;
  for (const DeviceProfile& p : PROFILES) {
    const double screen = double(p.screen_w) / p.screen_h;
    const double off = std::abs(aspect - screen) / screen;
    if (off <= SCREEN_NEAR_ASPECT && (nearest == nullptr || off < closest)) {
      nearest = &p;
      closest = off;
    }
  }
  return nearest;
}

}  // namespace orvella::ui
