// Folder scans: the per-file pipeline over every file lying directly in one folder.
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "rules/rules.h"

namespace rules {
namespace {

// Every scan writes under this one tag, whatever started it.
template <class... Args>
void diagnostic(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "[manual_scan] {}\n", fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

RunResult<std::vector<ScanResult>> scan_folder_in_run(
    const std::filesystem::path& folder, std::string_view run_id, const db::RunTrigger& trigger,
    const common::Clock& clock, const std::function<bool(const std::filesystem::path&)>& answers) {
  const auto listing_failed = [](const std::error_code& error) {
    return tl::unexpected(RunError{common::os_error_text(error.value())});
  };
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return listing_failed(error);

  std::vector<ScanResult> organized;
  FilesInUse in_use;
  in_use.answer_downloads_from_listings();
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path path = entries->path();
    // Followed links count by what they point to; the pipeline then refuses the link
    // itself, so it is reported rather than passed over.
    std::error_code not_a_file;
    if (!entries->is_regular_file(not_a_file)) continue;

    const std::string name = common::lossy_utf8(common::file_name_of(path).value_or(""));
    if (should_ignore_file(path)) {
      diagnostic("ignoring system/hidden/temp file: {}", name);
      continue;
    }
    if (is_file_ignored_by_tarnuignore(path)) {
      diagnostic("ignoring due to .tarnuignore: {}", name);
      continue;
    }
    // A file system that does not answer here would hold OPERATION_LOCK in the pipeline.
    if (answers && !answers(path)) return organized;
    auto outcome = process_file_in_run(path, run_id, trigger, clock, in_use);
    if (!outcome) {
      diagnostic("error processing {}: {}", name, outcome.error().text);
      // The store takes no more records: no further file may be touched.
      if (outcome.error().stops_run) return tl::unexpected(std::move(outcome.error()));
    } else if (!*outcome) {
      diagnostic("no matching rule or skipped: {}", name);
    } else {
      const std::string destination = (*outcome)->destination.value_or("");
      diagnostic("organized: {} -> {} ({})", name, destination, (*outcome)->rule.name);
      organized.push_back({name, (*outcome)->rule.name, destination});
    }
  }
  // A failed step to the next entry ends the loop as the end of the listing does; the
  // files organized so far stay organized and logged.
  if (error) return listing_failed(error);
  return organized;
}

}  // namespace rules
