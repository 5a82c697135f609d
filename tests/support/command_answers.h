// The answers of command calls as the tests read them: the value as JSON, or the error
// text, however the command made its value.
#pragma once

#include <string>
#include <utility>

#include "commands/commands.h"

namespace testing_support {

using JsonAnswer = tl::expected<common::Json, std::string>;

inline JsonAnswer as_json(commands::Answer answer) {
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return std::move(*answer).json();
}

}  // namespace testing_support
