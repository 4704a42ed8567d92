#pragma once

// The program icon, shared by the application, the main window and the floating window.

#include <QIcon>
#include <filesystem>

namespace orvella::ui {

// One icon made of "icon.ico" and "icon.png" in `assets`, each added when it exists; empty
// when neither does. Reads two small files.
QIcon app_icon(const std::filesystem::path& assets);

// The icon from the "assets" folder of the program's resource folder (sys::resource_dir).
QIcon app_icon();

}  // namespace orvella::ui
