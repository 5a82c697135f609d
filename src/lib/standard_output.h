// Standard output kept for one writer, the headless command tool's answers.
#pragma once

#include <cstdio>

#include "common/common.h"

namespace lib {

// Keeps standard output for the caller alone: the stream it answers writes to the
// original standard output, and descriptor 1 (what printf and every diagnostic on
// standard output reach) goes to standard error from now on. Fails with the system's
// text when the descriptors cannot be set up. Call it once, before other threads start.
[[nodiscard]] common::Result<std::FILE*> reserve_standard_output();

}  // namespace lib
