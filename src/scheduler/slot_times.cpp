// Reading the time of day of a schedule slot from its stored text.
#include <fmt/format.h>

#include "scheduler/scheduler.h"

namespace scheduler {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over the text of one time, reading the fields of one format.
class TimeReader {
 public:
  explicit TimeReader(std::string_view text) : text_(text) {}

  common::Result<int> hour() {
    if (at_end()) return common::fail("the hour is missing");
    if (!is_digit(peek())) return common::fail("the hour is not a number");
    int value = take_digit();
    if (!at_end() && is_digit(peek())) value = value * 10 + take_digit();
    if (value > 23) return common::fail("the hour is out of range (0 to 23)");
    return value;
  }

  // Minutes and seconds: exactly two digits, below 60.
  common::Result<int> two_digit_field(std::string_view field) {
    if (at_end()) return common::fail(fmt::format("the {} is missing", field));
    if (!is_digit(peek()) || pos_ + 1 >= text_.size() || !is_digit(text_[pos_ + 1])) {
      return common::fail(fmt::format("the {} is not two digits", field));
    }
    const int value = take_digit() * 10 + take_digit();
    if (value > 59) {
      return common::fail(fmt::format("the {} is out of range (00 to 59)", field));
    }
    return value;
  }

  common::Status colon_after(std::string_view field) {
    if (at_end() || peek() != ':') {
      return common::fail(fmt::format("a ':' is missing after the {}", field));
    }
    ++pos_;
    return {};
  }

  common::Status end() const {
    if (!at_end()) return common::fail("there is more text after the time");
    return {};
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  int take_digit() { return text_[pos_++] - '0'; }

  std::string_view text_;
  size_t pos_ = 0;
};

common::Result<std::chrono::seconds> read_time(std::string_view text, bool with_seconds) {
  TimeReader reader(text);
  TARNU_ASSIGN_OR_RETURN(const int hour, reader.hour());
  TARNU_RETURN_IF_FAILED(reader.colon_after("hour"));
  TARNU_ASSIGN_OR_RETURN(const int minute, reader.two_digit_field("minute"));
  int second = 0;
  if (with_seconds) {
    TARNU_RETURN_IF_FAILED(reader.colon_after("minute"));
    TARNU_ASSIGN_OR_RETURN(second, reader.two_digit_field("second"));
  }
  TARNU_RETURN_IF_FAILED(reader.end());
  return std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
}

}  // namespace

common::Result<std::chrono::seconds> parse_slot_time(std::string_view text) {
  const std::string_view trimmed = common::trim_white_space(text);
  if (auto short_form = read_time(trimmed, false)) return *short_form;
  // The description of the longer form is the one reported: it is the more general.
  return read_time(trimmed, true);
}

}  // namespace scheduler
