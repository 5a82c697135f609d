// The system's clocks, the hand-moved test clock and conversions to and from local time.
#include <ctime>
#include <set>

#include "common/common.h"

namespace common {

using namespace std::chrono;

namespace {

class SystemClock final : public Clock {
 public:
  MonotonicTime monotonic_now() const override { return steady_clock::now(); }
  UtcTime utc_now() const override { return time_point_cast<nanoseconds>(system_clock::now()); }
};

// The UTC offset in force at an instant, in seconds east of Greenwich.
std::optional<int64_t> utc_offset_at(int64_t unix_seconds) {
  const auto moment = static_cast<std::time_t>(unix_seconds);
  std::tm fields{};
  if (localtime_r(&moment, &fields) == nullptr) return std::nullopt;
  return fields.tm_gmtoff;
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::shared_ptr<const Clock> system_clock_handle() {
  // The system clock lives as long as the process: an owner-less pointer to it.
  return std::shared_ptr<const Clock>(std::shared_ptr<void>(), &system_clock());
}

ManualClock::ManualClock(UtcTime utc_start)
    // A monotonic reading far from zero, so that code subtracting periods from it
    // never meets the start of the clock's range.
    : monotonic_(MonotonicTime{hours{24 * 365}}), utc_(utc_start) {}

MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

UtcTime ManualClock::utc_now() const {
  std::lock_guard lock(mutex_);
  return utc_;
}

void ManualClock::advance(nanoseconds step) {
  if (step < nanoseconds::zero()) fatal("ManualClock::advance: a monotonic clock cannot go back");
  std::lock_guard lock(mutex_);
  monotonic_ += step;
  utc_ += step;
}

void ManualClock::set_utc(UtcTime time) {
  std::lock_guard lock(mutex_);
  utc_ = time;
}

LocalDateTime to_local(UtcTime instant) {
  const auto whole = floor<seconds>(instant);
  const auto moment = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm fields{};
  if (localtime_r(&moment, &fields) == nullptr) {
    // Only for instants centuries away; UTC is the closest honest answer.
    const auto day = floor<days>(instant);
    return {year_month_day{day}, instant - day};
  }
  const year_month_day date{year{fields.tm_year + 1900},
                            month{static_cast<unsigned>(fields.tm_mon + 1)},
                            day{static_cast<unsigned>(fields.tm_mday)}};
  const auto wall = hours{fields.tm_hour} + minutes{fields.tm_min} + seconds{fields.tm_sec};
  return {date, wall + (instant - whole)};
}

std::vector<UtcTime> local_instants(year_month_day date, nanoseconds time_of_day) {
  // The reading taken as if it were UTC. An instant t shows this reading exactly when
  // t + offset(t) equals it, so the candidates are this value minus each offset in
  // force near it. The offsets a day either side cover any change of the zone's rules
  // (daylight saving or not); following each candidate to its own offset catches the
  // rare day with more than one change.
  const auto whole = floor<seconds>(time_of_day);
  const int64_t reading = (sys_days{date}.time_since_epoch() + whole).count();
  const int64_t day_seconds = 86400;

  std::set<int64_t> offsets;
  for (const int64_t probe : {reading - day_seconds, reading, reading + day_seconds}) {
    if (const auto offset = utc_offset_at(probe)) offsets.insert(*offset);
  }
  for (int round = 0; round < 3; ++round) {
    const size_t known = offsets.size();
    for (const int64_t offset : std::set<int64_t>(offsets)) {
      if (const auto found = utc_offset_at(reading - offset)) offsets.insert(*found);
    }
    if (offsets.size() == known) break;
  }

  std::set<int64_t> matches;
  for (const int64_t offset : offsets) {
    const int64_t candidate = reading - offset;
    if (utc_offset_at(candidate) == offset) matches.insert(candidate);
  }
  std::vector<UtcTime> instants;
  for (const int64_t match : matches) {
    instants.push_back(UtcTime{seconds{match}} + (time_of_day - whole));
  }
  return instants;
}

}  // namespace common
