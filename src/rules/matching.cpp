// Rule matching: whether one rule applies to a file, and which stored rule decides.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "rules/rules.h"

namespace rules {
namespace {

std::optional<std::string> canonical_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool matches_extension(const FileInfo& file, const db::Rule& rule) {
  const auto extensions = db::normalize_extensions(rule.extensions);
  if (std::ranges::find(extensions, "*") != extensions.end()) return true;
  return !file.extension.empty() &&
         std::ranges::find(extensions, file.extension) != extensions.end();
}

bool matches_size(const FileInfo& file, const db::RuleOptions& options) {
  if (options.min_size && file.size < *options.min_size) return false;
  if (options.max_size && file.size > *options.max_size) return false;
  return true;
}

// The modification date is read now, from the file itself, as a UTC calendar date.
bool matches_dates(const FileInfo& file, const db::RuleOptions& options) {
  if (!options.modified_after && !options.modified_before) return true;
  struct stat status {};
  if (::stat(file.path.c_str(), &status) != 0) return false;
  const auto modified = std::chrono::sys_seconds(std::chrono::seconds(status.st_mtim.tv_sec));
  const std::chrono::sys_days date = std::chrono::floor<std::chrono::days>(modified);
  if (options.modified_after) {
    const auto after = parse_iso_date(*options.modified_after);
    if (!after || date < std::chrono::sys_days(*after)) return false;
  }
  if (options.modified_before) {
    const auto before = parse_iso_date(*options.modified_before);
    if (!before || date > std::chrono::sys_days(*before)) return false;
  }
  return true;
}

// Compiled for each test, so an edited rule counts for the very next file.
bool matches_pattern(const FileInfo& file, const db::Rule& rule) {
  if (!rule.pattern || rule.pattern->empty()) return true;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 pattern(*rule.pattern, options);
  return pattern.ok() && RE2::PartialMatch(file.name, pattern);
}

}  // namespace

bool lies_directly_in(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto parent = common::parent_of(file);
  if (!parent) return false;
  const auto canonical_parent = canonical_path(*parent);
  const auto canonical_folder = canonical_path(folder);
  return canonical_parent && canonical_folder && *canonical_parent == *canonical_folder;
}

bool matches_rule(const FileInfo& file, const db::Rule& rule) {
  return rule.enabled && matches_extension(file, rule) && matches_size(file, rule.options) &&
         matches_dates(file, rule.options) && matches_pattern(file, rule);
}

std::optional<db::Rule> find_matching_rule(const FileInfo& file) {
  auto rules = db::get_rules();
  if (!rules) return std::nullopt;
  const auto folders = db::get_watched_folders();
  if (!folders) return std::nullopt;
  for (auto& rule : *rules) {
    if (rule.folder_id != 0) {
      const bool in_its_folder =
          std::ranges::any_of(*folders, [&](const db::WatchedFolder& folder) {
            return folder.id == rule.folder_id && lies_directly_in(file.path, folder.path);
          });
      if (!in_its_folder) continue;
    }
    if (matches_rule(file, rule)) return std::move(rule);
  }
  return std::nullopt;
}

}  // namespace rules
