// Where an archive entry may land: the path check that keeps entries inside the staging
// folder, and the flat target name with its clash names.
#include <sys/stat.h>

#include <string_view>

#include <fmt/format.h>

#include "archive/archive.h"

namespace archive {
namespace {

bool is_free(const std::filesystem::path& candidate) {
  struct stat status {};
  return ::lstat(candidate.c_str(), &status) != 0;
}

std::string clash_name(const common::NameParts& parts, uint64_t n) {
  if (parts.extension && !parts.extension->empty()) {
    return common::fitted_name(parts.stem, fmt::format(" ({}).{}", n, *parts.extension));
  }
  return common::fitted_name(parts.stem, fmt::format(" ({})", n));
}

}  // namespace

common::Status ensure_safe_relative_path(const std::filesystem::path& entry_path) {
  const std::string_view text = entry_path.native();
  const auto unsafe = [&] {
    // A NUL is shown as "\0", so that the text does not end there too.
    std::string shown;
    for (const char c : common::path_text(entry_path)) {
      if (c == '\0') {
        shown += "\\0";
      } else {
        shown += c;
      }
    }
    return common::fail(fmt::format("Archive contains an unsafe path: {}", shown));
  };
  // The system would end the name at a NUL, so "a\0b" would land as "a".
  if (text.starts_with('/') || text.find('\0') != std::string_view::npos) return unsafe();
  bool has_name = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") return unsafe();
    if (!part.empty() && part != ".") has_name = true;
    start = end + 1;
  }
  if (!has_name) {
    return common::fail(
        fmt::format("Archive entry has no file name: {}", common::path_text(entry_path)));
  }
  return {};
}

common::Result<std::filesystem::path> flattened_target_path(
    const std::filesystem::path& staging_folder, const std::filesystem::path& entry_path,
    ClashCounters& counters) {
  TARNU_RETURN_IF_FAILED(ensure_safe_relative_path(entry_path));
  const auto name = common::file_name_of(entry_path);
  if (!name || name->empty()) {
    return common::fail(
        fmt::format("Archive entry has no file name: {}", common::path_text(entry_path)));
  }
  const std::filesystem::path candidate = staging_folder / *name;
  if (is_free(candidate)) return candidate;
  const common::NameParts parts = common::split_name(*name);
  uint64_t& last = counters[*name];
  for (uint64_t n = last + 1;; ++n) {
    std::filesystem::path clash = staging_folder / clash_name(parts, n);
    if (is_free(clash)) {
      last = n;
      return clash;
    }
  }
}

}  // namespace archive
