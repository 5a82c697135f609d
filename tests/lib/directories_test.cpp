/*
 * Checks where the program puts its data, cache and configuration, by setting environment
 * variables and comparing the paths that come back. The last test goes on to open a store in the
 * resulting folder and looks for its file. The variables are changed for the whole process, so
 * each test sets those it depends on before it asks for a path.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "db/db.h"
#include "lib/directories.h"
#include "support/temp_dir.h"

namespace lib {
namespace {

TEST(DataDirectory, FollowsAnAbsoluteXdgDataHomeElseTheHome) {
  setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/home/someone/.local/share/tarnu"},
      {"/data/xdg", "/data/xdg/tarnu"},
      {"relative/xdg", "/home/someone/.local/share/tarnu"},
      {"", "/home/someone/.local/share/tarnu"},
  };
  for (const auto& c : cases) {
    if (c.xdg == nullptr) {
      unsetenv("XDG_DATA_HOME");
    } else {
      // An empty value is really set here, which differs from unsetting the variable, yet must
      // lead to the same fallback.
      setenv("XDG_DATA_HOME", c.xdg, 1);
    }
    EXPECT_EQ(data_directory(), std::filesystem::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
  }
}

// The one rule of every base directory: an absolute value of the variable, else the
// folder under the home; an empty or relative value counts as unset.
TEST(XdgBaseDirectory, FollowsAnAbsoluteVariableElseTheFolderUnderTheHome) {
  setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* value;  // nullptr: unset
    const char* cache;
    const char* config;
  };
  const Case cases[] = {
      {nullptr, "/home/someone/.cache", "/home/someone/.config"},
      {"", "/home/someone/.cache", "/home/someone/.config"},
      {"relative/xdg", "/home/someone/.cache", "/home/someone/.config"},
      {"/srv/xdg", "/srv/xdg", "/srv/xdg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    for (const char* variable : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_TEST_HOME"}) {
      if (c.value == nullptr) {
        unsetenv(variable);
      } else {
        setenv(variable, c.value, 1);
      }
    }
    // XDG_TEST_HOME is passed in by name, so the rule is checked apart from the two fixed
    // variables behind cache_home and config_home.
    EXPECT_EQ(xdg_base_directory("XDG_TEST_HOME", ".cache"), std::filesystem::path(c.cache));
    EXPECT_EQ(cache_home(), std::filesystem::path(c.cache));
    EXPECT_EQ(config_home(), std::filesystem::path(c.config));
  }
}

TEST(DataDirectory, TheStoreFileLandsUnderXdgDataHome) {
  testing_support::TempDir xdg;
  setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  const auto dir = data_directory();
  ASSERT_TRUE(dir.has_value());
  std::filesystem::create_directories(*dir);
  // The store is kept for the whole process: an earlier one is dropped here so that init_db opens
  // the file in this folder, and this one is dropped at the end so that no later test works on it.
  db::reset_for_tests();
  ASSERT_TRUE(db::init_db(*dir).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(xdg / "tarnu/tarnu.db"));
  db::reset_for_tests();
}

}  // namespace
}  // namespace lib
