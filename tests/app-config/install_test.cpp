// The program as a user installs it: `cmake --install` of this build into a temporary
// root (what `make install DESTDIR=...` runs), the uninstall script the build wrote, and
// the Debian package that CPack makes of the same files.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::DesktopSession;
using testing_support::DesktopSetup;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Every file an installation lays out, under the prefix; nothing else may be there.
const std::set<std::string> kInstalledFiles = {
    "bin/tarnu",
    "share/applications/org.tarnu.app.desktop",
    "share/metainfo/org.tarnu.app.metainfo.xml",
    "share/icons/hicolor/32x32/apps/org.tarnu.app.png",
    "share/icons/hicolor/128x128/apps/org.tarnu.app.png",
    "share/icons/hicolor/256x256/apps/org.tarnu.app.png",
};

struct Finished {
  int status = -1;
  std::string output;
};

// Runs `argv` (an absolute program path first) in `dir` with the test's own environment
// plus `extra`, and keeps what it wrote.
Finished run(const TempDir& dir, const std::vector<std::string>& argv,
             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
  if (const char* home = std::getenv("HOME")) environment.push_back(std::string("HOME=") + home);
  environment.insert(environment.end(), extra.begin(), extra.end());
  const fs::path log = dir / "run.log";
  fs::remove(log);
  Finished result;
  auto child = ChildProcess::start(argv, environment, dir.path(), log);
  if (!child) {
    result.output = child.error();
    return result;
  }
  result.status = child->wait(300s).value_or(-1);
  result.output = read_file(log);
  return result;
}

// The root's files and folders, each relative to the root, folders ending in "/".
std::set<std::string> entries_under(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    entries.insert(entry.is_directory() && !entry.is_symlink() ? relative + "/" : relative);
  }
  return entries;
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : entries_under(root)) {
    if (!entry.ends_with("/")) files.insert(entry);
  }
  return files;
}

// A PNG's width and height, from its header chunk.
std::pair<int, int> png_size(const fs::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto number = [&](std::size_t at) {
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i)
      value = value * 256 + static_cast<unsigned char>(bytes[i]);
    return value;
  };
  return {number(16), number(20)};
}

class Installation : public testing::Test {
 protected:
  // `cmake --install` of this build with the prefix /usr into the temporary root.
  void install() {
    const Finished installed =
        run(dir_, {CMAKE_COMMAND, "--install", TARNU_BUILD_DIR, "--prefix", "/usr"},
            {"DESTDIR=" + root().string()});
    ASSERT_EQ(installed.status, 0) << installed.output;
  }
  Finished uninstall() {
    return run(dir_, {CMAKE_COMMAND, "-DPREFIX=/usr", "-P", TARNU_BUILD_DIR "/uninstall.cmake"},
               {"DESTDIR=" + root().string()});
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path prefix() const { return root() / "usr"; }

  TempDir dir_;
};

TEST_F(Installation, LaysOutExactlyItsFilesAndEachValidates) {
  install();
  EXPECT_EQ(files_under(prefix()), kInstalledFiles);
  EXPECT_EQ(files_under(root()).size(), kInstalledFiles.size()) << "files outside the prefix";

  const fs::perms tarnu = fs::status(prefix() / "bin/tarnu").permissions();
  EXPECT_NE(tarnu & fs::perms::others_exec, fs::perms::none);

  const Finished desktop =
      run(dir_, {"/usr/bin/desktop-file-validate",
                 (prefix() / "share/applications/org.tarnu.app.desktop").string()});
  EXPECT_EQ(desktop.status, 0) << desktop.output;
  EXPECT_EQ(desktop.output, "");
  const Finished metainfo =
      run(dir_, {"/usr/bin/appstreamcli", "validate", "--no-net", "--pedantic",
                 (prefix() / "share/metainfo/org.tarnu.app.metainfo.xml").string()});
  EXPECT_EQ(metainfo.status, 0) << metainfo.output;
  const std::string component = read_file(prefix() / "share/metainfo/org.tarnu.app.metainfo.xml");
  EXPECT_NE(
      component.find("<release version=\"" TARNU_VERSION "\" date=\"" TARNU_RELEASE_DATE "\"/>"),
      std::string::npos)
      << component;

  for (const int size : {32, 128, 256}) {
    const std::string folder = fmt::format("share/icons/hicolor/{0}x{0}/apps", size);
    EXPECT_EQ(png_size(prefix() / folder / "org.tarnu.app.png"), std::make_pair(size, size))
        << folder;
  }
}

TEST_F(Installation, UninstallTakesAwayItsFilesAndOnlyTheFoldersItLeftEmpty) {
  install();
  const Finished removed = uninstall();
  ASSERT_EQ(removed.status, 0) << removed.output;
  // The prefix itself stays, as /usr/local would.
  EXPECT_EQ(entries_under(root()), std::set<std::string>{"usr/"}) << removed.output;

  // A folder that holds someone else's file keeps it, and the file.
  install();
  write_file(prefix() / "share/applications/other.desktop", "[Desktop Entry]\n");
  ASSERT_EQ(uninstall().status, 0);
  EXPECT_EQ(entries_under(root()),
            (std::set<std::string>{"usr/", "usr/share/", "usr/share/applications/",
                                   "usr/share/applications/other.desktop"}));

  // Run again over what is gone, it changes nothing and succeeds.
  const Finished again = uninstall();
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(fs::exists(prefix() / "share/applications/other.desktop"));
}

TEST_F(Installation, ThePackageHoldsTheSameFilesAndNamesTheLibrariesItLoads) {
  const Finished packed = run(dir_, {CPACK_COMMAND, "-G", "DEB", "-B", (dir_ / "out").string(),
                                     "--config", TARNU_BUILD_DIR "/CPackConfig.cmake"});
  ASSERT_EQ(packed.status, 0) << packed.output;
  fs::path package;
  for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
    if (entry.path().extension() == ".deb") package = entry.path();
  }
  ASSERT_FALSE(package.empty()) << packed.output;
  EXPECT_TRUE(package.filename().string().starts_with("tarnu_" TARNU_VERSION "_"))
      << package.filename();

  // dpkg-deb unpacks it as dpkg would; the tree must be the installation's under /usr.
  const Finished unpacked =
      run(dir_, {"/usr/bin/dpkg-deb", "-x", package.string(), (dir_ / "unpacked").string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  EXPECT_EQ(files_under(dir_ / "unpacked" / "usr"), kInstalledFiles);
  EXPECT_EQ(files_under(dir_ / "unpacked").size(), kInstalledFiles.size());

  const Finished fields = run(dir_, {"/usr/bin/dpkg-deb", "--field", package.string(), "Package",
                                     "Version", "Depends", "Recommends", "Description"});
  ASSERT_EQ(fields.status, 0) << fields.output;
  EXPECT_NE(fields.output.find("Package: tarnu\n"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find("Version: " TARNU_VERSION "\n"), std::string::npos);
  EXPECT_NE(fields.output.find("Description: Keep your folders in order with your own rules\n"),
            std::string::npos)
      << fields.output;
  // Read off the executable's shared libraries, plus the opener it starts.
  std::set<std::string> depends;
  const std::size_t field = fields.output.find("Depends: ");
  ASSERT_NE(field, std::string::npos) << fields.output;
  std::istringstream list(
      fields.output.substr(field + 9, fields.output.find('\n', field) - field - 9));
  for (std::string item; std::getline(list, item, ',');) {
    std::istringstream words(item);
    std::string package_name;
    words >> package_name;
    depends.insert(package_name);
  }
  for (const char* dependency :
       {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libjavascriptcoregtk-4.1-0", "libsoup-3.0-0",
        "libsqlite3-0", "libre2-9", "libarchive13", "libsodium23", "libbrotli1", "libssl3",
        "libicu72", "libdbusmenu-glib4", "libglib2.0-0", "libfmt9", "xdg-utils"}) {
    EXPECT_TRUE(depends.contains(dependency)) << dependency << " missing from\n" << fields.output;
  }
}

// The installed copy starts as a user's desktop starts it and answers the page.
class InstalledProgramTest : public Installation {};

TEST_F(InstalledProgramTest, StartsAndAnswersItsFirstCommand) {
  ASSERT_NO_FATAL_FAILURE(install());
  DesktopSession session;
  DesktopSetup setup;
  setup.program = prefix() / "bin/tarnu";
  auto started = session.start(setup);
  ASSERT_TRUE(started.has_value()) << started.error() << session.logs();
  auto version = session.value_of("get_version_cmd");
  ASSERT_TRUE(version.has_value()) << version.error() << session.logs();
  EXPECT_EQ(*version, (common::Json::array({TARNU_VERSION, TARNU_RELEASE_DATE})));
}

}  // namespace
