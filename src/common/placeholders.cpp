// Filling in the placeholders of a template: rename templates, destination folders and
// notification messages.
#include "common/common.h"

namespace common {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  if (placeholder.empty()) return;
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace common
