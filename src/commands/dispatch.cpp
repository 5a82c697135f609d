// The command table: every command's name, how its arguments are decoded, and how its
// result is answered.
#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "commands/call.h"

namespace commands {
namespace {

using detail::answer;
using detail::answer_json;
using detail::Call;

// Runs on the calling thread and answers there.
using Run = Answer (*)(const Call& call);

// The work of a command that runs on the blocking pool.
using Job = std::function<Answer()>;
// Decodes the arguments on the calling thread: the job to hand to the pool, or the
// decoding's error, which is the answer.
using Start = common::Result<Job> (*)(const Call& call);

// An entry fills either run or start and leaves the other null. Two initialisers set name and run,
// while the pool entries write nullptr for run and give start third. handle_command looks at start
// alone, so an entry with both would never use run, and an entry with neither would call a null
// pointer.
struct Command {
  // The table fills this with string literals, so the view stays valid for the whole program. A
  // task waiting on the pool relies on that, because it keeps only the view for its error text.
  std::string_view name;
  Run run = nullptr;
  Start start = nullptr;
};

// One policy for exceptions, on the calling thread and on the pool alike: an exception
// that escapes a command's work becomes the command's error text. The call is answered
// either way, and the program goes on; locks are released as the exception unwinds.
template <class Work>
auto without_exceptions(std::string_view command, Work&& work) -> decltype(work()) {
  // The guard wraps work that returns an Answer and work that returns a Result<Job>. The trailing
  // return type fixes the result to what work() gives, so the failure built here has to convert to
  // both.
  const auto failed = [command](std::string_view reason) {
    return common::fail(fmt::format("The command `{}` failed: {}", command, reason));
  };
  try {
    return work();
  } catch (const std::exception& error) {
    // The reason is formatted into a new message inside the handler, while the exception that owns
    // the what() text still exists. For get_stats_cmd and the reason "disk full" the text is: The
    // command `get_stats_cmd` failed: disk full.
    return failed(error.what());
  } catch (...) {
    return failed("an exception of an unknown type");
  }
}

// Runs the job on the pool (inline when the caller gave none) and answers with its
// result. The job has released every lock of its own when it returns, before the answer
// goes out.
void on_pool(std::string_view command, BlockingPool* pool, Responder respond, Job job) {
  // The task owns the responder and the job by move, since on_pool may return long before a pool
  // thread runs them.
  auto task = [command, respond = std::move(respond), job = std::move(job)] {
    // Only the job is inside the guard. It has finished, or its exception has become an error,
    // before respond is entered, so an exception thrown by respond itself cannot lead to a second
    // answer.
    respond(without_exceptions(command, job));
  };
  if (pool == nullptr) {
    // Without a pool the answer goes out before on_pool returns, so the caller's responder runs
    // inside its own call to handle_command.
    task();
  } else {
    pool->submit(std::move(task));
  }
}

// The lambdas capture nothing, which lets them convert to plain function pointers in a constexpr
// table. Their return type must then match Run or Start exactly; those that can leave early with
// an error, or return nullptr, spell it out. Names must be unique, because the lookup stops at the
// first match and a later duplicate would never be reached.
constexpr Command kCommands[] = {
    {"get_rules_cmd", [](const Call&) { return answer(get_rules_cmd()); }},
    {"add_rule_cmd",
     [](const Call& call) -> Answer {
       // A failed decoding leaves the lambda here with its error as the answer, so the command
       // itself is not called with a missing or malformed rule.
       TARNU_ASSIGN_OR_RETURN(const auto rule, call.record("rule", &db::rule_from_json));
       return answer(add_rule_cmd(rule));
     }},
    {"update_rule_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto rule, call.record("rule", &db::rule_from_json));
       return answer(update_rule_cmd(rule));
     }},
    {"delete_rule_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto id, call.integer("id"));
       return answer(delete_rule_cmd(id));
     }},
    {"export_rules_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto path, call.path("path"));
       return answer(export_rules_cmd(path));
     }},
    {"import_rules_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto path, call.path("path"));
       // Both arguments are decoded before the import begins, so a bad "replace" cannot be
       // discovered after rules have already been touched.
       TARNU_ASSIGN_OR_RETURN(const auto replace, call.boolean("replace"));
       return answer(import_rules_cmd(path, replace));
     }},
    {"initialize_defaults_cmd", [](const Call&) { return answer(initialize_defaults_cmd()); }},
    {"get_folders_cmd", [](const Call&) { return answer(get_folders_cmd()); }},
    {"add_folder_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto path, call.path("path"));
       TARNU_ASSIGN_OR_RETURN(const auto mode, call.text("mode"));
       // The state is asked for after the arguments, so when both are at fault the caller sees the
       // argument's error. The early return also keeps the dereference below from being reached
       // without a state.
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer(add_folder_cmd(call.app_pointer(), path, mode, *state));
     }},
    {"remove_folder_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto id, call.integer("id"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer(remove_folder_cmd(call.app_pointer(), id, *state));
     }},
    {"update_folder_mode_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto id, call.integer("id"));
       TARNU_ASSIGN_OR_RETURN(const auto mode, call.text("mode"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer(update_folder_mode_cmd(call.app_pointer(), id, mode, *state));
     }},
    {"set_only_new_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto id, call.integer("id"));
       TARNU_ASSIGN_OR_RETURN(const auto enabled, call.boolean("enabled"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer(set_only_new_cmd(call.app_pointer(), id, enabled, *state));
     }},
    {"refresh_watcher_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer(refresh_watcher_cmd(call.app_pointer(), *state));
     }},
    {"get_pending_files_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       // This result is returned as it is, without answer() or answer_json(), because it already
       // converts to an Answer.
       return get_pending_files_cmd(*state);
     }},
    {"undo_action_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto id, call.integer("id"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer(undo_action_cmd(id, *state));
     }},
    {"undo_selected_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto ids, call.integers("ids"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer_json(undo_selected_cmd(ids, *state));
     }},
    {"undo_all_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer(undo_all_cmd(*state));
     }},
    {"show_review_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto paths, call.paths("paths"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       show_review_cmd(call.app(), paths, *state);
       // The command has no value to report, so nullptr stands as the successful answer and the
       // caller still hears that the call is done.
       return nullptr;
     }},
    {"take_review_request_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer_json(take_review_request_cmd(*state));
     }},
    {"take_add_folder_request_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       return answer_json(take_add_folder_request_cmd(*state));
     }},
    {"get_pending_open_folder_cmd",
     [](const Call&) -> Answer { return answer_json(get_pending_open_folder_cmd()); }},
    {"scan_folder_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto path, call.path("path"));
       TARNU_ASSIGN_OR_RETURN(const common::Clock* const clock, call.clock());
       // This entry has a run function, so the scan finishes on the calling thread and
       // handle_command does not return until it has.
       return answer(scan_folder_cmd(path, *clock));
     }},
    {"scan_selected_files_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto paths, call.paths("paths"));
       TARNU_ASSIGN_OR_RETURN(const common::Clock* const clock, call.clock());
       return answer(scan_selected_files_cmd(paths, *clock));
     }},
    {"import_archive_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto path, call.path("path"));
       TARNU_ASSIGN_OR_RETURN(const common::Clock* const clock, call.clock());
       return answer(import_archive_cmd(path, *clock));
     }},
    {"preview_cmd", nullptr,
     [](const Call& call) -> common::Result<Job> {
       // Not const, unlike in the run entries: the value is moved into the job below, and a const
       // one would be copied instead without any warning.
       TARNU_ASSIGN_OR_RETURN(auto paths, call.optional_paths("paths"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       // The job may run after the Call is gone, so it must not capture call. The paths move in,
       // and the window is read now, on the calling thread. The state is captured as a bare
       // pointer, so the AppState has to outlive every queued job.
       return Job([state, paths = std::move(paths), window = call.window()] {
         return answer(preview_cmd(*state, paths, window));
       });
     }},
    {"apply_preview_cmd", nullptr,
     [](const Call& call) -> common::Result<Job> {
       TARNU_ASSIGN_OR_RETURN(auto id, call.text("id"));
       TARNU_ASSIGN_OR_RETURN(auto selected, call.texts("selected"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       // The lambda is wrapped in Job explicitly, which leaves a single conversion to the Result
       // for the return statement.
       return Job([state, id = std::move(id), selected = std::move(selected)] {
         return answer(apply_preview_cmd(*state, id, selected));
       });
     }},
    {"discard_preview_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto id, call.text("id"));
       TARNU_ASSIGN_OR_RETURN(lib::AppState* const state, call.state());
       // This runs at once on the calling thread and does not queue behind pool jobs, so it can
       // reach the same AppState while a preview or an apply is still running.
       discard_preview_cmd(*state, id);
       return nullptr;
     }},
    {"get_settings_cmd", [](const Call&) { return answer(get_settings_cmd()); }},
    {"update_settings_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto settings,
                              call.record("settings", &db::settings_from_json));
       return answer(update_settings_cmd(call.app(), settings));
     }},
    {"get_schedule_cmd", [](const Call&) { return answer(get_schedule_cmd()); }},
    {"update_schedule_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto schedule,
                              call.record("schedule", &db::schedule_from_json));
       return answer(update_schedule_cmd(schedule));
     }},
    {"get_logs_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto limit, call.integer("limit"));
       return answer(get_logs_cmd(limit));
     }},
    {"history_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto filter,
                              call.record("filter", &operations::history_filter_from_json));
       return answer(history_cmd(filter));
     }},
    {"clear_logs_cmd", [](const Call&) { return answer(clear_logs_cmd()); }},
    {"get_stats_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const common::Clock* const clock, call.clock());
       return answer(get_stats_cmd(*clock));
     }},
    {"load_tarnuignore_cmd",
     [](const Call& call) -> Answer {
       // The key callers send is "folderPath", although the local variable is shorter. The string
       // is part of the interface, so renaming the variable is harmless and renaming the key is
       // not.
       TARNU_ASSIGN_OR_RETURN(const auto folder, call.path("folderPath"));
       return answer_json(load_tarnuignore_cmd(folder));
     }},
    {"save_tarnuignore_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto folder, call.path("folderPath"));
       TARNU_ASSIGN_OR_RETURN(const auto patterns, call.texts("patterns"));
       return answer(save_tarnuignore_cmd(folder, patterns));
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
       TARNU_ASSIGN_OR_RETURN(const auto title, call.text("title"));
       TARNU_ASSIGN_OR_RETURN(const auto body, call.text("body"));
       show_notification(call.app(), title, body);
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
       TARNU_ASSIGN_OR_RETURN(const auto path, call.path("path"));
       return answer(open_folder_cmd(call.app(), path));
     }},
    {"explorer_integration_cmd",
     [](const Call& call) -> Answer {
       TARNU_ASSIGN_OR_RETURN(const auto enabled, call.boolean("enabled"));
       // The implementation in environment_commands.cpp ignores the flag and returns an error, so
       // there a well-formed call fails for true and false alike.
       return answer(explorer_integration_cmd(enabled));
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
       TARNU_ASSIGN_OR_RETURN(const auto name, call.text("name"));
       // With "Ana" as the name, the answer is the JSON string "Hello, Ana! Tarnu keeps your
       // folders in order."
       return answer_json(greet(name));
     }},
};

}  // namespace

// The return value says whether the name is known, not whether the command succeeded: failures
// travel through respond.
bool handle_command(std::string_view name, const common::Json& args, const Services& services,
                    Responder respond) {
  // Exact, case-sensitive names: nothing is trimmed or folded.
  const auto command = std::ranges::find(kCommands, name, &Command::name);
  // respond has not been called at this point, so on false the caller still owes its client an
  // answer.
  if (command == std::end(kCommands)) return false;
  // The Call takes the table's name instead of the parameter, whose text may not outlive this
  // function. The Call itself lives only in this frame.
  const Call call(command->name, args, services);
  if (command->start == nullptr) {
    respond(without_exceptions(command->name, [&] { return command->run(call); }));
    return true;
  }
  // Exceptions thrown while decoding end up in the same Result as ordinary decoding errors, so the
  // one check below covers both.
  auto job = without_exceptions(command->name, [&] { return command->start(call); });
  if (!job) {
    // A Result<Job> cannot serve as an Answer, so its error is moved out and wrapped anew.
    respond(tl::unexpected(std::move(job.error())));
  } else {
    on_pool(command->name, services.pool, std::move(respond), std::move(*job));
  }
  // With a pool, the answer may still be pending here.
  return true;
}

void give_back_after_answer(size_t text_size) {
  // The threshold is inclusive. Only the size is needed, so the caller can release the text itself
  // before calling.
  if (text_size >= kLargeAnswerText) common::give_back_free_memory();
}

// The names come in table order. The vector belongs to the caller, while its views point at the
// table's literals and stay valid after the vector is gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  return names;
}

}  // namespace commands
