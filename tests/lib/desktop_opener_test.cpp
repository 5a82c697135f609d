// The desktop opener: started with the path as its one argument, no shell between.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/desktop_opener.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace lib {
namespace {

using testing_support::TempDir;

TEST(DesktopOpener, StartsTheOpenerWithThePathAsItsOneArgument) {
  TempDir dir;
  const auto marker = dir / "arguments";
  // A stand-in opener that writes down the arguments it was given, one per line.
  testing_support::write_file(dir / "bin/xdg-open",
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                  marker.string() + ".tmp && /bin/mv " + marker.string() + ".tmp " +
                                  marker.string() + "\n");
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  setenv("PATH", (dir / "bin").c_str(), 1);

  const std::string path = "/no/such folder; $(touch /tmp/x) 'q'";
  ASSERT_TRUE(start_desktop_opener(path).has_value());
  testing_support::eventually([&] { return std::filesystem::exists(marker); });
  EXPECT_EQ(testing_support::read_file(marker), path + "\n");

  setenv("PATH", (dir / "empty").c_str(), 1);
  EXPECT_EQ(start_desktop_opener("/tmp").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lib
