// Decoding the page's arguments of one call, with the shell's error texts.
#include "commands/call.h"
#include "lib/app_state.h"

#include <fmt/format.h>

namespace commands {

// Decodes a call's JSON arguments into typed values and holds a command's answer either as a JSON
// value or as compact text already written. The typed getters hand a reader to decode, which finds
// the key through member and words a failure through missing or invalid. An answer changes form
// only on demand: a value is serialized when text is asked for, and written text is parsed when
// the value is asked for.
std::string command_not_found_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

std::string large_answer_text() {
  // Above glibc's largest threshold for mapping a block of its own (32 MiB), so the block
  // is always mapped on its own and unmapped whole when the text is dropped.
  constexpr size_t kRoom = 64 * 1024 * 1024;
  std::string text;
  text.reserve(kRoom);
  return text;
}

AnswerValue AnswerValue::written(std::string compact_text) {
  return AnswerValue(Written{std::move(compact_text)});
}

void AnswerValue::append_text(std::string& out) const {
  if (const auto* written = std::get_if<Written>(&value_)) {
    out += written->text;
  } else {
    out += db::compact_text(std::get<common::Json>(value_));
  }
}

std::string AnswerValue::text() const& {
  if (const auto* written = std::get_if<Written>(&value_)) return written->text;
  return db::compact_text(std::get<common::Json>(value_));
}

std::string AnswerValue::text() && {
  // Afterwards the answer still holds its Written form, with a moved-from text, so it must not be
  // asked again.
  if (auto* written = std::get_if<Written>(&value_)) return std::move(written->text);
  return db::compact_text(std::get<common::Json>(value_));
}

namespace {

common::Json read_back(const std::string& text) {
  // The text was written by this program: it reads back, or its writer is at fault.
  auto read = common::parse_json_text(text);
  if (!read) common::fatal("An answer written as text does not read back: " + read.error());
  return std::move(*read);
}

}  // namespace

common::Json AnswerValue::json() const& {
  if (const auto* written = std::get_if<Written>(&value_)) return read_back(written->text);
  return std::get<common::Json>(value_);
}

common::Json AnswerValue::json() && {
  // Giving up the answer saves no parsing here: only one held as a JSON value can be moved out.
  if (const auto* written = std::get_if<Written>(&value_)) return read_back(written->text);
  return std::move(std::get<common::Json>(value_));
}

namespace detail {

const common::Json* Call::member(std::string_view key) const {
  // Arguments that are no object count as having no keys, so a call with [] is told that its
  // required key is missing, not that the type is wrong.
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Call::missing(std::string_view key) const {
  // The reason goes through invalid as well, so the command is named twice: key id of command
  // greet gives "invalid args `id` for command `greet`: command greet missing required key id".
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Call::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

common::Result<std::string> Call::text(std::string_view key) const {
  return decode<std::string>(key, &common::read_string);
}

namespace {

common::Result<std::string> read_path(const common::Json& value) {
  auto text = common::read_string(value);
  // The search runs over the string's full length, so it also finds a NUL in the middle. A value
  // that is no text skips it and keeps read_string's own error.
  if (text && text->find('\0') != std::string::npos) {
    return common::fail(fmt::format("invalid value: {}, expected a path without NUL characters",
                                    common::describe_json(value)));
  }
  return text;
}

common::Result<std::vector<std::string>> read_path_list(const common::Json& value) {
  TARNU_ASSIGN_OR_RETURN(auto list, common::read_string_list(value));
  // This second pass over the JSON value is there for the NUL check alone; the first path refused
  // fails the whole list.
  for (const common::Json& element : value) TARNU_RETURN_IF_FAILED(read_path(element));
  return list;
}

}  // namespace

common::Result<std::string> Call::path(std::string_view key) const {
  return decode<std::string>(key, &read_path);
}

common::Result<std::vector<std::string>> Call::paths(std::string_view key) const {
  return decode<std::vector<std::string>>(key, &read_path_list);
}

common::Result<int64_t> Call::integer(std::string_view key) const {
  return decode<int64_t>(key, &common::read_i64);
}

common::Result<bool> Call::boolean(std::string_view key) const {
  return decode<bool>(key, &common::read_bool);
}

common::Result<std::vector<std::string>> Call::texts(std::string_view key) const {
  return decode<std::vector<std::string>>(key, &common::read_string_list);
}

common::Result<std::vector<int64_t>> Call::integers(std::string_view key) const {
  return decode<std::vector<int64_t>>(
      key, [](const common::Json& value) -> common::Result<std::vector<int64_t>> {
        if (!value.is_array()) {
          return common::fail(fmt::format("invalid type: {}, expected a sequence of integers",
                                          common::describe_json(value)));
        }
        std::vector<int64_t> out;
        // One element that read_i64 refuses fails the whole list, and the numbers read before it
        // are dropped.
        for (const auto& element : value) {
          TARNU_ASSIGN_OR_RETURN(const int64_t number, common::read_i64(element));
          out.push_back(number);
        }
        return out;
      });
}

common::Result<std::optional<std::vector<std::string>>> Call::optional_paths(
    std::string_view key) const {
  const common::Json* value = member(key);
  // Looked up here because decode would answer a missing key with an error. An empty array is not
  // absent: it goes on to read_path_list like any other value.
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  auto list = read_path_list(*value);
  if (!list) return common::fail(invalid(key, list.error()));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

common::Result<lib::AppState*> Call::state() const {
  if (services_.state == nullptr) {
    return common::fail(
        fmt::format("the application state is not available to command `{}`", command_));
  }
  return services_.state;
}

common::Result<const common::Clock*> Call::clock() const {
  TARNU_ASSIGN_OR_RETURN(const lib::AppState* const state, this->state());
  // The pointer is borrowed: it holds only as long as the state keeps this clock.
  return state->clock.get();
}

}  // namespace detail
}  // namespace commands
