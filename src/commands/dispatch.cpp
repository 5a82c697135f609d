// The command table: every command's name, how its arguments are decoded, and how its
// result is answered.
#include <algorithm>
#include <array>

#include "commands/call.h"

namespace commands {
namespace {

using detail::answer;
using detail::answer_json;
using detail::Call;

// Runs on the calling thread and answers there.
using Run = Answer (*)(const Call& call);

// Decodes the arguments on the calling thread, then hands the work to the blocking pool,
// which answers when it ends.
using Start = void (*)(const Call& call, BlockingPool* pool, Responder respond);

struct Command {
  std::string_view name;
  Run run = nullptr;
  Start start = nullptr;
};

// Runs the job on the pool (inline when the caller gave none) and answers with its
// result. The job has released every lock of its own when it returns, before the answer
// goes out.
template <class Job>
void on_pool(BlockingPool* pool, Responder respond, Job job) {
  auto task = [respond = std::move(respond), job = std::move(job)]() mutable {
    Answer result;
    try {
      result = job();
    } catch (const std::exception& e) {
      result = tl::unexpected(std::string("The background job failed: ") + e.what());
    }
    respond(std::move(result));
  };
  if (pool == nullptr) {
    task();
  } else {
    pool->submit(std::move(task));
  }
}

// The first failing argument ends the call before the command runs.
#define TARNU_ARG(var, expr) \
  auto var = (expr);         \
  if (!var) return tl::unexpected(std::move(var.error()))

constexpr Command kCommands[] = {
    {"get_rules_cmd", [](const Call&) { return answer(get_rules_cmd()); }},
    {"add_rule_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(rule, call.record("rule", &db::rule_from_json));
       return answer(add_rule_cmd(*rule));
     }},
    {"update_rule_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(rule, call.record("rule", &db::rule_from_json));
       return answer(update_rule_cmd(*rule));
     }},
    {"delete_rule_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(id, call.integer("id"));
       return answer(delete_rule_cmd(*id));
     }},
    {"export_rules_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(path, call.path("path"));
       return answer(export_rules_cmd(*path));
     }},
    {"import_rules_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(path, call.path("path"));
       TARNU_ARG(replace, call.boolean("replace"));
       return answer(import_rules_cmd(*path, *replace));
     }},
    {"initialize_defaults_cmd", [](const Call&) { return answer(initialize_defaults_cmd()); }},
    {"get_folders_cmd", [](const Call&) { return answer(get_folders_cmd()); }},
    {"add_folder_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(path, call.path("path"));
       TARNU_ARG(mode, call.text("mode"));
       TARNU_ARG(state, call.state());
       return answer(add_folder_cmd(call.app_pointer(), *path, *mode, **state));
     }},
    {"remove_folder_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(id, call.integer("id"));
       TARNU_ARG(state, call.state());
       return answer(remove_folder_cmd(call.app_pointer(), *id, **state));
     }},
    {"update_folder_mode_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(id, call.integer("id"));
       TARNU_ARG(mode, call.text("mode"));
       TARNU_ARG(state, call.state());
       return answer(update_folder_mode_cmd(call.app_pointer(), *id, *mode, **state));
     }},
    {"set_only_new_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(id, call.integer("id"));
       TARNU_ARG(enabled, call.boolean("enabled"));
       TARNU_ARG(state, call.state());
       return answer(set_only_new_cmd(call.app_pointer(), *id, *enabled, **state));
     }},
    {"refresh_watcher_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(state, call.state());
       return answer(refresh_watcher_cmd(call.app_pointer(), **state));
     }},
    {"get_pending_files_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(state, call.state());
       return answer_json(get_pending_files_cmd(**state));
     }},
    {"undo_action_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(id, call.integer("id"));
       TARNU_ARG(state, call.state());
       return answer(undo_action_cmd(*id, **state));
     }},
    {"undo_selected_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(ids, call.integers("ids"));
       TARNU_ARG(state, call.state());
       return answer_json(undo_selected_cmd(*ids, **state));
     }},
    {"undo_all_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(state, call.state());
       return answer(undo_all_cmd(**state));
     }},
    {"show_review_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(paths, call.paths("paths"));
       TARNU_ARG(state, call.state());
       show_review_cmd(call.app(), *paths, **state);
       return nullptr;
     }},
    {"take_review_request_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(state, call.state());
       return answer_json(take_review_request_cmd(**state));
     }},
    {"take_add_folder_request_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(state, call.state());
       return answer_json(take_add_folder_request_cmd(**state));
     }},
    {"get_pending_open_folder_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(state, call.state());
       return answer_json(get_pending_open_folder_cmd(**state));
     }},
    {"scan_folder_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(path, call.path("path"));
       return answer(scan_folder_cmd(*path));
     }},
    {"scan_selected_files_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(paths, call.paths("paths"));
       return answer(scan_selected_files_cmd(*paths));
     }},
    {"import_archive_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(path, call.path("path"));
       return answer(import_archive_cmd(*path));
     }},
    {"preview_cmd", nullptr,
     [](const Call& call, BlockingPool* pool, Responder respond) {
       auto paths = call.optional_paths("paths");
       if (!paths) return respond(tl::unexpected(paths.error()));
       auto state = call.state();
       if (!state) return respond(tl::unexpected(state.error()));
       on_pool(pool, std::move(respond),
               [state = *state, paths = std::move(*paths), window = call.window()] {
                 return answer(preview_cmd(*state, paths, window));
               });
     }},
    {"apply_preview_cmd", nullptr,
     [](const Call& call, BlockingPool* pool, Responder respond) {
       auto id = call.text("id");
       if (!id) return respond(tl::unexpected(id.error()));
       auto selected = call.texts("selected");
       if (!selected) return respond(tl::unexpected(selected.error()));
       auto state = call.state();
       if (!state) return respond(tl::unexpected(state.error()));
       on_pool(pool, std::move(respond),
               [state = *state, id = std::move(*id), selected = std::move(*selected)] {
                 return answer(apply_preview_cmd(*state, id, selected));
               });
     }},
    {"discard_preview_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(id, call.text("id"));
       TARNU_ARG(state, call.state());
       discard_preview_cmd(**state, *id);
       return nullptr;
     }},
    {"get_settings_cmd", [](const Call&) { return answer(get_settings_cmd()); }},
    {"update_settings_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(settings, call.record("settings", &db::settings_from_json));
       return answer(update_settings_cmd(*settings));
     }},
    {"get_schedule_cmd", [](const Call&) { return answer(get_schedule_cmd()); }},
    {"update_schedule_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(schedule, call.record("schedule", &db::schedule_from_json));
       return answer(update_schedule_cmd(*schedule));
     }},
    {"get_logs_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(limit, call.integer("limit"));
       return answer(get_logs_cmd(*limit));
     }},
    {"history_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(filter, call.record("filter", &operations::history_filter_from_json));
       return answer(history_cmd(*filter));
     }},
    {"clear_logs_cmd", [](const Call&) { return answer(clear_logs_cmd()); }},
    {"get_stats_cmd", [](const Call&) { return answer(get_stats_cmd()); }},
    {"load_tarnuignore_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(folder, call.path("folderPath"));
       return answer_json(load_tarnuignore_cmd(*folder));
     }},
    {"save_tarnuignore_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(folder, call.path("folderPath"));
       TARNU_ARG(patterns, call.texts("patterns"));
       return answer(save_tarnuignore_cmd(*folder, *patterns));
     }},
    {"close_popup",
     [](const Call& call) -> Answer {
       close_popup(call.app());
       return nullptr;
     }},
    {"close_settings",
     [](const Call& call) -> Answer {
       close_settings(call.app());
       return nullptr;
     }},
    {"show_popup_cmd",
     [](const Call& call) -> Answer {
       show_popup_cmd(call.app());
       return nullptr;
     }},
    {"show_notification",
     [](const Call& call) -> Answer {
       TARNU_ARG(title, call.text("title"));
       TARNU_ARG(body, call.text("body"));
       show_notification(call.app(), *title, *body);
       return nullptr;
     }},
    {"enable_autostart_cmd",
     [](const Call& call) { return answer(enable_autostart_cmd(call.app())); }},
    {"disable_autostart_cmd",
     [](const Call& call) { return answer(disable_autostart_cmd(call.app())); }},
    {"is_autostart_enabled_cmd",
     [](const Call& call) { return answer(is_autostart_enabled_cmd(call.app())); }},
    {"open_folder_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(path, call.path("path"));
       return answer(open_folder_cmd(call.app(), *path));
     }},
    {"explorer_integration_cmd",
     [](const Call& call) -> Answer {
       TARNU_ARG(enabled, call.boolean("enabled"));
       return answer(explorer_integration_cmd(*enabled));
     }},
    {"explorer_integration_status_cmd",
     [](const Call&) -> Answer { return answer_json(explorer_integration_status_cmd()); }},
    {"get_downloads_folder",
     [](const Call&) -> Answer { return answer_json(get_downloads_folder()); }},
    {"get_system_language",
     [](const Call&) -> Answer { return answer_json(get_system_language()); }},
    {"get_version_cmd", [](const Call&) -> Answer { return answer_json(get_version_cmd()); }},
    {"greet",
     [](const Call& call) -> Answer {
       TARNU_ARG(name, call.text("name"));
       return answer_json(greet(*name));
     }},
};

#undef TARNU_ARG

}  // namespace

bool handle_command(std::string_view name, const common::Json& args, const Services& services,
                    Responder respond) {
  // Exact, case-sensitive names: nothing is trimmed or folded.
  const auto command = std::ranges::find(kCommands, name, &Command::name);
  if (command == std::end(kCommands)) return false;
  const Call call(command->name, args, services);
  if (command->start != nullptr) {
    command->start(call, services.pool, std::move(respond));
  } else {
    respond(command->run(call));
  }
  return true;
}

}  // namespace commands
