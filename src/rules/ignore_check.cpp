// Whether a file is listed in the ignore file of the folder that directly holds it.
#include "ignore/ignore.h"
#include "rules/rules.h"

namespace rules {

bool is_file_ignored_by_tarnuignore(const std::filesystem::path& path) {
  const auto folder = common::parent_of(path);
  if (!folder) return false;
  const auto name = common::file_name_of(path);
  if (!name || !common::is_valid_utf8(*name)) return false;
  return ignore::read_tarnuignore(common::path_text(*folder))->lists(*name);
}

}  // namespace rules
