// tarnu-invoke: the program without a desktop. It opens the store where the program
// does, sets up the application state on a headless application handle, starts watching
// and the scheduler as start-up does (the folders' first scans run beside the commands,
// as in the program), then runs one command per line of standard input
// ({"cmd": NAME, "args": {...}}) and writes one JSON line per answer ({"ok": VALUE} or
// {"err": TEXT}), and one per event ({"event": NAME, "payload": ...}), notification
// ({"notify": {...}}) or request to open a folder ({"open": PATH}) as it happens. Standard
// output carries these lines alone; every other line the program writes there goes to
// standard error. It ends at the end of its input, once every answer has been written and
// the first scans have announced every file they found (or a folder has not answered
// their look at one file within common::kFolderAnswerLimit, which the watcher tells on
// standard error: a folder that hangs never holds the end); an exception that escapes the
// loop, the start-up or the end ends it with one more answer, {"err": "tarnu-invoke
// failed: ..."}, and status 1. SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl-C) end
// its input: it reads no further line and ends as at the end of its input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <mutex>
#include <streambuf>
#include <string>

#include <fmt/format.h>

#include "commands/commands.h"
#include "db/db.h"
#include "lib/app_state.h"
#include "lib/autostart.h"
#include "lib/directories.h"
#include "lib/headless_app.h"
#include "lib/standard_output.h"
#include "lib/startup.h"
#include "scheduler/scheduler.h"
#include "watcher/watcher.h"

namespace {

// Lines from the answering threads, the watcher and the scheduler never interleave.
std::mutex output_mutex;
// The JSON lines alone go to standard output; the scheduler's diagnostics, which the
// program writes to standard output, reach standard error instead. Set before any other
// thread starts; what is written to it is guarded by output_mutex.
std::FILE* json_lines = nullptr;

void write_text_line(std::string_view text) {
  std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), json_lines);
  std::fputc('\n', json_lines);
  std::fflush(json_lines);
}

void write_line(const common::Json& line) {
  write_text_line(db::compact_text(line));
}

// {"ok":VALUE} or {"err":TEXT}; the value goes in as its text, which a large answer
// already is. The answer is taken over and dropped before its line is written, so that
// a large one's memory can go back once the line is out.
void write_answer(commands::Answer answer) {
  if (!answer) {
    write_line({{"err", answer.error()}});
    return;
  }
  std::string line = R"({"ok":)";
  answer->append_text(line);
  line += '}';
  answer = commands::AnswerValue();
  write_text_line(line);
  const size_t size = line.size();
  line = std::string();
  commands::give_back_after_answer(size);
}

// What the headless handle records, as the tool reports it.
void report(const common::Json& record) {
  const std::string call = record.value("call", "");
  if (call == "emit") {
    write_line({{"event", record.at("event")}, {"payload", record.at("payload")}});
  } else if (call == "notify") {
    common::Json notification = record;
    notification.erase("call");
    write_line({{"notify", notification}});
  } else if (call == "open_path") {
    // Without a desktop nothing is opened; the request is reported instead.
    write_line({{"open", record.at("path")}});
  }
}

// The pipe by which a signal that asks the tool to end reaches its input: the handler
// writes to it, and the input reads it as its end. Set before the handlers.
int end_signalled[2] = {-1, -1};

void on_end_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(end_signalled[1], &byte, 1);
  errno = saved;
}

// Standard input until its end or a signal that asks the tool to end, whichever comes
// first: a line that comes after the signal is not read. A handler that set a flag
// alone could not wake a read already waiting.
class InputUntilEndSignal : public std::streambuf {
 protected:
  int_type underflow() override {
    for (;;) {
      pollfd ready[2] = {{0, POLLIN, 0}, {end_signalled[0], POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return traits_type::eof();
      }
      if (ready[1].revents != 0) return traits_type::eof();
      const ssize_t got = ::read(0, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return traits_type::eof();
      setg(buffer_, buffer_, buffer_ + got);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  char buffer_[1 << 16];
};

// Makes SIGTERM, SIGINT and SIGHUP end the input (InputUntilEndSignal). Other threads'
// calls that a signal interrupts are restarted.
void end_input_on_signals() {
  if (::pipe2(end_signalled, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "tarnu-invoke: signals end the tool at once: %s\n",
                 common::last_os_error().c_str());
    return;
  }
  struct sigaction action {};
  action.sa_handler = &on_end_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) (void)::sigaction(signal, &action, nullptr);
}

// An exception that escapes the start-up or the end ends the tool as one that escapes
// the loop does; the threads already started are not waited for.
[[noreturn]] void end_with_failure(std::string_view what) {
  const std::string text = commands::tool_failed_text(what);
  if (json_lines != nullptr) {
    write_line({{"err", text}});
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::_Exit(1);
}

int run_tool() {
  auto reserved = lib::reserve_standard_output();
  if (!reserved) {
    std::fprintf(stderr, "tarnu-invoke: %s\n", reserved.error().c_str());
    return 1;
  }
  json_lines = *reserved;
  end_input_on_signals();
  const auto data_dir = lib::data_directory();
  if (!data_dir) {
    std::fprintf(stderr, "tarnu-invoke: no home directory, so no data directory\n");
    return 1;
  }
  std::error_code ignored;
  std::filesystem::create_directories(*data_dir, ignored);
  if (auto opened = db::init_db(*data_dir); !opened) {
    std::fprintf(stderr, "tarnu-invoke: Failed to initialize database: %s\n",
                 opened.error().c_str());
    return 1;
  }
  lib::settle_interrupted_actions();

  // A long run keeps no history: every record is written out as it happens.
  auto app = std::make_shared<lib::HeadlessApp>(&report, lib::HeadlessApp::History::kStreamed);
  app->use_login_item(lib::AutostartEntry(lib::own_executable()));
  lib::AppState state;
  {
    std::lock_guard watching(state.watcher_mutex);
    if (auto watched = state.watcher->watch_folders(app); !watched) {
      std::fprintf(stderr, "[watcher] %s\n", watched.error().c_str());
    }
  }
  state.scheduler->start(app);

  int status = 0;
  {
    commands::BlockingPool pool;
    const commands::Services services{app, &state, &pool, ""};
    InputUntilEndSignal until_end_signal;
    std::istream input(&until_end_signal);
    status = commands::serve_call_lines(
        input,
        [&services](std::string_view name, const common::Json& args, commands::Responder respond) {
          return commands::handle_command(name, args, services, std::move(respond));
        },
        &write_answer);
  }  // the pool finishes the previews and applies still running, and their answers

  {
    // The folders' first scans run beside the commands; every file they find is
    // announced before the end, however short the input.
    std::lock_guard watching(state.watcher_mutex);
    state.watcher->finish_initial_scans();
  }
  // A normal end leaves no finished action marked in flight for the next start to settle.
  if (auto forgotten = db::forget_ended_actions(); !forgotten) {
    std::fprintf(stderr, "[store] %s\n", forgotten.error().c_str());
  }
  // Held to the end, so that a line another thread is writing is written whole or not
  // at all.
  std::lock_guard writing(output_mutex);
  std::fflush(json_lines);
  // The watcher's and the scheduler's threads run for the life of the process.
  std::_Exit(status);
}

}  // namespace

int main() {
  try {
    return run_tool();
  } catch (const std::exception& error) {
    end_with_failure(error.what());
  } catch (...) {
    end_with_failure("an exception of an unknown type");
  }
}
