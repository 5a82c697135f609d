// Rule matching: whether one rule applies to a file, and which stored rule decides.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "rules/rules.h"

namespace rules {
namespace {

std::optional<std::string> canonical_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool matches_extension(const FileInfo& file, const db::Rule& rule) {
  if (file.extension.empty()) return db::normal_extensions_hold_any(rule.extensions, {"*"});
  return db::normal_extensions_hold_any(rule.extensions, {"*", file.extension});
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

// Kept by its exact text, so an edited rule still counts for the very next file.
bool matches_pattern(const FileInfo& file, const db::Rule& rule) {
  if (!rule.pattern || rule.pattern->empty()) return true;
  const auto pattern = compiled_pattern(*rule.pattern);
  return pattern && RE2::PartialMatch(file.name, *pattern);
}

}  // namespace

bool lies_directly_in(const std::filesystem::path& file, const std::filesystem::path& folder) {
  return FolderPaths().lies_directly_in(file, folder);
}

const std::string* FolderPaths::resolved(const std::string& folder) {
  if (const auto known = canonical_.find(folder); known != canonical_.end()) {
    return &known->second;
  }
  auto canonical = canonical_path(folder);
  if (!canonical) return nullptr;
  return &canonical_.emplace(folder, std::move(*canonical)).first->second;
}

bool FolderPaths::lies_directly_in(const std::filesystem::path& file,
                                   const std::filesystem::path& folder) {
  const auto parent = common::parent_bytes_of(file.native());
  if (!parent) return false;
  // The same text resolves to the same path whenever it resolves at all, which one look
  // tells as well as resolving it does: the look fails exactly when a component is
  // missing, no folder, a loop of links or out of reach. Resolving costs a system call
  // for every component, and nearly every file of a folder asks this of its own folder.
  // A path that was looked at just now names its parent through that same text, which
  // resolved for the look to succeed.
  if (*parent == folder.native()) {
    struct stat status {};
    return *parent == seen_parent_ || canonical_.contains(*parent) ||
           ::stat(parent->c_str(), &status) == 0;
  }
  const std::string* canonical_parent = resolved(*parent);
  if (canonical_parent == nullptr) return false;
  const std::string* canonical_folder = resolved(folder.native());
  return canonical_folder != nullptr && *canonical_parent == *canonical_folder;
}

void FolderPaths::note_file_seen(const std::filesystem::path& file) {
  seen_parent_ = common::parent_bytes_of(file.native());
}

bool matches_rule(const FileInfo& file, const db::Rule& rule) {
  return rule.enabled && matches_extension(file, rule) && matches_size(file, rule.options) &&
         matches_dates(file, rule.options) && matches_pattern(file, rule);
}

std::optional<db::Rule> matching_rule(const FileInfo& file, const std::vector<db::Rule>& rules,
                                      const std::vector<db::WatchedFolder>& folders,
                                      FolderPaths& folder_paths) {
  for (const auto& rule : rules) {
    if (rule.folder_id != 0) {
      const bool in_its_folder = std::ranges::any_of(folders, [&](const db::WatchedFolder& folder) {
        return folder.id == rule.folder_id && folder_paths.lies_directly_in(file.path, folder.path);
      });
      if (!in_its_folder) continue;
    }
    if (matches_rule(file, rule)) return rule;
  }
  return std::nullopt;
}

std::optional<db::Rule> find_matching_rule(const FileInfo& file, FolderPaths& folder_paths) {
  auto rules = db::get_rules();
  if (!rules) return std::nullopt;
  const auto folders = db::get_watched_folders();
  if (!folders) return std::nullopt;
  return matching_rule(file, *rules, *folders, folder_paths);
}

std::optional<db::Rule> find_matching_rule(const FileInfo& file) {
  FolderPaths folder_paths;
  return find_matching_rule(file, folder_paths);
}

}  // namespace rules
