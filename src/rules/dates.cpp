// Strict "%Y-%m-%d" dates of rule options.
#include "rules/rules.h"

namespace rules {

// Checks the shape, reads three runs of digits, then tests them against the calendar, so a text
// gives a real date or nothing.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text) {
  // The length is tested first, which keeps each index used below inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&](size_t from, size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (size_t k = from; k < from + count; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[k] - '0');
    }
    return value;
  };
  const auto y = number(0, 4);
  const auto m = number(5, 2);
  const auto d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*y)},
                                         std::chrono::month{*m}, std::chrono::day{*d}};
  // Digits alone would let 2023-02-29 or month 13 through.
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace rules
