// Path text: lossy UTF-8, the final component and parent of a path, and name parts.
#include <cstdint>
#include <cstring>

#include "common/common.h"

namespace common {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when none starts there; on 0,
// `consumed` is the length of the maximal invalid subpart to replace with one U+FFFD.
size_t valid_sequence_length(std::string_view text, size_t i, size_t& consumed) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  consumed = 1;
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char c = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
    consumed = k + 1;
  }
  return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  // Nearly every text is valid already: one check and one copy, not one append per
  // character (a history query reads every text of the whole action log).
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed = 0;
    const size_t length = valid_sequence_length(bytes, i, consumed);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += consumed;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, nearly all of every path and stored text, need no sequence test,
    // and are passed over eight bytes at a time.
    uint64_t word = 0;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080U) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t consumed = 0;
    const size_t length = valid_sequence_length(bytes, i, consumed);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

namespace {

// Calls `visit` with each normal component of a path in turn, "." dropped except as the
// first component, as a path's components are usually understood. Nothing is collected:
// the name and parent of a path are asked many times for every file.
template <class Visit>
void for_each_component(std::string_view text, Visit&& visit) {
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == '/') ++i;
    size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) {
      const std::string_view part = text.substr(i, end - i);
      if (part != "." || !any) {
        visit(part);
        any = true;
      }
    }
    i = end;
  }
}

}  // namespace

std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  std::optional<std::string_view> last;
  for_each_component(path.native(), [&](std::string_view part) { last = part; });
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  auto parent = parent_bytes_of(path.native());
  if (!parent) return std::nullopt;
  return std::filesystem::path(std::move(*parent));
}

std::optional<size_t> plain_name_start(std::string_view text) {
  const size_t last = text.rfind('/');
  if (last != std::string_view::npos && last + 1 < text.size() &&
      text.find("//") == std::string_view::npos && text.find("/.") == std::string_view::npos) {
    return last + 1;
  }
  return std::nullopt;
}

std::optional<std::string> parent_bytes_of(std::string_view text) {
  if (const auto name = plain_name_start(text)) {
    return std::string(*name == 1 ? text.substr(0, 1) : text.substr(0, *name - 1));
  }
  const bool absolute = !text.empty() && text.front() == '/';
  std::string parent = absolute ? "/" : "";
  // Each component is joined once the next one shows it was not the last.
  std::optional<std::string_view> previous;
  bool joined_any = false;
  for_each_component(text, [&](std::string_view part) {
    if (previous) {
      if (joined_any) parent += '/';
      parent.append(*previous);
      joined_any = true;
    }
    previous = part;
  });
  if (!previous) return std::nullopt;
  return parent;
}

std::string joined_path(std::string_view base, std::string_view tail) {
  if (base.empty() || tail.starts_with('/')) return std::string(tail);
  std::string joined(base);
  if (!joined.ends_with('/')) joined += '/';
  joined.append(tail);
  return joined;
}

std::string folder_text(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::string text = absolute ? "/" : "";
  bool joined_any = false;
  for_each_component(path, [&](std::string_view part) {
    if (joined_any) text += '/';
    text.append(part);
    joined_any = true;
  });
  return text;
}

NameParts split_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

namespace {

// How many of the first `keep` bytes of `text` can be kept without ending inside a
// character. A UTF-8 character has at most three continuation bytes; a longer run of
// them is no character to keep whole.
size_t whole_characters(std::string_view text, size_t keep) {
  const auto continues = [&](size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  for (int step = 0; step < 3 && keep > 0 && keep < text.size() && continues(keep); ++step) --keep;
  return keep;
}

}  // namespace

std::string fitted_name(std::string_view stem, std::string_view suffix) {
  if (stem.size() + suffix.size() > kMaxNameBytes) {
    const size_t room = suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 0;
    stem = stem.substr(0, whole_characters(stem, room));
  }
  // A suffix too long by itself (a long extension) loses its end: its number, at its
  // start, is what tells the clash names apart.
  if (suffix.size() > kMaxNameBytes)
    suffix = suffix.substr(0, whole_characters(suffix, kMaxNameBytes));
  std::string name(stem);
  name.append(suffix);
  return name;
}

}  // namespace common
