// The undo commands: one record, a selection, or every move and rename.
#include <algorithm>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "watcher/watcher.h"

namespace commands {
namespace {

// The watcher leaves a path alone for a few seconds after undo put a file back there.
void mark_restored(lib::AppState& state, const std::string& source) {
  state.recently_restored->mark(source, state.clock->monotonic_now());
}

// The caller holds operations::OPERATION_LOCK.
std::vector<operations::OperationResult> undo_each(std::vector<int64_t> ids, lib::AppState& state) {
  std::ranges::sort(ids, std::greater<>());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<operations::OperationResult> results;
  for (const int64_t id : ids) {
    const std::string source = db::get_log_source_path(id).value_or("");
    mark_restored(state, source);
    auto undone = operations::undo_one(id);
    results.push_back({std::to_string(id), source, undone.has_value(),
                       undone ? std::nullopt : std::optional<std::string>(undone.error())});
  }
  return results;
}

}  // namespace

common::Result<bool> undo_action_cmd(int64_t id, lib::AppState& state) {
  std::lock_guard operation(operations::OPERATION_LOCK);
  TARNU_ASSIGN_OR_RETURN(const std::string source, db::get_log_source_path(id));
  mark_restored(state, source);
  return operations::undo_one(id);
}

std::vector<operations::OperationResult> undo_selected_cmd(const std::vector<int64_t>& ids,
                                                           lib::AppState& state) {
  std::lock_guard operation(operations::OPERATION_LOCK);
  return undo_each(ids, state);
}

common::Result<int32_t> undo_all_cmd(lib::AppState& state) {
  // Read before the lock: a record undone meanwhile is reported by its own undo.
  TARNU_ASSIGN_OR_RETURN(const auto logs, db::get_recent_logs(-1));
  std::vector<int64_t> ids;
  for (const auto& log : logs) {
    if (!log.undone && log.action.moves_file() && log.id) {
      ids.push_back(*log.id);
    }
  }
  const auto results = undo_selected_cmd(ids, state);
  if (std::ranges::any_of(results, [](const auto& r) { return !r.success; })) {
    common::Json all = common::Json::array();
    for (const auto& result : results) all.push_back(operations::to_json(result));
    return common::fail(db::compact_text(all));
  }
  return static_cast<int32_t>(results.size());
}

}  // namespace commands
