// Whether a produced file name may be used, and the check of rename templates.
#include "operations/operations.h"

namespace operations {
namespace {

bool reserved_device_name(std::string_view name) {
  const std::string base = common::to_upper(name.substr(0, name.find('.')));
  static constexpr std::string_view kReserved[] = {"CON", "PRN", "AUX", "NUL"};
  for (const auto reserved : kReserved) {
    if (base == reserved) return true;
  }
  // COM1 to COM9 and LPT1 to LPT9; COM0 and LPT0 are ordinary names.
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

bool safe_filename(std::string_view name) {
  if (name.empty() || name.size() > 240) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (const char32_t c : common::code_points(name)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) return false;
  }
  return !reserved_device_name(name);
}

common::Status validate_template(std::string_view rename_template) {
  std::string sample(rename_template);
  for (const std::string_view placeholder :
       {"{stem}", "{filename}", "{extension}", "{year}", "{month}", "{day}"}) {
    common::replace_all(sample, placeholder, "sample");
  }
  if (sample.find_first_of("{}") != std::string::npos || !safe_filename(sample)) {
    return common::fail("validation.template");
  }
  return {};
}

}  // namespace operations
