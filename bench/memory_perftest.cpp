// Memory of the whole desktop program: the PSS of its process and of every descendant
// (WebKit's network and web processes), read from /proc/PID/smaps_rollup once the CPU use
// has settled, in the states a user meets: idle after a start with only the hidden
// window, the popup open, the popup hidden again, the settings window open, and after it
// was closed. The windows are opened by calling the program's commands from the hidden
// page, as the page's own buttons do. Beside the PSS sum it counts the physical pages the
// processes map, each once: the figure no other process on the machine can lower.
//
// The idle figure is judged by those distinct pages against the same count for two floors
// in the same desktop: a bare WebKitGTK program (webkit_floor.cpp: one hidden view, the
// program's environment rule), and the same program whose page mounts an empty React root
// (the page's toolchain builds its script), so that what any page running React costs in
// JavaScriptCore and WebKit is in the floor as well. Not by PSS: PSS shares each page
// among all the processes that map it, so every other program using the same libraries
// lowers it. Distinct pages are found by their page frame numbers in /proc/PID/pagemap,
// which the kernel shows to root only; without them the benchmark says so and fails.
// Beside the verdict it prints which mappings hold the difference to each floor, by the
// same distinct pages (code and data of each library, anonymous memory by the size of its
// region), over all the processes and in the web process alone.
//
// With --levers it starts the program once for each lever (desktop_probe.cpp applies the
// program's own levers without a change of the program; a few are environment variables
// that only are reported) and compares the idle and popup figures with the program as
// built.
//
// Usage: memory_perftest [WORK_FOLDER] [--levers]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/desktop_bench.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using desktop_bench::ProcessMemory;
using desktop_bench::Program;

// The idle program's distinct pages against the floor whose page mounts an empty React
// root, and against the bare one.
constexpr double kAllowedOverReactFloor = 1.10;
constexpr double kAllowedOverBareFloor = 1.20;

double mib(int64_t kib) {
  return static_cast<double>(kib) / 1024;
}

struct Reading {
  std::string state;
  std::vector<ProcessMemory> processes;
  int64_t pss_kib = 0;
  int64_t distinct_kib = 0;
  // Distinct pages by mapping over all the processes, and over the web process alone.
  std::map<std::string, int64_t> by_mapping;
  std::map<std::string, int64_t> web_by_mapping;
  size_t web_processes = 0;
  size_t others = 0;  // other WebKit programs running while it was taken
  bool settled = false;
};

// Another WebKit program (another test's, say) shares library pages and so lowers every
// PSS figure: the reading waits up to a minute for such programs to end.
std::vector<pid_t> wait_for_others(const Program& program, const desktop_bench::Display& display) {
  std::vector<pid_t> ours = program.processes();
  ours.push_back(display.pid());
  // Reading every process's mappings takes a while: once a second is often enough.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    auto others = desktop_bench::other_webkit_programs(ours);
    if (others.empty() || std::chrono::steady_clock::now() >= deadline) return others;
    std::this_thread::sleep_for(1s);
  }
}

common::Result<Reading> take_reading(const Program& program, const desktop_bench::Display& display,
                                     std::string state, bool settled) {
  Reading reading;
  reading.state = std::move(state);
  reading.settled = settled;
  reading.others = wait_for_others(program, display).size();
  const auto pids = program.processes();
  for (const pid_t pid : pids) {
    auto memory = desktop_bench::read_memory(pid);
    if (!memory) return common::fail(memory.error());
    reading.pss_kib += memory->pss_kib;
    reading.processes.push_back(std::move(*memory));
  }
  auto distinct = desktop_bench::distinct_kib(pids);
  if (!distinct) return common::fail(distinct.error());
  reading.distinct_kib = *distinct;
  const auto web = desktop_bench::web_processes(pids);
  reading.web_processes = web.size();
  auto by_mapping = desktop_bench::distinct_by_mapping(pids);
  if (!by_mapping) return common::fail(by_mapping.error());
  reading.by_mapping = std::move(*by_mapping);
  auto web_by_mapping = desktop_bench::distinct_by_mapping(web);
  if (!web_by_mapping) return common::fail(web_by_mapping.error());
  reading.web_by_mapping = std::move(*web_by_mapping);
  return reading;
}

void print_reading(const Reading& reading) {
  fmt::print("-- {}{}\n", reading.state, reading.settled ? "" : " (CPU use had not settled)");
  fmt::print("{:<22} {:>7} {:>9} {:>9} {:>9} {:>9}\n", "process (MiB)", "pid", "RSS", "PSS",
             "PSS anon", "PSS file");
  for (const auto& process : reading.processes) {
    fmt::print("{:<22} {:>7} {:9.1f} {:9.1f} {:9.1f} {:9.1f}\n", process.name, process.pid,
               mib(process.rss_kib), mib(process.pss_kib), mib(process.pss_anon_kib),
               mib(process.pss_file_kib));
  }
  fmt::print("{:<22} {:>7} {:>9} {:9.1f}\n", "total", "", "", mib(reading.pss_kib));
  fmt::print("{:<40} {:9.1f}\n", "distinct pages (nothing shared)", mib(reading.distinct_kib));
  fmt::print("web processes: {}; other WebKit programs running: {}\n\n", reading.web_processes,
             reading.others);
}

// Which process holds the difference to the floor: the program's processes and the
// floor's, paired by kind (the first is the program's own process), by their pages
// counted once within each process (RSS) and by PSS.
void print_against_floor(const Reading& idle, const Reading& floor) {
  fmt::print("\nagainst the {}\n", floor.state);
  fmt::print("{:<22} {:>9} {:>9} {:>7} {:>9} {:>9} {:>7}\n", "process (MiB)", "RSS", "floor",
             "change", "PSS", "floor", "change");
  for (size_t i = 0; i < idle.processes.size(); ++i) {
    const ProcessMemory& ours = idle.processes[i];
    const auto same = std::find_if(
        floor.processes.begin(), floor.processes.end(), [&](const ProcessMemory& theirs) {
          return i == 0 ? &theirs == &floor.processes.front() : theirs.name == ours.name;
        });
    if (same == floor.processes.end()) continue;
    fmt::print("{:<22} {:9.1f} {:9.1f} {:+7.1f} {:9.1f} {:9.1f} {:+7.1f}\n", ours.name,
               mib(ours.rss_kib), mib(same->rss_kib), mib(ours.rss_kib - same->rss_kib),
               mib(ours.pss_kib), mib(same->pss_kib), mib(ours.pss_kib - same->pss_kib));
  }
}

// Which mappings hold the difference to the floor, by distinct pages: over all the processes
// and in the web process alone, the largest differences first. Printed, not judged.
void print_mappings_against_floor(const Reading& idle, const Reading& floor) {
  std::map<std::string, std::array<int64_t, 4>> rows;  // all, floor's all, web, floor's web
  for (const auto& [name, kib] : idle.by_mapping) rows[name][0] = kib;
  for (const auto& [name, kib] : floor.by_mapping) rows[name][1] = kib;
  for (const auto& [name, kib] : idle.web_by_mapping) rows[name][2] = kib;
  for (const auto& [name, kib] : floor.web_by_mapping) rows[name][3] = kib;
  std::vector<std::pair<std::string, std::array<int64_t, 4>>> sorted(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::abs(a.second[0] - a.second[1]) > std::abs(b.second[0] - b.second[1]);
  });
  fmt::print("\n{:<48} {:>8} {:>8} {:>7} {:>8} {:>8} {:>7}\n", "distinct pages by mapping (MiB)",
             "all", "floor", "change", "web", "floor", "change");
  for (const auto& [name, kib] : sorted) {
    if (std::abs(kib[0] - kib[1]) < 128 && std::abs(kib[2] - kib[3]) < 128) continue;
    const auto file = std::filesystem::path(name).filename().string();
    fmt::print("{:<48.48} {:8.1f} {:8.1f} {:+7.1f} {:8.1f} {:8.1f} {:+7.1f}\n",
               file.empty() ? name : file, mib(kib[0]), mib(kib[1]), mib(kib[0] - kib[1]),
               mib(kib[2]), mib(kib[3]), mib(kib[2] - kib[3]));
  }
}

// Where the PSS lies: the largest mappings summed over the processes, one column each.
void print_breakdown(const Program& program) {
  const auto pids = program.processes();
  std::vector<std::map<std::string, int64_t>> by_process;
  std::map<std::string, int64_t> total;
  for (const pid_t pid : pids) {
    by_process.push_back(desktop_bench::pss_by_mapping(pid));
    for (const auto& [name, kib] : by_process.back()) total[name] += kib;
  }
  std::vector<std::pair<int64_t, std::string>> largest;
  for (const auto& [name, kib] : total) largest.emplace_back(kib, name);
  std::sort(largest.rbegin(), largest.rend());
  fmt::print("{:<40}", "PSS by mapping (MiB)");
  for (const pid_t pid : pids) fmt::print(" {:>16.16}", desktop_bench::process_name(pid));
  fmt::print(" {:>8} {:>8}\n", "all", "once");
  // "once": the mappings' pages counted once over the program's processes.
  const auto row = [&](const std::string& title,
                       const std::function<bool(const std::string&)>& matches) {
    fmt::print("{:<40.40}", title);
    int64_t all = 0;
    for (const auto& mappings : by_process) {
      int64_t kib = 0;
      for (const auto& [name, size] : mappings) {
        if (matches(name)) kib += size;
      }
      all += kib;
      fmt::print(" {:16.1f}", mib(kib));
    }
    const auto once = desktop_bench::distinct_kib(pids, matches);
    fmt::print(" {:8.1f} {:8.1f}\n", mib(all), once ? mib(*once) : 0.0);
  };
  for (size_t i = 0; i < std::min<size_t>(largest.size(), 14); ++i) {
    const std::string& name = largest[i].second;
    row(std::filesystem::path(name).filename().string(),
        [&name](const std::string& other) { return other == name; });
  }
  const auto software_renderer = [](const std::string& name) {
    return name.find("libLLVM") != std::string::npos || name.find("/dri/") != std::string::npos ||
           name.find("libz3") != std::string::npos;
  };
  row("software renderer: libLLVM, dri, libz3", software_renderer);
  row("speech synthesis: libflite*",
      [](const std::string& name) { return name.find("libflite") != std::string::npos; });
  fmt::print("\n");
}

bool settle(const Program& program) {
  return desktop_bench::wait_until_settled(program, 5s, 40s);
}

// Waits for the window's page to start loading, then for the CPU to settle.
common::Result<bool> opened(Program& program, const std::string& route) {
  const bool loading = testing_support::eventually(
      [&] {
        for (const auto& mark : program.marks()) {
          if (mark.name == "load" && mark.detail.ends_with(route)) return true;
        }
        return false;
      },
      15s);
  if (!loading) return common::fail("no window loads " + route);
  return settle(program);
}

common::Result<Program> start_settled(const desktop_bench::Display& display,
                                      const std::filesystem::path& home,
                                      const desktop_bench::LaunchOptions& options, bool& settled) {
  auto program = Program::launch(display, home, options);
  if (!program) return program;
  if (auto answered = program->wait_for("reply", 30s); !answered) {
    return common::fail(answered.error() + "\n" + program->log());
  }
  settled = settle(*program);
  return program;
}

// The five states of one run.
common::Result<std::vector<Reading>> measure_states(const desktop_bench::Display& display,
                                                    const std::filesystem::path& home) {
  std::vector<Reading> readings;
  bool settled = false;
  auto started = start_settled(display, home, {}, settled);
  if (!started) return common::fail(started.error());
  std::optional<Program> program;
  program.emplace(std::move(*started));
  const auto read = [&](std::string state, bool calm) -> common::Status {
    auto reading = take_reading(*program, display, std::move(state), calm);
    if (!reading) return common::fail(reading.error());
    print_reading(*reading);
    readings.push_back(std::move(*reading));
    return {};
  };

  if (auto done = read("idle: hidden window only", settled); !done)
    return common::fail(done.error());
  print_breakdown(*program);

  if (auto shown = program->call("show_popup_cmd"); !shown) return common::fail(shown.error());
  auto calm = opened(*program, "#/popup");
  if (!calm) return common::fail(calm.error());
  if (auto done = read("popup open", *calm); !done) return common::fail(done.error());
  print_breakdown(*program);

  if (auto hidden = program->call("close_popup"); !hidden) return common::fail(hidden.error());
  if (auto done = read("popup hidden again", settle(*program)); !done) {
    return common::fail(done.error());
  }

  auto review = program->call("show_review_cmd", {{"paths", common::Json::array()}});
  if (!review) return common::fail(review.error());
  calm = opened(*program, "#/settings");
  if (!calm) return common::fail(calm.error());
  if (auto done = read("settings window open", *calm); !done) return common::fail(done.error());

  if (auto closed = program->call("close_settings"); !closed) return common::fail(closed.error());
  if (auto done = read("settings window closed", settle(*program)); !done) {
    return common::fail(done.error());
  }
  program->end();

  // The floors, each in a home of its own, one after the other.
  const auto read_floor = [&](const std::string& state, const std::string& folder,
                              const std::filesystem::path& script) -> common::Status {
    program.reset();
    if (auto ready = desktop_bench::prepare_home(home / folder); !ready) {
      return common::fail(ready.error());
    }
    desktop_bench::LaunchOptions floor_options;
    floor_options.floor = true;
    floor_options.floor_script = script;
    auto floor = Program::launch(display, home / folder, floor_options);
    if (!floor) return common::fail(floor.error());
    program.emplace(std::move(*floor));
    if (auto loading = program->wait_for("load", 30s); !loading) {
      return common::fail(loading.error() + "\n" + program->log());
    }
    // Its page makes no call; the time its load takes is waited for as well.
    const bool floor_settled = desktop_bench::wait_until_settled(*program, 8s, 40s);
    if (auto done = read(state, floor_settled); !done) return done;
    print_breakdown(*program);
    return {};
  };
  if (auto done = read_floor("WebKitGTK floor (webkit_floor)", "floor", ""); !done) {
    return common::fail(done.error());
  }
  if (auto done = read_floor("React floor (empty React root)", "react-floor", REACT_FLOOR_SCRIPT);
      !done) {
    return common::fail(done.error());
  }
  return readings;
}

struct Lever {
  const char* title;
  std::vector<std::string> environment;
};

// The levers: the program's own first (applied by the probe), then environment variables.
const std::vector<Lever> kLevers = {
    {"as built", {}},
    {"hardware acceleration policy NEVER", {"TARNU_PROBE_ACCELERATION=never"}},
    {"memory pressure: limit 40 MB, 0.2/0.3, 2 s", {"TARNU_PROBE_MEMORY_LIMIT=40"}},
    {"cache model WEB_BROWSER (not the program's)", {"TARNU_PROBE_CACHE_MODEL=browser"}},
    {"DMA-BUF renderer on (env rule sets it off)", {"WEBKIT_DISABLE_DMABUF_RENDERER=0"}},
    {"env: WEBKIT_DISABLE_COMPOSITING_MODE=1", {"WEBKIT_DISABLE_COMPOSITING_MODE=1"}},
    {"env: WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"}},
    {"env: GALLIUM_DRIVER=softpipe", {"GALLIUM_DRIVER=softpipe"}},
    {"env: JSC_useJIT=0", {"JSC_useJIT=0"}},
    {"env: JSC_useFTLJIT=0 (no optimizing tier)", {"JSC_useFTLJIT=0"}},
    {"env: JSC_useDFGJIT=0 (baseline JIT only)", {"JSC_useDFGJIT=0"}},
    {"as built, again", {}},
};

int compare_levers(const desktop_bench::Display& display, const std::filesystem::path& home) {
  struct Row {
    const Lever* lever;
    Reading idle;
    Reading popup;
  };
  std::vector<Row> rows;
  for (const auto& lever : kLevers) {
    desktop_bench::LaunchOptions options;
    options.environment = lever.environment;
    bool settled = false;
    auto program = start_settled(display, home, options, settled);
    if (!program) {
      fmt::print("{}: {}\n", lever.title, program.error());
      continue;
    }
    auto idle = take_reading(*program, display, "idle", settled);
    auto shown = program->call("show_popup_cmd");
    auto calm =
        shown ? opened(*program, "#/popup") : common::Result<bool>(common::fail(shown.error()));
    auto popup = calm ? take_reading(*program, display, "popup", *calm)
                      : common::Result<Reading>(common::fail(calm.error()));
    if (!idle || !popup) {
      fmt::print("{}: {}\n", lever.title, !idle ? idle.error() : popup.error());
      continue;
    }
    fmt::print("{}: idle {:.1f} MiB (distinct {:.1f}), popup {:.1f} MiB (distinct {:.1f})\n",
               lever.title, mib(idle->pss_kib), mib(idle->distinct_kib), mib(popup->pss_kib),
               mib(popup->distinct_kib));
    rows.push_back({&lever, std::move(*idle), std::move(*popup)});
  }
  if (rows.empty()) return 1;
  const Row& base = rows.front();
  fmt::print("\n{:<46} {:>9} {:>7} {:>9} {:>7} {:>9} {:>7} {:>9} {:>7} {:>4}\n", "lever (MiB)",
             "idle PSS", "change", "distinct", "change", "popup", "change", "distinct", "change",
             "web");
  for (const auto& row : rows) {
    const auto change = [](int64_t kib, int64_t base_kib) { return mib(kib - base_kib); };
    fmt::print(
        "{:<46} {:9.1f} {:+7.1f} {:9.1f} {:+7.1f} {:9.1f} {:+7.1f} {:9.1f} {:+7.1f} {:>4}{}\n",
        row.lever->title, mib(row.idle.pss_kib), change(row.idle.pss_kib, base.idle.pss_kib),
        mib(row.idle.distinct_kib), change(row.idle.distinct_kib, base.idle.distinct_kib),
        mib(row.popup.pss_kib), change(row.popup.pss_kib, base.popup.pss_kib),
        mib(row.popup.distinct_kib), change(row.popup.distinct_kib, base.popup.distinct_kib),
        row.idle.web_processes,
        row.idle.others + row.popup.others > 0 ? " (other WebKit programs ran)" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool levers = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--levers") {
      levers = true;
    } else {
      ::setenv("TMPDIR", argv[i], 1);
    }
  }
  testing_support::TempDir scratch;
  auto display = desktop_bench::Display::start(scratch.path());
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  // The first run's work is done once, so that the measured starts are a user's later ones.
  const auto home = scratch.path() / "home";
  if (auto ready = desktop_bench::prepare_home(home); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    return 1;
  }
  {
    bool ignored = false;
    auto first = start_settled(*display, home, {}, ignored);
    if (!first) {
      fmt::print("FAIL: the first start never answered: {}\n", first.error());
      return 1;
    }
  }
  if (levers) return compare_levers(*display, home);

  auto readings = measure_states(*display, home);
  if (!readings) {
    fmt::print("FAIL: {}\n", readings.error());
    return 1;
  }
  fmt::print("{:<28} {:>9} {:>9} {:>5} {:>7}\n", "state (MiB)", "PSS", "distinct", "web", "others");
  for (const auto& reading : *readings) {
    fmt::print("{:<28} {:9.1f} {:9.1f} {:>5} {:>7}\n", reading.state, mib(reading.pss_kib),
               mib(reading.distinct_kib), reading.web_processes, reading.others);
  }
  bool one_web_process = true;
  for (const auto& reading : *readings) one_web_process &= reading.web_processes == 1;
  fmt::print("{}\n", one_web_process ? "every window shares one web process"
                                     : "FAIL: the windows do not share one web process");
  // The last two readings are the floors', which are not judged.
  const Reading& idle = readings->front();
  const Reading& bare = (*readings)[readings->size() - 2];
  const Reading& react = readings->back();
  for (const Reading* floor : {&bare, &react}) {
    print_against_floor(idle, *floor);
    print_mappings_against_floor(idle, *floor);
  }
  const auto over = [&](const Reading& floor) {
    return static_cast<double>(idle.distinct_kib) / static_cast<double>(floor.distinct_kib);
  };
  const bool within = over(react) <= kAllowedOverReactFloor && over(bare) <= kAllowedOverBareFloor;
  fmt::print(
      "\nidle distinct pages: the program {:.1f} MiB, the React floor {:.1f}, the bare floor "
      "{:.1f}\n",
      mib(idle.distinct_kib), mib(react.distinct_kib), mib(bare.distinct_kib));
  fmt::print(
      "{}: the idle program's distinct pages are {:.2f}x the React floor's ({:+.1f} MiB; "
      "allowed: {:.2f}x) and {:.2f}x the bare floor's ({:+.1f} MiB; allowed: {:.2f}x){}\n",
      within && one_web_process ? "PASS" : "FAIL", over(react),
      mib(idle.distinct_kib - react.distinct_kib), kAllowedOverReactFloor, over(bare),
      mib(idle.distinct_kib - bare.distinct_kib), kAllowedOverBareFloor,
      idle.others + bare.others + react.others > 0 ? " (other WebKit programs ran)" : "");
  return within && one_web_process ? 0 : 1;
}
