#pragma once

// The Qt Test classes of orvella_ui_tests; main.cpp runs them in this order.

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

namespace orvella::ui::test {

std::unique_ptr<QObject> make_profiles_test();
std::unique_ptr<QObject> make_device_frame_test();
std::unique_ptr<QObject> make_frame_view_test();
std::unique_ptr<QObject> make_renderings_test();

inline std::vector<std::function<std::unique_ptr<QObject>()>> all_tests() {
  return {make_profiles_test, make_device_frame_test, make_frame_view_test, make_renderings_test};
}

}  // namespace orvella::ui::test
