/*
 * Checks the login item as a command line and as a file: how the program's path is quoted for the
 * Exec key, and how enabling and disabling create and remove the desktop entry under the
 * configuration home. The last part runs the same entry through HeadlessApp.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "lib/autostart.h"
#include "lib/headless_app.h"
#include "support/temp_dir.h"

namespace lib {
namespace {

TEST(AutostartEntry, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    const char* executable;
    const char* exec;
  };
  // Quoted paths are escaped twice, once for the quotes and once for the file's string values. So
  // $ becomes \$ and then \\$, and one backslash becomes two and then four. A percent sign is
  // doubled but needs no quotes.
  const Case cases[] = {
      {"/usr/bin/tarnu", "/usr/bin/tarnu --autostart"},
      {"/opt/My Apps/tarnu", "\"/opt/My Apps/tarnu\" --autostart"},
      {"/opt/a$b/tarnu", "\"/opt/a\\\\$b/tarnu\" --autostart"},
      {"/opt/x\\y/tarnu", "\"/opt/x\\\\\\\\y/tarnu\" --autostart"},
      {"/opt/100%/tarnu", "/opt/100%%/tarnu --autostart"},
      {"/opt/\"q\"/tarnu", "\"/opt/\\\\\"q\\\\\"/tarnu\" --autostart"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AutostartEntry::exec_value(c.executable), c.exec) << c.executable;
}

TEST(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  testing_support::TempDir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  const AutostartEntry entry("/opt/Tarnu App/tarnu");
  EXPECT_EQ(entry.is_enabled(), false);
  ASSERT_TRUE(entry.enable().has_value());
  EXPECT_EQ(entry.is_enabled(), true);
  const std::string text = testing_support::read_file(config / "autostart/tarnu.desktop");
  EXPECT_NE(text.find("\nExec=\"/opt/Tarnu App/tarnu\" --autostart\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  ASSERT_TRUE(entry.disable().has_value());
  EXPECT_EQ(entry.is_enabled(), false);
  // Disabling an entry that is already gone counts as success.
  EXPECT_TRUE(entry.disable().has_value());

  HeadlessApp app;
  // From here the app works on the real file instead of a flag of its own.
  app.use_login_item(entry);
  ASSERT_TRUE(app.enable_login_item().has_value());
  EXPECT_TRUE(std::filesystem::exists(config / "autostart/tarnu.desktop"));
  EXPECT_EQ(app.login_item_enabled(), true);
}

}  // namespace
}  // namespace lib
