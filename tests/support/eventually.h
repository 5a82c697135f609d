// Waiting in tests for something another thread or process does: poll a condition until
// it holds instead of sleeping for a guessed time.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// How long a wait may take before it counts as failed. The deadline ends only a wait that
// would fail anyway, so it is set for a machine whose every core is busy with other work,
// where starting a desktop program and its pages takes many times as long as when idle.
inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` every 10 ms until it is true or `within` has passed; its last answer, so a
// condition that came true at the deadline still counts.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds within = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
