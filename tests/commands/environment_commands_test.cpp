#include <stdlib.h>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "lib/directories.h"
#include "support/temp_dir.h"

namespace commands {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(SystemLanguage, MapsTheLocaleToAPageLanguage) {
  struct Case {
    const char* lang;
    const char* language;
  };
  const Case cases[] = {
      {"pt_BR.UTF-8", "en"},
      {"zh_TW.UTF-8", "zh-CN"},
      {"de_AT.UTF-8", "de"},
      {"UK", "uk"},
      {"ja_JP", "ja"},
      {"C", "en"},
      {"", "en"},
      {"fr_FR@euro", "fr"},
  };
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const auto& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(get_system_language(), c.language) << c.lang;
  }
  setenv("LC_ALL", "vi_VN", 1);
  EXPECT_EQ(get_system_language(), "vi");
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void user_dirs(const std::string& entry) {
    write_file(home_ / ".config/user-dirs.dirs",
               "# written by xdg-user-dirs-update\n" + entry + "\n");
  }
  TempDir home_;
};

TEST_F(Downloads, FallsBackToTheHomeThenTmp) {
  EXPECT_EQ(get_downloads_folder(), home_.path().string());
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"");
  EXPECT_EQ(get_downloads_folder(), home_.path().string() + "/Fetched");
  // Without $HOME, or with an empty one, the home comes from the password database, as
  // for every other folder of the program; only with no home at all would "/tmp" be
  // answered, which a test cannot arrange.
  setenv("XDG_CONFIG_HOME", (home_ / "no-entry").c_str(), 1);
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", value, 1);
    }
    ASSERT_TRUE(lib::home_directory());
    EXPECT_EQ(get_downloads_folder(), lib::home_directory()->string())
        << (value ? "empty" : "unset");
  }
}

TEST_F(Downloads, OnlyARealDownloadsFolderIsAddedByDefault) {
  EXPECT_EQ(existing_downloads_folder(), std::nullopt);  // no entry, no ~/Downloads
  std::filesystem::create_directories(home_ / "Downloads");
  EXPECT_EQ(existing_downloads_folder(), home_.path().string() + "/Downloads");

  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/\"");  // a disabled entry names the home itself
  EXPECT_EQ(existing_downloads_folder(), std::nullopt);
  user_dirs("XDG_DOWNLOAD_DIR=\"/tmp\"");
  EXPECT_EQ(existing_downloads_folder(), std::nullopt);
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Missing\"");
  EXPECT_EQ(existing_downloads_folder(), std::nullopt);
  std::filesystem::create_directories(home_ / "Fetched");
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"");
  EXPECT_EQ(existing_downloads_folder(), home_.path().string() + "/Fetched");
}

// Desktops accept the entry with a trailing "/", and the first run stores what this
// gives: the folder must be stored as the watcher finds the folder of a new file.
TEST_F(Downloads, AnEntryWithTrailingSeparatorsNamesTheFolderWithoutThem) {
  std::filesystem::create_directories(home_ / "Downloads");
  const std::string downloads = home_.path().string() + "/Downloads";
  for (const std::string entry : {"$HOME/Downloads/", "$HOME/Downloads//", "$HOME//Downloads"}) {
    user_dirs("XDG_DOWNLOAD_DIR=\"" + entry + "\"");
    EXPECT_EQ(existing_downloads_folder(), downloads) << entry;
    EXPECT_EQ(get_downloads_folder(), downloads) << entry;
  }
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME//\"");  // still the home itself
  EXPECT_EQ(existing_downloads_folder(), std::nullopt);
}

}  // namespace
}  // namespace commands
