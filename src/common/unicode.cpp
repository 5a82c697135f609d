// Unicode case mapping and white space through ICU (root locale, full mappings), and names
// with their bidirectional controls made visible.
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "common/common.h"

namespace common {
namespace {

// The ASCII characters with the Unicode White_Space property: tab, line feed, vertical
// tab, form feed, carriage return and space.
bool is_ascii_white_space(uint8_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

enum class Case { kLower, kUpper };

// Text beyond ASCII goes from UTF-8 to UTF-16, through ICU's mapper and back to UTF-8. When an ICU
// step fails, the caller gets the text with its case unchanged but ill-formed bytes already
// replaced.
std::string map_case(std::string_view input, Case which) {
  if (is_ascii(input)) {
    std::string out(input);
    for (char& c : out) {
      if (which == Case::kLower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (which == Case::kUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // u_strFromUTF8 reports an error on ill-formed UTF-8, so such input is repaired first; otherwise
  // one bad byte would leave the whole text unmapped.
  const std::string text = is_valid_utf8(input) ? std::string(input) : lossy_utf8(input);
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8(nullptr, 0, &utf16_length, text.data(), static_cast<int32_t>(text.size()), &status);
  std::u16string utf16(static_cast<size_t>(utf16_length), u'\0');
  // The measuring call reports a buffer overflow even when it succeeds, and ICU functions do
  // nothing when handed a failed status, so it is cleared before the real conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), utf16_length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return text;

  // Full mappings can grow the text (for example "ß" upper-cases to "SS").
  std::u16string mapped(utf16.size() * 3 + 8, u'\0');
  status = U_ZERO_ERROR;
  const auto mapper = which == Case::kLower ? u_strToLower : u_strToUpper;
  // The empty locale name selects the root locale, where a null pointer would select the process
  // default: "I" lower-cases to "i" even on a Turkish system.
  const int32_t mapped_length = mapper(mapped.data(), static_cast<int32_t>(mapped.size()),
                                       utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return text;
  mapped.resize(static_cast<size_t>(mapped_length));

  int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length, mapped.data(), mapped_length, &status);
  std::string out(static_cast<size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_length, nullptr, mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) return text;
  return out;
}

}  // namespace

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  return map_case(text, Case::kLower);
}
std::string to_upper(std::string_view text) {
  return map_case(text, Case::kUpper);
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // The Alphabetic property leaves out digits and signs such as "½" (U+00BD, an "other number"),
  // so the number categories are tested separately.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::u32string code_points(std::string_view input) {
  const std::string text = is_valid_utf8(input) ? std::string(input) : lossy_utf8(input);
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string shown_name(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  // A first-strong isolate, closed by U+2069 at the end, keeps right-to-left letters in the name
  // from reordering the text around it. Controls inside the name are spelled out, U+202E as
  // "⟨U+202E⟩", so the name cannot close the isolate early.
  std::string shown = "\u2068";
  for (const char32_t c : code_points(name)) {
    const bool control = c == U'\u061C' || c == U'\u200E' || c == U'\u200F' ||
                         (c >= U'\u202A' && c <= U'\u202E') || (c >= U'\u2066' && c <= U'\u2069');
    if (control) {
      shown += fmt::format("\u27E8U+{:04X}\u27E9", static_cast<uint32_t>(c));
      continue;
    }
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
    shown.append(bytes, static_cast<size_t>(length));
  }
  shown += "\u2069";
  return shown;
}

// The result is a view into the caller's bytes, empty when all is white space. For the bytes C2 A0
// 61 20 (no-break space, "a", space), start moves to 2 and end to 3, leaving "a".
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    // An ASCII character is answered without ICU: the rule rows of every file pass here.
    if (bytes[start] < 0x80) {
      if (!is_ascii_white_space(bytes[start])) break;
      ++start;
      continue;
    }
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // An ill-formed sequence gives a negative c and counts as content, so trimming stops before
    // it.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    if (bytes[end - 1] < 0x80) {
      if (!is_ascii_white_space(bytes[end - 1])) break;
      --end;
      continue;
    }
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace common
