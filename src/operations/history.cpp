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

// Whether `text` lower-cased (full Unicode) contains `lowered`, itself lower-cased. ASCII
// text lower-cases byte by byte, so it is searched in place, without a lower-cased copy;
// other text may lower-case to ASCII ("İ" to "i" and a combining dot, the Kelvin sign to
// "k") and so goes through the full mapping.
bool contains_lowered(std::string_view text, std::string_view lowered, bool lowered_is_ascii) {
  if (!common::is_ascii(text)) return common::to_lower(text).find(lowered) != std::string::npos;
  // Lower-cased ASCII holds no byte of a character beyond ASCII.
  if (!lowered_is_ascii) return false;
  for (size_t start = 0; start + lowered.size() <= text.size(); ++start) {
    size_t k = 0;
    while (k < lowered.size() && ascii_lower(text[start + k]) == lowered[k]) ++k;
    if (k == lowered.size()) return true;
  }
  return false;
}

// A text of the filter lower-cased, with whether it came out all ASCII.
struct LoweredPart {
  std::string text;
  bool ascii;

  bool found_in(std::string_view stored) const { return contains_lowered(stored, text, ascii); }
};

// The filter with its texts brought into the form the records are compared in, once
// per query rather than once per record.
struct Criteria {
  std::optional<LoweredPart> name_part;
  std::optional<LoweredPart> rule_part;
  std::optional<std::string> extension;
  std::optional<common::UtcTime> from;
  std::optional<common::UtcTime> to;
  std::optional<std::string> run_id;

  // Every test of the filter but the run id's, which the store makes through its index,
  // made on the row's stored columns before its record is built, the cheapest first. A timestamp
  // that cannot be read passes: building the record leaves the row out with its diagnostic, as for
  // any listing.
  bool admits(const db::LogRowPeek& row) const {
    if (extension && !extension_is(row.file_extension)) return false;
    if (from || to) {
      if (auto at = common::parse_rfc3339(row.timestamp)) {
        if (from && *at < *from) return false;
        if (to && *at > *to) return false;
      }
    }
    if (name_part && !name_part->found_in(row.file_name)) return false;
    if (rule_part && !rule_part->found_in(row.file_type)) return false;
    return true;
  }

  // Compared as the record will hold it: stored bytes that are not UTF-8 are read with
  // U+FFFD in their place.
  bool extension_is(std::string_view stored) const {
    if (common::is_valid_utf8(stored)) return equal_ignoring_ascii_case(*extension, stored);
    return equal_ignoring_ascii_case(*extension, common::lossy_utf8(stored));
  }
};

std::string without_leading_dots(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('.'), text.size()));
  return std::string(text);
}

std::optional<LoweredPart> lowered_if_set(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string lowered = common::to_lower(text);
  const bool ascii = common::is_ascii(lowered);
  return LoweredPart{std::move(lowered), ascii};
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
  // built, and only the records that pass are built and handed on.
  return db::visit_recent_logs(
      -1, criteria.run_id, [&](const db::LogRowPeek& row) { return criteria.admits(row); }, visit);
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
