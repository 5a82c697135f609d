// A clock of the system's time that does something once, at its n-th reading of the
// calendar time: in the middle of a run or a preview, which read it at known steps.
#pragma once

#include <functional>
#include <utility>

#include "common/common.h"

namespace testing_support {

class ClockWithAnEvent final : public common::Clock {
 public:
  explicit ClockWithAnEvent(std::function<void()> event, int at_reading = 1)
      : event_(std::move(event)), at_reading_(at_reading) {}
  [[nodiscard]] common::MonotonicTime monotonic_now() const override {
    return common::system_clock().monotonic_now();
  }
  [[nodiscard]] common::UtcTime utc_now() const override {
    if (++readings_ == at_reading_) event_();
    return common::system_clock().utc_now();
  }

 private:
  const std::function<void()> event_;
  const int at_reading_;
  mutable int readings_ = 0;
};

}  // namespace testing_support
