// Planning and carrying out file operations safely: destination names, the one
// no-overwrite mover, the trash, content fingerprints and the processed-file lookup.
//
// Nothing is ever overwritten: every move or rename goes through move_without_overwrite,
// which lets the file system refuse an occupied name instead of testing first.
//
// These functions take no program lock themselves; callers that move files hold
// OPERATION_LOCK. processed() reads the store (its connection mutex only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/common.h"
#include "db/db.h"
#include "rules/rules.h"

namespace operations {

// Path keys already planned as targets in one run or one preview.
using ReservedSet = std::unordered_set<std::string>;

// ---- Names ---------------------------------------------------------------------------

// Whether the final component looks like a disguised executable ("invoice.pdf.exe").
[[nodiscard]] bool suspicious_name(const std::filesystem::path& path);
// The text by which the engine compares paths: the path text, byte for byte.
[[nodiscard]] std::string path_key(const std::filesystem::path& path);
// Success or "validation.template".
[[nodiscard]] common::Status validate_template(std::string_view rename_template);
// Whether a produced file name may be used.
[[nodiscard]] bool safe_filename(std::string_view name);

// ---- Destination planning ------------------------------------------------------------

// No path for "delete" and "ignore"; otherwise a free target (added to `reserved`),
// or an error text.
[[nodiscard]] common::Result<std::optional<std::filesystem::path>> destination_for(
    const rules::FileInfo& file, const db::Rule& rule, ReservedSet& reserved);

// ---- Safe execution ------------------------------------------------------------------

[[nodiscard]] common::Status execute_destination(const std::filesystem::path& source,
                                                 const db::Rule& rule,
                                                 const std::optional<std::filesystem::path>& target);
[[nodiscard]] common::Status move_without_overwrite(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);
// SHA-256 of a regular file's bytes, 64 lower-case hexadecimal characters.
[[nodiscard]] common::Result<std::string> fingerprint(const std::filesystem::path& path);
// Whether the file at the path is one the program placed (or, with include_restored,
// restored) there with the same content.
[[nodiscard]] common::Result<bool> processed(const std::filesystem::path& path,
                                             bool include_restored);

}  // namespace operations
