// Destination planning: where a file goes under its rule, and the first free clash name.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxClashNumber = 9999;

// The rename template rendered for the file; the placeholders are replaced one kind
// after the other, each on the text produced so far.
std::string render_template(const rules::FileInfo& file, std::string text, common::UtcTime now) {
  const std::string own_name = common::lossy_utf8(common::file_name_of(file.path).value_or(""));
  const common::NameParts parts = common::split_name(own_name);
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));

  common::replace_all(text, "{stem}", parts.stem);
  common::replace_all(text, "{filename}", file.name);
  common::replace_all(text, "{extension}", parts.extension.value_or(""));
  common::replace_all(text, "{year}", fmt::format("{:04}", static_cast<int>(today.year())));
  common::replace_all(text, "{month}", fmt::format("{:02}", static_cast<unsigned>(today.month())));
  common::replace_all(text, "{day}", fmt::format("{:02}", static_cast<unsigned>(today.day())));

  // The default template would turn "README" into "README.".
  if (parts.extension.value_or("").empty()) {
    while (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

// Whether anything at all, a dangling symbolic link included, has this name. The link
// and exclusive create of the mover refuse any existing entry, so only a name with no
// entry is free. Only "no such entry" means absent; "Not a directory" and the like are
// errors, not free names.
common::Result<bool> entry_exists(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return common::fail(common::last_os_error());
}

// Whether an existing target is the source itself under another spelling ("a/./b",
// a link to it, a differently written folder).
bool same_file(const fs::path& target, const fs::path& source) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return false;
  std::error_code error;
  const fs::path canonical_target = fs::canonical(target, error);
  if (error) return false;
  const fs::path canonical_source = fs::canonical(source, error);
  if (error) return false;
  return canonical_target == canonical_source;
}

// Nothing when the target is free, else the first free clash name. `target_exists` is
// the look that the caller already took at the target itself, `target_key` its path key.
common::Result<std::optional<fs::path>> clash_name(const std::string& target_key,
                                                   std::string_view folder, const std::string& name,
                                                   const ReservedSet& reserved,
                                                   const common::Result<bool>& target_exists) {
  const auto is_free = [&](const fs::path& candidate) -> common::Result<bool> {
    if (reserved.contains(path_key(candidate))) return false;
    TARNU_ASSIGN_OR_RETURN(const bool exists, entry_exists(candidate));
    return !exists;
  };

  if (!reserved.contains(target_key)) {
    if (!target_exists) return tl::unexpected(target_exists.error());
    if (!*target_exists) return std::nullopt;
  }

  const common::NameParts parts = common::split_name(name);
  const std::string ext = parts.extension ? fmt::format(".{}", *parts.extension) : "";
  for (int n = 1; n <= kMaxClashNumber; ++n) {
    const fs::path candidate(common::joined_path(
        folder, common::fitted_name(parts.stem, fmt::format(" ({}){}", n, ext))));
    TARNU_ASSIGN_OR_RETURN(const bool free, is_free(candidate));
    if (free) return std::optional<fs::path>(candidate);
  }
  return common::fail("Too many destination conflicts");
}

}  // namespace

std::string path_key(const std::filesystem::path& path) {
  return common::path_text(path);
}

common::Result<std::optional<fs::path>> destination_for(const rules::FileInfo& file,
                                                        const db::Rule& rule, ReservedSet& reserved,
                                                        common::UtcTime now) {
  return destination_for(file, rule, rules::validate_rule(rule), reserved, now);
}

common::Result<std::optional<fs::path>> destination_for(const rules::FileInfo& file,
                                                        const db::Rule& rule,
                                                        const common::Status& validation,
                                                        ReservedSet& reserved,
                                                        common::UtcTime now) {
  TARNU_RETURN_IF_FAILED(validation);
  if (!rule.action.moves_file()) return std::optional<fs::path>();

  // Only a rule that normalises extensions can give the file another name.
  std::optional<rules::FileInfo> mapped;
  if (rule.normalize_extensions) mapped = rules::output_file_info(file, rule);
  const rules::FileInfo& named = mapped ? *mapped : file;
  // The folder and the target are joined as texts, as their paths would join them: a
  // path object splits its text into components, twice for each join.
  std::optional<std::string> parent = common::parent_bytes_of(file.path.native());
  if (!parent) return common::fail("Missing parent folder");

  std::string folder;
  std::string name;
  if (rule.action.kind() == db::RuleAction::kRename) {
    name = render_template(file, rule.options.rename_template, now);
    if (!safe_filename(name)) return common::fail("validation.template");
    folder = std::move(*parent);
  } else {
    folder = common::joined_path(*parent, rules::resolve_destination(rule.destination, named, now));
    name = named.name;
  }

  fs::path target(common::joined_path(folder, name));
  std::string target_key = path_key(target);
  if (target_key == path_key(file.path)) return common::fail("preview.unchanged");
  // One look at the target answers both whether it may be the source under another
  // spelling and whether its name is free: where nothing is (nearly always), there is
  // no source either, and where the look fails, so would one that follows links.
  const common::Result<bool> target_exists = entry_exists(target);
  if (target_exists.value_or(false) && same_file(target, file.path)) {
    return common::fail("preview.unchanged");
  }

  TARNU_ASSIGN_OR_RETURN(auto clash, clash_name(target_key, folder, name, reserved, target_exists));
  if (clash) {
    target = std::move(*clash);
    target_key = path_key(target);
  }
  reserved.insert(std::move(target_key));
  return std::optional<fs::path>(std::move(target));
}

}  // namespace operations
