// Whether a file is listed in the ignore file of the folder that directly holds it.
#include "ignore/ignore.h"
#include "rules/rules.h"

namespace rules {

bool is_file_ignored_by_tarnuignore(const std::filesystem::path& path) {
  const auto folder = common::parent_bytes_of(path.native());
  if (!folder) return false;
  const auto name = common::file_name_of(path);
  if (!name || !common::is_valid_utf8(*name)) return false;
  return ignore::read_tarnuignore(common::lossy_utf8(*folder))->lists(*name);
}

}  // namespace rules
