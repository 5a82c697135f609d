// The organizing engine's view of one file: its facts (intake), the names that are
// never organized, rule validation and rule matching.
//
// No function here takes a program lock. find_matching_rule reads the store (its
// connection mutex only, for each read). Everything else touches only the file system
// or nothing at all, so any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/common.h"
#include "db/db.h"

namespace rules {

// One candidate file as the engine sees it.
struct FileInfo {
  std::filesystem::path path;
  std::string name;       // the final component as text (invalid UTF-8 replaced)
  std::string extension;  // lower case; from the content when the name has none
  uint64_t size = 0;

  bool operator==(const FileInfo&) const = default;
};

// ---- File intake ---------------------------------------------------------------------

// The facts of one regular file, or nothing when the path is not a regular file (links
// included), its name is never organized, or it cannot be read.
[[nodiscard]] std::optional<FileInfo> scan_file(const std::filesystem::path& path);
// True when the final component is a system, hidden or temporary name that is never
// organized. Looks at the name only.
[[nodiscard]] bool should_ignore_file(const std::filesystem::path& path);
// An extension guessed from at most the first 16 bytes of the file.
[[nodiscard]] std::optional<std::string> extension_from_magic_bytes(const std::filesystem::path& path);
// True when the file cannot be opened for writing (without blocking: a named pipe
// counts as locked).
[[nodiscard]] bool is_file_locked(const std::filesystem::path& path);
// True when the ignore file of the folder that directly holds the path lists its name.
[[nodiscard]] bool is_file_ignored_by_tarnuignore(const std::filesystem::path& path);

// ---- Dates ---------------------------------------------------------------------------

// A date of the form "%Y-%m-%d": exactly four, two and two digits, and a real calendar
// date (no 30 February).
[[nodiscard]] std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);

// ---- Rule validation -----------------------------------------------------------------

// Nothing, or the first failing check's message code ("validation.name", ...).
[[nodiscard]] common::Status validate_rule(const db::Rule& rule);

// ---- Rule matching -------------------------------------------------------------------

[[nodiscard]] bool matches_rule(const FileInfo& file, const db::Rule& rule);
// The first stored rule that applies to the file's folder and matches the file.
[[nodiscard]] std::optional<db::Rule> find_matching_rule(const FileInfo& file);
// The file as it will be named at its destination after the rule's extension mappings.
[[nodiscard]] FileInfo output_file_info(const FileInfo& file, const db::Rule& rule);
// The destination template with its placeholders expanded for the file.
[[nodiscard]] std::string resolve_destination(std::string_view destination_template,
                                              const FileInfo& file);

}  // namespace rules
