// Texts that a JSON writer must treat apart: plain ones, every length of UTF-8, the
// characters it escapes, and the invalid bytes the library replaces. For the writers that
// put records into a text without the library, checked against the library's own text.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> json_text_cases() {
  std::vector<std::string> texts = {
      "",
      "plain.pdf",
      "Überweisung résumé заметки 日本語 \xF0\x9F\x93\x84",  // two to four bytes
      "quote \" backslash \\ slash / delete \x7F",
      std::string("nul \0 inside", 12),
      "\xC3",       // cut short at the end
      "\xE2\x82x",  // cut short before an ASCII byte
      "\x80 lone continuation",
      "\xC0\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 beyond U+10FFFF",
      "\xF5\xFF\xFE",
      "ok \xE6\x97 \xE6\x97\xA5 \xF0\x9F\x93 end",
  };
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  texts.push_back(controls);
  // Longer than the library's own write buffer, with an invalid byte past it.
  texts.push_back(std::string(600, 'a') + "\n\xFF" + std::string(600, '\x01'));
  return texts;
}

}  // namespace testing_support
