// The rule commands: list, add, update, delete, export and import the rules file, and
// the first-run defaults.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commands/commands.h"
#include "common/unique_fd.h"
#include "ignore/ignore.h"
#include "operations/operations.h"

namespace commands {
namespace {

common::Result<std::string> read_whole_file(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fail(common::last_os_error());
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

db::StoreResult<std::vector<db::Rule>> get_rules_cmd() { return db::get_rules(); }

db::StoreResult<int64_t> add_rule_cmd(const db::Rule& rule) {
  std::lock_guard lock(operations::OPERATION_LOCK);
  return db::add_rule(rule);
}

db::StoreStatus update_rule_cmd(const db::Rule& rule) {
  std::lock_guard lock(operations::OPERATION_LOCK);
  return db::update_rule(rule);
}

db::StoreStatus delete_rule_cmd(int64_t id) {
  std::lock_guard lock(operations::OPERATION_LOCK);
  return db::delete_rule(id);
}

common::Status export_rules_cmd(const std::string& path) {
  auto rules = db::get_rules();
  if (!rules) return common::fail(rules.error().message);
  // The file the user chose is replaced as a whole or not at all: a failed write (a
  // full disk) never leaves a truncated export behind in its place.
  return ignore::write_file_durably(path, db::rules_to_pretty_json(*rules));
}

common::Result<int64_t> import_rules_cmd(const std::string& path, bool replace) {
  auto text = read_whole_file(path);
  if (!text) return common::fail(text.error());
  if (!common::is_valid_utf8(*text)) return common::fail("stream did not contain valid UTF-8");
  auto rules = db::rules_from_text(*text);
  if (!rules) return common::fail(rules.error());
  std::lock_guard lock(operations::OPERATION_LOCK);
  return db::import_rules(*rules, replace);
}

common::Status initialize_defaults_cmd() {
  // Only a real Downloads folder is watched: falling back to the home folder or /tmp
  // would start organizing a whole home directory after the grace period.
  if (const auto downloads = existing_downloads_folder()) {
    if (auto added = db::add_watched_folder(*downloads, "silent"); !added) {
      return common::fail(added.error().message);
    }
  }
  return db::as_text(db::insert_default_rules());
}

}  // namespace commands
