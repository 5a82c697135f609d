#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/integration.h"

namespace integration {
namespace {

// A launch told apart by its working directory.
void arrive(LaterLaunches& launches, const std::string& cwd) {
  launches.arrive({"tarnu"}, cwd);
}

TEST(LaterLaunches, WaitUntilReadyThenAreServedInTheirOrder) {
  LaterLaunches launches;
  std::vector<std::string> served;
  arrive(launches, "/first");
  arrive(launches, "/second");
  EXPECT_TRUE(served.empty());

  launches.ready([&](std::vector<std::string> args, std::string cwd) {
    EXPECT_EQ(args, std::vector<std::string>{"tarnu"});
    served.push_back(cwd);
  });
  EXPECT_EQ(served, (std::vector<std::string>{"/first", "/second"}));

  arrive(launches, "/third");
  EXPECT_EQ(served, (std::vector<std::string>{"/first", "/second", "/third"}));
}

// A launch that arrives on the single-instance service's thread while the waiting ones
// are being served goes after them, not between them: here it arrives, and its arrival
// returns, while the first waiting launch is served.
TEST(LaterLaunches, OneArrivingWhileTheWaitingAreServedComesAfterThem) {
  LaterLaunches launches;
  std::vector<std::string> served;
  arrive(launches, "/first");
  arrive(launches, "/second");

  launches.ready([&](std::vector<std::string>, std::string cwd) {
    if (cwd == "/first") std::thread([&] { arrive(launches, "/meanwhile"); }).join();
    served.push_back(cwd);
  });
  EXPECT_EQ(served, (std::vector<std::string>{"/first", "/second", "/meanwhile"}));
}

}  // namespace
}  // namespace integration
