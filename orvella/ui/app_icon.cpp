/*
 * Builds the program icon from the icon files present in an assets folder.
 */
#include "orvella/ui/app_icon.h"

#include <QString>
#include <system_error>

#include "orvella/sys/program.h"

namespace orvella::ui {

QIcon app_icon(const std::filesystem::path& assets) {
  QIcon icon;
  for (const char* name : {"icon.ico", "icon.png"}) {
    const std::filesystem::path file = assets / name;
    // The error_code form turns an unreadable path into "absent" instead of an exception.
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) {
      icon.addFile(QString::fromStdString(file.string()));
    }
  }
  return icon;
}

QIcon app_icon() {
  return app_icon(sys::resource_dir() / "assets");
}

}  // namespace orvella::ui
