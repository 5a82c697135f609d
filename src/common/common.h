// Shared helpers of every module: results and the system's error text, path text,
// template placeholders, file-name parts, Unicode case and white space, RFC 3339 times,
// the clocks and local time, and the strict JSON field readers that every record reader
// and the command arguments use.
//
// Every function here is pure (no state, no locks) and may be called from any thread.
// The clocks are the exception: they are objects, and every Clock may be read from any
// thread (ManualClock guards its readings with its own leaf mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace common {

// ---- Results -------------------------------------------------------------------------

// A value or the error text the user (or the page) sees.
template <class T>
using Result = tl::expected<T, std::string>;
using Status = tl::expected<void, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// Passing a failure up. Both evaluate `expr`, a tl::expected such as a Result or a
// Status, once (a named result is copied, so pass a call or std::move); when it holds an
// error, the calling function returns that error unchanged (its own result type must
// accept it). They are macros because only a macro can return from the function that
// uses it.
//
// TARNU_RETURN_IF_FAILED(expr) drops the value, if any.
// TARNU_ASSIGN_OR_RETURN(lhs, expr) moves the value into `lhs`, a new variable
// (`auto rules`) or one declared before. It is a statement of its own, so it cannot be
// the unbraced body of an if or a loop.
#define TARNU_RETURN_IF_FAILED(expr)                                \
  do {                                                              \
    if (auto tarnu_failed_ = (expr); !tarnu_failed_) {              \
      return tl::make_unexpected(std::move(tarnu_failed_).error()); \
    }                                                               \
  } while (false)

#define TARNU_ASSIGN_OR_RETURN(lhs, expr) \
  TARNU_ASSIGN_OR_RETURN_WITH(TARNU_JOIN_NAME(tarnu_result_, __LINE__), lhs, expr)

#define TARNU_ASSIGN_OR_RETURN_WITH(result, lhs, expr)                \
  auto result = (expr);                                               \
  if (!result) return tl::make_unexpected(std::move(result).error()); \
  lhs = std::move(*result)

#define TARNU_JOIN_NAME(a, b) TARNU_JOIN_NAME_NOW(a, b)
#define TARNU_JOIN_NAME_NOW(a, b) a##b

// Ends the program with a message on standard error (exit status 101). For the few
// failures the program cannot go on from, such as a store used before it was opened.
[[noreturn]] void fatal(std::string_view message);

// The system's error text, "{description} (os error {number})", for an errno value.
// The only place that builds this text.
[[nodiscard]] std::string os_error_text(int errnum);
// The same for the current errno.
[[nodiscard]] std::string last_os_error();

// ---- Processes -----------------------------------------------------------------------

// Which process it is: a process id alone names another program after the process ended
// or the machine started again, so the id goes with the process's start time (clock
// ticks since the boot, /proc/PID/stat) and the boot (/proc/sys/kernel/random/boot_id).
// Either is none where it could not be read, or in a record of an older version.
struct ProcessIdentity {
  int64_t pid = 0;
  std::optional<uint64_t> started;
  std::optional<std::string> boot;

  bool operator==(const ProcessIdentity&) const = default;
};
// This process's identity, read once.
[[nodiscard]] const ProcessIdentity& this_process();
// Whether the process still runs, another user's too: not when it was of another boot,
// when no process has its id, or when the one that has it started at another time. What
// cannot be told counts as running.
[[nodiscard]] bool process_runs(const ProcessIdentity& process);

// ---- File systems --------------------------------------------------------------------

// Fails when the folder lies on one of the kernel's own file systems (proc, sysfs,
// devtmpfs, devpts, cgroup, tracefs and the like), whose files are views of the running
// system, never the user's: reading one may wait for ever (/proc/kmsg), and one moved
// is copied away from a file that stays. Told by the file-system type of the mount that
// holds the folder (/proc/self/mountinfo, by device number); a folder that cannot be
// looked at, or whose mount is not found there, passes (its readers report what they
// find). Error: "{folder} is on the system's {type} file system, which holds no files to
// organize".
[[nodiscard]] Status refuse_system_file_system(const std::filesystem::path& folder);

// How long a look at a watched folder may take before the folder counts as one that
// does not answer: a network share or a FUSE mount whose server hangs would otherwise
// hold the caller, and every command after it, for ever.
inline constexpr std::chrono::milliseconds kFolderAnswerLimit{5000};
// Runs `look` (which reads a folder's file system) on a thread of its own and waits for
// it at most kFolderAnswerLimit; nothing when the time ran out. That thread then stays,
// blocked in the file system, until it answers or the process ends; what `look` holds
// must therefore be its own (captured by value).
[[nodiscard]] std::optional<Result<std::string>> answer_in_time(
    std::function<Result<std::string>()> look);
// The same for several looks at once (one per folder), each on a thread of its own, all
// waited for together at most kFolderAnswerLimit: for each look, in order, whether it
// ended in time. A look gives its findings through what it shares with the caller (a
// shared_ptr it captured), which the caller reads only when the look ended in time.
[[nodiscard]] std::vector<bool> looks_in_time(std::vector<std::function<void()>> looks);
// A look that asks a file's file system to answer, made before the file is worked on
// under operations::OPERATION_LOCK: the file's status, and for a regular file an opening
// for reading, which asks the file's server even where its status comes from a cache
// (NFS keeps attributes for up to a minute). Nothing is read; O_NONBLOCK keeps a lease of
// another program from holding the open. Meant to run in one of the looks above.
void look_at_file(const std::filesystem::path& path);
// "The folder does not answer: {folder}".
[[nodiscard]] std::string folder_does_not_answer(std::string_view folder);

// ---- Path text -----------------------------------------------------------------------

// The bytes as UTF-8 text, each maximal invalid sequence replaced by one U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// A path as text: its bytes through lossy_utf8.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The final component of a path as raw bytes, like a shell's basename but with no
// component for "", "/", "." and paths ending in "..". Trailing "/" and "." are ignored.
[[nodiscard]] std::optional<std::string> file_name_of(const std::filesystem::path& path);
// The path without its final component ("a" for "a/b", "" for "b", "/" for "/a");
// nothing for "" and "/".
[[nodiscard]] std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
// The same parent as raw bytes, for the callers that want only its text: a path splits
// itself into components when it is built, which costs more than the rest of the work.
[[nodiscard]] std::optional<std::string> parent_bytes_of(std::string_view path);
// Where the final component of a path text starts when the text has the plain form of
// nearly every path: a separator before its final component, no final separator, and no
// empty or "." component after the first. Its parent (parent_bytes_of) is then the text
// before that separator ("/" when it is the first byte) and its final component
// (file_name_of) the rest. Nothing for any other text, which takes their long way.
[[nodiscard]] std::optional<size_t> plain_name_start(std::string_view path);
// The text of `base / tail` as a path joins them: `tail` alone when it is absolute or
// `base` is empty, else the two with one "/" between them unless `base` ends in one.
// For callers that join texts for every file and would pay for the path objects.
[[nodiscard]] std::string joined_path(std::string_view base, std::string_view tail);
// A folder's path text in the form parent_of gives the folder of a file: repeated "/"
// joined, "." components (but a first one) and trailing "/" dropped; "/" stays "/".
// Folder texts are compared in this form, so that a folder stored as "/x/Downloads/"
// (as an earlier version stored it) and the folder of "/x/Downloads/a.pdf" are equal.
[[nodiscard]] std::string folder_text(std::string_view path);

// ---- Templates -----------------------------------------------------------------------

// Replaces every `placeholder` in `text` with `value`, from left to right. What a
// replacement puts in is not searched again, so a value that holds the placeholder stays
// as it is. An empty placeholder changes nothing.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value);

// ---- File names ----------------------------------------------------------------------

// Stem and extension of a file name: the extension is the text after the last ".",
// unless that "." is the first character. "notes." has an empty extension, ".profile"
// none. Never use std::filesystem::path::extension for this.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
[[nodiscard]] NameParts split_name(std::string_view name);

// The most bytes one file name may hold on the file systems of Linux.
inline constexpr size_t kMaxNameBytes = 255;
// "{stem}{suffix}", the stem cut short at its end when the whole would pass
// kMaxNameBytes, so that a clash name made from a long name can still be created. A
// suffix of kMaxNameBytes or more leaves no stem, and one of more is cut short at its
// end too (a clash name of a name with a long extension). No cut splits a UTF-8
// character.
[[nodiscard]] std::string fitted_name(std::string_view stem, std::string_view suffix);

// ---- Unicode -------------------------------------------------------------------------

// Whether every byte is ASCII: such text needs none of the Unicode tables below.
[[nodiscard]] bool is_ascii(std::string_view text);
// Full Unicode case mapping of UTF-8 text (root locale). Invalid input is first made
// valid with lossy_utf8.
[[nodiscard]] std::string to_lower(std::string_view text);
[[nodiscard]] std::string to_upper(std::string_view text);
// The text without leading and trailing White_Space characters.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// The code points of valid UTF-8 text (invalid sequences become U+FFFD).
[[nodiscard]] std::u32string code_points(std::string_view text);
// Unicode Alphabetic or Numeric (general categories Nd, Nl, No).
[[nodiscard]] bool is_alphanumeric(char32_t c);
// A name (a file name, a rule name, a path) as the desktop shows it: each bidirectional
// control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) written out as a
// visible mark such as "⟨U+202E⟩", so that "invoice\u202Egnp.exe" cannot pass for
// "invoiceexe.png"; and a name that is not all ASCII set between U+2068 and U+2069, so
// that a right-to-left name cannot reorder the text around it. The page marks names the
// same way. Invalid input is first made valid with lossy_utf8.
[[nodiscard]] std::string shown_name(std::string_view name);

// ---- Time ----------------------------------------------------------------------------

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { kZ, kZeroOffset };

// RFC 3339 in UTC: "2024-05-01T10:20:30Z", with 3, 6 or 9 fraction digits only when
// the sub-second part needs them; kZeroOffset writes "+00:00" instead of "Z".
[[nodiscard]] std::string format_rfc3339(UtcTime time, UtcSuffix suffix);
// Parses RFC 3339 with any offset ("Z" or "+hh:mm") and any number of fraction digits.
// A time that UtcTime cannot hold (before 1677-09-21T00:12:43.145224192Z or after
// 2262-04-11T23:47:16.854775807Z) is refused with its own text.
[[nodiscard]] Result<UtcTime> parse_rfc3339(std::string_view text);

// Where a time lies against the range that UtcTime holds.
enum class TimeRange { kBefore, kWithin, kAfter };
struct Rfc3339Time {
  TimeRange range;
  UtcTime time;  // the instant when kWithin, else the nearer end of the range
};
// As parse_rfc3339, but any year 0000 to 9999 is read and placed against the range, for
// bounds that mean what they say however far away they lie. Only a text that is not
// RFC 3339 with an offset is refused.
[[nodiscard]] Result<Rfc3339Time> read_rfc3339(std::string_view text);

// ---- Clocks and local time -------------------------------------------------------

using MonotonicTime = std::chrono::steady_clock::time_point;

// A calendar date and a wall-clock reading in the local time zone.
struct LocalDateTime {
  std::chrono::year_month_day date;
  std::chrono::nanoseconds time_of_day;  // since local midnight, as the wall clock reads

  bool operator==(const LocalDateTime&) const = default;
};

// The local date and time of an instant in the process's time zone (TZ, read by tzset).
[[nodiscard]] LocalDateTime to_local(UtcTime instant);
// Every instant whose local reading is `date` at `time_of_day`, earliest first: one on
// an ordinary day, two in the hour that repeats when the clocks go back, none in the
// hour that is skipped when they go forward. Sub-second parts are kept.
[[nodiscard]] std::vector<UtcTime> local_instants(std::chrono::year_month_day date,
                                                  std::chrono::nanoseconds time_of_day);

// Where time comes from. Everything that waits for a period (grace periods, the guard
// after an undo, plan expiry, scheduler slots) reads it through a Clock so that tests
// can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // For measuring periods: never goes back, unaffected by changes of the system time.
  [[nodiscard]] virtual MonotonicTime monotonic_now() const = 0;
  // The calendar time, for timestamps and the local time of day.
  [[nodiscard]] virtual UtcTime utc_now() const = 0;
};

// The real clocks of the system, shared by the whole process.
[[nodiscard]] Clock& system_clock();
// The same clock as a shared handle, for owners that hold a clock given to them.
[[nodiscard]] std::shared_ptr<const Clock> system_clock_handle();

// A clock that moves only when told to. Both readings start at fixed values and
// advance() moves them together, as real time would.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime utc_start = UtcTime{std::chrono::sys_days{
                           std::chrono::year{2026} / std::chrono::January / 1}});

  [[nodiscard]] MonotonicTime monotonic_now() const override;
  [[nodiscard]] UtcTime utc_now() const override;

  // Moves both readings forward (or, for UTC only, anywhere with set_utc).
  void advance(std::chrono::nanoseconds step);
  void set_utc(UtcTime time);

 private:
  mutable std::mutex mutex_;
  MonotonicTime monotonic_;  // guarded by mutex_
  UtcTime utc_;              // guarded by mutex_
};

// ---- Memory --------------------------------------------------------------------------

// Hands the free pages of every allocator arena back to the system. The allocator keeps
// the memory of freed blocks for later use, and blocks freed among others still in use
// never reach the end of a heap, where it would give them back by itself. It searches
// the whole heap (about a millisecond when it is large), so it follows the rare large
// release, such as a plan of many files or a large answer, not every one.
void give_back_free_memory();

// ---- JSON ----------------------------------------------------------------------------

// Key order is field order everywhere.
using Json = nlohmann::ordered_json;

// A short description of a JSON value for error texts: `string "1"`, `floating point 1.5`.
[[nodiscard]] std::string describe_json(const Json& value);

// Field readers of the record and argument decoders. Integers refuse fractions and
// exponents (1.0, 1e2) and strings; booleans refuse 0 and 1.
[[nodiscard]] Result<int32_t> read_i32(const Json& value);
[[nodiscard]] Result<int64_t> read_i64(const Json& value);
[[nodiscard]] Result<uint64_t> read_u64(const Json& value);
[[nodiscard]] Result<bool> read_bool(const Json& value);
[[nodiscard]] Result<std::string> read_string(const Json& value);
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const Json& value);

// The deepest nesting of arrays and objects that parse_json_text accepts. Copying,
// writing and comparing a value recurse once per level, so outside JSON nested deeper
// is refused while it is read, before anything recurses into it.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses JSON text strictly: a key given twice in one object is refused, and so are
// nesting past kMaxJsonDepth, anything but white space after the value and a NUL byte
// anywhere. Error texts give the line and column. Time and memory are linear in the text.
[[nodiscard]] Result<Json> parse_json_text(std::string_view text);

// Where a value starts in a text, for error texts: a line and a column.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};
// Where the value at a JSON pointer ("/0/options/min_size") starts in a text that
// parse_json_text accepts; nothing when no value stands there. It reads the text again,
// which keeps the common path, a text without faults, free of any bookkeeping.
[[nodiscard]] std::optional<TextPosition> json_position(std::string_view text,
                                                        std::string_view pointer);

}  // namespace common
