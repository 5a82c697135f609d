// Name patterns: compiled once under bounds, and kept for the whole process by their text.
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

#include "rules/rules.h"

namespace rules {
namespace {

// RE2 stops compiling once the program would need more memory than this, so that a
// pattern far past kMaxPatternProgramSize is refused in milliseconds instead of compiled
// whole first. The probe is only a measure: the matcher kept has RE2's own larger memory
// bound, which its DFA needs to stay fast on patterns near the bound.
constexpr int64_t kProbeMemoryBytes = 256 << 10;

// Null when the pattern passes a bound or does not compile.
std::shared_ptr<const RE2> compile_bounded(const std::string& pattern) {
  if (pattern.size() > kMaxPatternBytes) return nullptr;
  RE2::Options options;
  options.set_log_errors(false);
  {
    RE2::Options probing = options;
    probing.set_max_mem(kProbeMemoryBytes);
    const RE2 probe(pattern, probing);
    if (!probe.ok() || probe.ProgramSize() > kMaxPatternProgramSize) return nullptr;
  }
  auto compiled = std::make_shared<const RE2>(pattern, options);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

// Patterns by their text, null for one that has no compiled form. The oldest kept text
// makes room for a new one.
class KeptPatterns {
 public:
  std::optional<std::shared_ptr<const RE2>> find(const std::string& pattern) {
    const std::lock_guard lock(mutex_);
    const auto kept = by_text_.find(pattern);
    if (kept == by_text_.end()) return std::nullopt;
    return kept->second;
  }

  void keep(const std::string& pattern, std::shared_ptr<const RE2> compiled) {
    const std::lock_guard lock(mutex_);
    // Another thread may have compiled the same text meanwhile: the same answer.
    if (!by_text_.emplace(pattern, std::move(compiled)).second) return;
    order_.push_back(pattern);
    if (order_.size() > kMaxKeptPatterns) {
      by_text_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> by_text_;  // guarded by mutex_
  std::deque<std::string> order_;  // guarded by mutex_; the kept texts, oldest first
};

// Never destroyed: a watcher or pool thread may still match while the process exits.
KeptPatterns& kept_patterns() {
  static auto* const kept = new KeptPatterns;
  return *kept;
}

}  // namespace

std::shared_ptr<const RE2> compiled_pattern(std::string_view pattern) {
  const std::string text(pattern);
  if (auto kept = kept_patterns().find(text)) return std::move(*kept);
  // Compiled outside the table's mutex: another thread's match need not wait for it.
  auto compiled = compile_bounded(text);
  kept_patterns().keep(text, compiled);
  return compiled;
}

}  // namespace rules
