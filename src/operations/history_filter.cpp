// Reading a history filter from the page's JSON: an object by field name or an array in
// field order, strings only.
#include <array>
#include <string>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {
namespace {

// Ties a JSON key to the filter member it fills, so the object and the array form can share one
// table.
struct FilterField {
  const char* key;
  std::string HistoryFilter::*member;
};

// The order is part of the input format: in an array, the value at index k fills the member of
// kFields[k], so moving an entry changes what existing arrays mean.
constexpr std::array<FilterField, 6> kFields{{
    {"query", &HistoryFilter::query},
    {"rule", &HistoryFilter::rule},
    {"extension", &HistoryFilter::extension},
    {"from", &HistoryFilter::from},
    {"to", &HistoryFilter::to},
    {"run_id", &HistoryFilter::run_id},
}};

// A refusal and the JSON pointer of the value it is about, so that the text reader can
// name the line.
struct Refusal {
  std::string reason;
  // "/from" for an object's field, "/3" for the same field in an array, empty when the value as a
  // whole is refused.
  std::string pointer;
};

tl::expected<HistoryFilter, Refusal> read_filter(const common::Json& value) {
  HistoryFilter filter;
  if (value.is_object()) {
    for (const auto& field : kFields) {
      const auto member = value.find(field.key);
      // An absent key leaves its member empty, which means not set; keys outside the table are
      // never looked at.
      if (member == value.end()) continue;
      auto text = common::read_string(*member);
      if (!text) return tl::unexpected(Refusal{text.error(), fmt::format("/{}", field.key)});
      filter.*field.member = std::move(*text);
    }
    return filter;
  }
  if (value.is_array()) {
    // Tested before the loop, which indexes kFields by the array's own positions; a shorter array
    // leaves the trailing members empty.
    if (value.size() > kFields.size()) {
      return tl::unexpected(
          Refusal{fmt::format("invalid length {}, expected HistoryFilter with 0 to {} values",
                              value.size(), kFields.size()),
                  ""});
    }
    for (size_t k = 0; k < value.size(); ++k) {
      auto text = common::read_string(value[k]);
      if (!text) return tl::unexpected(Refusal{text.error(), fmt::format("/{}", k)});
      filter.*kFields[k].member = std::move(*text);
    }
    return filter;
  }
  return tl::unexpected(Refusal{
      fmt::format("invalid type: {}, expected struct HistoryFilter", common::describe_json(value)),
      ""});
}

}  // namespace

common::Result<HistoryFilter> history_filter_from_json(const common::Json& value) {
  auto filter = read_filter(value);
  // Only the reason is passed on, since there is no text here in which to find the pointer.
  if (!filter) return common::fail(std::move(filter.error().reason));
  return std::move(*filter);
}

common::Result<HistoryFilter> history_filter_from_text(std::string_view text) {
  TARNU_ASSIGN_OR_RETURN(const common::Json parsed, common::parse_json_text(text));
  auto filter = read_filter(parsed);
  if (!filter) {
    // The pointer is looked up in the original text; if that finds no position, the reason goes
    // out alone.
    const auto at = common::json_position(text, filter.error().pointer);
    if (!at) return common::fail(std::move(filter.error().reason));
    return common::fail(
        fmt::format("{} at line {} column {}", filter.error().reason, at->line, at->column));
  }
  return std::move(*filter);
}

}  // namespace operations
