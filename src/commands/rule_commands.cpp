// The rule commands: list, add, update, delete, export and import the rules file, and
// the first-run defaults.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "commands/commands.h"
#include "common/unique_fd.h"
#include "operations/operations.h"
#include "rules/rules.h"

namespace commands {
namespace {

// The file an export writes: the chosen path when it names nothing yet or a regular
// file, else the regular file a symbolic link there leads to, so that the link stays a
// link. Anything else (a folder, a pipe, a device, a socket, a link to one of them or
// to nothing) is refused: replacing it would lose it, and writing into it is no export.
common::Result<std::filesystem::path> export_target(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::filesystem::path(path);
    return common::fail(common::last_os_error());
  }
  std::filesystem::path target = path;
  if (S_ISLNK(status.st_mode)) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved || ::lstat(resolved.get(), &status) != 0) {
      return common::fail(
          fmt::format("Cannot export the rules to {}: the link leads to no file ({})",
                      common::lossy_utf8(path), common::last_os_error()));
    }
    target = resolved.get();
  }
  if (!S_ISREG(status.st_mode)) {
    return common::fail(fmt::format("Cannot export the rules to {}: it is {}, not a regular file",
                                    common::lossy_utf8(path), common::file_kind(status.st_mode)));
  }
  return target;
}

// A rule the page adds or changes is checked before the store sees it; a failure names
// the message code as the store once did ("Invalid parameter name: validation.name").
common::Status check_rule(const db::Rule& rule) {
  TARNU_RETURN_IF_FAILED(rules::check_rule_size(rule));
  if (auto valid = rules::validate_rule(rule); !valid) {
    return db::sql::invalid_parameter_name(valid.error());
  }
  return {};
}

}  // namespace

common::Result<std::vector<db::Rule>> get_rules_cmd() {
  return db::get_rules();
}

common::Result<int64_t> add_rule_cmd(const db::Rule& rule) {
  TARNU_RETURN_IF_FAILED(check_rule(rule));
  std::lock_guard lock(operations::OPERATION_LOCK);
  return db::add_rule(rule);
}

common::Status update_rule_cmd(const db::Rule& rule) {
  TARNU_RETURN_IF_FAILED(check_rule(rule));
  std::lock_guard lock(operations::OPERATION_LOCK);
  return db::update_rule(rule);
}

common::Status delete_rule_cmd(int64_t id) {
  std::lock_guard lock(operations::OPERATION_LOCK);
  return db::delete_rule(id);
}

common::Status export_rules_cmd(const std::string& path) {
  TARNU_ASSIGN_OR_RETURN(const auto rules, db::get_rules());
  TARNU_ASSIGN_OR_RETURN(const auto target, export_target(path));
  // The file is replaced as a whole or not at all: a failed write (a full disk) never
  // leaves a truncated export behind in its place.
  return common::write_file_durably(target, db::rules_to_pretty_json(rules));
}

common::Result<int64_t> import_rules_cmd(const std::string& path, bool replace) {
  // One byte past the bound tells a larger file without reading it whole.
  TARNU_ASSIGN_OR_RETURN(const auto text, common::read_regular_file(path, kMaxRulesFileBytes + 1));
  if (text.size() > kMaxRulesFileBytes) {
    return common::fail(
        fmt::format("A rules file may hold at most {} bytes ({} MiB); this one holds more",
                    kMaxRulesFileBytes, kMaxRulesFileBytes >> 20));
  }
  if (!common::is_valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  TARNU_ASSIGN_OR_RETURN(const auto imported, db::rules_from_text(text));
  // Every rule is checked before anything is written: a bad one imports none.
  for (size_t k = 0; k < imported.size(); ++k) {
    if (auto sized = rules::check_rule_size(imported[k]); !sized) {
      return common::fail(fmt::format("{} (rule {} of the file)", sized.error(), k + 1));
    }
    TARNU_RETURN_IF_FAILED(rules::validate_rule(imported[k]));
  }
  std::lock_guard lock(operations::OPERATION_LOCK);
  return db::import_rules(imported, replace);
}

common::Status initialize_defaults_cmd() {
  // Only a real Downloads folder is watched: falling back to the home folder or /tmp
  // would start organizing a whole home directory after the grace period.
  if (const auto downloads = existing_downloads_folder()) {
    TARNU_RETURN_IF_FAILED(db::add_watched_folder(*downloads, "silent"));
  }
  return db::insert_default_rules();
}

}  // namespace commands
