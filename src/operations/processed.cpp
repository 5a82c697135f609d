// The processed-file lookup: is the file at a path one the program put there, unchanged?
#include <optional>
#include <string>

#include "operations/operations.h"

namespace operations {

common::Result<bool> processed_as_recorded(const std::optional<std::string>& recorded,
                                           const std::filesystem::path& path) {
  if (!recorded) return false;
  TARNU_ASSIGN_OR_RETURN(const std::string current, fingerprint(path));
  return current == *recorded;
}

common::Result<bool> processed(const std::filesystem::path& path, bool include_restored) {
  TARNU_ASSIGN_OR_RETURN(const auto recorded,
                         db::get_processed_fingerprint(path_key(path), include_restored));
  // The store is free again: a large file never holds up other store users.
  return processed_as_recorded(recorded, path);
}

}  // namespace operations
