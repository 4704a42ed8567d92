#pragma once

// The device models Orvella can draw. Every length is a fraction of the screen, so one profile
// draws sharp at any window size; the native screen resolution (portrait) only fixes the
// screen's aspect ratio. The table is a compile-time constant in the order of the Frame list.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace orvella::ui {

// A Dynamic Island pill. Fractions as the phone stands upright.
struct Island {
  double width;   // of the screen width
  double height;  // of the screen height
  double top;     // gap between the screen's top edge and the pill, of the screen height
};

// A classic notch cut into the top edge of the screen.
struct Notch {
  double width;   // of the screen width
  double height;  // of the screen height
};

// A side button. Fractions as the phone stands upright.
struct Button {
  std::string_view side;  // "left" or "right": the body edge it sits on
  double center;          // its middle from the body's top edge, of the body height
  double length;          // of the screen height
};

// One device model. A value type: copies share the `buttons` array, which for the profiles of
// PROFILES has static storage; a profile built elsewhere must keep its buttons alive itself.
struct DeviceProfile {
  std::string_view key;   // the table key
  std::string_view name;  // UTF-8 display name in the Frame list
  int screen_w;           // native resolution in pixels, portrait
  int screen_h;
  double bezel;                 // border between screen and body edge, of screen_w, each side
  double corner;                // screen corner radius, of screen_w
  double body_corner;           // body corner radius, of screen_w
  std::string_view body_color;  // "#rrggbb"
  std::optional<Island> island;
  std::optional<Notch> notch;  // never together with an island
  std::span<const Button> buttons;
};

namespace detail {

inline constexpr std::array<Button, 3> IPHONE16PRO_BUTTONS{{
    {"left", 0.18, 0.055},
    {"left", 0.30, 0.11},
    {"right", 0.26, 0.14},
}};
inline constexpr std::array<Button, 3> IPHONE16_BUTTONS{{
    {"left", 0.17, 0.05},
    {"left", 0.29, 0.11},
    {"right", 0.24, 0.075},
}};
inline constexpr std::array<Button, 3> IPHONE_NOTCH_BUTTONS{{
    {"left", 0.16, 0.05},
    {"left", 0.27, 0.11},
    {"right", 0.23, 0.13},
}};
inline constexpr std::array<Button, 2> IPADPRO13_BUTTONS{{
    {"right", 0.10, 0.06},
    {"right", 0.22, 0.10},
}};

}  // namespace detail

// Buttons are drawn in the order listed.
inline constexpr std::array<DeviceProfile, 5> PROFILES{{
    {"iphone16promax", "iPhone 16 Pro Max", 1320, 2868, 0.055, 0.135, 0.155, "#3b3b3d",
     Island{0.30, 0.035, 0.014}, std::nullopt, detail::IPHONE16PRO_BUTTONS},
    {"iphone16pro", "iPhone 16 Pro", 1206, 2622, 0.055, 0.135, 0.155, "#3b3b3d",
     Island{0.31, 0.036, 0.014}, std::nullopt, detail::IPHONE16PRO_BUTTONS},
    {"iphone16", "iPhone 16 / 16 Plus", 1179, 2556, 0.065, 0.135, 0.155, "#2f3a44",
     Island{0.31, 0.036, 0.015}, std::nullopt, detail::IPHONE16_BUTTONS},
    {"iphone_notch", "iPhone 11\u201314 (notch)", 1170, 2532, 0.07, 0.125, 0.145, "#1c1c1e",
     std::nullopt, Notch{0.36, 0.038}, detail::IPHONE_NOTCH_BUTTONS},
    {"ipadpro13", "iPad Pro 13\" (M4)", 2064, 2752, 0.028, 0.045, 0.06, "#3b3b3d", std::nullopt,
     std::nullopt, detail::IPADPRO13_BUTTONS},
}};

inline constexpr std::string_view DEFAULT_PROFILE = "iphone16promax";

// The profile of PROFILES with this key, or nullptr.
const DeviceProfile* find_profile(std::string_view key);

// The profile of PROFILES whose native screen is nearest to a picture of width x height
// pixels, standing or lying (a picture of 2532 x 1170 is a 1170 x 2532 phone turned), or
// nullptr when none is near. A phone's picture rarely has its screen's exact size: H.264 with
// 4:2:0 sampling codes only even sizes, so a 1179-wide screen arrives 1178 or 1180 wide, and
// an app may send its screen scaled down. So, best first:
// - the native size, or the native size scaled by a simple factor (1/2, 2/3, 1/3, 3/4, 1/4),
//   within SCREEN_NEAR_PIXELS on each side; the smallest deviation wins, an exact size first;
// - otherwise the nearest aspect ratio within SCREEN_NEAR_ASPECT (relative).
inline constexpr double SCREEN_NEAR_PIXELS = 4;
inline constexpr double SCREEN_NEAR_ASPECT = 0.01;
const DeviceProfile* find_profile_for_screen(int width, int height);

}  // namespace orvella::ui
