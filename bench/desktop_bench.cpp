// The desktop, the launches and the memory readings of the desktop program's benchmarks.
#include "bench/desktop_bench.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace desktop_bench {
namespace {

using namespace std::chrono_literals;

// Starts an X server, a session bus and either the program or its floor, then measures them
// through /proc. Display::start and prepare_home come before Program::launch, which needs the
// display's name and the folders of the home. A launched program reports through the probe's log:
// wait_for and call both poll it by way of marks, while commands travel the other way through a
// FIFO. The memory and CPU functions take lists of process ids, usually from Program::processes,
// and read them afresh at each call.
constexpr const char* kDisplayServer = "/usr/bin/Xvfb";
constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";

// The line a child writes to its descriptor 3 once it is ready; the pipe is closed after.
common::Result<std::string> read_ready_line(int fd, std::chrono::milliseconds within) {
  // The descriptor is closed whether or not a line arrived in time, so the caller hands it over
  // and must not use it again.
  auto line = testing_support::read_report(fd, within);
  ::close(fd);
  return line;
}

// On Linux the steady clock has one origin for the whole system, so the value can be set against
// monotonic times taken in another process.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The fields of /proc/PID/stat after the command's closing parenthesis.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = testing_support::read_file(fmt::format("/proc/{}/stat", pid));
  // The command may itself hold spaces and parentheses, so the search runs from the end: "12 (a)
  // b) S 7" leaves "S" and "7". Index 0 is therefore the state and index 1 the parent. A process
  // that has ended gives an empty list, which callers must check for.
  const auto end = text.rfind(')');
  if (end == std::string::npos) return {};
  std::istringstream rest(text.substr(end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  std::error_code error;
  // With the error argument an unreadable /proc yields no entries instead of an exception. The
  // result is a snapshot: any process in it may be gone by the time it is looked at.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// Gives -1 for a process that has ended since it was listed, which matches no real parent.
pid_t parent_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : -1;
}

// A maps file that cannot be opened counts as no match.
bool maps_any(pid_t pid, std::initializer_list<const char*> libraries) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : libraries) {
      if (line.find(library) != std::string::npos) return true;
    }
  }
  return false;
}

// A mapping's header line in smaps: "START-END PERMS OFFSET DEV INODE [NAME]".
struct Mapping {
  uint64_t start = 0;
  // The first address after the mapping, so `end - start` is its size.
  uint64_t end = 0;
  std::string permissions;
  std::string name;
};

// Tells header lines from the "Key: value" lines between them: a header has a dash before its
// first space and only lower-case hexadecimal digits before that dash. "Rss:   12 kB" has no dash
// and is turned down.
std::optional<Mapping> mapping_header(const std::string& line) {
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  if (dash == std::string::npos || space == std::string::npos || dash > space) return std::nullopt;
  if (line.substr(0, dash).find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  Mapping mapping;
  mapping.start = std::stoull(line.substr(0, dash), nullptr, 16);
  mapping.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
  std::istringstream fields(line);
  std::string skipped;
  fields >> skipped >> mapping.permissions;
  for (int i = 0; i < 3; ++i) fields >> skipped;
  // The rest of the line is taken whole because a path may contain spaces, as in "/tmp/x
  // (deleted)".
  std::getline(fields >> std::ws, mapping.name);
  if (mapping.name.empty()) mapping.name = "[anon]";
  return mapping;
}

// "Pss:   1234 kB" → 1234 when the line starts with `key`.
std::optional<int64_t> kib_field(const std::string& line, std::string_view key) {
  // The key must include its colon, or "Pss" would also match "Pss_Anon:". The conversion skips
  // the leading blanks and stops before " kB".
  if (!line.starts_with(key)) return std::nullopt;
  return std::stoll(line.substr(key.size()));
}

}  // namespace

// ---- Display and home -------------------------------------------------------------------------

common::Result<Display> Display::start(const std::filesystem::path& folder) {
  // Orphaned processes of the program come to this process, which reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int ready = -1;
  // With -displayfd the server picks a free display number itself and writes it to descriptor 3
  // once it accepts clients, so parallel runs do not collide. The answer "99" becomes the name
  // ":99".
  auto server = ChildProcess::start(
      {kDisplayServer, "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
      {"PATH=/usr/bin:/bin"}, folder, folder / "display.log", &ready);
  if (!server) return common::fail("X server: " + server.error());
  auto number = read_ready_line(ready, 10s);
  if (!number) return common::fail("X server: " + number.error());
  // Found by parent and name, which works only after the ready line: by then the child is running
  // Xvfb and no longer a copy of this process. It stays -1 if no child matches.
  pid_t pid = -1;
  for (const pid_t candidate : all_processes()) {
    if (parent_of(candidate) == ::getpid() && process_name(candidate) == "Xvfb") pid = candidate;
  }
  return Display(std::move(*server), ":" + *number, pid);
}

common::Status prepare_home(const std::filesystem::path& home) {
  std::error_code error;
  for (const char* folder : {"data", "config", "cache", "runtime", "Downloads"}) {
    std::filesystem::create_directories(home / folder, error);
    if (error)
      return common::fail(fmt::format("{}: {}", (home / folder).string(), error.message()));
  }
  ::chmod((home / "runtime").c_str(), 0700);
  // "$HOME" is written literally; it is resolved against the HOME that the launch sets, so the
  // downloads folder lies inside this home.
  testing_support::write_file(home / "config" / "user-dirs.dirs",
                              "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  return {};
}

// ---- Program ----------------------------------------------------------------------------------

common::Result<Program> Program::launch(const Display& display, const std::filesystem::path& home,
                                        const LaunchOptions& options) {
  Program program;
  program.home_ = home;
  std::error_code ignored;
  // Marks of an earlier launch in the same home would otherwise satisfy wait_for at once, and
  // mkfifo fails when the path already exists.
  std::filesystem::remove(home / "probe.log", ignored);
  std::filesystem::remove(home / "probe-calls", ignored);
  if (::mkfifo((home / "probe-calls").c_str(), 0600) != 0) {
    return common::fail("probe-calls: " + common::last_os_error());
  }
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
      "LANG=C.UTF-8",
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "DISPLAY=" + display.name(),
  };

  int ready = -1;
  // The bus starts before the probe's variables are added to the environment, so the probe is not
  // loaded into it. Its address has to be known before the program starts, because the program
  // receives it as a variable.
  auto bus = ChildProcess::start({kBusDaemon, "--session", "--nofork", "--print-address=3",
                                  "--address=unix:dir=" + (home / "runtime").string()},
                                 environment, home, home / "bus.log", &ready);
  if (!bus) return common::fail("session bus: " + bus.error());
  program.bus_.emplace(std::move(*bus));
  auto address = read_ready_line(ready, 10s);
  if (!address) return common::fail("session bus: " + address.error());

  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
  environment.push_back("LD_PRELOAD=" TARNU_PROBE);
  environment.push_back("TARNU_PROBE_LOG=" + (home / "probe.log").string());
  environment.push_back("TARNU_PROBE_CONTROL=" + (home / "probe-calls").string());
  if (options.probe_in_children) environment.push_back("TARNU_PROBE_CHILDREN=1");
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  // The floor takes only its script as an argument; `options.args` applies to the program alone.
  // Both run with the same home, bus and probe, so that their figures can be compared.
  const std::string executable = options.floor ? WEBKIT_FLOOR : TARNU_PROGRAM;
  std::vector<std::string> argv = {executable};
  if (options.floor) {
    environment.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    if (!options.floor_script.empty()) argv.push_back(options.floor_script.string());
  } else {
    argv.insert(argv.end(), options.args.begin(), options.args.end());
  }

  // Taken before the process is created, so times measured from it include fork, exec and library
  // loading.
  program.launched_ns_ = now_ns();
  auto started = ChildProcess::start(argv, environment, home, home / "program.log");
  if (!started) return common::fail("program: " + started.error());
  program.program_.emplace(std::move(*started));
  // The program's process is this process's child by the program's name, once it has
  // replaced the forked copy of this one.
  const std::string name = std::filesystem::path(executable).filename().string();
  // The name check is needed because the X server and the bus are children of this process too.
  testing_support::eventually(
      [&] {
        for (const pid_t candidate : all_processes()) {
          if (parent_of(candidate) == ::getpid() && process_name(candidate) == name) {
            program.pid_ = candidate;
          }
        }
        return program.pid_ > 0;
      },
      5s);
  if (program.pid_ < 0) return common::fail("the program's process is not to be found");
  return program;
}

// Reads the whole log again at each call. A line "shown 1200 42 main window" gives the name
// "shown", time 1200, process 42 and the detail "main window"; lines whose first three fields do
// not parse are skipped. A log that does not exist yet gives an empty list.
std::vector<Mark> Program::marks() const {
  std::vector<Mark> marks;
  std::ifstream log(home_ / "probe.log");
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    Mark mark;
    if (!(fields >> mark.name >> mark.ns >> mark.pid)) continue;
    std::getline(fields >> std::ws, mark.detail);
    marks.push_back(std::move(mark));
  }
  return marks;
}

// Returns the earliest mark of that name, including one written before the call. Waiting twice for
// the same name therefore gives the same mark, not the next one.
common::Result<Mark> Program::wait_for(const std::string& name, std::chrono::milliseconds within) {
  std::optional<Mark> found;
  testing_support::eventually(
      [&] {
        for (auto& mark : marks()) {
          if (mark.name == name) {
            found = std::move(mark);
            return true;
          }
        }
        return false;
      },
      within);
  if (!found) return common::fail(fmt::format("no \"{}\" within {} ms", name, within.count()));
  return *found;
}

common::Result<common::Json> Program::call(const std::string& command, const common::Json& args) {
  // Each answer appears in the log as a mark named "control" that carries no request number, so
  // answers are told apart only by counting. Calls must run one at a time.
  const auto answered = [&] {
    const auto all = marks();
    return std::count_if(all.begin(), all.end(), [](const Mark& m) { return m.name == "control"; });
  };
  // Must be counted before the command is written, or a quick answer would be included and the
  // wait would run out. With 2 answers before, the call waits for a third.
  const auto before = answered();
  const std::string line = common::Json{{"cmd", command}, {"args", args}}.dump() + "\n";
  // The probe holds the FIFO open from the hidden window's creation on.
  const int fifo = ::open((home_ / "probe-calls").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Opening a FIFO for writing without blocking fails at once when nobody has it open for reading,
  // where a blocking open would hang.
  if (fifo < 0)
    return common::fail(command + ": the probe does not listen: " + common::last_os_error());
  const bool written = ::write(fifo, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fifo);
  if (!written) return common::fail(command + ": " + common::last_os_error());
  if (!testing_support::eventually([&] { return answered() > before; }, 15s)) {
    return common::fail(command + ": no answer\n" + log());
  }
  // The log is read again because the polling kept only the count. Searching from the back finds
  // the newest answer.
  const auto all = marks();
  const auto last =
      std::find_if(all.rbegin(), all.rend(), [](const Mark& m) { return m.name == "control"; });
  auto reply = common::parse_json_text(last->detail);
  if (!reply) return common::fail(command + ": " + reply.error());
  if (!reply->is_object() || reply->value("ok", false) != true) {
    return common::fail(command + " answered " + last->detail);
  }
  // A command that succeeds without a value gives JSON null.
  return reply->value("value", common::Json());
}

// The tree is looked up at each call, so helper processes started later are included. Before a
// launch and after end() the list is empty.
std::vector<pid_t> Program::processes() const {
  std::vector<pid_t> pids;
  if (pid_ <= 0) return pids;
  pids.push_back(pid_);
  const auto children = descendants(pid_);
  pids.insert(pids.end(), children.begin(), children.end());
  return pids;
}

std::string Program::log() const {
  std::error_code missing;
  const auto path = home_ / "program.log";
  return std::filesystem::exists(path, missing) ? testing_support::read_file(path) : "";
}

void Program::end() {
  if (pid_ > 0) {
    // The list must be taken before anything is killed: once a parent dies its children are handed
    // to this process, and the tree below `pid_` can no longer be followed.
    const auto pids = processes();
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    program_.reset();
    // The orphans come to this process; a process of the program that is not its child
    // yet is one that is still being handed over.
    for (const pid_t pid : pids) {
      testing_support::eventually(
          [pid] {
            // Done when this call reaps the process, or when it is neither our child nor alive any
            // more. If waitpid fails but the process still exists, it has not been handed over yet
            // and the polling goes on.
            const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
            return reaped == pid || (reaped < 0 && ::kill(pid, 0) != 0);
          },
          10s);
    }
    // Makes a second call skip the killing, so numbers that the system may have reused are not
    // signalled.
    pid_ = -1;
  }
  bus_.reset();
}

// ---- Processes and their memory -------------------------------------------------------------

std::string process_name(pid_t pid) {
  std::error_code unreadable;
  // The link is preferred because the kernel cuts `comm` to 15 characters: "WebKitWebProcess" has
  // 16 and would come back as "WebKitWebProces", which web_processes does not match. `comm` serves
  // only where the link cannot be read.
  const auto executable =
      std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), unreadable);
  if (!unreadable) return executable.filename().string();
  std::string name = testing_support::read_file(fmt::format("/proc/{}/comm", pid));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Builds the parent-to-child map from one pass over /proc, then walks down from `pid` with a
// stack. If 10 started 11 and 12, and 12 started 13, the result for 10 is 11, 12, 13; `pid` itself
// is left out.
std::vector<pid_t> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const pid_t candidate : all_processes()) children.emplace(parent_of(candidate), candidate);
  std::vector<pid_t> found;
  std::vector<pid_t> parents = {pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<pid_t> web_processes(const std::vector<pid_t>& among) {
  std::vector<pid_t> web;
  for (const pid_t pid : among) {
    if (process_name(pid) == "WebKitWebProcess") web.push_back(pid);
  }
  return web;
}

// Matters for proportional figures: a library page that another program also maps is divided among
// more processes, which lowers the Pss of ours. Processes whose maps cannot be read are not
// reported.
std::vector<pid_t> other_webkit_programs(const std::vector<pid_t>& ours) {
  std::vector<pid_t> others;
  for (const pid_t pid : all_processes()) {
    if (pid == ::getpid() || std::find(ours.begin(), ours.end(), pid) != ours.end()) continue;
    if (maps_any(pid, {"libwebkit2gtk-", "libwebkitgtk-", "libLLVM"})) others.push_back(pid);
  }
  return others;
}

// Rss counts a shared page in full for every process, while Pss divides it: a 4 KiB page mapped by
// two processes adds 2 KiB to each. Only the Pss values can be summed over processes without
// counting shared pages twice.
common::Result<ProcessMemory> read_memory(pid_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  if (!rollup) return common::fail(fmt::format("process {} is gone", pid));
  ProcessMemory memory;
  memory.pid = pid;
  memory.name = process_name(pid);
  for (std::string line; std::getline(rollup, line);) {
    if (auto kib = kib_field(line, "Rss:")) memory.rss_kib = *kib;
    if (auto kib = kib_field(line, "Pss:")) memory.pss_kib = *kib;
    if (auto kib = kib_field(line, "Pss_Anon:")) memory.pss_anon_kib = *kib;
    if (auto kib = kib_field(line, "Pss_File:")) memory.pss_file_kib = *kib;
  }
  return memory;
}

namespace {

// Calls `present` with each mapping (that `mapped` accepts) and the frame number of each of
// its pages in memory, process after process.
common::Status for_each_frame(const std::vector<pid_t>& pids,
                              const std::function<bool(const std::string&)>& mapped,
                              const std::function<void(const Mapping&, uint64_t)>& present) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  for (const pid_t pid : pids) {
    const int pagemap = ::open(fmt::format("/proc/{}/pagemap", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0)
      return common::fail(fmt::format("pagemap of {}: {}", pid, common::last_os_error()));
    std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
    std::optional<Mapping> mapping;
    std::vector<uint64_t> entries;
    for (std::string line; std::getline(smaps, line);) {
      if (auto header = mapping_header(line)) {
        mapping = header;
        // An empty filter accepts everything. Clearing the mapping makes the lines below a
        // rejected header pass without effect.
        if (mapped && !mapped(mapping->name)) mapping.reset();
        continue;
      }
      const auto rss = kib_field(line, "Rss:");
      // Mappings with nothing in memory are left out before their table is read, which spares
      // large reservations a long read for no pages.
      if (!mapping || !rss || *rss == 0) continue;
      const uint64_t count = (mapping->end - mapping->start) / page;
      entries.resize(count);
      const ssize_t want = static_cast<ssize_t>(count * sizeof(uint64_t));
      // pagemap holds one 8-byte entry per virtual page, indexed by page number. With 4 KiB pages
      // the mapping 10000-14000 (hexadecimal) has 4 pages starting at page 16, so 32 bytes are
      // read at offset 128.
      const off_t at = static_cast<off_t>(mapping->start / page * sizeof(uint64_t));
      // The process keeps running meanwhile; a mapping whose entries cannot be read in full is
      // skipped and the walk continues.
      if (::pread(pagemap, entries.data(), static_cast<size_t>(want), at) != want) continue;
      for (const uint64_t entry : entries) {
        // Bit 63: present in memory; bits 0 to 54: the page frame (shown to root only).
        if ((entry >> 63) & 1) present(*mapping, entry & ((uint64_t{1} << 55) - 1));
      }
    }
    ::close(pagemap);
  }
  return {};
}

// Without CAP_SYS_ADMIN the kernel shows every frame number as 0.
constexpr const char* kFramesHidden =
    "distinct pages cannot be counted: /proc/PID/pagemap hides the page frame numbers from a "
    "process that is not root";

// Anonymous memory by its permissions and the size of its region, which tell the heaps,
// the JIT's executable pool and the large reservations apart.
std::string anonymous_kind(const Mapping& mapping) {
  const uint64_t size = mapping.end - mapping.start;
  // Each limit belongs to the larger class: exactly 1 MiB is "1-64 MiB" and exactly 64 MiB is "64
  // MiB and more".
  const char* extent = size < (uint64_t{1} << 20)    ? "under 1 MiB"
                       : size < (uint64_t{64} << 20) ? "1-64 MiB"
                                                     : "64 MiB and more";
  return fmt::format("[anon {} {}]", mapping.permissions, extent);
}

}  // namespace

// The set keeps each physical frame once, however many processes or mappings show it, so shared
// memory is counted a single time. 300 frames of 4 KiB give 1,200.
common::Result<int64_t> distinct_kib(const std::vector<pid_t>& pids,
                                     const std::function<bool(const std::string&)>& mapped) {
  std::unordered_set<uint64_t> frames;
  auto walked =
      for_each_frame(pids, mapped, [&](const Mapping&, uint64_t frame) { frames.insert(frame); });
  if (!walked) return common::fail(walked.error());
  // Hidden frames all arrive as 0 and would collapse into one page, so this is reported as a
  // failure instead of a tiny figure.
  if (frames.contains(0)) return common::fail(kFramesHidden);
  return static_cast<int64_t>(frames.size() * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) /
                              1024);
}

common::Result<std::map<std::string, int64_t>> distinct_by_mapping(const std::vector<pid_t>& pids) {
  const int64_t page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
  std::unordered_set<uint64_t> frames;
  std::map<std::string, int64_t> by_name;
  auto walked = for_each_frame(pids, nullptr, [&](const Mapping& mapping, uint64_t frame) {
    // A shared frame is credited to the first mapping that shows it. The order of `pids` therefore
    // changes how the memory is split between names, but not the total.
    if (!frames.insert(frame).second) return;
    by_name[mapping.name == "[anon]" ? anonymous_kind(mapping)
                                     : fmt::format("{} {}", mapping.name, mapping.permissions)] +=
        page_kib;
  });
  if (!walked) return common::fail(walked.error());
  if (frames.contains(0)) return common::fail(kFramesHidden);
  return by_name;
}

std::map<std::string, int64_t> pss_by_mapping(pid_t pid) {
  std::map<std::string, int64_t> by_name;
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  std::string current;
  for (std::string line; std::getline(smaps, line);) {
    if (auto header = mapping_header(line)) {
      current = header->name;
    } else if (auto kib = kib_field(line, "Pss:")) {
      // Mappings of one name are added together, such as the code and data segments of a library.
      // Here "[anon]" stays one entry, not divided as in distinct_by_mapping.
      by_name[current] += *kib;
    }
  }
  return by_name;
}

int64_t cpu_ticks(const std::vector<pid_t>& pids) {
  int64_t ticks = 0;
  for (const pid_t pid : pids) {
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    const auto fields = stat_fields(pid);
    // A process that has ended adds nothing, so the total can fall from one call to the next.
    if (fields.size() > 12) ticks += std::stoll(fields[11]) + std::stoll(fields[12]);
  }
  return ticks;
}

bool wait_until_settled(const Program& program, std::chrono::milliseconds at_least,
                        std::chrono::milliseconds at_most) {
  const auto start = std::chrono::steady_clock::now();
  // The remaining two seconds are the sampling itself: with `at_least` of 10 s the samples are
  // taken from about 8 s on, and the fifth falls at about 10 s.
  std::this_thread::sleep_for(at_least - 2s);
  const int64_t ticks_per_second = ::sysconf(_SC_CLK_TCK);
  std::vector<int64_t> samples;  // one every 500 ms
  while (true) {
    // The process list is fetched anew for each sample, so a helper that has just started counts
    // as activity.
    samples.push_back(cpu_ticks(program.processes()));
    if (samples.size() > 4) {
      // Five samples span four pauses of 500 ms, hence two seconds. At 100 ticks per second up to
      // 4 ticks pass: 4 * 100 is 400, and so is 2 * 2 * 100.
      const int64_t used = samples.back() - samples[samples.size() - 5];
      // 2 % of one core over two seconds.
      if (used * 100 <= 2 * 2 * ticks_per_second) return true;
    }
    // Checked after the sample, so a program that settles just at the limit still counts as
    // settled. False means it was still busy.
    if (std::chrono::steady_clock::now() - start >= at_most) return false;
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace desktop_bench
