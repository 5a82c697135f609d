// The test for names that disguise a program as a document or picture.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "operations/operations.h"

namespace operations {
namespace {

// Lower case and without dots, like the parts compared with them.
constexpr std::array<std::string_view, 9> kExecutableTypes = {"js",  "exe", "scr", "com", "bat",
                                                              "cmd", "ps1", "vbs", "msi"};
constexpr std::array<std::string_view, 12> kDecoyTypes = {
    "pdf", "doc", "docx", "xls", "xlsx", "jpg", "jpeg", "png", "gif", "zip", "rar", "txt"};

bool is_one_of(std::string_view part, const auto& list) {
  return std::find(list.begin(), list.end(), part) != list.end();
}

}  // namespace

// Splits the lowercased name at its dots and compares whole parts: "Invoice.PDF.exe" gives
// invoice, pdf and exe, and is suspicious.
bool suspicious_name(const std::filesystem::path& path) {
  const std::string name =
      common::to_lower(common::lossy_utf8(common::file_name_of(path).value_or("")));
  // Views into name, which must outlive them unchanged.
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    parts.push_back(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  parts.push_back(rest);
  // With two parts, as in setup.exe or pdf.exe, no type stands before the real one.
  if (parts.size() < 3 || !is_one_of(parts.back(), kExecutableTypes)) return false;
  // The last part is left out, but the first counts: pdf.notes.exe matches.
  return std::any_of(parts.begin(), parts.end() - 1,
                     [](std::string_view part) { return is_one_of(part, kDecoyTypes); });
}

}  // namespace operations
