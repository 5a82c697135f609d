// What a matched rule makes of a file's name and destination: the extension mappings
// and the placeholders of a destination folder.
#include <array>

#include <fmt/format.h>

#include "rules/rules.h"

namespace rules {
namespace {

std::string mapping_side(std::string_view side) {
  side = common::trim_white_space(side);
  while (side.starts_with('.')) side.remove_prefix(1);
  return common::to_lower(side);
}

// Only plain extensions: a target such as "jp.g" or "a/b" would change more than the
// extension of the name.
bool plain_extension(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The target of the first mapping whose source is the extension.
std::optional<std::string> mapped_extension(std::string_view mappings, std::string_view extension) {
  size_t start = 0;
  while (start <= mappings.size()) {
    size_t end = mappings.find_first_of("\n,;", start);
    if (end == std::string_view::npos) end = mappings.size();
    const std::string_view entry = common::trim_white_space(mappings.substr(start, end - start));
    start = end + 1;

    size_t separator = entry.find("->");
    size_t separator_size = 2;
    if (separator == std::string_view::npos) {
      separator = entry.find(':');
      separator_size = 1;
    }
    if (separator == std::string_view::npos) continue;
    const std::string source = mapping_side(entry.substr(0, separator));
    std::string target = mapping_side(entry.substr(separator + separator_size));
    if (source.empty() || target.empty() || !plain_extension(target)) continue;
    if (source == extension) return target;
  }
  return std::nullopt;
}

}  // namespace

FileInfo output_file_info(const FileInfo& file, const db::Rule& rule) {
  if (!rule.normalize_extensions || file.extension.empty()) return file;
  auto target = mapped_extension(rule.extension_mappings, file.extension);
  if (!target) return file;
  // An extension taken from the content is never mapped: the name keeps no extension.
  const auto parts = common::split_name(file.name);
  if (!parts.extension) return file;
  FileInfo mapped = file;
  mapped.name = fmt::format("{}.{}", parts.stem, *target);
  mapped.extension = std::move(*target);
  return mapped;
}

std::string resolve_destination(std::string_view destination_template, const FileInfo& file,
                                common::UtcTime now) {
  std::string text(destination_template);
  // Nearly every destination is a plain folder name, and a text without a brace has no
  // placeholder to replace: no value is put in that could bring one.
  if (text.find('{') == std::string::npos) return text;
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  common::replace_all(text, "{year}", fmt::format("{:04}", static_cast<int>(date.year())));
  common::replace_all(text, "{month}", fmt::format("{:02}", static_cast<unsigned>(date.month())));
  common::replace_all(text, "{day}", fmt::format("{:02}", static_cast<unsigned>(date.day())));
  common::replace_all(text, "{extension}", file.extension);
  common::replace_all(text, "{filename}", file.name);
  return text;
}

}  // namespace rules
