// Commands that organize on request: a folder scan, chosen waiting files, an archive
// import, and the preview plans the review queue applies or discards.
#include "archive/archive.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "operations/operations.h"
#include "rules/rules.h"

namespace commands {

// The keys are written in the order they are set here. Starting from an explicit array makes an
// empty import give [] and not null.
common::Json to_json(const ArchiveImportSummary& summary) {
  common::Json results = common::Json::array();
  for (const auto& result : summary.results) results.push_back(rules::to_json(result));
  common::Json json = common::Json::object();
  json["extractedCount"] = summary.extracted_count;
  json["sortedCount"] = summary.sorted_count;
  json["stagingPath"] = summary.staging_path;
  json["results"] = std::move(results);
  return json;
}

// A folder that is not among the watched ones is scanned too; the stored list serves only to find
// out whether this one is paused.
common::Result<std::vector<rules::ScanResult>> scan_folder_cmd(const std::string& path,
                                                               const common::Clock& clock) {
  TARNU_ASSIGN_OR_RETURN(const auto folders, db::get_watched_folders());
  // Compared as folder texts: the page may name a folder stored with a trailing "/" by
  // an earlier version either way.
  const std::string wanted = common::folder_text(path);
  const auto folder = std::ranges::find_if(folders, [&](const db::WatchedFolder& stored) {
    return common::folder_text(stored.path) == wanted;
  });
  // A paused folder answers with an empty list, which is a success and not an error, before its
  // file system is looked at.
  if (folder != folders.end() && folder->mode.is_paused()) return std::vector<rules::ScanResult>();
  TARNU_RETURN_IF_FAILED(common::refuse_system_file_system(path));
  // One run id covers the whole scan, whereas the command for selected files makes a new one for
  // each file.
  return rules::as_text(
      rules::scan_folder_in_run(path, operations::new_run_id(clock), "manual", clock));
}

// Handles only files that lie directly in an enabled folder whose mode collects for review. Other
// entries are skipped without an error, so the answer may be shorter than the request.
common::Result<std::vector<rules::ScanResult>> scan_selected_files_cmd(
    const std::vector<std::string>& paths, const common::Clock& clock) {
  TARNU_ASSIGN_OR_RETURN(const auto folders, db::get_watched_folders());
  std::vector<std::string> allowed;
  for (const auto& folder : folders) {
    // In the form of a file's parent text, which a folder stored with a trailing "/"
    // by an earlier version is not.
    if (folder.enabled && folder.mode.collects_for_review()) {
      allowed.push_back(common::folder_text(folder.path));
    }
  }
  std::vector<rules::ScanResult> results;
  rules::FilesInUse in_use;  // one look for all the files
  for (const std::string& entry : paths) {
    const auto parent = common::parent_of(entry);
    const std::string parent_text = parent ? common::path_text(*parent) : "";
    // The parent must equal an allowed folder, not merely lie below it: with "/x/Downloads"
    // allowed, "/x/Downloads/a.pdf" passes and "/x/Downloads/sub/a.pdf" does not.
    if (std::ranges::find(allowed, parent_text) == allowed.end()) continue;
    std::error_code error;
    // The overload with an error code does not throw, so a file that vanished since the page
    // listed it is skipped like a folder would be.
    if (!std::filesystem::is_regular_file(entry, error)) continue;
    // The first failure ends the whole command with its error, and the entries after it are not
    // processed.
    TARNU_ASSIGN_OR_RETURN(const auto outcome,
                           rules::as_text(rules::process_file_in_run(
                               entry, operations::new_run_id(clock), "manual", clock, in_use)));
    if (!outcome) continue;
    const auto name = common::file_name_of(entry);
    // The name is made valid UTF-8 for the answer, and an outcome without a destination is shown
    // as empty text.
    results.push_back({name ? common::lossy_utf8(*name) : "", outcome->rule.name,
                       outcome->destination.value_or("")});
  }
  return results;
}

// Unpacks first, then runs an ordinary folder scan over the staging folder, marked "archive"
// instead of "manual". A failed extraction returns before anything is scanned.
common::Result<ArchiveImportSummary> import_archive_cmd(const std::string& path,
                                                        const common::Clock& clock) {
  TARNU_ASSIGN_OR_RETURN(const auto extracted, archive::extract_archive(path, clock));
  const std::string staging = common::path_text(extracted.staging_folder);
  TARNU_ASSIGN_OR_RETURN(
      auto results, rules::as_text(rules::scan_folder_in_run(staging, operations::new_run_id(clock),
                                                             "archive", clock)));
  // Counted before the results are moved into the summary, since a moved-from vector no longer
  // tells its size. It can differ from the extracted count, which comes from the unpacking.
  const uint64_t sorted = results.size();
  return ArchiveImportSummary{extracted.extracted_count, sorted, staging, std::move(results)};
}

common::Result<AnswerValue> preview_cmd(lib::AppState& state,
                                        const std::optional<std::vector<std::string>>& paths,
                                        const std::string& window) {
  // No list and an empty list stay different: without paths the plans get nullopt, while an empty
  // selection arrives as a present list with no candidates.
  std::optional<std::vector<std::filesystem::path>> candidates;
  if (paths) candidates.emplace(paths->begin(), paths->end());
  TARNU_ASSIGN_OR_RETURN(const operations::Preview preview,
                         state.plans->preview(candidates, window));
  // The preview is written straight into the answer's text, without building a JSON tree of it
  // first.
  std::string text = large_answer_text();
  operations::append_compact_json(text, preview);
  return AnswerValue::written(std::move(text));
}

common::Result<std::vector<operations::OperationResult>> apply_preview_cmd(
    lib::AppState& state, const std::string& id, const std::vector<std::string>& selected) {
  return state.plans->apply(id, selected);
}

// Returns nothing, so the caller does not learn whether the id named a plan.
void discard_preview_cmd(lib::AppState& state, const std::string& id) {
  state.plans->discard(id);
}

}  // namespace commands
