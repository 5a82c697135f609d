#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/common.h"

namespace common {
namespace {

TEST(ProcessIdentity, ThisProcessIsKnownByItsIdStartAndBoot) {
  const ProcessIdentity& self = this_process();
  EXPECT_EQ(self.pid, ::getpid());
  ASSERT_TRUE(self.started.has_value());
  ASSERT_TRUE(self.boot.has_value());
  EXPECT_EQ(self.boot->size(), 36u) << *self.boot;
}

// A mark's process runs only while the process with its id is the very one: after a
// reboot, or once the id went to another program, it does not.
TEST(ProcessIdentity, AProcessRunsOnlyAsTheOneThatWasRecorded) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const ProcessIdentity& self = this_process();
  struct Case {
    std::string label;
    ProcessIdentity process;
    bool runs;
  };
  const Case cases[] = {
      {"this very process", self, true},
      {"its id, started at another time", {self.pid, *self.started + 1, self.boot}, false},
      {"its id and start, of another boot",
       {self.pid, self.started, "00000000-0000-0000-0000-000000000000"},
       false},
      {"its id alone, as an older version recorded it",
       {self.pid, std::nullopt, std::nullopt},
       true},
      {"a process that ended", {ended, std::nullopt, self.boot}, false},
      {"no process id", {0, self.started, self.boot}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(process_runs(c.process), c.runs);
  }
}

}  // namespace
}  // namespace common
