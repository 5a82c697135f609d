// The JSON forms of the stored records: compact and pretty writers, value and text readers.
#include <algorithm>
#include <charconv>
#include <functional>
#include <type_traits>

#include <fmt/format.h>

#include "db/db.h"

namespace db {

using common::Result;

std::string default_extension_mappings() {
  return "jpeg:jpg";
}

// The initializer is positional, so its order has to follow the declaration order of
// ScheduleSettings. The four times share one type, and two of them swapped here would still
// compile.
ScheduleSettings schedule_of(const AppSettings& s) {
  return {s.schedule_enabled, s.schedule_times_per_day, s.schedule_time_1,
          s.schedule_time_2,  s.schedule_time_3,        s.schedule_time_4};
}

// Mirror of schedule_of: it overwrites the six schedule fields, absent times included, and leaves
// the rest of the settings as they were. A field added to ScheduleSettings has to be added in both
// functions, or it is lost on the way through.
void set_schedule(AppSettings& s, const ScheduleSettings& schedule) {
  s.schedule_enabled = schedule.schedule_enabled;
  s.schedule_times_per_day = schedule.schedule_times_per_day;
  s.schedule_time_1 = schedule.schedule_time_1;
  s.schedule_time_2 = schedule.schedule_time_2;
  s.schedule_time_3 = schedule.schedule_time_3;
  s.schedule_time_4 = schedule.schedule_time_4;
}

// ---- Writers -------------------------------------------------------------------------

namespace {

// An absent value becomes an explicit null, so the key is written either way; optional fields take
// that null back as absent in read_value. Both branches name Json because the conditional needs
// one common type.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The keys have to match those in options_fields. The reader skips keys it doesn't know, and none
// of these fields is required, so a key spelled differently here would lose its value on reading
// back without an error.
Json to_json(const RuleOptions& o) {
  Json j = Json::object();
  j["min_size"] = optional_json(o.min_size);
  j["max_size"] = optional_json(o.max_size);
  j["modified_after"] = optional_json(o.modified_after);
  j["modified_before"] = optional_json(o.modified_before);
  j["rename_template"] = o.rename_template;
  return j;
}

Json to_json(const Rule& r) {
  Json j = Json::object();
  j["id"] = optional_json(r.id);
  j["name"] = r.name;
  j["priority"] = r.priority;
  j["enabled"] = r.enabled;
  j["extensions"] = r.extensions;
  j["pattern"] = optional_json(r.pattern);
  j["destination"] = r.destination;
  j["action"] = r.action;
  j["folder_id"] = r.folder_id;
  j["notification_message"] = optional_json(r.notification_message);
  j["normalize_extensions"] = r.normalize_extensions;
  j["extension_mappings"] = r.extension_mappings;
  j["options"] = to_json(r.options);
  return j;
}

Json to_json(const WatchedFolder& f) {
  Json j = Json::object();
  j["id"] = optional_json(f.id);
  j["path"] = f.path;
  j["enabled"] = f.enabled;
  j["mode"] = f.mode;
  j["only_new"] = f.only_new;
  return j;
}

// append_compact_json writes the same record without going through this function. A key added,
// renamed or moved here has to change there too.
Json to_json(const ActionLog& l) {
  Json j = Json::object();
  j["id"] = optional_json(l.id);
  j["timestamp"] = common::format_rfc3339(l.timestamp, common::UtcSuffix::kZ);
  j["source_path"] = l.source_path;
  j["destination_path"] = optional_json(l.destination_path);
  j["action"] = l.action;
  j["file_name"] = l.file_name;
  j["file_type"] = l.file_type;
  j["undone"] = l.undone;
  j["run_id"] = optional_json(l.run_id);
  j["trigger"] = l.trigger;
  j["file_extension"] = l.file_extension;
  j["file_size"] = l.file_size;
  j["fingerprint"] = optional_json(l.fingerprint);
  return j;
}

// The schedule is flattened into the settings object, not nested under a key of its own, because
// settings_fields looks for the schedule keys beside the others.
Json to_json(const AppSettings& s) {
  Json j = Json::object();
  j["id"] = optional_json(s.id);
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["telemetry_enabled"] = s.telemetry_enabled;
  j["first_run"] = s.first_run;
  j["autostart"] = s.autostart;
  j["grace_period_seconds"] = s.grace_period_seconds;
  j["lock_check_enabled"] = s.lock_check_enabled;
  j["auto_update_enabled"] = s.auto_update_enabled;
  // The schedule fields close the record, in their own record's order.
  const Json schedule = to_json(schedule_of(s));
  // items() only refers to the object it walks, so the schedule needs a named variable that
  // outlives the loop; before C++23, calling items() on the temporary itself would leave the loop
  // reading a destroyed object.
  for (const auto& [key, value] : schedule.items()) j[key] = value;
  return j;
}

Json to_json(const ScheduleSettings& s) {
  Json j = Json::object();
  j["schedule_enabled"] = s.schedule_enabled;
  j["schedule_times_per_day"] = s.schedule_times_per_day;
  j["schedule_time_1"] = optional_json(s.schedule_time_1);
  j["schedule_time_2"] = optional_json(s.schedule_time_2);
  j["schedule_time_3"] = optional_json(s.schedule_time_3);
  j["schedule_time_4"] = optional_json(s.schedule_time_4);
  return j;
}

std::string compact_text(const Json& value) {
  // Texts are UTF-8 already (paths are stored as lossy text); replace keeps a stray
  // invalid byte from ever making a writer fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Differs from compact_text only in the indent of two blanks per level; an invalid byte becomes
// U+FFFD here as well, where the library's default handler would throw.
std::string rules_to_pretty_json(const std::vector<Rule>& rules) {
  return to_json(rules).dump(2, ' ', false, Json::error_handler_t::replace);
}

// ---- Compact text written straight -----------------------------------------------------

namespace {

// A text as compact_text writes a JSON string. Valid UTF-8 is copied with the library's
// escapes: the two-character ones, \u00xx in lower-case hex for the other control
// characters, nothing else. A text that is not valid UTF-8 (rare: paths are stored as
// lossy text) is left to the library itself, so that the bytes it replaces with U+FFFD
// stay exactly the ones it replaces.
void append_value(std::string& out, std::string_view text) {
  if (!common::is_valid_utf8(text)) {
    // The library's output brings its own quotes, so this branch must return before the ones below
    // are added.
    out += compact_text(Json(text));
    return;
  }
  out += '"';
  size_t copied = 0;  // the bytes before it are in `out` already
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII characters as
    // negative, below 0x20, and escape them as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs, not one by one. For a"b the quote at index 1 first flushes
    // the "a", copied moves to 2, the escape is added, and the final append brings the "b".
    out.append(text, copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr std::string_view kHex = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        // The array has no terminating zero, so its size has to be passed along.
        out.append(escape, sizeof escape);
      }
    }
  }
  // Copies what follows the last escape, or the whole text if nothing was escaped. When the text
  // ends in an escaped character, copied equals its size and nothing is added.
  out.append(text, copied);
  out += '"';
}

// As a non-template it wins over the integer template below, which would also accept a bool. A
// char pointer would land here too, since its conversion to bool ranks ahead of the one to
// string_view, so a literal has to be passed as a string_view.
void append_value(std::string& out, bool value) {
  out += value ? "true" : "false";
}

template <class Integer>
requires std::is_integral_v<Integer>
void append_value(std::string& out, Integer value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room and its error code needs no check.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// Has to stand after the other overloads: for built-in and standard library types, the call inside
// finds just the ones declared before it.
template <class T>
void append_value(std::string& out, const std::optional<T>& value) {
  if (value) {
    append_value(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

// Gives other files the string writer alone. It adds the quotes but no separators, so a caller
// that builds an array, as forget_removed_baseline does, places brackets and commas itself.
void append_compact_text(std::string& out, std::string_view text) {
  append_value(out, text);
}

// The separator doubles as the opening brace: it is '{' until the first member has been written
// and ',' from then on, so members a and b come out as {"a":1,"b":2. The key is copied without
// escaping and must therefore hold no quote, backslash or control character. The value has to be
// appended to the returned string before another member is opened.
std::string& CompactObject::open_member(std::string_view key) {
  out_ += separator_;
  separator_ = ',';
  out_ += '"';
  out_ += key;
  out_ += "\":";
  return out_;
}

CompactObject& CompactObject::member(std::string_view key, std::string_view text) {
  append_value(open_member(key), text);
  return *this;
}

// An absent text still gets its member, with null as the value, just as optional_json does in the
// tree writer.
CompactObject& CompactObject::member(std::string_view key, const std::optional<std::string>& text) {
  append_value(open_member(key), text);
  return *this;
}

CompactObject& CompactObject::member(std::string_view key, bool value) {
  append_value(open_member(key), value);
  return *this;
}

CompactObject& CompactObject::member(std::string_view key, int64_t value) {
  append_value(open_member(key), value);
  return *this;
}

CompactObject& CompactObject::member(std::string_view key, uint64_t value) {
  append_value(open_member(key), value);
  return *this;
}

CompactObject& CompactObject::member(std::string_view key, const std::optional<int64_t>& value) {
  append_value(open_member(key), value);
  return *this;
}

// Has to be called once, after the last member, since the members themselves never write the
// closing brace. If none was written, the separator is still '{' and the result is {}.
void CompactObject::end() {
  // An object without members is opened here.
  if (separator_ == '{') out_ += '{';
  out_ += '}';
}

// Appends the text that compact_text(to_json(l)) would give, without building a Json tree for it.
// The temporary CompactObject lives until the end of the whole chained expression, so end() still
// works on it.
void append_compact_json(std::string& out, const ActionLog& l) {
  // The keys of to_json(ActionLog), in its order.
  CompactObject(out)
      .member("id", l.id)
      .member("timestamp", common::format_rfc3339(l.timestamp, common::UtcSuffix::kZ))
      .member("source_path", l.source_path)
      .member("destination_path", l.destination_path)
      .member("action", l.action.text())
      .member("file_name", l.file_name)
      .member("file_type", l.file_type)
      .member("undone", l.undone)
      .member("run_id", l.run_id)
      .member("trigger", l.trigger.text())
      .member("file_extension", l.file_extension)
      .member("file_size", l.file_size)
      .member("fingerprint", l.fingerprint)
      .end();
}

// ---- Readers -------------------------------------------------------------------------

namespace {

// A reader failure with the JSON pointer of the value it concerns, so that the text
// reader can say where in the text it stands.
struct ReadError {
  std::string message;
  // Built up as the readers descend: "/2/options/min_size" is the min_size of the third rule in a
  // list. Empty means the whole document.
  std::string pointer;
};
template <class T>
using Read = tl::expected<T, ReadError>;

// How a field may be missing from the object form. A required one must be there, an optional one
// may be absent or null, and a defaulted one may be absent but hands a null to its reader.
enum class Presence { kRequired, kOptional, kDefaulted };

// One row of a record's field table. The key finds the row in the object form, while the row's
// index in the table is its position in the array form.
template <class Record>
struct Field {
  // A bare pointer that the static tables keep for the life of the program, so it has to point to
  // a string literal or something that lives as long.
  const char* key;
  Presence presence;
  // Reads a non-null value (or null for a field that must refuse it) into the record.
  std::function<Read<void>(const Json&, Record&, const std::string& pointer)> read;
};

// T is deduced from the member and from the reader, so a reader whose result differs from the
// member's type does not compile. On failure the member keeps its earlier value.
template <class Record, class T>
Field<Record> field(const char* key, Presence presence, T Record::*member,
                    Result<T> (*reader)(const Json&)) {
  return {key, presence,
          [member, reader](const Json& value, Record& record, const std::string& at) -> Read<void> {
            auto result = reader(value);
            if (!result) return tl::unexpected(ReadError{result.error(), at});
            record.*member = std::move(*result);
            return {};
          }};
}

// The reader yields a plain T, which the assignment wraps in the optional. It never has to handle
// null, because read_value returns before calling it.
template <class Record, class T>
Field<Record> optional_field(const char* key, std::optional<T> Record::*member,
                             Result<T> (*reader)(const Json&)) {
  return {key, Presence::kOptional,
          [member, reader](const Json& value, Record& record, const std::string& at) -> Read<void> {
            auto result = reader(value);
            if (!result) return tl::unexpected(ReadError{result.error(), at});
            record.*member = std::move(*result);
            return {};
          }};
}

// A word (db.h) from its JSON string.
template <class Word>
Result<Word> read_word(const Json& value) {
  // map leaves a failure of read_string as it is, so from_text runs only on an actual string.
  return common::read_string(value).map(
      [](const std::string& text) { return Word::from_text(text); });
}

// Limits for the array form of a record, checked before its values are matched to the field table.
// The maximum must not exceed the table's size, because read_record indexes the table by the
// position of the value.
struct Shape {
  const char* record_name;
  size_t min_values;  // for the array form
  size_t max_values;
};

// Ends the length error, for example "ScheduleSettings with 6 values" or "Rule with 9 to 13
// values".
std::string expected_values(const Shape& shape) {
  if (shape.min_values == shape.max_values) {
    return fmt::format("{} with {} values", shape.record_name, shape.max_values);
  }
  return fmt::format("{} with {} to {} values", shape.record_name, shape.min_values,
                     shape.max_values);
}

template <class Record>
Read<void> read_value(const Json& value, const Field<Record>& f, Record& record,
                      const std::string& pointer) {
  // Only optional fields take null; a field with a default refuses it like a wrong kind.
  if (value.is_null() && f.presence == Presence::kOptional) return {};
  return f.read(value, record, pointer);
}

// Reads a record from an object by key or from an array by position, and stops at the first
// failure. Fields that the input leaves out keep the values of a default-constructed Record. Keys
// that the table doesn't list are skipped without an error.
template <class Record>
Read<Record> read_record(const Json& value, const std::vector<Field<Record>>& fields,
                         const Shape& shape, const std::string& pointer) {
  Record record;
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      for (size_t k = 0; k < fields.size(); ++k) {
        if (key != fields[k].key) continue;
        // Marked before the value is read and whatever it is, so a required field given as null is
        // left to its reader to refuse and is not reported as missing.
        seen[k] = true;
        // The key can join the pointer unescaped: it has just matched a table key, and none of
        // those holds a '/' or '~', which JSON pointers would need escaped.
        TARNU_RETURN_IF_FAILED(read_value(member, fields[k], record, pointer + "/" + key));
        break;
      }
    }
    // Runs after the members that are present have been read, so a value of the wrong kind is
    // reported ahead of a missing field. The first gap in table order is named, with the record's
    // own pointer, as an absent field has no place in the text.
    for (size_t k = 0; k < fields.size(); ++k) {
      if (!seen[k] && fields[k].presence == Presence::kRequired) {
        return tl::unexpected(ReadError{fmt::format("missing field `{}`", fields[k].key), pointer});
      }
    }
    return record;
  }
  if (value.is_array()) {
    // Keeps fields[k] below within the table and also stands in for the check for missing fields.
    // A rule of 8 values fails with "invalid length 8, expected Rule with 9 to 13 values".
    if (value.size() < shape.min_values || value.size() > shape.max_values) {
      return tl::unexpected(ReadError{
          fmt::format("invalid length {}, expected {}", value.size(), expected_values(shape)),
          pointer});
    }
    // Value k goes to table row k. Rows beyond the end of a shorter array keep their defaults.
    for (size_t k = 0; k < value.size(); ++k) {
      TARNU_RETURN_IF_FAILED(
          read_value(value[k], fields[k], record, fmt::format("{}/{}", pointer, k)));
    }
    return record;
  }
  return tl::unexpected(ReadError{fmt::format("invalid type: {}, expected struct {}",
                                              common::describe_json(value), shape.record_name),
                                  pointer});
}

// The order of the rows is part of the format, because the array form is read by it; a new field
// belongs at the end, with the maximum of kOptionsShape raised. The table is built on the first
// call and shared by later ones.
const std::vector<Field<RuleOptions>>& options_fields() {
  static const std::vector<Field<RuleOptions>> fields = {
      optional_field("min_size", &RuleOptions::min_size, &common::read_u64),
      optional_field("max_size", &RuleOptions::max_size, &common::read_u64),
      optional_field("modified_after", &RuleOptions::modified_after, &common::read_string),
      optional_field("modified_before", &RuleOptions::modified_before, &common::read_string),
      field("rename_template", Presence::kDefaulted, &RuleOptions::rename_template,
            &common::read_string),
  };
  return fields;
}
// No option is required, so even an empty array is accepted and gives the defaults.
constexpr Shape kOptionsShape{"RuleOptions", 0, 5};

// The pointer of the enclosing value is passed on, so that an error inside the options of a rule
// is located at the option itself and not at the rule.
Read<RuleOptions> read_options(const Json& value, const std::string& pointer) {
  return read_record(value, options_fields(), kOptionsShape, pointer);
}

const std::vector<Field<Rule>>& rule_fields() {
  static const std::vector<Field<Rule>> fields = {
      optional_field("id", &Rule::id, &common::read_i64),
      field("name", Presence::kRequired, &Rule::name, &common::read_string),
      field("priority", Presence::kRequired, &Rule::priority, &common::read_i32),
      field("enabled", Presence::kRequired, &Rule::enabled, &common::read_bool),
      field("extensions", Presence::kRequired, &Rule::extensions, &common::read_string_list),
      optional_field("pattern", &Rule::pattern, &common::read_string),
      field("destination", Presence::kRequired, &Rule::destination, &common::read_string),
      field("action", Presence::kRequired, &Rule::action, &read_word<RuleAction>),
      field("folder_id", Presence::kRequired, &Rule::folder_id, &common::read_i64),
      optional_field("notification_message", &Rule::notification_message, &common::read_string),
      field("normalize_extensions", Presence::kDefaulted, &Rule::normalize_extensions,
            &common::read_bool),
      field("extension_mappings", Presence::kDefaulted, &Rule::extension_mappings,
            &common::read_string),
      {"options", Presence::kDefaulted,
       [](const Json& value, Rule& rule, const std::string& at) -> Read<void> {
         // The options are a record of their own, read by their own table, so the plain reader
         // functions don't fit and this row has its own lambda. Here `at` already ends in
         // "/options".
         TARNU_ASSIGN_OR_RETURN(rule.options, read_options(value, at));
         return {};
       }},
  };
  return fields;
}
// The ninth row, folder_id, is the last required one, so an array may stop there; the four rows
// after it are optional or defaulted. Moving a required field behind it means raising the minimum.
constexpr Shape kRuleShape{"Rule", 9, 13};

const std::vector<Field<AppSettings>>& settings_fields() {
  static const std::vector<Field<AppSettings>> fields = {
      optional_field("id", &AppSettings::id, &common::read_i64),
      field("language", Presence::kRequired, &AppSettings::language, &common::read_string),
      field("theme", Presence::kRequired, &AppSettings::theme, &common::read_string),
      field("telemetry_enabled", Presence::kRequired, &AppSettings::telemetry_enabled,
            &common::read_bool),
      field("first_run", Presence::kRequired, &AppSettings::first_run, &common::read_bool),
      field("autostart", Presence::kRequired, &AppSettings::autostart, &common::read_bool),
      field("grace_period_seconds", Presence::kRequired, &AppSettings::grace_period_seconds,
            &common::read_i64),
      field("lock_check_enabled", Presence::kRequired, &AppSettings::lock_check_enabled,
            &common::read_bool),
      field("auto_update_enabled", Presence::kRequired, &AppSettings::auto_update_enabled,
            &common::read_bool),
      field("schedule_enabled", Presence::kRequired, &AppSettings::schedule_enabled,
            &common::read_bool),
      field("schedule_times_per_day", Presence::kRequired, &AppSettings::schedule_times_per_day,
            &common::read_i64),
      optional_field("schedule_time_1", &AppSettings::schedule_time_1, &common::read_string),
      optional_field("schedule_time_2", &AppSettings::schedule_time_2, &common::read_string),
      optional_field("schedule_time_3", &AppSettings::schedule_time_3, &common::read_string),
      optional_field("schedule_time_4", &AppSettings::schedule_time_4, &common::read_string),
  };
  return fields;
}
// An array needs all 15 values, although the object form may omit the id and the times; in an
// array these are given as null instead.
constexpr Shape kSettingsShape{"AppSettings", 15, 15};

const std::vector<Field<ScheduleSettings>>& schedule_fields() {
  static const std::vector<Field<ScheduleSettings>> fields = {
      field("schedule_enabled", Presence::kRequired, &ScheduleSettings::schedule_enabled,
            &common::read_bool),
      field("schedule_times_per_day", Presence::kRequired,
            &ScheduleSettings::schedule_times_per_day, &common::read_i64),
      optional_field("schedule_time_1", &ScheduleSettings::schedule_time_1, &common::read_string),
      optional_field("schedule_time_2", &ScheduleSettings::schedule_time_2, &common::read_string),
      optional_field("schedule_time_3", &ScheduleSettings::schedule_time_3, &common::read_string),
      optional_field("schedule_time_4", &ScheduleSettings::schedule_time_4, &common::read_string),
  };
  return fields;
}
// As with the settings, an array must spell out absent times as null to reach the full six values.
constexpr Shape kScheduleShape{"ScheduleSettings", 6, 6};

// Drops the pointer, for callers that start from a Json value and have no text in which to locate
// it. The explicit moves matter: returning *read or its message plainly would copy them.
template <class T>
Result<T> message_only(Read<T> read) {
  if (!read) return common::fail(std::move(read.error().message));
  return std::move(*read);
}

// The error text of the text reader: the message and where its value stands.
std::string located(const ReadError& error, std::string_view text) {
  // If the position cannot be found, the message goes out alone, so the original error is never
  // lost.
  const auto at = common::json_position(text, error.pointer);
  if (!at) return error.message;
  return fmt::format("{} at line {} column {}", error.message, at->line, at->column);
}

}  // namespace

Result<Rule> rule_from_json(const Json& value) {
  return message_only(read_record(value, rule_fields(), kRuleShape, ""));
}

Result<AppSettings> settings_from_json(const Json& value) {
  return message_only(read_record(value, settings_fields(), kSettingsShape, ""));
}

Result<ScheduleSettings> schedule_from_json(const Json& value) {
  return message_only(read_record(value, schedule_fields(), kScheduleShape, ""));
}

// All or nothing: the first rule that cannot be read fails the whole text, and no partial list is
// returned.
Result<std::vector<Rule>> rules_from_text(std::string_view text) {
  TARNU_ASSIGN_OR_RETURN(const Json value, common::parse_json_text(text));
  if (!value.is_array()) {
    return common::fail(located(
        {fmt::format("invalid type: {}, expected a sequence", common::describe_json(value)), ""},
        text));
  }
  // Checked before memory is reserved and before a rule is read, so an oversized file costs no
  // more than its parsing.
  if (value.size() > kMaxRulesInFile) {
    return common::fail(fmt::format("A rules file may hold at most {} rules; this one holds {}",
                                    kMaxRulesInFile, value.size()));
  }
  std::vector<Rule> rules;
  rules.reserve(value.size());
  for (size_t k = 0; k < value.size(); ++k) {
    // Starts the pointer at the rule's zero-based index, so an error in the third rule is looked
    // up in the text under "/2".
    auto rule = read_record(value[k], rule_fields(), kRuleShape, fmt::format("/{}", k));
    if (!rule) return common::fail(located(rule.error(), text));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<RuleOptions> options_from_text(std::string_view text) {
  // The column's default, which every built-in rule keeps: every rule row of every file
  // is read through here, and an empty object reads as the defaults.
  if (text == "{}") return RuleOptions{};
  // Other spellings of an empty object, such as "{ }", take this longer way and end at the same
  // defaults.
  TARNU_ASSIGN_OR_RETURN(const Json parsed, common::parse_json_text(text));
  auto options = read_options(parsed, "");
  if (!options) return common::fail(located(options.error(), text));
  return std::move(*options);
}

// ---- Extension lists -----------------------------------------------------------------

namespace {

// Each piece of the entries split at ",", trimmed of Unicode white space and stripped of
// its leading dots, in order, empty ones included, repeats kept.
template <class Take>
void for_each_piece(const std::vector<std::string>& entries, Take&& take) {
  // An entry of printable ASCII without a comma or a leading dot, as the store writes
  // every entry, is a piece as it stands: there is nothing to split, trim or strip.
  const auto whole_piece = [](std::string_view entry) {
    // An empty entry counts as whole and is passed on as an empty piece. Bytes of non-ASCII
    // characters fail the range check whether char is signed or not, which sends their entry to
    // the slower path.
    return (entry.empty() || entry.front() != '.') &&
           std::ranges::all_of(entry, [](char c) { return c > ' ' && c < 0x7f && c != ','; });
  };
  for (const std::string& entry : entries) {
    if (whole_piece(entry)) {
      take(std::string_view(entry));
      continue;
    }
    size_t start = 0;
    // The <= yields the empty piece after a trailing comma: for "a," the second round starts at 2,
    // the size of the entry, and takes "". After that, start is 3 and the loop ends.
    while (start <= entry.size()) {
      size_t comma = entry.find(',', start);
      if (comma == std::string::npos) comma = entry.size();
      std::string_view piece =
          common::trim_white_space(std::string_view(entry).substr(start, comma - start));
      // Only leading dots go; trimming ran before, so blanks after the dots stay.
      while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
      // The piece is a view into the entry, so a callee has to copy whatever it wants to keep.
      take(piece);
      start = comma + 1;
    }
  }
}

// Whether the piece lower-cases to the text: ASCII is compared as it stands, anything
// else through full Unicode lower-casing.
bool lowers_to(std::string_view piece, std::string_view text) {
  // The text is compared as given and must be in lower case already: "JPG" matches "jpg", but no
  // piece can match "JPG".
  if (!common::is_ascii(piece)) return common::to_lower(piece) == text;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return piece.size() == text.size() &&
         std::ranges::equal(piece, text, [&](char a, char b) { return lower(a) == b; });
}

}  // namespace

// Gives the lower-cased pieces without empty ones or repeats, in the order of their first
// appearance. The entries ".JPG, png" and "jpg" become "jpg" and "png": the second entry repeats a
// piece that is already there.
std::vector<std::string> normalize_extensions(const std::vector<std::string>& entries) {
  std::vector<std::string> result;
  // One entry per comma at most: the list of a rule is read for every file.
  size_t pieces = 0;
  // An upper bound that saves the vector from growing: "a,b" and "c" count as 2 + 1 = 3. Dropped
  // repeats and empty pieces just leave room unused.
  for (const std::string& entry : entries) pieces += 1 + std::ranges::count(entry, ',');
  result.reserve(pieces);
  for_each_piece(entries, [&](std::string_view piece) {
    std::string normal = common::to_lower(piece);
    if (!normal.empty() && std::find(result.begin(), result.end(), normal) == result.end()) {
      result.push_back(std::move(normal));
    }
  });
  return result;
}

// Answers whether normalize_extensions(entries) would contain one of the texts, without building
// that list. The texts have to be lower-case and without a leading dot, or they cannot match.
bool normal_extensions_hold_any(const std::vector<std::string>& entries,
                                std::initializer_list<std::string_view> texts) {
  bool held = false;
  for_each_piece(entries, [&](std::string_view piece) {
    // for_each_piece has no way to stop early, so once a match is found the remaining pieces are
    // passed over here. Empty pieces are skipped because the normalized list leaves them out;
    // otherwise an empty text would match one.
    if (held || piece.empty()) return;
    held =
        std::ranges::any_of(texts, [&](std::string_view text) { return lowers_to(piece, text); });
  });
  return held;
}

}  // namespace db
