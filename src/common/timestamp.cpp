// RFC 3339 times in UTC: the form the action log stores and the page reads.
#include <fmt/format.h>

#include "common/common.h"

namespace common {

using namespace std::chrono;

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(time - day)};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const int64_t nanos = clock.subseconds().count();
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

namespace {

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

Result<UtcTime> parse_rfc3339(std::string_view text) {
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
  const auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
  return UtcTime{local - minutes{offset_minutes}};
}

}  // namespace common
