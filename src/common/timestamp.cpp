// RFC 3339 times in UTC: the form the action log stores and the page reads.
#include <fmt/format.h>

#include "common/common.h"

namespace common {

using namespace std::chrono;

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// An instant as whole seconds since the epoch and the nanoseconds past them, which holds
// every year from 0000 to 9999 where UtcTime's nanoseconds hold only 1677 to 2262.
struct WideTime {
  int64_t seconds;
  int64_t nanos;  // 0 to 999,999,999

  auto operator<=>(const WideTime&) const = default;
};

WideTime widen(UtcTime time) {
  const int64_t count = time.time_since_epoch().count();
  // Integer division rounds toward zero; an instant before the epoch with a sub-second
  // part belongs to the second before.
  int64_t seconds = count / kNanosPerSecond;
  int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  return {seconds, nanos};
}

// Only for an instant between widen(UtcTime::min()) and widen(UtcTime::max()). The
// second before a negative one is taken first so that the earliest instant, whose
// whole seconds alone lie past the range, never overflows.
UtcTime narrow(WideTime wide) {
  const int64_t count = wide.seconds < 0
                            ? (wide.seconds + 1) * kNanosPerSecond + (wide.nanos - kNanosPerSecond)
                            : wide.seconds * kNanosPerSecond + wide.nanos;
  return UtcTime{nanoseconds{count}};
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly `count` decimal digits.
  bool digits(size_t count, int& value) {
    if (pos_ + count > text_.size()) return false;
    value = 0;
    for (size_t k = 0; k < count; ++k) {
      const char c = text_[pos_ + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view chars, char& found) {
    if (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) {
      found = text_[pos_++];
      return true;
    }
    return false;
  }
  bool peek_digit() const {
    return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  // In whole seconds, whose days and time of day never overflow, even for the earliest
  // and latest instants that UtcTime holds.
  const WideTime wide = widen(time);
  const sys_seconds whole{seconds{wide.seconds}};
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss clock{whole - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const int64_t nanos = wide.nanos;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += suffix == UtcSuffix::kZ ? "Z" : "+00:00";
  return out;
}

Result<Rfc3339Time> read_rfc3339(std::string_view text) {
  const auto invalid = [&] {
    return fail(fmt::format("invalid RFC 3339 date-time: \"{}\"", text));
  };
  Scanner in(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char separator = 0;
  if (!in.digits(4, y) || !in.literal('-') || !in.digits(2, mo) || !in.literal('-') ||
      !in.digits(2, d) || !in.one_of("Tt ", separator) || !in.digits(2, h) || !in.literal(':') ||
      !in.digits(2, mi) || !in.literal(':') || !in.digits(2, s)) {
    return invalid();
  }
  int64_t nanos = 0;
  if (in.literal('.')) {
    if (!in.peek_digit()) return invalid();
    int64_t scale = 100'000'000;
    while (in.peek_digit()) {
      int digit = 0;
      (void)in.digits(1, digit);
      nanos += digit * scale;
      scale /= 10;
    }
  }
  int offset_minutes = 0;
  char zone = 0;
  if (in.one_of("Zz", zone)) {
  } else if (in.one_of("+-", zone)) {
    int oh = 0, om = 0;
    if (!in.digits(2, oh) || !in.literal(':') || !in.digits(2, om) || oh > 23 || om > 59) {
      return invalid();
    }
    offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
  } else {
    return invalid();
  }
  if (!in.at_end()) return invalid();

  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return invalid();
  // Whole seconds first: four-digit years fit them, not UtcTime's nanoseconds.
  const sys_seconds local = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  const WideTime instant{(local - minutes{offset_minutes}).time_since_epoch().count(), nanos};
  if (instant < widen(UtcTime::min())) return Rfc3339Time{TimeRange::kBefore, UtcTime::min()};
  if (instant > widen(UtcTime::max())) return Rfc3339Time{TimeRange::kAfter, UtcTime::max()};
  return Rfc3339Time{TimeRange::kWithin, narrow(instant)};
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  TARNU_ASSIGN_OR_RETURN(const Rfc3339Time read, read_rfc3339(text));
  if (read.range != TimeRange::kWithin) {
    return fail(fmt::format("RFC 3339 date-time outside 1677-09-21 to 2262-04-11: \"{}\"", text));
  }
  return read.time;
}

}  // namespace common
