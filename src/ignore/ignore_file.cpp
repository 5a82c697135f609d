// The ".tarnuignore" file of a folder: reading it (hand-edited files included) and
// writing it anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "ignore/ignore.h"

namespace ignore {
namespace {

constexpr std::string_view kFileName = ".tarnuignore";
constexpr std::string_view kHeader =
    "# Tarnu ignore rules\n"
    "# One file name per line; see Help > Ignore files for * and folder/ patterns.\n"
    "\n";

// The name joined to the folder's text as a path's "/" joins them (a separator only
// after a final name), with one path made instead of two: every file considered reads it.
std::filesystem::path ignore_file_of(std::string_view folder) {
  std::string text(folder);
  if (!text.empty() && text.back() != '/') text += '/';
  text += kFileName;
  return std::filesystem::path(std::move(text));
}

// The line without its comment: a "#" after an even number of backslashes (or none)
// starts one; after an odd number it is an escaped "#" and belongs to the pattern.
std::string_view without_comment(std::string_view line) {
  size_t backslashes = 0;
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '#' && backslashes % 2 == 0) return line.substr(0, k);
    backslashes = line[k] == '\\' ? backslashes + 1 : 0;
  }
  return line;
}

std::string unescape_hashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\\' && k + 1 < text.size() && text[k + 1] == '#') {
      out += '#';
      ++k;
    } else {
      out += text[k];
    }
  }
  return out;
}

std::string escape_hashes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (const char c : pattern) {
    if (c == '#') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> parse_tarnuignore(std::string_view text) {
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool ended_by_lf = end != std::string_view::npos;
    if (!ended_by_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended_by_lf && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::string_view pattern =
        common::trim_white_space(without_comment(common::trim_white_space(line)));
    if (!pattern.empty()) patterns.push_back(unescape_hashes(pattern));
  }
  return patterns;
}

}  // namespace

std::vector<std::string> load_tarnuignore(std::string_view folder) {
  const auto content = common::read_regular_file(ignore_file_of(folder));
  if (!content || !common::is_valid_utf8(*content)) return {};
  return parse_tarnuignore(*content);
}

common::Status save_tarnuignore(std::string_view folder, const std::vector<std::string>& patterns) {
  std::string content(kHeader);
  for (const auto& pattern : patterns) {
    content += escape_hashes(pattern);
    content += '\n';
  }
  return common::write_file_durably(ignore_file_of(folder), content);
}

}  // namespace ignore
