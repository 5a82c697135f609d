// The history query: the action-log records that pass a filter, newest first.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "operations/operations.h"

namespace operations {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A time bound of the filter. One beyond every time a record can hold admits every
// record when it lies on the side the bound leaves open (a `from` before them all, a
// `to` after them all) and none when it lies on the other.
struct Bound {
  std::optional<common::UtcTime> at;
  bool admits_none = false;
};

common::Result<Bound> bound(const std::string& text, common::TimeRange open_side) {
  if (text.empty()) return Bound{};
  auto read = common::read_rfc3339(text);
  if (!read) return common::fail("validation.date");
  if (read->range == common::TimeRange::kWithin) return Bound{read->time};
  return Bound{std::nullopt, read->range != open_side};
}

// The filter with its texts brought into the form the records are compared in, once
// per query rather than once per record.
struct Criteria {
  std::optional<std::string> name_part;
  std::optional<std::string> rule_part;
  std::optional<std::string> extension;
  std::optional<common::UtcTime> from;
  std::optional<common::UtcTime> to;
  std::optional<std::string> run_id;

  // The tests of the row's texts, made before its record is built.
  bool admits(const db::LogRowPeek& row) const {
    if (run_id && row.run_id != std::string_view(*run_id)) return false;
    if (extension && !equal_ignoring_ascii_case(*extension, as_text(row.file_extension))) {
      return false;
    }
    if (name_part && common::to_lower(row.file_name).find(*name_part) == std::string::npos) {
      return false;
    }
    if (rule_part && common::to_lower(row.file_type).find(*rule_part) == std::string::npos) {
      return false;
    }
    return true;
  }
  bool admits(const db::ActionLog& log) const {
    if (from && log.timestamp < *from) return false;
    if (to && log.timestamp > *to) return false;
    return true;
  }

  // The record's text as the record will hold it (stored bytes that are not UTF-8 are
  // read with U+FFFD in their place).
  static std::string as_text(std::string_view stored) {
    return common::is_valid_utf8(stored) ? std::string(stored) : common::lossy_utf8(stored);
  }
};

std::string without_leading_dots(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('.'), text.size()));
  return std::string(text);
}

std::optional<std::string> lowered_if_set(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return common::to_lower(text);
}

}  // namespace

common::Status visit_history(const HistoryFilter& filter,
                             const std::function<void(db::ActionLog&&)>& visit) {
  TARNU_ASSIGN_OR_RETURN(const Bound from, bound(filter.from, common::TimeRange::kBefore));
  TARNU_ASSIGN_OR_RETURN(const Bound to, bound(filter.to, common::TimeRange::kAfter));
  if (from.admits_none || to.admits_none) return {};
  Criteria criteria;
  criteria.from = from.at;
  criteria.to = to.at;
  criteria.name_part = lowered_if_set(filter.query);
  criteria.rule_part = lowered_if_set(filter.rule);
  if (!filter.extension.empty()) {
    // A filter of dots only is still set: it asks for records without an extension.
    criteria.extension = without_leading_dots(filter.extension);
  }
  if (!filter.run_id.empty()) criteria.run_id = filter.run_id;

  // One read of the whole log, record by record: a row is tested before its record is
  // built, and only the records that pass are handed on.
  return db::visit_recent_logs(
      -1, [&](const db::LogRowPeek& row) { return criteria.admits(row); },
      [&](db::ActionLog&& log) {
        if (criteria.admits(log)) visit(std::move(log));
      });
}

common::Result<std::vector<db::ActionLog>> history(const HistoryFilter& filter) {
  // Only the kept records are held, never the whole log beside them, which costs a long
  // log more than the reading itself.
  std::vector<db::ActionLog> kept;
  TARNU_RETURN_IF_FAILED(
      visit_history(filter, [&](db::ActionLog&& log) { kept.push_back(std::move(log)); }));
  return kept;
}

}  // namespace operations
