// The program icon and the resource folder it comes from, in the build tree's and the
// install's layouts.

#include <QTest>
#include <filesystem>
#include <fstream>

#include "orvella/sys/program.h"
#include "orvella/ui/app_icon.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/temp_dir.h"

namespace orvella::ui {

namespace fs = std::filesystem;

class TestAppIcon : public QObject {
  Q_OBJECT

 private slots:
  void icon_has_both_files_sizes() {
    const QIcon icon = app_icon(ORVELLA_ASSETS_DIR);
    QVERIFY(!icon.isNull());
    // icon.ico brings the small sizes, icon.png the large one.
    const QList<QSize> sizes = icon.availableSizes();
    QVERIFY2(sizes.contains(QSize(16, 16)), "icon.ico not read");
    QVERIFY(sizes.contains(QSize(256, 256)));
    QVERIFY(!icon.pixmap(32, 32).isNull());
  }

  void missing_files_give_an_empty_icon() {
    testing_support::TempDir dir;
    QVERIFY(app_icon(dir.path()).isNull());
    fs::copy_file(fs::path(ORVELLA_ASSETS_DIR) / "icon.png", dir.path() / "icon.png");
    const QIcon png_only = app_icon(dir.path());
    QVERIFY(!png_only.isNull());
    QCOMPARE(png_only.availableSizes(), QList<QSize>{QSize(256, 256)});
  }

  void resource_folder_of_each_layout() {
    testing_support::TempDir dir;
    const fs::path root = dir.path();
    // A build tree or a Windows package: assets beside the executable.
    fs::create_directories(root / "build" / "bin" / "assets");
    QCOMPARE(sys::resource_dir_of(root / "build" / "bin" / "Orvella"), root / "build" / "bin");
    // An install under a prefix: bin/Orvella and share/orvella/assets.
    fs::create_directories(root / "usr" / "bin");
    fs::create_directories(root / "usr" / "share" / "orvella" / "assets");
    QCOMPARE(sys::resource_dir_of(root / "usr" / "bin" / "Orvella"),
             root / "usr" / "share" / "orvella");
    // A macOS bundle.
    fs::create_directories(root / "Orvella.app" / "Contents" / "MacOS");
    fs::create_directories(root / "Orvella.app" / "Contents" / "Resources" / "assets");
    QCOMPARE(sys::resource_dir_of(root / "Orvella.app" / "Contents" / "MacOS" / "Orvella"),
             root / "Orvella.app" / "Contents" / "Resources");
    // None of them: the executable's folder.
    fs::create_directories(root / "bare");
    QCOMPARE(sys::resource_dir_of(root / "bare" / "Orvella"), root / "bare");
  }

  void this_executable_is_found() {
    const fs::path exe = sys::executable_path();
    QVERIFY(exe.is_absolute());
    QCOMPARE(QString::fromStdString(exe.filename().string()), QString("orvella_ui_tests"));
  }
};

ORVELLA_GUI_TEST(TestAppIcon);

}  // namespace orvella::ui

#include "test_app_icon.moc"
