// The review queue and the history of the settings window, timed in the real page in
// WebKitGTK: the program started through the driver in a desktop of its own (as the
// end-to-end tests start it), with 2,000 files waiting in its watched Downloads folder in
// mode "manual" and 10,000 records in its action log.
//
// The times are taken in the page, with performance.now(): from the click on the tab's
// navigation entry to the end of the first frame drawn with its first rows (and, reported,
// with every row of the review queue in the document), and from the click on "Clear
// selection", "Select eligible files" or one row's box to the end of the first frame drawn
// with the new count. The end of a frame is the first task after the animation frame in
// which the change was seen. The page's own share is the time from the command's reply on;
// the commands alone (preview_cmd, history_cmd through the page's bridge) are timed beside.
// A floor for the selection changes: 2,000 plain boxes changed by script in the same page.
// The two buttons that change every box are judged against it, round by round, since on a
// shared machine both move together; their own times are printed beside with their aim.
// Each target is for the median of the rounds.
//
// The waiting files are written into the folder after its mode was set, as downloads arrive;
// the records are written into the store before the program starts, in runs of 25 with
// every trigger, some of them undone, trashed or without a fingerprint.
//
// Usage: page_perftest [WORK_FOLDER] [ROUNDS] [PROGRAM]
//   (defaults: $TMPDIR or /tmp, 5 rounds, the program of this build)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench/bench_support.h"
#include "db/db.h"
#include "lib/directories.h"
#include "support/desktop_session.h"
#include "support/eventually.h"

namespace {

using common::Json;
using testing_support::DesktopSession;
using namespace std::chrono_literals;

constexpr int kWaitingFiles = 2000;
constexpr int kRecords = 10000;
constexpr int kRunLength = 25;
constexpr double kDrawnTargetMs = 300;
constexpr double kSelectionTargetMs = 50;
// A button that changes all 2,000 boxes, against the same round's 2,000 plain boxes.
constexpr double kAllowedOverPlainBoxes = 2.0;
// What such a button aims at on a quiet machine: under it a response feels immediate.
constexpr double kWholeSelectionAimMs = 100;
constexpr double kFirstRowsTargetMs = 300;

// The page's timing helpers, installed once in the settings window's page.
//
// __bench.time(act, ...conditions): runs `act`, then looks at every animation frame until
// each condition holds; answers, for each, the milliseconds from before `act` to the task after
// the first frame in which it held, which runs once that frame has been drawn.
// __bench.replies holds, by command, the time the latest reply reached the page's world: the
// program's bridge hands calls and replies over as events on the document, a reply as an
// event with the call's id right before one with the reply's JSON text. The listeners run
// before the bridge's own, so what follows the reply includes the bridge's reading of that text.
constexpr const char* kHelpersScript = R"JS(
const calls = new Map();
const replies = {};
document.addEventListener("tarnu:call", (event) => {
  const { id, cmd } = JSON.parse(event.detail);
  calls.set(id, cmd);
});
let replyTo = null;
window.addEventListener("tarnu:reply-to", (event) => (replyTo = Number(event.detail)), true);
window.addEventListener(
  "tarnu:reply",
  (event) => {
    const at = performance.now();
    if (calls.has(replyTo)) replies[calls.get(replyTo)] = at;
    calls.delete(replyTo);
  },
  true,
);
window.__bench = {
  replies,
  time(act, ...conditions) {
    return new Promise((resolve) => {
      const times = conditions.map(() => null);
      const seen = conditions.map(() => false);
      const start = performance.now();
      act();
      const look = () => {
        const now = conditions.map((condition, i) => !seen[i] && condition());
        now.forEach((held, i) => (seen[i] ||= held));
        if (now.some(Boolean)) {
          const after = new MessageChannel();
          after.port1.onmessage = () => {
            now.forEach((held, i) => {
              if (held) times[i] = performance.now() - start;
            });
            if (times.every((time) => time !== null)) resolve({ start, times });
          };
          after.port2.postMessage(null);
        }
        if (!seen.every(Boolean)) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
  },
  button(text) {
    return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text && !b.disabled);
  },
  tab(label) {
    return [...document.querySelectorAll("nav button")].find((b) => b.textContent === label);
  },
  region(label) {
    return document.querySelector(`main section[aria-label="${label}"]`);
  },
  boxes(label) {
    return this.region(label)?.querySelectorAll("li input[type=checkbox]") ?? [];
  },
  shown(label) {
    return this.region(label)?.getAttribute("aria-busy") === "false" && this.boxes(label).length > 0;
  },
  // The number of "{{count}} selected", or null while the region does not show it.
  count(label) {
    const line = [...(this.region(label)?.querySelectorAll("div > span") ?? [])].find((s) => / selected$/.test(s.textContent));
    return line ? Number(line.textContent.split(" ")[0]) : null;
  },
  // The milliseconds of one change, to the end of the frame that shows `done`.
  async change(act, done) {
    let js = 0;
    const measured = await this.time(() => {
      act();
      js = performance.now();
    }, done);
    this.js.push(Math.round(js - measured.start));
    return measured.times[0];
  },
  js: [],
  // Leaves for a tab that shows little, and waits until it is drawn.
  async leave() {
    this.tab("Rules").click();
    await this.time(() => {}, () => this.region("Review queue") === null && this.region("History") === null);
    await new Promise((resolve) => setTimeout(resolve, 200));
  },
  // The milliseconds of one command through the bridge, from the page.
  async command(cmd, args) {
    const start = performance.now();
    const reply = await window.webkit.messageHandlers.tarnu.postMessage({ cmd, args });
    const ms = performance.now() - start;
    if (!reply?.ok) throw new Error(`${cmd}: ${JSON.stringify(reply)}`);
    return { ms, value: reply.value };
  },
};
return true;
)JS";

// The review queue drawn: the times of its first rows and of every entry in the document, the
// first also from the reply on. Each call of the driver must answer within a minute, so the
// selection changes come in a script of their own.
constexpr const char* kReviewDrawScript = R"JS(
const [waiting, done] = arguments;
const bench = window.__bench;
const label = "Review queue";
(async () => {
  await bench.leave();
  const drawn = await bench.time(
    () => bench.tab(label).click(),
    () => bench.shown(label),
    () => bench.boxes(label).length === waiting,
  );
  done({
    drawn: drawn.times[0],
    drawnAfterReply: drawn.start + drawn.times[0] - bench.replies.preview_cmd,
    whole: drawn.times[1],
    entries: bench.boxes(label).length,
    eligible: bench.count(label),
  });
})().catch((error) => done({ error: String(error) }));
)JS";

// The selection of the drawn review queue changed four ways: the time of each change, and the
// part of it that the page's script took (`script`, in the same order).
constexpr const char* kReviewSelectionScript = R"JS(
const [waiting, eligible, done] = arguments;
const bench = window.__bench;
const label = "Review queue";
(async () => {
  const figures = {};
  figures.clear = await bench.change(() => bench.button("Clear selection").click(), () => bench.count(label) === 0);
  figures.selectEligible = await bench.change(
    () => bench.button("Select eligible files").click(),
    () => bench.count(label) === eligible,
  );
  const box = bench.boxes(label)[Math.floor(waiting / 2)];
  figures.uncheck = await bench.change(() => box.click(), () => bench.count(label) === eligible - 1);
  figures.check = await bench.change(() => box.click(), () => bench.count(label) === eligible);
  figures.script = bench.js.splice(0);
  done(figures);
})().catch((error) => done({ error: String(error) }));
)JS";

// One round of the history: the tab drawn with its first rows.
constexpr const char* kHistoryRoundScript = R"JS(
const [done] = arguments;
const bench = window.__bench;
const label = "History";
(async () => {
  await bench.leave();
  const drawn = await bench.time(() => bench.tab(label).click(), () => bench.shown(label));
  done({
    firstRows: drawn.times[0],
    firstRowsAfterReply: drawn.start + drawn.times[0] - bench.replies.history_cmd,
    rows: bench.boxes(label).length,
  });
})().catch((error) => done({ error: String(error) }));
)JS";

// The two commands alone, through the bridge, with the page on another tab. Answers
// {preview, entries, history, records}.
constexpr const char* kCommandsScript = R"JS(
const [done] = arguments;
const bench = window.__bench;
(async () => {
  await bench.leave();
  const preview = await bench.command("preview_cmd", { paths: null });
  await bench.command("discard_preview_cmd", { id: preview.value.id });
  const history = await bench.command("history_cmd", {
    filter: { query: "", rule: "", extension: "", from: "", to: "", run_id: "" },
  });
  done({
    preview: preview.ms,
    entries: preview.value.entries.length,
    history: history.ms,
    records: history.value.length,
  });
})().catch((error) => done({ error: String(error) }));
)JS";

// The floor of a change of many boxes: 2,000 boxes of the page's look without its colour
// transition, in a plain list beside the page, all unchecked and then all checked again by
// script. Answers {floorUncheck, floorCheck}.
constexpr const char* kFloorScript = R"JS(
const [count, done] = arguments;
const bench = window.__bench;
(async () => {
  await bench.leave();
  const list = document.createElement("ul");
  list.innerHTML = Array.from(
    { length: count },
    (_, n) => `<li><label><input type="checkbox" checked style="transition: none"> box ${n}</label></li>`,
  ).join("");
  document.body.prepend(list);
  await new Promise((resolve) => setTimeout(resolve, 500));
  const boxes = [...list.querySelectorAll("input")];
  const set = (checked) => () => boxes.forEach((box) => (box.checked = checked));
  const floorUncheck = (await bench.time(set(false), () => true)).times[0];
  const floorCheck = (await bench.time(set(true), () => true)).times[0];
  list.remove();
  done({ floorUncheck, floorCheck });
})().catch((error) => done({ error: String(error) }));
)JS";

// A log of the shape a long-used installation has: runs of 25 records of every trigger,
// mostly moves with a fingerprint, some renames, trashed files, undone records and old
// records without a fingerprint, newest last.
common::Status write_action_log(const std::filesystem::path& data_dir) {
  std::error_code ignored;  // init_db reports a folder it cannot use
  std::filesystem::create_directories(data_dir, ignored);
  if (auto opened = db::init_db(data_dir); !opened) return opened;
  {
    // The benchmark's own connection need not wait for the disk after every record.
    db::StoreLock store;
    sqlite3_exec(store.connection(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  }
  static const char* const kStems[] = {"invoice",    "IMG_",   "Überweisung", "scan",    "report",
                                       "Screenshot", "résumé", "заметки",     "holiday", "setup"};
  static const char* const kExtensions[] = {"pdf", "jpg", "png", "docx", "zip", "mp4"};
  static const char* const kRules[] = {"Documents", "Images",   "Images",
                                       "Documents", "Archives", "Videos"};
  static const db::RunTrigger kTriggers[] = {"automatic", "scheduled", "manual", "approved",
                                             "archive"};
  const common::UtcTime start{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};
  for (int i = 0; i < kRecords; ++i) {
    const size_t kind = static_cast<size_t>(i) % std::size(kExtensions);
    const std::string name =
        fmt::format("{}{:06}.{}", kStems[i % std::size(kStems)], i, kExtensions[kind]);
    db::ActionLog record;
    record.timestamp = start + std::chrono::seconds(int64_t{i} * 300);
    record.source_path = "/home/user/Downloads/" + name;
    record.action = i % 40 == 7  ? db::RuleAction("delete")
                    : i % 9 == 4 ? db::RuleAction("rename")
                                 : db::RuleAction("move");
    if (record.action.kind() != db::RuleAction::kDelete) {
      record.destination_path = fmt::format("/home/user/Downloads/{}/{}", kRules[kind], name);
      if (i >= kRecords / 10) record.fingerprint = std::string(64, "0123456789abcdef"[i % 16]);
    }
    record.file_name = name;
    record.file_type = kRules[kind];
    record.undone = i % 31 == 5;
    const int run = i / kRunLength;
    record.run_id = fmt::format("{}-4242-{}", 1735689600000000 + run, run);
    record.trigger = kTriggers[run % std::size(kTriggers)];
    record.file_extension = kExtensions[kind];
    record.file_size = 1000 + static_cast<uint64_t>(i) * 37;
    if (auto logged = db::log_action(record); !logged) return common::fail(logged.error());
  }
  return {};
}

// Files as downloads bring them: documents, pictures, archives and music, a few of them
// names that disguise a program.
void write_waiting_files(const std::filesystem::path& folder) {
  static const char* const kExtensions[] = {"pdf", "jpg", "zip", "mp3", "docx", "png"};
  for (int i = 0; i < kWaitingFiles; ++i) {
    const std::string name =
        i % 100 == 42 ? fmt::format("invoice {:04}.pdf.exe", i)
                      : fmt::format("download {:04} of the week.{}", i,
                                    kExtensions[static_cast<size_t>(i) % std::size(kExtensions)]);
    testing_support::write_file(folder / name, fmt::format("waiting file {}\n", i));
  }
}

common::Result<Json> run_script(DesktopSession& session, const char* script,
                                const Json& args = Json::array()) {
  auto answer = session.driver().execute_async(script, args);
  if (!answer) return common::fail(answer.error());
  if (answer->is_object() && answer->contains("error")) {
    return common::fail((*answer)["error"].get<std::string>());
  }
  return answer;
}

struct Figure {
  const char* name;
  const char* key;
  double target_ms;  // 0: not judged by its own time
  // Judged instead by its ratio to the same round's figure of this key, when given.
  const char* floor_key = nullptr;
  double aim_ms = 0;  // printed beside a ratio's verdict
  std::vector<double> values{};
  std::vector<double> ratios{};
};

// Prints one line of a figure; false when its median misses the target.
bool report(const Figure& figure) {
  const double middle = bench::median(figure.values);
  const auto [low, high] = std::minmax_element(figure.values.begin(), figure.values.end());
  std::string verdict = "reported";
  bool pass = true;
  if (figure.floor_key != nullptr) {
    const double ratio = bench::median(figure.ratios);
    const auto [least, most] = std::minmax_element(figure.ratios.begin(), figure.ratios.end());
    pass = ratio <= kAllowedOverPlainBoxes;
    verdict = fmt::format(
        "{:.2f}x ({:.2f}-{:.2f}) the plain boxes, target {:.1f}x: {}; aim {:.0f} ms", ratio, *least,
        *most, kAllowedOverPlainBoxes, pass ? "PASS" : "FAIL", figure.aim_ms);
  } else if (figure.target_ms > 0) {
    pass = middle <= figure.target_ms;
    verdict = fmt::format("target {:.0f} ms: {}", figure.target_ms, pass ? "PASS" : "FAIL");
  }
  fmt::print("  {:<40} median {:7.1f} ms  ({:.1f}-{:.1f} over {})  {}\n", figure.name, middle, *low,
             *high, figure.values.size(), verdict);
  return pass;
}

// Whether every median meets its target; fails when the page cannot be measured.
common::Result<bool> run(const std::filesystem::path& program, int rounds) {
  DesktopSession session;
  fmt::print("load average {} at the start\n", bench::load_average());
  if (auto ready = session.start_desktop({.program = program}); !ready) {
    return common::fail(ready.error());
  }
  const auto data_dir = session.home() / "data" / (lib::is_beta_build() ? "tarnu-beta" : "tarnu");
  const auto written_at = bench::Clock::now();
  if (auto written = write_action_log(data_dir); !written) {
    return common::fail("action log: " + written.error());
  }
  fmt::print("{} action-log records written in {:.1f} s\n", kRecords,
             bench::seconds_since(written_at));
  // A first run: the program watches Downloads and opens the settings window by itself.
  if (auto started = session.start_program(); !started) return common::fail(started.error());
  if (auto timeouts = session.driver().set_timeouts(120s, std::nullopt); !timeouts) {
    return common::fail(timeouts.error());
  }

  Json folders;
  if (!testing_support::eventually([&] {
        auto listed = session.value_of("get_folders_cmd");
        if (listed) folders = *listed;
        return listed && folders.size() == 1;
      })) {
    return common::fail("the first run watches no folder: " + folders.dump());
  }
  if (auto set = session.value_of("update_folder_mode_cmd",
                                  {{"id", folders[0]["id"]}, {"mode", "manual"}});
      !set) {
    return common::fail(set.error());
  }
  write_waiting_files(session.downloads());
  size_t waiting = 0;
  if (!testing_support::eventually(
          [&] {
            auto pending = session.value_of("get_pending_files_cmd");
            waiting = pending ? pending->size() : 0;
            return waiting == static_cast<size_t>(kWaitingFiles);
          },
          120s)) {
    return common::fail(fmt::format("{} of {} files wait", waiting, kWaitingFiles));
  }

  if (auto window = session.switch_to_window_ending("#/settings"); !window) {
    return common::fail(window.error());
  }
  if (auto shown = session.wait_for_page(); !shown) return common::fail(shown.error());
  if (auto installed = session.driver().execute(kHelpersScript); !installed) {
    return common::fail(installed.error());
  }

  std::vector<Figure> figures = {
      {"review tab drawn, 2,000 entries", "drawn", kDrawnTargetMs},
      {"  from preview_cmd's reply on", "drawnAfterReply", 0},
      {"  preview_cmd alone", "preview", 0},
      {"  every entry in the document", "whole", 0},
      {"\"Clear selection\"", "clear", 0, "floorUncheck", kWholeSelectionAimMs},
      {"\"Select eligible files\"", "selectEligible", 0, "floorCheck", kWholeSelectionAimMs},
      {"one box unchecked", "uncheck", kSelectionTargetMs},
      {"one box checked", "check", kSelectionTargetMs},
      {"  floor: 2,000 plain boxes unchecked", "floorUncheck", 0},
      {"  floor: 2,000 plain boxes checked", "floorCheck", 0},
      {"history tab's first rows, 10,000 records", "firstRows", kFirstRowsTargetMs},
      {"  from history_cmd's reply on", "firstRowsAfterReply", 0},
      {"  history_cmd alone", "history", 0},
  };
  // A first visit of each tab brings the page's code and the store's pages in; it is not
  // counted. The rounds then alternate the tabs and the bare commands.
  for (int round = -1; round < rounds; ++round) {
    Json measured = Json::object();
    // Runs one script of the round and keeps what it answers.
    const auto step = [&](const char* script, const Json& args) -> common::Status {
      auto answer = run_script(session, script, args);
      if (!answer) return common::fail(answer.error() + "\n" + session.logs());
      measured.update(*answer);
      return {};
    };
    common::Status done = step(kReviewDrawScript, Json::array({kWaitingFiles}));
    if (done) {
      done =
          step(kReviewSelectionScript, Json::array({kWaitingFiles, measured.value("eligible", 0)}));
    }
    if (done) done = step(kFloorScript, Json::array({kWaitingFiles}));
    if (done) done = step(kHistoryRoundScript, Json::array());
    if (done) done = step(kCommandsScript, Json::array());
    if (!done) return common::fail(done.error());
    if (measured.value("entries", 0) != kWaitingFiles || measured.value("records", 0) != kRecords) {
      return common::fail("the page did not show all the data: " + measured.dump());
    }
    fmt::print("{}: {}\n", round < 0 ? "first visit" : fmt::format("round {}", round + 1),
               measured.dump());
    if (round < 0) continue;
    for (const auto& figure : figures) {
      if (!measured[figure.key].is_number()) {
        return common::fail(fmt::format("no figure \"{}\" in {}", figure.key, measured.dump()));
      }
    }
    for (auto& figure : figures) {
      figure.values.push_back(measured[figure.key].get<double>());
      if (figure.floor_key != nullptr) {
        figure.ratios.push_back(figure.values.back() / measured[figure.floor_key].get<double>());
      }
    }
  }

  fmt::print("\nThe settings window's page in WebKitGTK, {} rounds after one not counted\n",
             rounds);
  bool pass = true;
  for (const auto& figure : figures) pass = report(figure) && pass;
  fmt::print("load average {} at the end\n", bench::load_average());
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) ::setenv("TMPDIR", argv[1], 1);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::filesystem::path program = argc > 3 ? argv[3] : "";
  const auto pass = run(program, rounds);
  if (!pass) {
    std::fprintf(stderr, "%s\n", pass.error().c_str());
    fmt::print("FAIL: the page could not be measured\n");
    return 1;
  }
  fmt::print(
      "{}: the review tab drawn within {:.0f} ms, \"Clear selection\" and \"Select eligible "
      "files\" within {:.1f}x the plain boxes, one box within {:.0f} ms, the history's first "
      "rows within {:.0f} ms (medians)\n",
      *pass ? "PASS" : "FAIL", kDrawnTargetMs, kAllowedOverPlainBoxes, kSelectionTargetMs,
      kFirstRowsTargetMs);
  return *pass ? 0 : 1;
}
