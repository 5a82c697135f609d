// Ignore files: the ".tarnuignore" of a folder lists names that are never touched in
// that folder (its parent and child folders are not concerned).
//
// Pattern language, tried in this order: a pattern ending in "/" matches the name
// without that "/" (ASCII case folded); a pattern with "*" matches case-sensitively,
// each "*" standing for any text and each part taken at its first occurrence (no
// backtracking); any other pattern matches the equal name (ASCII case folded).
//
// Every file considered asks for its folder's list, so that an edit takes effect at
// once. Only the first kMaxTarnuignoreBytes of a file are read. What was read of a file
// is kept and given again while the file is the very same (device, inode, size,
// modification and change time, to the nanosecond), never sooner than a while after its
// last change (see ignore_file.cpp): the answer is always the one a fresh read gives.
// The file is replaced as a whole when written, so a reader sees the old or the new list.
//
// Locks: the lists kept have one leaf mutex of their own, held only to look up or keep
// one list, never while a file is read or anything else is locked. Any thread may call
// these functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/common.h"

namespace ignore {

// The most of an ignore file that is read, and that save_tarnuignore writes. Every file
// considered reads its folder's list: a list of hundreds of megabytes would cost seconds
// per file. 2 MiB hold some 50,000 patterns of typical length, far more than any list
// written by hand or by the page.
inline constexpr size_t kMaxTarnuignoreBytes = 2 * 1024 * 1024;

using Patterns = std::vector<std::string>;

// A pattern list made ready to be asked about many names, as every file of a folder asks
// its folder's list: the exact and folder forms are looked up at once, and only the
// wildcard forms are tried one by one. Answers as is_ignored does for the same patterns.
class IgnoreList {
 public:
  IgnoreList() = default;
  explicit IgnoreList(Patterns patterns);
  [[nodiscard]] bool lists(std::string_view name) const;
  [[nodiscard]] const Patterns& patterns() const { return patterns_; }

 private:
  Patterns patterns_;
  std::unordered_set<std::string> folded_names_;  // exact and folder forms, ASCII folded
  std::vector<size_t> wildcards_;                 // places in patterns_
};

// The patterns of the folder's ignore file; a missing, unreadable, non-regular or
// non-UTF-8 file gives an empty list. Never fails and never waits on a named pipe. Of a
// longer file only the whole lines within its first kMaxTarnuignoreBytes count; the
// first time a state of such a file is read, one line on standard error says so.
[[nodiscard]] std::shared_ptr<const IgnoreList> read_tarnuignore(std::string_view folder);
// The same list as a copy, for the page's editor.
[[nodiscard]] Patterns load_tarnuignore(std::string_view folder);
// Writes the folder's ignore file anew (header and patterns, each "#" escaped as "\#"),
// through common::write_file_durably, whose error it answers. Refused, with nothing
// written, when the file would pass kMaxTarnuignoreBytes (it would not be read whole),
// and when the file in place already passes it: the editor was shown its first part
// only, so the rest would be lost.
[[nodiscard]] common::Status save_tarnuignore(std::string_view folder, const Patterns& patterns);
// Whether a file name matches any of the patterns.
[[nodiscard]] bool is_ignored(std::string_view name, const Patterns& patterns);

}  // namespace ignore
