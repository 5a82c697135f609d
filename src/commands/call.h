// Inside the command layer: decoding one call's arguments and turning results into
// answers. Used by the command table only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "db/db.h"
#include "operations/operations.h"
#include "rules/rules.h"

namespace commands::detail {

// The arguments of one call, decoded by key. Every failure is the whole text the page
// receives: "invalid args `KEY` for command `CMD`: REASON".
class Call {
 public:
  Call(std::string_view command, const common::Json& args, const Services& services)
      : command_(command), args_(args), services_(services) {}

  [[nodiscard]] common::Result<std::string> text(std::string_view key) const;
  // A file or folder path: a text without NUL characters. The system's calls end a path
  // at its first NUL, so "/srv/a\u0000b" would quietly stand for "/srv/a".
  [[nodiscard]] common::Result<std::string> path(std::string_view key) const;
  [[nodiscard]] common::Result<std::vector<std::string>> paths(std::string_view key) const;
  [[nodiscard]] common::Result<int64_t> integer(std::string_view key) const;
  [[nodiscard]] common::Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] common::Result<std::vector<std::string>> texts(std::string_view key) const;
  [[nodiscard]] common::Result<std::vector<int64_t>> integers(std::string_view key) const;
  // Absent when the key is missing or its value is null.
  [[nodiscard]] common::Result<std::optional<std::vector<std::string>>> optional_paths(
      std::string_view key) const;
  // A record read by its value reader (db::rule_from_json and the like).
  template <class Record>
  [[nodiscard]] common::Result<Record> record(
      std::string_view key, common::Result<Record> (*reader)(const common::Json&)) const {
    return decode<Record>(key, reader);
  }

  // The registered application state, or the shell's text when there is none.
  [[nodiscard]] common::Result<lib::AppState*> state() const;
  // The state's clock, for the commands that read the time; the same text without a state.
  [[nodiscard]] common::Result<const common::Clock*> clock() const;
  [[nodiscard]] lib::AppHandle& app() const { return *services_.app; }
  [[nodiscard]] const std::shared_ptr<lib::AppHandle>& app_pointer() const { return services_.app; }
  [[nodiscard]] std::string_view command() const { return command_; }
  [[nodiscard]] const std::string& window() const { return services_.window; }

 private:
  template <class T, class Reader>
  common::Result<T> decode(std::string_view key, Reader reader) const {
    const common::Json* value = member(key);
    if (value == nullptr) return common::fail(missing(key));
    auto decoded = reader(*value);
    if (!decoded) return common::fail(invalid(key, decoded.error()));
    return std::move(*decoded);
  }
  const common::Json* member(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const common::Json& args_;
  const Services& services_;
};

// ---- Results to answers --------------------------------------------------------------

inline common::Json answer_json(const common::Json& value) {
  return value;
}
inline common::Json answer_json(const std::string& value) {
  return value;
}
inline common::Json answer_json(bool value) {
  return value;
}
inline common::Json answer_json(int64_t value) {
  return value;
}
inline common::Json answer_json(int32_t value) {
  return value;
}
inline common::Json answer_json(uint64_t value) {
  return value;
}
// Every record of the store, the engine and the command layer has a to_json of its own
// module, found by argument-dependent lookup.
template <class Record>
requires requires(const Record& r) {
  to_json(r);
}
common::Json answer_json(const Record& record) {
  return to_json(record);
}
template <class T>
common::Json answer_json(const std::optional<T>& value) {
  return value ? answer_json(*value) : common::Json(nullptr);
}
template <class A, class B>
common::Json answer_json(const std::pair<A, B>& pair) {
  return common::Json::array({answer_json(pair.first), answer_json(pair.second)});
}
template <class T>
common::Json answer_json(const std::vector<T>& list) {
  common::Json array = common::Json::array();
  for (const auto& element : list) array.push_back(answer_json(element));
  return array;
}

// A command that makes its own answer value (one written as text) is answered with it.
inline Answer answer(Answer value) {
  return value;
}
inline Answer answer(const common::Status& status) {
  if (!status) return tl::unexpected(status.error());
  return common::Json(nullptr);
}
template <class T>
Answer answer(const common::Result<T>& result) {
  if (!result) return tl::unexpected(result.error());
  return answer_json(*result);
}

}  // namespace commands::detail
