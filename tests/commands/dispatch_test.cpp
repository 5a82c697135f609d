/*
 * Sends commands by name with JSON argument text and checks what comes back: a value, an error
 * text, or no answer at all for an unknown name. The fixture's `call` catches the answer in a
 * callback, and `value_of` and `error_of` build on it and assert which outcome occurred. Commands
 * and direct `db::` calls work on the same store, so a test can write through one and check
 * through the other. The fixture's services hold no pool, so its commands must answer before
 * `handle_command` returns; the test of escaping exceptions builds its own services with a pool
 * and waits on a future.
 */
#include <stdlib.h>

#include <functional>
#include <future>
#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "support/store_fixture.h"
#include "watcher/watcher.h"

namespace commands {
namespace {

using common::Json;
using testing::HasSubstr;

class Dispatch : public testing_support::StoreTest {
 protected:
  // The answer of one call, or nothing when the name is no command.
  std::optional<Answer> call(std::string_view name, const std::string& args = "{}") {
    // The callback writes to this local by reference, so the answer has to arrive before
    // `handle_command` returns.
    std::optional<Answer> answer;
    const bool taken = handle_command(name, Json::parse(args), services_,
                                      [&](Answer a) { answer = std::move(a); });
    // Checks both directions: an accepted name has been answered by now, and a refused one has not
    // been answered.
    EXPECT_EQ(taken, answer.has_value()) << name;
    return answer;
  }
  // The error text of a call that must fail.
  std::string error_of(std::string_view name, const std::string& args = "{}") {
    // Two layers are unpacked here: the optional says whether the name was a command, the Answer
    // inside it whether the command succeeded. EXPECT does not leave the function, so the return
    // repeats the test and gives "" instead of reading an error that is not there.
    auto answer = call(name, args);
    EXPECT_TRUE(answer && !answer->has_value()) << name << " " << args;
    return answer && !answer->has_value() ? answer->error() : "";
  }
  Json value_of(std::string_view name, const std::string& args = "{}") {
    auto answer = call(name, args);
    // A failed call returns a null Json, which equals the `Json(nullptr)` many tests expect. This
    // check is therefore what reports the failure in those tests; the caller's comparison alone
    // would pass.
    EXPECT_TRUE(answer && answer->has_value())
        << name << " " << args << ": " << (answer && !*answer ? answer->error() : "");
    return answer && answer->has_value() ? (*answer)->json() : Json();
  }

  // Has to stay above `services_`, which keeps its address: members are built in declaration order
  // and destroyed in reverse.
  lib::AppState state_;
  Services services_{std::make_shared<lib::HeadlessApp>(), &state_, nullptr, ""};
};

// A clock whose every reading throws, as a fault deep inside a command's work would.
class ThrowingClock final : public common::Clock {
 public:
  explicit ThrowingClock(std::function<void()> raise) : raise_(std::move(raise)) {}
  common::MonotonicTime monotonic_now() const override {
    raise_();
    // Reached only if `raise_` returns; the functions given to this clock below throw, so no
    // reading is ever delivered.
    return {};
  }
  common::UtcTime utc_now() const override {
    raise_();
    return {};
  }

 private:
  std::function<void()> raise_;
};

TEST_F(Dispatch, NamesMatchExactly) {
  EXPECT_TRUE(call("get_rules_cmd").has_value());
  // Each name misses the real one in a single way: a capital letter, a trailing space, a missing
  // suffix, or no text at all.
  for (const char* name : {"Get_rules_cmd", "get_rules_cmd ", "get_rules", ""}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  EXPECT_EQ(command_not_found_text("nope"), "command nope not found");
}

TEST_F(Dispatch, ArgumentDecodingErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The frame is the same in each text: the top-level key, the command, then the reason. 5.0 is
  // refused although it is a whole number, because the parser keeps it as floating point. An array
  // has no keys, so `[1,2]` reads as a missing `path`. In the last case the fault lies inside the
  // rule object, yet the key named is the outer `rule`.
  const Case cases[] = {
      {"delete_rule_cmd", "{}",
       "invalid args `id` for command `delete_rule_cmd`: command delete_rule_cmd missing required "
       "key id"},
      {"delete_rule_cmd", R"({"id":"5"})",
       "invalid args `id` for command `delete_rule_cmd`: invalid type: string \"5\", expected a "
       "64-bit signed integer"},
      {"delete_rule_cmd", R"({"id":5.0})",
       "invalid args `id` for command `delete_rule_cmd`: invalid type: floating point `5.0`, "
       "expected a 64-bit signed integer"},
      {"delete_rule_cmd", R"({"id":null})",
       "invalid args `id` for command `delete_rule_cmd`: invalid type: null, expected a 64-bit "
       "signed integer"},
      {"import_rules_cmd", R"({"path":"/x","replace":1})",
       "invalid args `replace` for command `import_rules_cmd`: invalid type: integer `1`, expected "
       "a boolean"},
      {"import_rules_cmd", R"([1,2])",
       "invalid args `path` for command `import_rules_cmd`: command import_rules_cmd missing "
       "required key path"},
      {"add_rule_cmd", R"({"rule":{"name":"x"}})",
       "invalid args `rule` for command `add_rule_cmd`: missing field `priority`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.args;
  // The refused `add_rule_cmd` above must not have stored a partial rule.
  EXPECT_TRUE(db::get_rules()->empty());
}

// The system's calls end a path at its first NUL: "/srv/a\u0000b" would stand for /srv/a.
TEST_F(Dispatch, PathArgumentsHoldingANulAreRefused) {
  // The folder really exists, so a path cut at the NUL would name something the commands can work
  // on, and the mistake would show as a success instead of a missing folder.
  const auto folder = data_dir_ / "a";
  std::filesystem::create_directory(folder);
  // The NUL is added as a counted string because a plain literal would end at it.
  const Json cut = folder.string() + std::string(1, '\0') + "b";
  // `dump` quotes the string and writes the NUL as an escape, which is the form the error text
  // shows.
  const std::string reason =
      "invalid value: string " + cut.dump() + ", expected a path without NUL characters";
  struct Case {
    const char* command;
    const char* key;
    Json args;
  };
  // Commands taking a list are covered too; "/ok" comes first in one of them so that the check has
  // to go past the first item.
  const Case cases[] = {
      {"add_folder_cmd", "path", {{"path", cut}, {"mode", "silent"}}},
      {"export_rules_cmd", "path", {{"path", cut}}},
      {"import_rules_cmd", "path", {{"path", cut}, {"replace", true}}},
      {"scan_folder_cmd", "path", {{"path", cut}}},
      {"import_archive_cmd", "path", {{"path", cut}}},
      {"open_folder_cmd", "path", {{"path", cut}}},
      {"load_tarnuignore_cmd", "folderPath", {{"folderPath", cut}}},
      {"save_tarnuignore_cmd", "folderPath", {{"folderPath", cut}, {"patterns", Json::array()}}},
      {"scan_selected_files_cmd", "paths", {{"paths", {"/ok", cut}}}},
      {"show_review_cmd", "paths", {{"paths", {cut}}}},
      {"preview_cmd", "paths", {{"paths", {cut}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.command, c.args.dump()),
              fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.command, reason));
  }
  // A cut path would leave traces in these two places: a watched row from `add_folder_cmd` and an
  // ignore file written into the real folder.
  EXPECT_TRUE(db::get_watched_folders()->empty());
  EXPECT_FALSE(std::filesystem::exists(folder / ".tarnuignore"));
}

TEST_F(Dispatch, RuleCommandsAnswerRecordsAndStoreTexts) {
  const std::string rule =
      R"({"name":"Docs","priority":2,"enabled":true,"extensions":[".PDF"],"destination":"D","action":"move","folder_id":0})";
  // The unknown key `extra` is ignored. The answer 1 is the id that the deletion below uses.
  EXPECT_EQ(value_of("add_rule_cmd", R"({"rule":)" + rule + R"(,"extra":true})"), Json(1));
  const Json rules = value_of("get_rules_cmd");
  ASSERT_EQ(rules.size(), 1u);
  // ".PDF" went in and "pdf" comes out: the leading dot is dropped and the letters are lowered.
  EXPECT_EQ(rules[0]["extensions"], Json::parse(R"(["pdf"])"));
  // Keys keep the order they were written in; sorted by name, "action" would come first.
  EXPECT_EQ(rules[0].begin().key(), "id");
  // A blank name is a valid string, so it passes the decoding of arguments and is refused by the
  // later validation, whose text has a different form.
  EXPECT_EQ(
      error_of(
          "add_rule_cmd",
          R"({"rule":{"name":" ","priority":1,"enabled":true,"extensions":["a"],"destination":"D","action":"move","folder_id":0}})"),
      "Invalid parameter name: validation.name");
  EXPECT_EQ(value_of("delete_rule_cmd", R"({"id":1})"), Json(nullptr));
  EXPECT_EQ(value_of("get_rules_cmd"), Json::array());
}

TEST_F(Dispatch, ExportAndImportTheRulesFile) {
  const auto file = data_dir_ / "tarnu-rules.json";
  ASSERT_TRUE(db::insert_default_rules().has_value());
  const Json path = {{"path", file.string()}};
  EXPECT_EQ(value_of("export_rules_cmd", path.dump()), Json(nullptr));
  const std::string exported = testing_support::read_file(file);
  EXPECT_EQ(exported, db::rules_to_pretty_json(*db::get_rules()));

  // With `replace` the seven imported rules take the place of the seven present; added to them
  // they would make fourteen.
  Json import = {{"path", file.string()}, {"replace", true}};
  EXPECT_EQ(value_of("import_rules_cmd", import.dump()), Json(7));
  EXPECT_EQ(db::get_rules()->size(), 7u);

  testing_support::write_file(
      file,
      R"([{"name":"Bad","priority":1,"enabled":true,"extensions":["tar.gz"],"destination":"D","action":"move","folder_id":0}])");
  // Three ways to fail follow: a rule that does not validate, JSON of the wrong shape, and a file
  // that is not there. All are sent with `replace` set, and the count of seven at the end shows
  // that a failed import does not remove the old rules.
  EXPECT_EQ(error_of("import_rules_cmd", import.dump()), "validation.extensions");
  testing_support::write_file(file, R"({"name":"x"})");
  EXPECT_THAT(error_of("import_rules_cmd", import.dump()), HasSubstr("line 1 column"));
  import["path"] = (data_dir_ / "missing.json").string();
  EXPECT_EQ(error_of("import_rules_cmd", import.dump()), "No such file or directory (os error 2)");
  EXPECT_EQ(db::get_rules()->size(), 7u);

  // An empty list imported with `replace` clears the table, which sets up the export of no rules:
  // exactly "[]", without a line break.
  ASSERT_TRUE(db::import_rules({}, true).has_value());
  EXPECT_EQ(value_of("export_rules_cmd", path.dump()), Json(nullptr));
  EXPECT_EQ(testing_support::read_file(file), "[]");
}

TEST_F(Dispatch, ScheduleIsClampedAndKeepsTheOtherSettings) {
  // Prepares one column the schedule command must keep, the language, and one it must overwrite:
  // the third time is absent from the schedule sent below, so it has to read back as null.
  exec_sql("UPDATE settings SET language='de', schedule_time_3='20:00'");
  struct Case {
    int64_t sent;
    int64_t stored;
  };
  // The stored count lies between 1 and 4: 0 and -3 are raised to 1, 9 is lowered to 4, and 2
  // stays as it is.
  for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{9, 4}, Case{2, 2}}) {
    Json schedule = {{"schedule_enabled", true},
                     {"schedule_times_per_day", c.sent},
                     {"schedule_time_1", "08:00"}};
    EXPECT_EQ(value_of("update_schedule_cmd", Json{{"schedule", schedule}}.dump()), Json(nullptr));
    EXPECT_EQ(
        value_of("get_schedule_cmd"),
        Json::parse(
            R"({"schedule_enabled":true,"schedule_times_per_day":)" + std::to_string(c.stored) +
            R"(,"schedule_time_1":"08:00","schedule_time_2":null,"schedule_time_3":null,"schedule_time_4":null})"));
  }
  EXPECT_EQ(value_of("get_settings_cmd")["language"], "de");
}

TEST_F(Dispatch, SettingsAndLogsRoundTrip) {
  Json settings = value_of("get_settings_cmd");
  // The whole object must read back as sent, 7 included, so the limit of 4 that
  // `update_schedule_cmd` applies does not act on this command.
  settings["schedule_times_per_day"] = 7;
  settings["theme"] = "dark";
  EXPECT_EQ(value_of("update_settings_cmd", Json{{"settings", settings}}.dump()), Json(nullptr));
  EXPECT_EQ(value_of("get_settings_cmd"), settings);
  EXPECT_EQ(value_of("get_logs_cmd", R"({"limit":-1})"), Json::array());
  EXPECT_EQ(value_of("get_stats_cmd"), Json::array());
  EXPECT_EQ(value_of("clear_logs_cmd"), Json(nullptr));
  // Leading dots and capitals in the extension are accepted, while a date without a time is
  // refused by validation and a query of the wrong type by the decoding of arguments.
  EXPECT_EQ(value_of("history_cmd", R"({"filter":{"extension":"..JPG"}})"), Json::array());
  EXPECT_EQ(error_of("history_cmd", R"({"filter":{"from":"2026-03-01"}})"), "validation.date");
  EXPECT_EQ(error_of("history_cmd", R"({"filter":{"query":5}})"),
            "invalid args `filter` for command `history_cmd`: invalid type: integer `5`, expected "
            "a string");
}

// A bound far past the clock's range once overflowed while it was read: the command
// never answered, or answered with this year's records.
TEST_F(Dispatch, HistoryTakesBoundsFarPastTheClocksRange) {
  db::ActionLog log =
      testing_support::sample_log("/home/u/Downloads/a.pdf", "/home/u/Documents/a.pdf");
  // A fixed time in 2026 puts the record between the two extreme bounds, whenever the test runs.
  log.timestamp = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  ASSERT_TRUE(db::log_action(log).has_value());
  struct Case {
    const char* filter;
    size_t records;
  };
  // A start in 9999 or an end in year 1 leaves the record out, giving 0; a start in year 1 or an
  // end in 9999 lets it in, giving 1.
  for (const auto& [filter, records] :
       {Case{R"({"from":"9999-12-31T23:59:59Z"})", 0}, Case{R"({"to":"0001-01-01T00:00:00Z"})", 0},
        Case{R"({"from":"0001-01-01T00:00:00Z"})", 1},
        Case{R"({"to":"9999-12-31T23:59:59Z"})", 1}}) {
    EXPECT_EQ(value_of("history_cmd", fmt::format(R"({{"filter":{}}})", filter)).size(), records)
        << filter;
  }
}

// The history is written record by record into the answer's text; the page receives
// exactly the text of the records' JSON forms, as a tree of them would write it.
TEST_F(Dispatch, HistoryAndLatestRecordsAnswerTheTextATreeOfTheirRecordsWrites) {
  // These names need care when written as JSON: quotes, a tab, a backslash, control characters,
  // bytes that are not UTF-8, and letters outside ASCII.
  const std::vector<std::string> names = {"a.pdf",
                                          "Überweisung \"März\".PDF",
                                          "tab\there\\back.pdf",
                                          "\x01\x1f ctl.pdf",
                                          "not utf-8 \xFF\xC3.pdf",
                                          "заметки.txt"};
  for (size_t k = 0; k < names.size(); ++k) {
    db::ActionLog log;
    log.timestamp = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(k);
    log.source_path = "/home/u/Downloads/" + names[k];
    // The optional fields are set on some records only, so that their absent form is compared as
    // well: destination and fingerprint for even k, the run id for k = 0 and 3.
    if (k % 2 == 0) log.destination_path = "/home/u/Documents/" + names[k];
    log.action = k % 2 == 0 ? db::RuleAction("move") : db::RuleAction("delete");
    log.file_name = names[k];
    log.file_type = "Documents";
    log.trigger = "manual";
    log.file_extension = k == 5 ? "txt" : "pdf";
    log.file_size = k * 1000;
    if (k % 3 == 0) log.run_id = fmt::format("run-{}", k);
    if (k % 2 == 0) log.fingerprint = std::string(64, 'a');
    ASSERT_TRUE(db::log_action(log).has_value());
  }
  for (const std::string filter :
       {R"({})", R"({"extension":"PDF"})", R"({"query":"über"})", R"({"query":"nothing"})"}) {
    const auto records = operations::history(*operations::history_filter_from_text(filter));
    ASSERT_TRUE(records.has_value()) << records.error();
    const auto answer = call("history_cmd", fmt::format(R"({{"filter":{}}})", filter));
    ASSERT_TRUE(answer && answer->has_value()) << filter;
    // Compares text, not parsed values, so a difference in key order, spacing or escaping fails
    // the test.
    EXPECT_EQ((*answer)->text(), db::compact_text(db::to_json(*records))) << filter;
  }
  // With six records stored, the limits cover none, one, part of them, and more than there are.
  for (const int limit : {0, 1, 4, 100}) {
    const auto records = db::get_recent_logs(limit);
    ASSERT_TRUE(records.has_value()) << records.error();
    const auto answer = call("get_logs_cmd", fmt::format(R"({{"limit":{}}})", limit));
    ASSERT_TRUE(answer && answer->has_value()) << limit;
    EXPECT_EQ((*answer)->text(), db::compact_text(db::to_json(*records))) << limit;
  }
}

TEST_F(Dispatch, DefaultsWatchOnlyARealDownloadsFolder) {
  testing_support::TempDir home;
  // Points the lookup of the downloads folder at an empty home, so that the result does not depend
  // on the account running the test.
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(value_of("initialize_defaults_cmd"), Json(nullptr));
  EXPECT_TRUE(db::get_watched_folders()->empty());  // never the home folder itself
  // The rules are added even though no folder could be.
  EXPECT_EQ(db::get_rules()->size(), 7u);

  std::filesystem::create_directories(home / "Downloads");
  EXPECT_EQ(value_of("initialize_defaults_cmd"), Json(nullptr));
  const auto folders = db::get_watched_folders();
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ(folders->at(0).path, (home / "Downloads").string());
  EXPECT_EQ(folders->at(0).mode.text(), "silent");
  // The third run tries to store the same path again; the table refuses it and the store's text
  // comes back unchanged.
  EXPECT_EQ(error_of("initialize_defaults_cmd"), "UNIQUE constraint failed: watched_folders.path");
}

// An exception that escapes a command's work becomes the command's error text, on the
// calling thread (the scan) as on the pool (the preview): the call is answered once, the
// locks the work took are free again, and the program goes on.
TEST_F(Dispatch, AnEscapingExceptionIsTheCommandsErrorOnBothPaths) {
  struct Case {
    std::string command;
    std::function<void()> raise;
    std::string reason;
  };
  const auto runtime_error = [] { throw std::runtime_error("the clock cannot be read"); };
  // An int is not derived from `std::exception`, so it has no message to report and only a catch
  // of everything can stop it.
  const auto other = [] { throw 42; };
  const Case cases[] = {
      {"scan_folder_cmd", runtime_error, "the clock cannot be read"},
      {"scan_folder_cmd", other, "an exception of an unknown type"},
      {"preview_cmd", runtime_error, "the clock cannot be read"},
      {"preview_cmd", other, "an exception of an unknown type"},
  };
  // All cases share the single worker, so a preview that ended it by its exception would leave the
  // next preview unanswered.
  BlockingPool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.reason);
    auto clock = std::make_shared<ThrowingClock>(c.raise);
    watcher::WatcherOptions options;
    options.clock = clock;
    lib::AppState state(options);
    const Services services{std::make_shared<lib::HeadlessApp>(), &state, &pool, ""};
    int answers = 0;
    std::promise<Answer> answered;
    ASSERT_TRUE(handle_command(c.command, Json{{"path", data_dir_.path().string()}}, services,
                               [&](Answer a) {
                                 // Counted before the promise is set, so that the count is visible
                                 // to this thread once `get` returns, even if the answer came from
                                 // the pool.
                                 ++answers;
                                 answered.set_value(std::move(a));
                               }));
    const Answer answer = answered.get_future().get();
    EXPECT_EQ(answer,
              tl::unexpected(fmt::format("The command `{}` failed: {}", c.command, c.reason)));
    EXPECT_EQ(answers, 1);
    // Succeeds only if the lock has already been given back when the answer arrives. It is
    // released at once so that the next case can take it.
    ASSERT_TRUE(operations::OPERATION_LOCK.try_lock());
    operations::OPERATION_LOCK.unlock();
  }
  EXPECT_EQ(value_of("get_rules_cmd"), Json::array());
}

TEST_F(Dispatch, SmallFixedAnswers) {
  EXPECT_EQ(value_of("explorer_integration_status_cmd"), Json::parse("[false,false]"));
  EXPECT_EQ(error_of("explorer_integration_cmd", R"({"enabled":true})"),
            "Explorer integration is available on Windows");
  // Version and date are literals here and have to change together with those the command reports.
  EXPECT_EQ(value_of("get_version_cmd"), Json::parse(R"(["0.2.1","2026-09-27"])"));
  EXPECT_THAT(value_of("greet", R"({"name":""})").get<std::string>(), HasSubstr("Hello, !"));
  EXPECT_EQ(
      value_of("load_tarnuignore_cmd", Json{{"folderPath", data_dir_.path().string()}}.dump()),
      Json::array());
}

}  // namespace
}  // namespace commands
