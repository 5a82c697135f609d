// The review road: a preview plans without touching files, apply carries out the
// approved entries after testing each one again, discard forgets a plan.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using Plan = PlanStore::Plan;
using Planned = PlanStore::Planned;

// What a preview knows of its files' unfinished downloads (rules::unfinished_download):
// from the listing it made itself, or, for files it was given, from the file system.
class UnfinishedDownloads {
 public:
  // Whether the files come from a listing that shows every entry to note_listed.
  explicit UnfinishedDownloads(bool from_listing) : from_listing_(from_listing) {}
  // A companion seen in the listing names its download as unfinished.
  void note_listed(const fs::path& entry) {
    if (auto download = rules::download_of_companion(entry)) names_.insert(download->native());
  }
  [[nodiscard]] bool of(const fs::path& path) const {
    return from_listing_ ? names_.contains(path.native()) : rules::unfinished_download(path);
  }

 private:
  bool from_listing_;
  std::unordered_set<std::string> names_;  // the final names of unfinished downloads
};

// The regular files (links followed) lying directly in every active watched folder. Each
// entry is shown to `unfinished` on its way: the listing costs no look per file of its own.
common::Result<std::vector<fs::path>> files_of_watched_folders(UnfinishedDownloads& unfinished) {
  TARNU_ASSIGN_OR_RETURN(const auto folders, db::get_watched_folders());
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    if (!folder.enabled || folder.mode.is_paused()) continue;
    std::error_code error;
    fs::directory_iterator entries(folder.path, error);
    if (error)
      return common::fail(fmt::format("{}: {}", folder.path, common::os_error_text(error.value())));
    // An entry that cannot be read is passed over; a failed step to the next one ends
    // this folder's listing as its end would.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      unfinished.note_listed(entries->path());
      std::error_code unreadable;
      if (entries->is_regular_file(unreadable)) files.push_back(entries->path());
    }
  }
  return files;
}

// The candidates in the order of path's own comparison: relative paths before absolute
// ones, then component by component, each component by its bytes. Each path is split
// into its components once, into a text that compares by its bytes as the path does (the
// components joined by NUL, which sorts before every byte a component holds), instead
// of at every one of the sort's comparisons.
void sort_as_paths(std::vector<fs::path>& candidates) {
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(candidates.size());
  for (fs::path& path : candidates) {
    const bool absolute = path.has_root_directory();
    std::string key(1, absolute ? '1' : '0');
    bool root = absolute;  // the first component is the root directory
    bool first = true;
    for (const fs::path& component : path) {
      if (std::exchange(root, false)) continue;
      if (!std::exchange(first, false)) key += '\0';
      key += component.native();
    }
    keyed.emplace_back(std::move(key), std::move(path));
  }
  std::ranges::sort(keyed, {}, &std::pair<std::string, fs::path>::first);
  for (size_t i = 0; i < keyed.size(); ++i) candidates[i] = std::move(keyed[i].second);
}

// Below this many entries a plan leaves too little behind to be worth the allocator's
// search for free pages, which takes about a millisecond in a large heap.
constexpr size_t kEntriesWorthGivingBack = 1000;

// The allocator keeps the memory of freed objects for later use unless told otherwise,
// and a plan of many files takes tens of MiB that no later plan may need: once plans of
// that many entries are gone, their free pages go back to the system.
void give_back_memory(size_t entries_gone) {
  if (entries_gone >= kEntriesWorthGivingBack) common::give_back_free_memory();
}

// Giving back the free pages inside a heap does not reach the free end of the heaps
// that threads other than the main one allocate from; those shrink only when a free
// leaves more than the trim threshold at their end. The allocator raises that threshold
// by itself after large blocks are freed, up to 64 MiB, so the answer and the plan of a
// large preview, built on a pool thread, stayed resident after the plan was gone. A
// threshold set once keeps it at its starting value for the whole process. It keeps the
// size from which a block is mapped on its own at its starting 128 KiB as well, so the
// few large blocks of a plan are mapped one by one and unmapped when it goes.
void keep_trim_threshold() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024); });
}

// Whether a file is one the review road leaves alone before any rule is asked. A file is
// left alone also when the folders cannot be read.
bool left_alone(const fs::path& path, const FileStoreView& view, rules::FolderPaths& folder_paths) {
  return !view.folders || !watched_file(path, *view.folders, folder_paths) || view.in_baseline ||
         rules::should_ignore_file(path) || rules::is_file_ignored_by_tarnuignore(path);
}

// Each rule's validation, asked once per preview of the very rule (the same fields): a
// preview plans thousands of files by a few rules, and a rule's validation depends on
// nothing but the rule.
class RuleValidations {
 public:
  const common::Status& of(const db::Rule& rule) {
    for (const auto& [known, validation] : validations_) {
      if (known == rule) return validation;
    }
    return validations_.emplace_back(rule, rules::validate_rule(rule)).second;
  }

 private:
  std::deque<std::pair<db::Rule, common::Status>> validations_;  // keeps its elements in place
};

// Fills in the entry's target, or its error at the first test that fails; adds it to the
// plan when every test passes. `own` is the file's lstat status, the preview's first
// look at it.
void plan_entry(const rules::FileInfo& file, const struct stat& own, const db::Rule& rule,
                PreviewEntry& entry, ReservedSet& reserved, RuleValidations& validations,
                rules::FilesInUse& in_use, const UnfinishedDownloads& unfinished,
                common::UtcTime now, Plan& plan) {
  if (auto text = rules::ensure_text_path(file.path); !text) {
    entry.error = std::move(text.error());
    return;
  }
  // Whatever the lock-check setting: the user is about to approve this very file. Its
  // bytes are read next, so the lock check's open serves for them too.
  const rules::LockCheck lock = rules::check_lock_keeping_handle(file.path, own, in_use);
  if (lock.locked || unfinished.of(file.path)) {
    entry.error = "preview.locked";
    return;
  }
  auto target = destination_for(file, rule, validations.of(rule), reserved, now);
  if (!target) {
    entry.error = std::move(target.error());
    return;
  }
  if (*target) entry.destination = common::path_text(**target);
  // The lock check's look through its open handle (links followed) is the planned
  // modification time. Read before the content, as a look of its own here would be, so
  // that any change after it shows when the entry is applied.
  const FileTime modified{lock.opened->st_mtim.tv_sec, lock.opened->st_mtim.tv_nsec};
  // The fingerprint reads no link and nothing but a regular file: the open handle serves
  // when it holds the path's own file, which was one (path_itself), else the path is
  // opened anew and tested on its own.
  auto content =
      lock.path_itself && lock.readable
          ? fingerprint_open_file(lock.readable.get(), static_cast<uint64_t>(lock.opened->st_size))
          : fingerprint(file.path);
  if (!content) {
    entry.error = std::move(content.error());
    return;
  }
  plan.add(entry.id, entry.source, entry.destination, *content, rule, modified);
}

// What an entry is applied with once it has been found unchanged: the file's facts, its
// rule, and the look taken with its fingerprint.
struct Unchanged {
  rules::FileInfo file;
  db::Rule rule;
  common::FileLook fingerprinted;
};

// The entry as it is on disk now against what the preview saw; the code or text of the
// first difference, or what it is applied with when nothing changed.
common::Result<Unchanged> check_again(const Plan& plan, const Planned& planned,
                                      const fs::path& path, rules::FilesInUse& in_use) {
  FileStoreView view = read_file_store(path, RecordWanted::kNone, false);
  rules::FolderPaths folder_paths;
  if (left_alone(path, view, folder_paths)) return common::fail("preview.changed");
  if (rules::check_lock(path, in_use).locked || rules::unfinished_download(path)) {
    return common::fail("preview.locked");
  }
  auto file = rules::scan_file(path);
  if (!file) return common::fail("preview.changed");
  auto rule = rule_for(*file, view, folder_paths);
  // Any edit of any field counts, the notification text included.
  if (!rule || *rule != plan.rules[planned.rule]) return common::fail("preview.changed");
  TARNU_ASSIGN_OR_RETURN(Fingerprint content, fingerprint_file(path));
  if (content.digest != plan.fingerprint(planned)) return common::fail("preview.changed");
  const FileTime modified{content.look.modified_seconds, content.look.modified_nanoseconds};
  if (modified != planned.modified) return common::fail("preview.changed");
  return Unchanged{std::move(*file), std::move(*rule), content.look};
}

// The entry's result, or the error that stops the whole application: a record that
// cannot be written.
common::Result<OperationResult> apply_entry(const Plan& plan, const Planned& planned,
                                            std::string_view run_id, rules::FilesInUse& in_use,
                                            const common::Clock& clock) {
  OperationResult result{std::string(plan.id(planned)), std::string(plan.source(planned)), false,
                         std::nullopt};
  const fs::path path(result.source);
  auto current = check_again(plan, planned, path, in_use);
  if (!current) {
    result.error = std::move(current.error());
    return result;
  }
  const auto& [file, rule, fingerprinted] = *current;
  const auto destination = plan.destination(planned);
  std::optional<fs::path> target;
  if (destination) target = fs::path(*destination);

  db::ActionLog log = action_record(file, rule, std::string(plan.fingerprint(planned)), run_id,
                                    "approved", clock.utc_now());
  if (destination) log.destination_path = std::string(*destination);
  if (auto done = execute_recorded(path, rule, target, log, fingerprinted); !done) {
    if (done.error().stops_run) return common::fail(std::move(done.error().text));
    result.error = std::move(done.error().text);
    return result;
  }
  result.success = true;
  return result;
}

// The selected entries of a plan, applied in plan order under one new run id.
common::Result<std::vector<OperationResult>> apply_entries(
    const Plan& plan, const std::vector<std::string>& selected_ids, const common::Clock& clock) {
  const std::string run_id = new_run_id(clock);
  const std::unordered_set<std::string_view> selected(selected_ids.begin(), selected_ids.end());
  std::vector<OperationResult> results;
  rules::FilesInUse in_use;  // one look for all the entries
  for (const auto& entry : plan.planned) {
    if (!selected.contains(plan.id(entry))) continue;
    // The entries applied so far stand in the log; the next one would have no record.
    TARNU_ASSIGN_OR_RETURN(OperationResult result, apply_entry(plan, entry, run_id, in_use, clock));
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace

void Plan::add(std::string_view id, std::string_view source,
               const std::optional<std::string>& destination, std::string_view fingerprint,
               const db::Rule& rule, FileTime modified) {
  Planned entry;
  entry.texts = texts.size();
  entry.id_size = static_cast<uint32_t>(id.size());
  entry.source_size = static_cast<uint32_t>(source.size());
  entry.has_destination = destination.has_value();
  entry.destination_size = destination ? static_cast<uint32_t>(destination->size()) : 0;
  entry.fingerprint_size = static_cast<uint32_t>(fingerprint.size());
  texts.append(id).append(source);
  if (destination) texts.append(*destination);
  texts.append(fingerprint);
  const auto held = std::find(rules.begin(), rules.end(), rule);
  entry.rule = static_cast<uint32_t>(held - rules.begin());
  if (held == rules.end()) rules.push_back(rule);
  entry.modified = modified;
  planned.push_back(entry);
}

std::string_view Plan::id(const Planned& entry) const {
  return std::string_view(texts).substr(entry.texts, entry.id_size);
}

std::string_view Plan::source(const Planned& entry) const {
  return std::string_view(texts).substr(entry.texts + entry.id_size, entry.source_size);
}

std::optional<std::string_view> Plan::destination(const Planned& entry) const {
  if (!entry.has_destination) return std::nullopt;
  return std::string_view(texts).substr(entry.texts + entry.id_size + entry.source_size,
                                        entry.destination_size);
}

std::string_view Plan::fingerprint(const Planned& entry) const {
  return std::string_view(texts).substr(
      entry.texts + entry.id_size + entry.source_size + entry.destination_size,
      entry.fingerprint_size);
}

PlanStore::PlanStore(std::shared_ptr<const common::Clock> clock) : clock_(std::move(clock)) {
  keep_trim_threshold();
}

common::Result<Preview> PlanStore::preview(const std::optional<std::vector<fs::path>>& paths,
                                           std::string owner) {
  const std::lock_guard operation(OPERATION_LOCK);

  std::vector<fs::path> candidates;
  UnfinishedDownloads unfinished(!paths);
  if (paths) {
    candidates = *paths;
  } else {
    TARNU_ASSIGN_OR_RETURN(candidates, files_of_watched_folders(unfinished));
  }

  Preview result{new_run_id(*clock_), {}};
  ReservedSet reserved;
  RuleValidations validations;
  rules::FilesInUse in_use;  // one look for all the candidates
  std::unordered_set<std::string> seen;
  Plan plan;
  // One moment for every date placeholder, so that a preview across midnight plans
  // one day's folders.
  const common::UtcTime now = clock_->utc_now();

  result.entries.reserve(candidates.size());
  plan.planned.reserve(candidates.size());
  sort_as_paths(candidates);
  // What the store holds for every candidate, read before the first file is looked at.
  FilesStoreView stored(candidates, RecordWanted::kPlaced);
  for (size_t index = 0; index < candidates.size(); ++index) {
    const fs::path& path = candidates[index];
    // By bytes, not path key: two names that are not UTF-8 can share one path key, and
    // each must get its own entry saying it is left in place.
    if (!seen.insert(path.native()).second) continue;
    // The path's own look comes first: a file that cannot be looked at gets no entry
    // whatever the other tests say, and one that can lies in a folder that resolves.
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) continue;
    FileStoreView& view = stored.of(index);
    rules::FolderPaths folder_paths;
    folder_paths.note_file_seen(path);
    if (left_alone(path, view, folder_paths)) continue;
    const auto file = rules::scan_file(path, own);
    if (!file) continue;
    if (!view.recorded) return common::fail(std::move(view.recorded.error()));
    TARNU_ASSIGN_OR_RETURN(const bool already, processed_as_recorded(*view.recorded, path));
    if (already) continue;
    auto rule = rule_for(*file, view, folder_paths);
    if (!rule || rule->action.leaves_file_alone()) continue;

    PreviewEntry entry;
    entry.id = new_run_id(*clock_);
    entry.source = common::path_text(path);
    entry.rule = rule->name;
    entry.action = rule->action;
    entry.size = file->size;
    entry.warning = suspicious_name(path);
    plan_entry(*file, own, *rule, entry, reserved, validations, in_use, unfinished, now, plan);
    result.entries.push_back(std::move(entry));
  }
  plan.planned.shrink_to_fit();
  plan.texts.shrink_to_fit();
  plan.owner = std::move(owner);

  bool refused = false;
  size_t entries_gone = 0;
  {
    // Declared before the lock, so destroyed once it is released: destroying a plan of
    // many files takes a while.
    std::vector<Plan> gone;
    const std::lock_guard plans(mutex_);
    plan.created = clock_->monotonic_now();
    for (auto held = plans_.begin(); held != plans_.end();) {
      const auto age =
          std::chrono::floor<std::chrono::seconds>(plan.created - held->second.created);
      if (age >= kPreviewLifetime) {
        gone.push_back(std::move(held->second));
        held = plans_.erase(held);
      } else {
        ++held;
      }
    }
    refused = plans_.size() >= kMaxOpenPreviews;
    if (refused) {
      gone.push_back(std::move(plan));
    } else {
      plans_.emplace(result.id, std::move(plan));
    }
    for (const Plan& old : gone) entries_gone += old.planned.size();
  }
  give_back_memory(entries_gone);
  if (refused) return common::fail("Too many open previews. Close an older preview.");
  return result;
}

common::Result<std::vector<OperationResult>> PlanStore::apply(
    std::string_view preview_id, const std::vector<std::string>& selected_ids) {
  const std::lock_guard operation(OPERATION_LOCK);
  common::Result<std::vector<OperationResult>> results = common::fail("preview.expired");
  size_t entries_gone = 0;
  {
    // Taken out whatever follows: a plan is applied at most once.
    const auto taken = [&] {
      const std::lock_guard plans(mutex_);
      return plans_.extract(std::string(preview_id));
    }();
    if (taken.empty()) return results;
    const Plan& plan = taken.mapped();
    if (clock_->monotonic_now() - plan.created <= kPreviewLifetime) {
      results = apply_entries(plan, selected_ids, *clock_);
    }
    entries_gone = plan.planned.size();
  }  // the plan is destroyed here
  give_back_memory(entries_gone);
  return results;
}

void PlanStore::discard(std::string_view preview_id) {
  size_t entries_gone = 0;
  {
    const auto plan = [&] {
      const std::lock_guard plans(mutex_);
      return plans_.extract(std::string(preview_id));
    }();
    if (plan.empty()) return;
    entries_gone = plan.mapped().planned.size();
  }  // the plan is destroyed here, outside the mutex
  give_back_memory(entries_gone);
}

void PlanStore::discard_owned_by(std::string_view owner) {
  if (owner.empty()) return;
  size_t entries_gone = 0;
  {
    // Declared before the lock, so destroyed once it is released.
    std::vector<Plan> gone;
    const std::lock_guard plans(mutex_);
    for (auto held = plans_.begin(); held != plans_.end();) {
      if (held->second.owner == owner) {
        entries_gone += held->second.planned.size();
        gone.push_back(std::move(held->second));
        held = plans_.erase(held);
      } else {
        ++held;
      }
    }
  }
  give_back_memory(entries_gone);
}

}  // namespace operations
