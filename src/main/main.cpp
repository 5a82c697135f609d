// tarnu: the desktop program. The entry point applies the environment rule, then the
// program is assembled: the single-instance service (a later launch hands over and ends
// here), the application state, the build-time context on a thread of its own, and the
// shell, which runs the start-up hook and the main loop until the program ends.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app-config/app_context.h"
#include "commands/commands.h"
#include "common/common.h"
#include "integration/integration.h"
#include "lib/app_state.h"
#include "lib/directories.h"
#include "lib/startup.h"
#include "shell/shell.h"
#include "shell/updater.h"

// The entry's own namespace: the program's `run` would otherwise meet the build-time
// context's namespace of the same name.
namespace entry {
namespace {

std::string working_directory() {
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

// The context is built on a thread with an 8 MiB stack, which its building may need.
run::AppContext build_context() {
  struct Job {
    run::AssetTable assets;
    std::optional<common::Result<run::AppContext>> result;
  } job{run::embedded_assets(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread{};
  const int started = pthread_create(
      &thread, &attributes,
      [](void* pointer) -> void* {
        auto* work = static_cast<Job*>(pointer);
        pthread_setname_np(pthread_self(), "context-build");
        work->result = run::inner(work->assets);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    common::fatal("unable to create thread with 8MiB stack: " + common::os_error_text(started));
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "creating the generated application context failed: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::fflush(stderr);
    ::_exit(101);
  }
  return std::move(**job.result);
}

}  // namespace

[[noreturn]] void run(const std::vector<std::string>& args) {
  // The services: the opener, notifications, file dialogs, the updater with the process
  // restart, the login item (started with "--autostart") and the windows come with the
  // shell; the single instance comes first, so that a later launch hands over before
  // anything else of the program exists.
  auto later_launches = std::make_shared<integration::LaterLaunches>();
  const std::string identifier = "org.tarnu.app";
  auto claimed = shell::SingleInstance::claim(
      identifier, args, working_directory(),
      [later_launches](std::vector<std::string> launch_args, std::string cwd) {
        later_launches->arrive(std::move(launch_args), std::move(cwd));
      });
  if (!claimed) {
    common::fatal("Tarnu runs once per user and needs the desktop's session bus for it: " +
                  claimed.error());
  }
  if (*claimed == shell::SingleInstance::Role::kForwarded) {
    std::fflush(stdout);
    ::_exit(0);
  }

  // The application state lives until the process ends; nothing destroys it.
  auto* state = new lib::AppState();
  auto pool = std::make_shared<commands::BlockingPool>();

  shell::Hooks hooks;
  hooks.setup = [state, args, later_launches](std::shared_ptr<lib::AppHandle> app) {
    common::Status ready = lib::setup_app(app, *state, args);
    // From here on the store is open, which the hand-over needs for its window titles.
    later_launches->ready([app, state](std::vector<std::string> launch_args, std::string cwd) {
      integration::on_second_instance(*app, *state, launch_args, cwd);
    });
    return ready;
  };
  hooks.command = [state, pool](std::string_view name, const common::Json& call_args,
                                std::string_view window, std::shared_ptr<lib::AppHandle> app,
                                commands::Responder respond) {
    const commands::Services services{std::move(app), state, pool.get(), std::string(window)};
    return commands::handle_command(name, call_args, services, std::move(respond));
  };
  // A closed window's page can no longer apply or discard its plans; without this they
  // would count against the limit of open previews until they aged out.
  hooks.window_closed = [state](std::string_view window) {
    state->plans->discard_owned_by(window);
  };

  shell::Options options;
  // Recorded now: once an update has replaced the file, /proc/self/exe names the old one.
  options.executable = lib::own_executable().string();
  options.restart_flags = shell::restart_flags(args);
  for (const auto& arg : args) {
    if (arg == "--automation") options.automation = true;
  }
  options.clock = state->clock;
  shell::run_program(build_context(), std::move(hooks), std::move(options));
}

}  // namespace entry

int main(int argc, char** argv) {
  lib::apply_environment_rule();
  entry::run(std::vector<std::string>(argv, argv + argc));
}
