#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.h"

namespace commands {
namespace {

using common::Json;

// The loop over `input` with a handler that answers "echo" with its arguments and
// throws at "fault"; every answer as the tool writes it.
struct Served {
  int status = -1;
  std::vector<Json> answers;
  std::vector<std::string> handled;
};

Served serve(const std::string& input) {
  Served served;
  std::istringstream lines(input);
  served.status = serve_call_lines(
      lines,
      [&](std::string_view name, const Json& args, Responder respond) {
        served.handled.emplace_back(name);
        if (name == "fault") throw std::runtime_error("the store vanished");
        if (name != "echo") return false;
        respond(args);
        return true;
      },
      [&](Answer answer) {
        served.answers.push_back(answer ? Json{{"ok", answer->json()}}
                                        : Json{{"err", answer.error()}});
      });
  return served;
}

TEST(CallLines, AnswersEachLineOnceAndPassesBlankOnesOver) {
  const Served served = serve(
      "{\"cmd\": \"echo\", \"args\": {\"n\": 1}}\n"
      "  \t\r\n"
      "{\"cmd\": \"echo\"}\n"
      "[1]\n"
      "{\"cmd\": \"nope\"}\n"
      "{\"cmd\": \n");
  EXPECT_EQ(served.status, 0);
  ASSERT_EQ(served.answers.size(), 5u);
  EXPECT_EQ(served.answers[0], Json({{"ok", {{"n", 1}}}}));
  EXPECT_EQ(served.answers[1], Json({{"ok", Json::object()}}));
  EXPECT_EQ(served.answers[2], Json({{"err", R"(expected {"cmd": NAME, "args": {...}})"}}));
  EXPECT_EQ(served.answers[3], Json({{"err", "command nope not found"}}));
  EXPECT_TRUE(served.answers[4].contains("err"));
}

// An exception that escapes a line is answered as the tool's failure and ends the loop
// with status 1, instead of ending the process unanswered.
TEST(CallLines, AnExceptionEndsTheLoopWithAnErrorLineAndStatusOne) {
  const Served served = serve(
      "{\"cmd\": \"echo\"}\n"
      "{\"cmd\": \"fault\"}\n"
      "{\"cmd\": \"echo\"}\n");
  EXPECT_EQ(served.status, 1);
  EXPECT_EQ(served.handled, (std::vector<std::string>{"echo", "fault"}));
  EXPECT_EQ(served.answers,
            (std::vector<Json>{Json({{"ok", Json::object()}}),
                               Json({{"err", "tarnu-invoke failed: the store vanished"}})}));
}

}  // namespace
}  // namespace commands
