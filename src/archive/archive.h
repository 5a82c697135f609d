// Archive import: unpacking a ZIP file or a gzip-compressed tar file into a new private
// staging folder, flat, so that the folder scan can organize what it held.
//
// extract_archive accepts a name ending in ".zip", ".tgz" or ".tar.gz" (in any case)
// and writes every regular file of the archive, without its folders, into a new folder
// "import-{pid}-{ms}-{attempt}" (ms: the clock's UTC reading) of the staging base:
// "tarnu/archive-imports" in the per-user cache directory ($XDG_CACHE_HOME when
// absolute, else ~/.cache), or in the system's temporary directory when no home
// directory can be found.
//
// Nothing is ever written outside the staging folder: entries with absolute paths or
// ".." components end the import, folders, symbolic links, hard links and devices are
// passed over and never created, and every file is created anew (O_EXCL, O_NOFOLLOW)
// inside the folder, so nothing that exists is overwritten or followed. Each extracted
// file gets the modification time of the Unix epoch; the archive's permissions, owners
// and times are not applied.
//
// An import never leaves the staging volume with less than 5% of it free: an entry
// whose header says it would is refused before it is written, and bytes are counted as
// they are written, since headers can lie. Nor does it write, in all, more than 100
// times the archive file's size (or 4 MiB, when that is more), counted as bytes are
// written: an archive that expands so far is made to fill a disk.
//
// A tar.gz is read to the end of its gzip member, so a damaged stream or trailer
// (CRC-32, length) fails the import. So does a tar header whose checksum fails, and
// anything but zeros after the tar's end blocks: that is how an entry longer than its
// header says shows, and its prefix is never imported as the file.
//
// The first error ends the import and deletes the staging folder with everything
// extracted so far. After a success the folder stays; nothing here removes it later.
// An import whose process ended before it finished (killed, or the power cut) counts as
// failed: remove_interrupted_imports, at the next start, deletes its folder the same
// way. To tell the two apart, a staging folder holds a hidden file ".tarnu-unpacking"
// while its import runs, locked (flock) by the process that unpacks; the file goes only
// once every extracted file is on the storage device, just before the success is
// reported.
//
// extract_archive never waits for a lock: the staging folder is new and private to the
// call, and the only lock it takes is that of its own new marker. Any thread may call
// these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "common/common.h"

namespace archive {

struct ExtractedArchive {
  std::filesystem::path staging_folder;
  // Files written into the staging folder.
  uint64_t extracted_count = 0;
};

[[nodiscard]] common::Result<ExtractedArchive> extract_archive(
    const std::filesystem::path& archive_path, const common::Clock& clock);

// Deletes, with everything in them, the staging folders of imports that were cut short:
// the "import-*" folders of the staging base that still hold the marker while no process
// holds its lock. The folder of a finished import (no marker) stays, even when the
// organizing after it was cut short, and so does that of an import still running in
// another process (a second instance, tarnu-invoke), whose marker is locked. Anything
// else in the base is left alone, links named "import-*" included, and links inside a
// folder are removed, never followed. Called once at start-up; an import of this same
// process is safe from it too, as flock tells apart the files opened separately. It
// takes no lock that could make it wait (a marker's lock is only tried) and never fails:
// a base or folder that cannot be read is left as it is.
void remove_interrupted_imports();

// Refuses an entry path that is absolute, has a ".." component or holds a NUL
// ("Archive contains an unsafe path: {}", a NUL shown as "\0"), and one without an ordinary
// component ("Archive entry has no file name: {}"). "." components are passed over.
[[nodiscard]] common::Status ensure_safe_relative_path(const std::filesystem::path& entry_path);

// The clash numbers given out in one staging folder, by entry name (its bytes).
using ClashCounters = std::unordered_map<std::string, uint64_t>;

// Where an entry lands in the staging folder: its final component as it is (bytes that
// are not UTF-8 included: the folder scan leaves such a file in place), or the first
// free clash name "{stem} ({n}).{extension}" ("{stem} ({n})" without an extension) for
// n = 1, 2, ..., its stem (then its extension) cut short when the name would pass 255
// bytes. A name is free when nothing, not even a dangling link, exists under it.
//
// `counters` belongs to one staging folder and remembers the last number each name was
// given, so that the next entry of that name starts after it instead of at 1: nothing
// leaves the folder during an import, so every lower number is still taken and the
// names are the same as if counted from 1, while thousands of entries of one name stay
// linear.
[[nodiscard]] common::Result<std::filesystem::path> flattened_target_path(
    const std::filesystem::path& staging_folder, const std::filesystem::path& entry_path,
    ClashCounters& counters);

// Sets the open file's modification time to the Unix epoch, leaving its access time:
// an imported file keeps no date of its own for the rules to test.
[[nodiscard]] common::Status mark_ready_for_scan(int fd, const std::filesystem::path& path);

}  // namespace archive
