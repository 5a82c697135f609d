// The desktop program as a user's desktop runs it: started by WebKitWebDriver in a desktop
// of its own, its windows and pages driven through the driver, its commands called from
// the real page over the real bridge.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/common.h"
#include "db/db.h"
#include "lib/app_handle.h"
#include "support/desktop_session.h"
#include "support/fake_file_portal.h"
#include "support/fake_notification_server.h"
#include "support/fake_tray_host.h"
#include "support/loopback_socket.h"
#include "support/store_fixture.h"
#include "support/x_windows.h"

namespace {

using common::Json;
using testing_support::DesktopSession;
using testing_support::DesktopSetup;
using testing_support::eventually;
using namespace std::chrono_literals;

class DesktopProgramTest : public ::testing::Test {
 protected:
  void launch(const DesktopSetup& setup = {}) {
    auto started = session_.start(setup);
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // The result, or a failure with the error (and T's empty value).
  template <class T>
  T ok(common::Result<T> result) {
    if (result) return std::move(*result);
    ADD_FAILURE() << result.error();
    return T{};
  }

  // Leaves the driver on the program's window whose address ends in `suffix`.
  void switch_to(std::string_view suffix) {
    auto window = session_.switch_to_window_ending(suffix);
    ASSERT_TRUE(window.has_value()) << window.error();
  }

  // Leaves the test when the current window's page does not show.
  void wait_for_page() {
    auto shown = session_.wait_for_page();
    ASSERT_TRUE(shown.has_value()) << shown.error();
  }

  // The value of a command called from the current window's page.
  Json value_of(std::string_view command, const Json& args = Json::object()) {
    return ok(session_.value_of(command, args));
  }

  // Waits until the first-run work is done: the built-in rules are in place.
  void expect_first_run_work(const Json& folders) {
    Json rules;
    EXPECT_TRUE(eventually([&] {
      rules = value_of("get_rules_cmd");
      return rules.is_array() && rules.size() == 7;
    })) << rules.dump();
    Json watched = Json::array();
    for (const auto& folder : value_of("get_folders_cmd")) {
      watched.push_back({folder["path"], folder["mode"]});
    }
    EXPECT_EQ(watched, folders);
  }

  // The login item's command line, empty when there is none.
  std::string login_item_exec() const {
    std::ifstream entry(session_.config_home() / "autostart" / "tarnu.desktop");
    for (std::string line; std::getline(entry, line);) {
      if (line.starts_with("Exec=")) return line.substr(5);
    }
    return "";
  }

  // Starts recording the events that reach the current window's page, without passing
  // "add-folder-request" on to the page: the recorder takes that request itself. Call it
  // once the page has started, which sets the receiver that the recorder wraps. It
  // subscribes the window to `events` itself and returns once the program has taken the
  // subscriptions, so nothing sent from then on depends on when the page subscribes.
  void record_events(const std::vector<std::string>& events) {
    for (const auto& event : events) {
      const auto listening = session_.value_of("plugin:event|listen", {{"event", event}});
      ASSERT_TRUE(listening.has_value()) << listening.error();
    }
    auto installed = session_.driver().execute(R"JS(
      window.__seen = [];
      const page = window.__tarnuEvent;
      window.__tarnuEvent = (name, payload) => {
        if (name !== "add-folder-request") {
          window.__seen.push({ name, payload });
          page?.(name, payload);
          return;
        }
        window.webkit.messageHandlers.tarnu
          .postMessage({ cmd: "take_add_folder_request_cmd", args: {} })
          .then((reply) => window.__seen.push({ name, payload, taken: reply }));
      };
    )JS");
    ASSERT_TRUE(installed.has_value()) << installed.error();
  }

  // The events recorded so far in the current window.
  Json seen_events() { return script("return window.__seen ?? [];"); }

  // The value of a script run in the current window's page.
  Json script(std::string_view text, const Json& args = Json::array()) {
    return ok(session_.driver().execute(text, args));
  }

  // Clicks the enabled button of the current window's page whose text is `label`; false
  // while there is none.
  bool click(std::string_view label) {
    return script(R"JS(
      const button = [...document.querySelectorAll("button")].find(
        (candidate) => candidate.textContent.trim() === arguments[0] && !candidate.disabled);
      button?.click();
      return button !== undefined;
    )JS",
                  Json::array({label})) == true;
  }

  // Clicks the enabled checkbox whose label holds `text`; false while there is none.
  bool toggle(std::string_view text) {
    return script(R"JS(
      const label = [...document.querySelectorAll("label")].find(
        (candidate) => candidate.textContent.includes(arguments[0]));
      const box = label?.querySelector("input[type=checkbox]:enabled");
      box?.click();
      return !!box;
    )JS",
                  Json::array({text})) == true;
  }

  bool page_shows(std::string_view text) {
    return script("return document.body.innerText.includes(arguments[0]);", Json::array({text})) ==
           true;
  }

  // Sets the field of the current window's page that `target` names (its label's text, its
  // accessible label or a selector) to `value` as typing or choosing would, so that the page
  // hears of it; `enter` then presses Enter in it. False while there is no such field.
  bool fill(std::string_view target, std::string_view value, bool enter = false) {
    return script(R"JS(
      const [target, value, enter] = arguments;
      const label = [...document.querySelectorAll("label")].find(
        (candidate) => candidate.textContent.trim() === target);
      const field = label?.control ?? document.querySelector(`[aria-label="${CSS.escape(target)}"]`) ??
        document.querySelector(target);
      if (!field || field.disabled) return false;
      const select = field instanceof HTMLSelectElement;
      const prototype = select ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(prototype, "value").set.call(field, value);
      field.dispatchEvent(new Event(select ? "change" : "input", { bubbles: true }));
      if (enter) field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      return true;
    )JS",
                  Json::array({target, value, enter})) == true;
  }

  // Whether the current window's page draws in the dark theme.
  bool page_dark() {
    return script("return document.documentElement.classList.contains('dark');") == true;
  }

  // What the desktop wrote tells why most failures happened.
  void TearDown() override {
    if (HasFailure()) std::cerr << session_.logs();
  }

  DesktopSession session_;
};

// ---- First run -----------------------------------------------------------------------------

TEST_F(DesktopProgramTest, FirstRunOpensTheSettingsAndSetsUpLoginItemFolderAndRules) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  expect_first_run_work(Json::array({{session_.downloads().string(), "silent"}}));
  EXPECT_TRUE(login_item_exec().ends_with(" --autostart")) << login_item_exec();
}

TEST_F(DesktopProgramTest, FirstRunStartedByTheLoginItemOpensNoWindow) {
  ASSERT_NO_FATAL_FAILURE(launch({.args = {"--autostart"}}));
  expect_first_run_work(Json::array({{session_.downloads().string(), "silent"}}));
  EXPECT_TRUE(login_item_exec().ends_with(" --autostart")) << login_item_exec();
  // The settings window would have been asked for before the first command was served.
  const auto windows = ok(session_.window_urls());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].first, session_.main_window());
}

TEST_F(DesktopProgramTest, FirstRunWithoutADownloadsFolderWatchesNothing) {
  ASSERT_NO_FATAL_FAILURE(launch({.args = {}, .downloads_folder = false}));
  expect_first_run_work(Json::array());
}

// ---- Commands --------------------------------------------------------------------------------

TEST_F(DesktopProgramTest, CommandsOfThePageAnswerThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(launch({.args = {"--autostart"}}));
  const struct {
    const char* command;
    Json args;
    Json reply;
  } cases[] = {
      {"get_version_cmd", Json::object(), {{"ok", true}, {"value", {"0.2.1", "2026-09-27"}}}},
      {"nope", Json::object(), {{"ok", false}, {"error", "command nope not found"}}},
      // The answer's text reaches the page whole: quotes, line breaks, non-ASCII.
      {"say \"\n\u2028\u00fc\U0001F600",
       Json::object(),
       {{"ok", false}, {"error", "command say \"\n\u2028\u00fc\U0001F600 not found"}}},
      {"plugin:process|exit",
       Json::object(),
       {{"ok", false}, {"error", "Command plugin:process|exit not allowed by ACL"}}},
      {"plugin:updater|download_and_install",
       Json::object(),
       {{"ok", false},
        {"error",
         "invalid args `rid` for command `download_and_install`: command download_and_install "
         "missing required key rid"}}},
      {"plugin:updater|download_and_install",
       {{"rid", 7}},
       {{"ok", false}, {"error", "There is no update with the handle 7: check for updates again"}}},
  };
  for (const auto& [command, args, reply] : cases) {
    // The page's reply is a plain object: the order of its keys means nothing.
    EXPECT_EQ(nlohmann::json::parse(ok(session_.call(command, args)).dump()),
              nlohmann::json::parse(reply.dump()))
        << command << " " << args.dump();
  }
}

// A history of thousands of records, more than a megabyte of text, reaches the page whole
// and equal, whatever characters its names hold.
TEST_F(DesktopProgramTest, ALargeAnswerReachesThePageWholeWithEveryCharacter) {
  ASSERT_TRUE(session_.start_desktop().has_value());
  // One and two bytes a character in the script engine, past U+FFFF, a line separator,
  // quotes, a backslash and control characters.
  static const char* const kNames[] = {
      "plain.pdf",         "Überweisung résumé.pdf", "заметки.txt",
      "日本語.png",        "smile \U0001F600.jpg",   "line\u2028\"quoted\" back\\slash.pdf",
      "tab\tbell\x07.doc",
  };
  nlohmann::json expected;
  {
    const auto data = session_.home() / "data" / "tarnu";
    std::filesystem::create_directories(data);
    ASSERT_TRUE(db::init_db(data).has_value());
    for (size_t i = 0; i < 3000; ++i) {
      const std::string name = fmt::format("{} {}", i, kNames[i % std::size(kNames)]);
      auto log = testing_support::sample_log("/home/user/Downloads/" + name,
                                             "/home/user/Documents/" + name);
      log.file_name = name;
      ASSERT_TRUE(db::log_action(log).has_value());
    }
    auto logs = db::get_recent_logs(-1);
    ASSERT_TRUE(logs.has_value()) << logs.error();
    expected = nlohmann::json::parse(db::compact_text(db::to_json(*logs)));
  }
  ASSERT_TRUE(session_.start_program({"--autostart"}).has_value());
  const Json history = value_of("history_cmd", {{"filter", Json::object()}});
  ASSERT_EQ(history.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(nlohmann::json::parse(history[i].dump()), expected[i]) << "record " << i;
  }
}

// ---- Organizing ------------------------------------------------------------------------------

TEST_F(DesktopProgramTest, AFileDroppedIntoDownloadsIsOrganizedAndThePageHearsOfIt) {
  ASSERT_NO_FATAL_FAILURE(launch({.args = {"--autostart"}}));
  Json settings = value_of("get_settings_cmd");
  settings["grace_period_seconds"] = 0;
  value_of("update_settings_cmd", {{"settings", settings}});
  // The hidden window's page listens to "file-organized" once it has started.
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  ASSERT_NO_FATAL_FAILURE(record_events({"file-organized"}));

  const auto arriving = session_.home() / "report.pdf";
  testing_support::write_file(arriving, "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n");
  std::filesystem::rename(arriving, session_.downloads() / "report.pdf");

  const auto organized = session_.downloads() / "Documents" / "report.pdf";
  Json events;
  EXPECT_TRUE(eventually([&] {
    events = seen_events();
    return !events.empty();
  }));
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["name"], "file-organized");
  EXPECT_EQ(events[0]["payload"]["success"], true);
  EXPECT_EQ(events[0]["payload"]["file"], "report.pdf");
  EXPECT_EQ(events[0]["payload"]["destination"], organized.string());
  EXPECT_TRUE(std::filesystem::is_regular_file(organized));
  EXPECT_FALSE(std::filesystem::exists(session_.downloads() / "report.pdf"));
}

// ---- Review and history ----------------------------------------------------------------------

TEST_F(DesktopProgramTest, AReviewedFileIsMovedOnApprovalAndPutBackFromTheHistory) {
  ASSERT_NO_FATAL_FAILURE(launch({.args = {"--autostart"}}));
  const Json folders = value_of("get_folders_cmd");
  ASSERT_EQ(folders.size(), 1U) << folders.dump();
  value_of("update_folder_mode_cmd", {{"id", folders[0]["id"]}, {"mode", "manual"}});
  const auto approved = session_.downloads() / "approved.pdf";
  const auto kept = session_.downloads() / "kept.pdf";
  for (const auto& file : {approved, kept}) {
    testing_support::write_file(file, "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n");
  }

  value_of("show_popup_cmd");
  ASSERT_NO_FATAL_FAILURE(switch_to("#/popup"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  EXPECT_TRUE(eventually([&] { return page_shows("2 files waiting"); }));
  EXPECT_TRUE(eventually([&] { return click("Select all"); }));
  EXPECT_TRUE(eventually([&] { return click("Organize selected (2)"); }));

  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  EXPECT_TRUE(eventually([&] { return page_shows("2 selected"); }));
  EXPECT_TRUE(toggle("/kept.pdf"));
  EXPECT_TRUE(eventually([&] { return click("Review selected operations"); }));
  EXPECT_TRUE(eventually([&] { return click("Apply 1 operations"); }));
  EXPECT_TRUE(eventually([&] { return page_shows("Completed"); }));

  const auto moved = session_.downloads() / "Documents" / "approved.pdf";
  EXPECT_TRUE(std::filesystem::is_regular_file(moved));
  EXPECT_FALSE(std::filesystem::exists(approved));
  EXPECT_TRUE(std::filesystem::is_regular_file(kept));
  Json logs = value_of("get_logs_cmd", {{"limit", 50}});
  ASSERT_EQ(logs.size(), 1U) << logs.dump();
  EXPECT_EQ(logs[0]["file_name"], "approved.pdf");
  EXPECT_EQ(logs[0]["trigger"], "approved");
  EXPECT_EQ(logs[0]["destination_path"], moved.string());

  EXPECT_TRUE(click("History"));
  EXPECT_TRUE(eventually([&] { return toggle("approved.pdf"); }));
  EXPECT_TRUE(eventually([&] { return click("Review undo"); }));
  EXPECT_TRUE(eventually([&] { return click("Restore 1 files"); }));
  EXPECT_TRUE(eventually([&] { return page_shows("Operation results"); }));
  // A move links the new name before it unlinks the old one: both names for a moment.
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::is_regular_file(approved) && !std::filesystem::exists(moved);
  }));
  logs = value_of("get_logs_cmd", {{"limit", 50}});
  ASSERT_EQ(logs.size(), 1U) << logs.dump();
  EXPECT_EQ(logs[0]["undone"], true);
  EXPECT_TRUE(eventually([&] { return page_shows("Restored"); }));
}

// The settings window as a user works it: a folder and a rule added from the page, the grace
// period typed, a file organized by that rule; then a language and a theme chosen there reach
// the popup, hidden meanwhile, the next time it shows.
TEST_F(DesktopProgramTest, WhatTheSettingsPageSetsUpOrganizesAFileAndReachesThePopup) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto inbox = session_.home() / "Inbox";
  std::filesystem::create_directories(inbox);
  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  const auto settings_window = ok(session_.driver().window_handle());
  expect_first_run_work(Json::array({{session_.downloads().string(), "silent"}}));

  EXPECT_TRUE(eventually([&] { return click("General"); }));
  EXPECT_TRUE(eventually([&] { return fill("input[type=number]", "0", true); }));
  EXPECT_TRUE(
      eventually([&] { return value_of("get_settings_cmd")["grace_period_seconds"] == 0; }));

  EXPECT_TRUE(click("Watched Folders"));
  EXPECT_TRUE(eventually([&] { return fill("C:/Users/.../Downloads", inbox.string()); }));
  EXPECT_TRUE(fill("Mode for the new folder", "silent"));
  EXPECT_TRUE(eventually([&] { return click("Add Folder"); }));
  Json folders;
  EXPECT_TRUE(eventually([&] {
    folders = value_of("get_folders_cmd");
    return folders.size() == 2 && folders[1]["mode"] == "silent";
  })) << folders.dump();

  EXPECT_TRUE(click("Rules"));
  EXPECT_TRUE(eventually([&] { return click("Add Rule"); }));
  EXPECT_TRUE(eventually([&] { return fill("Name", "Notes"); }));
  EXPECT_TRUE(fill("Extensions", ".TXT"));
  EXPECT_TRUE(fill("Destination", "Notes"));
  EXPECT_TRUE(click("Save"));
  Json rules;
  EXPECT_TRUE(eventually([&] {
    rules = value_of("get_rules_cmd");
    return rules.size() == 8;
  })) << rules.dump();
  EXPECT_EQ(rules[0]["name"], "Notes");
  EXPECT_EQ(rules[0]["extensions"], Json({"txt"}));

  // A text file would go to the built-in documents rule but for the rule added above.
  const auto arriving = session_.home() / "note.txt";
  testing_support::write_file(arriving, "a note\n");
  std::filesystem::rename(arriving, inbox / "note.txt");
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::is_regular_file(inbox / "Notes" / "note.txt") &&
           !std::filesystem::exists(inbox / "note.txt");
  })) << session_.logs();

  value_of("show_popup_cmd");
  ASSERT_NO_FATAL_FAILURE(switch_to("#/popup"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  EXPECT_TRUE(eventually([&] { return page_shows("Open Downloads"); }));
  EXPECT_FALSE(page_dark());

  // The popup is hidden from the settings window, reached by its handle.
  const auto popup_shown = [&] {
    const auto windows = ok(testing_support::shown_top_levels(session_.environment()));
    return std::any_of(windows.begin(), windows.end(),
                       [](const auto& window) { return window.size == "300x420"; });
  };
  ASSERT_TRUE(session_.driver().switch_to_window(settings_window).has_value());
  value_of("close_popup");
  EXPECT_TRUE(eventually([&] { return !popup_shown(); }));
  EXPECT_TRUE(click("General"));
  EXPECT_TRUE(eventually([&] { return fill("Theme", "dark"); }));
  // One choice after the other, as a user makes them: the theme is stored before the
  // language is chosen. Set by script while the theme's save is being answered, the
  // language select was drawn again with the stored language before its handler read it.
  EXPECT_TRUE(eventually([&] { return value_of("get_settings_cmd")["theme"] == "dark"; }));
  EXPECT_TRUE(fill("Language", "de"));
  EXPECT_TRUE(eventually([&] {
    const auto settings = value_of("get_settings_cmd");
    return settings["language"] == "de" && settings["theme"] == "dark";
  }));
  EXPECT_EQ(value_of("get_settings_cmd")["grace_period_seconds"], 0);

  // Hidden all the while, the popup learns of the choices only by showing again.
  EXPECT_FALSE(popup_shown());
  value_of("show_popup_cmd");
  ASSERT_NO_FATAL_FAILURE(switch_to("#/popup"));
  EXPECT_TRUE(eventually([&] { return page_shows("Downloads öffnen") && page_dark(); }))
      << script(
             "return document.body.innerText + "
             "(document.documentElement.classList.contains('dark') ? ' DARK' : ' LIGHT') + "
             "document.visibilityState;")
             .dump();
}

// ---- Notifications ---------------------------------------------------------------------------

// The desktop opener of the test's desktop: it only notes what it was asked to open.
class FakeOpener {
 public:
  explicit FakeOpener(const std::filesystem::path& home)
      : folder_(home / "bin"), log_(home / "opened.txt") {
    std::filesystem::create_directories(folder_);
    testing_support::write_file(folder_ / "xdg-open",
                                "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_.string() + "'\n");
    std::filesystem::permissions(folder_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  // The search path that finds it first.
  std::string path_entry() const { return "PATH=" + folder_.string() + ":/usr/bin:/bin"; }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream log(log_);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path log_;
};

// A click on a notification opens its folder at once; nothing else does: not a
// notification left alone, closed or clicked twice, not a window's focus, not a stranger
// posing as the server, not a server that has since been replaced.
TEST_F(DesktopProgramTest, OnlyAClickOnAnOrganizedNotificationOpensItsFolder) {
  using testing_support::FakeNotificationServer;
  const FakeOpener opener(session_.home());
  std::unique_ptr<FakeNotificationServer> server;
  const auto start_server = [&](const std::string& bus) -> common::Status {
    auto started = FakeNotificationServer::start(bus, {"actions", "body-markup"});
    if (!started) return common::fail(started.error());
    server = std::move(*started);
    return {};
  };
  // The server answers the program's question at its start.
  ASSERT_TRUE(session_.start_desktop({.environment = {opener.path_entry()}}).has_value());
  ASSERT_TRUE(start_server(session_.bus_address()).has_value());
  ASSERT_TRUE(session_.start_program({"--autostart"}).has_value());
  Json settings = value_of("get_settings_cmd");
  settings["grace_period_seconds"] = 0;
  value_of("update_settings_cmd", {{"settings", settings}});

  // Each file arrives whole in the watched "silent" Downloads folder, as a download does.
  const auto organize = [&](const std::string& name) {
    const size_t before = server->shown().size();
    const auto arriving = session_.home() / name;
    testing_support::write_file(arriving, "content of " + name);
    std::filesystem::rename(arriving, session_.downloads() / name);
    if (!eventually([&] { return server->shown().size() == before + 1; })) {
      ADD_FAILURE() << "no notification for " << name;
      return FakeNotificationServer::Shown{};
    }
    return server->shown().back();
  };
  const auto folder = [&](const char* name) { return (session_.downloads() / name).string(); };

  const auto first = organize("Tom & <Jerry>.pdf");
  EXPECT_EQ(first.app_name, "Tarnu");
  // The installed desktop entry is org.tarnu.app.desktop.
  EXPECT_EQ(first.desktop_entry, "org.tarnu.app");
  EXPECT_EQ(first.summary, "Tarnu \u2013 click to open folder");
  EXPECT_EQ(first.body, "Tom &amp; &lt;Jerry&gt;.pdf \u2192 Documents");
  EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "Open folder"}));
  ASSERT_TRUE(server->invoke_action(first.id, "default").has_value());
  EXPECT_TRUE(eventually([&] { return !opener.opened().empty(); }));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{folder("Documents")});
  ASSERT_TRUE(server->invoke_action(first.id, "default").has_value());

  // Clicked only by a stranger, which opens nothing: had it opened the folder, the opener
  // would have written it long before the last folder opened below, where the test ends.
  const auto second = organize("holiday.png");
  ASSERT_TRUE(server->invoke_action_as_stranger(second.sender, second.id, "default").has_value());
  // Never clicked: a window that gains the focus, which asks for a folder to open, finds
  // none.
  value_of("show_popup_cmd");
  ASSERT_NO_FATAL_FAILURE(switch_to("#/popup"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  script("window.__focused = 0; window.addEventListener('focus', () => ++window.__focused);");
  value_of("close_popup");
  value_of("show_popup_cmd");
  EXPECT_TRUE(eventually([&] { return script("return window.__focused;") != 0; }));
  ASSERT_TRUE(server->close(second.id, 2).has_value());
  ASSERT_TRUE(server->invoke_action(second.id, "default").has_value());

  // The page's own notifications have nothing to open.
  value_of("show_notification", {{"title", "Tarnu"}, {"body", "Hello"}});
  EXPECT_TRUE(eventually([&] { return server->shown().size() == 3; }));
  EXPECT_EQ(server->shown().back().actions, std::vector<std::string>());

  // A server started anew counts its ids afresh: the old ones name none of ours.
  const auto third = organize("song.mp3");
  server.reset();
  ASSERT_TRUE(start_server(session_.bus_address()).has_value());
  ASSERT_TRUE(server->invoke_action(third.id, "default").has_value());
  const auto fourth = organize("notes.zip");
  ASSERT_TRUE(server->invoke_action(fourth.id, "default").has_value());
  EXPECT_TRUE(eventually([&] { return opener.opened().size() >= 2; }));
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{folder("Documents"), folder("Archives")}));
}

// ---- Later launches --------------------------------------------------------------------------

TEST_F(DesktopProgramTest, ALaterLaunchEndsAndRaisesThePopup) {
  ASSERT_NO_FATAL_FAILURE(launch({.args = {"--autostart"}}));
  value_of("show_popup_cmd");
  ASSERT_NO_FATAL_FAILURE(switch_to("#/popup"));
  const auto visibility = [&] { return script("return document.visibilityState;"); };
  EXPECT_TRUE(eventually([&] { return visibility() == "visible"; }));
  value_of("close_popup");
  EXPECT_TRUE(eventually([&] { return visibility() == "hidden"; }));

  EXPECT_EQ(ok(session_.launch_again({}, session_.home())), 0);
  EXPECT_TRUE(eventually([&] { return visibility() == "visible"; }));
}

// A window the user closes is gone for the program too: the next request makes a new
// one, and never a second.
TEST_F(DesktopProgramTest, ASettingsWindowClosedByTheUserIsMadeAgainOnTheNextRequest) {
  ASSERT_NO_FATAL_FAILURE(launch());  // a first run opens the settings window
  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  const std::string first = ok(session_.driver().window_handle());
  (void)session_.driver().execute("window.close();");
  // The driver's current window is the one going away; the hidden page asks from now on.
  ASSERT_TRUE(session_.driver().switch_to_window(session_.main_window()).has_value());
  // A window that goes away while the list is read fails the read: the next try reads again.
  const auto settings_windows = [&]() -> std::optional<std::vector<std::string>> {
    auto urls = session_.window_urls();
    if (!urls) return std::nullopt;
    std::vector<std::string> handles;
    for (const auto& [handle, url] : *urls) {
      if (url.ends_with("#/settings")) handles.push_back(handle);
    }
    return handles;
  };
  const auto settings_windows_are = [&](size_t count) {
    const auto handles = settings_windows();
    return handles && handles->size() == count;
  };
  EXPECT_TRUE(eventually([&] { return settings_windows_are(0); }));

  value_of("show_review_cmd", {{"paths", Json::array()}});
  value_of("show_review_cmd", {{"paths", Json::array({"/a"})}});
  EXPECT_TRUE(eventually([&] { return settings_windows_are(1); }));
  const auto again = settings_windows();
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1U);
  EXPECT_NE(again->front(), first);
}

// Plans made by a page that the user closed can never be applied: the program drops them
// with the window, so closed windows never use up the open previews.
TEST_F(DesktopProgramTest, APlanOfAClosedSettingsWindowGoesWithIt) {
  ASSERT_NO_FATAL_FAILURE(launch());  // a first run opens the settings window
  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  // Called past the page, so that the page itself knows of no plan to discard.
  for (int i = 0; i < 32; ++i) value_of("preview_cmd", {{"paths", nullptr}});
  const Json refused = ok(session_.call("preview_cmd", {{"paths", nullptr}}));
  EXPECT_EQ(refused.value("error", ""), "Too many open previews. Close an older preview.");

  (void)session_.driver().execute("window.close();");
  ASSERT_TRUE(session_.driver().switch_to_window(session_.main_window()).has_value());
  Json reply;
  EXPECT_TRUE(eventually([&] {
    reply = ok(session_.call("preview_cmd", {{"paths", nullptr}}));
    return reply.value("ok", false);
  })) << reply.dump();
}

TEST_F(DesktopProgramTest, ALaterLaunchHandsOverAFolderToTheSettingsWindow) {
  // A first run leaves the settings window open, so its page can listen before the
  // hand-over.
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  ASSERT_NO_FATAL_FAILURE(record_events({"add-folder-request"}));

  const auto work = session_.home() / "work";
  std::filesystem::create_directories(work / "Inbox");
  std::filesystem::create_directories(session_.home() / "Elsewhere");
  const struct {
    std::string argument;
    std::filesystem::path expected;
  } cases[] = {
      {(session_.home() / "Elsewhere").string(), session_.home() / "Elsewhere"},
      // Resolved against the later launch's own folder, not the running program's.
      {"Inbox", work / "Inbox"},
  };
  size_t handed_over = 0;
  for (const auto& [argument, expected] : cases) {
    EXPECT_EQ(ok(session_.launch_again({"--add-folder", argument}, work)), 0);
    ++handed_over;
    Json events;
    EXPECT_TRUE(eventually([&] {
      events = seen_events();
      return events.size() >= handed_over;
    })) << argument;
    ASSERT_EQ(events.size(), handed_over) << events.dump();
    const Json& event = events.back();
    EXPECT_EQ(event["name"], "add-folder-request");
    EXPECT_EQ(event["taken"]["ok"], true) << argument;
    EXPECT_EQ(event["taken"]["value"], expected.string()) << argument;
  }
}

// ---- Origins ---------------------------------------------------------------------------------

// A web server on the loopback address that records what is asked of it and answers a
// page that would call a command.
class RecordingServer {
 public:
  RecordingServer() {
    const auto socket = testing_support::listen_on_loopback(8);
    if (!socket) throw std::runtime_error(socket.error());
    listener_ = socket->fd;
    port_ = socket->port;
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The first line of every request so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[1024];
      pollfd readable{client, POLLIN, 0};
      const ssize_t got =
          ::poll(&readable, 1, 1000) > 0 ? ::read(client, request, sizeof request) : 0;
      const std::string text(request, got > 0 ? static_cast<size_t>(got) : 0);
      // WebKit opens a connection ahead of a navigation it was asked for, before the
      // navigation is decided on; only what is asked over it counts.
      if (!text.empty()) {
        std::lock_guard lock(mutex_);
        requests_.push_back(text.substr(0, text.find("\r\n")));
      }
      const std::string page =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
          "<script>window.webkit?.messageHandlers?.tarnu?.postMessage({cmd: 'get_version_cmd'})"
          "</script>";
      (void)::write(client, page.data(), page.size());
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST_F(DesktopProgramTest, NoOtherOriginRunsInAWindowOrReachesTheBridge) {
  ASSERT_NO_FATAL_FAILURE(launch({.args = {"--autostart"}}));
  RecordingServer server;
  const auto dropped = session_.home() / "dropped.html";
  testing_support::write_file(dropped, "<script>document.title = 'dropped';</script>");
  auto& driver = session_.driver();
  const std::string page = ok(driver.current_url());
  script("window.__stayed = true;");

  // Frames of other origins, and a blank frame of the page's own, whose script world the
  // bridge never enters.
  script(R"JS(
    for (const [id, src] of arguments[0]) {
      const frame = document.createElement("iframe");
      frame.id = id;
      if (src) frame.src = src;
      document.body.appendChild(frame);
    }
  )JS",
         Json::array({Json::array({Json::array({"web", server.url("/frame")}),
                                   Json::array({"file", "file://" + dropped.string()}),
                                   Json::array({"blank", nullptr})})}));

  // The program says each navigation it refuses. The frames asked before the navigations
  // below, and a frame of files is stopped by the page's process at once, so once both
  // navigations are refused, no frame loads any more.
  const auto refusals = [&](const std::string& target) {
    const std::string logs = session_.logs();
    const std::string line = "[shell] refused to leave the page for " + target + "\n";
    size_t count = 0;
    for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) {
      ++count;
    }
    return count;
  };
  // A refused navigation never loads: the driver gives up on it after its page-load timeout.
  const auto timed = driver.set_timeouts(std::nullopt, 1000ms);
  ASSERT_TRUE(timed.has_value()) << timed.error();
  for (const std::string& target : {server.url("/"), "file://" + dropped.string()}) {
    const size_t before = refusals(target);
    EXPECT_FALSE(driver.navigate(target).has_value()) << target;
    EXPECT_TRUE(eventually([&] { return refusals(target) > before; })) << target;
    EXPECT_EQ(ok(driver.current_url()), page) << target;
    EXPECT_EQ(script("return window.__stayed === true;"), true) << target;
  }

  EXPECT_EQ(server.requests(), std::vector<std::string>());
  // A refused frame keeps its blank document, or never gets one.
  EXPECT_EQ(script(R"JS(
    return ["web", "file", "blank"].map((id) => {
      const frame = document.getElementById(id).contentWindow;
      return [id, frame?.location.href ?? null, typeof frame?.webkit];
    });
  )JS"),
            Json::parse(R"([["web", "about:blank", "undefined"], ["file", null, "undefined"],
                            ["blank", "about:blank", "undefined"]])"));
  EXPECT_EQ(ok(session_.call("get_version_cmd"))["ok"], true);
}

// Each file of the page answers with its content type, as a fetch of the page sees it; a
// path that names no file answers the skeleton.
TEST_F(DesktopProgramTest, EveryFileOfThePageIsServedWithItsContentType) {
  ASSERT_NO_FATAL_FAILURE(launch({.args = {"--autostart"}}));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  const Json answers = ok(session_.driver().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const path = (url) => new URL(url).pathname;
    const files = [
      ["root", "/"],
      ["skeleton", "/index.html"],
      ["script", path(document.querySelector("script[type=module]").src)],
      ["style sheet", path(document.querySelector("link[rel=stylesheet]").href)],
      ["icon", path(document.querySelector("link[rel=icon]").href)],
      ["logo", "/tarnulogo.png"],
      ["no such file", "/assets/missing.js"],
    ];
    Promise.all(files.map(async ([name, file]) => {
      const response = await fetch(file);
      return [name, response.headers.get("Content-Type"), (await response.blob()).type];
    })).then(done, (error) => done(String(error)));
  )JS"));
  EXPECT_EQ(answers, Json::parse(R"([
    ["root", "text/html", "text/html"],
    ["skeleton", "text/html", "text/html"],
    ["script", "text/javascript", "text/javascript"],
    ["style sheet", "text/css", "text/css"],
    ["icon", "image/svg+xml", "image/svg+xml"],
    ["logo", "image/png", "image/png"],
    ["no such file", "text/html", "text/html"]
  ])"))
      << answers.dump();
}

// ---- Windows ---------------------------------------------------------------------------------

TEST_F(DesktopProgramTest, PopupAndSettingsWindowsHaveTheirSizes) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  const auto inner = [&] { return script("return [window.innerWidth, window.innerHeight];"); };
  EXPECT_TRUE(eventually([&] { return inner() == Json({900, 650}); })) << inner().dump();
  const auto settings_rect = ok(session_.driver().window_rect());
  EXPECT_EQ(settings_rect.width, 900);
  EXPECT_EQ(settings_rect.height, 650);

  value_of("show_popup_cmd");
  ASSERT_NO_FATAL_FAILURE(switch_to("#/popup"));
  EXPECT_TRUE(eventually([&] { return inner() == Json({300, 420}); })) << inner().dump();
  const auto popup_rect = ok(session_.driver().window_rect());
  EXPECT_EQ(popup_rect.width, 300);
  EXPECT_EQ(popup_rect.height, 420);

  // No window manager runs here, so only the window's own hints tell its decorations.
  const auto windows = ok(testing_support::shown_top_levels(session_.environment()));
  std::vector<std::pair<std::string, bool>> decorated;
  for (const auto& window : windows) decorated.emplace_back(window.size, window.decorated);
  std::sort(decorated.begin(), decorated.end());
  EXPECT_EQ(decorated,
            (std::vector<std::pair<std::string, bool>>{{"300x420", false}, {"900x650", true}}));
}

// The processes of this desktop (those with its display in their environment) whose
// name starts with `name`.
std::vector<pid_t> desktop_processes(const std::vector<std::string>& environment,
                                     std::string_view name) {
  std::string display;
  for (const auto& entry : environment) {
    if (entry.starts_with("DISPLAY=")) display = entry;
  }
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (!comm.starts_with(name)) continue;
    std::stringstream environ_text;
    environ_text << std::ifstream(entry.path() / "environ").rdbuf();
    std::string variable;
    while (std::getline(environ_text, variable, '\0')) {
      if (variable == display) found.push_back(std::stoi(pid));
    }
  }
  return found;
}

// Whether the desktop shows a top-level window of `size` ("WIDTHxHEIGHT").
bool window_shown(const std::vector<std::string>& environment, std::string_view size) {
  const auto windows = testing_support::shown_top_levels(environment);
  return windows &&
         std::ranges::any_of(*windows, [&](const auto& window) { return window.size == size; });
}

// The pages share one web process. While it has shown none of them, the window that a
// first run opens loads its page only once the hidden page has its document: begun
// together, WebKit's network process may end the web process with every page in it. The
// web process is held from its start until the window is there, so that both pages have
// been asked for before it can load either.
TEST_F(DesktopProgramTest, TheFirstRunsWindowLoadsOnceTheHiddenPageHasItsDocument) {
  ASSERT_TRUE(session_.start_desktop().has_value());
  const auto& environment = session_.environment();
  std::thread holder([&] {
    std::vector<pid_t> web;
    eventually([&] {
      web = desktop_processes(environment, "WebKitWebProces");
      return !web.empty();
    });
    for (const pid_t pid : web) ::kill(pid, SIGSTOP);
    // The start registers the login item right after it opens the window.
    eventually([&] { return !login_item_exec().empty(); });
    for (const pid_t pid : web) ::kill(pid, SIGCONT);
  });
  const auto started = session_.start_program({});
  holder.join();
  ASSERT_TRUE(started.has_value()) << started.error();

  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  const Json settings_began = script("return performance.timeOrigin;");
  ASSERT_TRUE(session_.driver().switch_to_window(session_.main_window()).has_value());
  // A page's document is made as its load commits.
  const Json main_made = script("return performance.timing.domLoading;");
  ASSERT_TRUE(settings_began.is_number() && main_made.is_number())
      << settings_began << " " << main_made;
  EXPECT_GE(settings_began.get<double>(), main_made.get<double>());
}

// ---- Keyboard ---------------------------------------------------------------------------------

// A keyboard alone reaches every date and time field of the settings with real Tab presses,
// in the order they are shown, and sets them part by part (hour, then Tab, then minute).
TEST_F(DesktopProgramTest, RealKeyPressesReachAndSetTheDateAndTimeFields) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  const auto keys = [&](const std::vector<std::string>& pressed) {
    const auto done = testing_support::press_keys(session_.environment(), "900x650", pressed);
    ASSERT_TRUE(done.has_value()) << done.error();
  };
  const auto focused = [&] {
    return script(R"JS(
      const field = document.activeElement;
      return `${field.closest("label")?.textContent.trim() ?? ""} ${field.type ?? ""}`;
    )JS");
  };
  const auto focus = [&](std::string_view label) {
    ASSERT_EQ(script(R"JS(
      const label = [...document.querySelectorAll("label")].find(
        (candidate) => candidate.textContent.trim() === arguments[0]);
      label?.control.focus();
      return document.activeElement === label?.control;
    )JS",
                     Json::array({label})),
              true)
        << label;
  };

  // The tab edits the schedule that the page loaded, and one that reaches the page later
  // replaces the edit: a stored schedule of its own, shown by a page loaded after it was
  // stored, says that the page has it.
  Json schedule = value_of("get_schedule_cmd");
  schedule["schedule_times_per_day"] = 2;
  value_of("update_schedule_cmd", {{"schedule", schedule}});
  (void)session_.driver().execute("location.reload();");
  EXPECT_TRUE(eventually([&] {
    return click("General") && script(R"JS(
      const label = [...document.querySelectorAll("label")].find(
        (candidate) => candidate.textContent.trim() === "Times per day");
      return label?.control.value;
    )JS") == "2";
  }));
  EXPECT_TRUE(eventually([&] { return fill("Times per day", "4"); }));
  EXPECT_TRUE(eventually(
      [&] { return script("return document.querySelectorAll('input[type=time]').length;") == 4; }));
  ASSERT_NO_FATAL_FAILURE(focus("Times per day"));
  for (int slot = 1; slot <= 4; ++slot) {
    ASSERT_NO_FATAL_FAILURE(keys({"Tab"}));
    EXPECT_TRUE(eventually([&] { return focused() == fmt::format("Time {} time", slot); }))
        << focused();
    ASSERT_NO_FATAL_FAILURE(keys({"0", std::to_string(slot), "Tab", "4", "5"}));
  }
  ASSERT_NO_FATAL_FAILURE(keys({"Tab"}));
  EXPECT_TRUE(eventually([&] { return focused() == " submit" || focused() == " button"; }))
      << focused();
  EXPECT_TRUE(eventually([&] {
    return script(
               "return [...document.querySelectorAll('input[type=time]')].map((f) => f.value);") ==
           Json({"01:45", "02:45", "03:45", "04:45"});
  }));

  EXPECT_TRUE(eventually([&] { return click("History"); }));
  EXPECT_TRUE(eventually([&] { return fill("Extension", ""); }));
  ASSERT_NO_FATAL_FAILURE(focus("Extension"));
  ASSERT_NO_FATAL_FAILURE(keys({"Tab"}));
  EXPECT_TRUE(eventually([&] { return focused() == "From (local time) datetime-local"; }))
      << focused();
  // Month, day, year, hour and minute, each part left with Tab.
  ASSERT_NO_FATAL_FAILURE(keys({"0", "3", "Tab", "1", "4", "Tab", "2", "0", "2", "6", "Tab", "1",
                                "5", "Tab", "4", "5", "Tab"}));
  EXPECT_TRUE(eventually([&] { return focused() == "To (local time) datetime-local"; }))
      << focused();
  EXPECT_EQ(script("return document.querySelector('input[type=datetime-local]').value;"),
            "2026-03-14T15:45");
}

// ---- Tray ------------------------------------------------------------------------------------

TEST_F(DesktopProgramTest, TheTrayItemOpensThePopupOnALeftClickAndTheReviewFromItsMenu) {
  ASSERT_TRUE(session_.start_desktop().has_value());
  auto host = testing_support::FakeTrayHost::start(session_.bus_address());
  ASSERT_TRUE(host.has_value()) << host.error();
  ASSERT_TRUE(session_.start_program({"--autostart"}).has_value());
  const std::string item = ok((*host)->wait_for_item());
  ASSERT_FALSE(item.empty());

  using Entry = testing_support::FakeTrayHost::MenuEntry;
  std::vector<std::pair<std::string, std::string>> menu;
  for (const Entry& entry : ok((*host)->menu(item))) menu.emplace_back(entry.label, entry.type);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Organize Now", ""}, {"Settings", ""}, {"", "separator"}, {"Quit", ""}};
  EXPECT_EQ(menu, expected);
  EXPECT_EQ(ok((*host)->property_text(item, "ItemIsMenu")), "false");
  EXPECT_EQ(ok((*host)->property_text(item, "Status")), "'Active'");
  EXPECT_EQ(ok((*host)->tooltip(item)), "Tarnu");
  std::vector<int> sides;
  for (const auto& pixmap : ok((*host)->icon(item))) {
    EXPECT_EQ(pixmap.width, pixmap.height);
    EXPECT_EQ(pixmap.bytes, static_cast<size_t>(pixmap.width * pixmap.height * 4));
    sides.push_back(pixmap.width);
  }
  EXPECT_EQ(sides, (std::vector<int>{16, 22, 24, 32, 48, 64}));

  ASSERT_TRUE((*host)->activate(item).has_value());
  ASSERT_NO_FATAL_FAILURE(switch_to("#/popup"));
  EXPECT_TRUE(eventually([&] { return script("return document.visibilityState;") == "visible"; }));

  // A host that leaves the menu to the item gets it drawn where it points.
  const auto popups = [&] {
    size_t count = 0;
    for (const auto& window : ok(testing_support::shown_top_levels(session_.environment(), true))) {
      count += window.popup ? 1 : 0;
    }
    return count;
  };
  const size_t before = popups();
  ASSERT_TRUE((*host)->context_menu(item).has_value());
  EXPECT_TRUE(eventually([&] { return popups() == before + 1; }));

  ASSERT_TRUE((*host)->click_menu(item, "Organize Now").has_value());
  ASSERT_NO_FATAL_FAILURE(switch_to("#/settings"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  EXPECT_TRUE(eventually([&] {
    return script("return document.querySelector('section[aria-label]')?.ariaLabel;") ==
           "Review queue";
  }));

  // Files waiting for the user's review are counted in the tooltip.
  ASSERT_TRUE(session_.driver().switch_to_window(session_.main_window()).has_value());
  const Json folders = value_of("get_folders_cmd");
  ASSERT_EQ(folders.size(), 1U) << folders.dump();
  value_of("update_folder_mode_cmd", {{"id", folders[0]["id"]}, {"mode", "manual"}});
  testing_support::write_file(session_.downloads() / "waiting.txt", "for review\n");
  EXPECT_TRUE(eventually([&] { return (*host)->tooltip(item) == "Tarnu \u2013 1 file waiting"; }))
      << ok((*host)->tooltip(item));

  // A language chosen in the settings reaches the menu at once, as the host reads it.
  Json settings = value_of("get_settings_cmd");
  settings["language"] = "de";
  value_of("update_settings_cmd", {{"settings", settings}});
  const auto labels = [&] {
    std::vector<std::string> texts;
    for (const Entry& entry : ok((*host)->menu(item))) texts.push_back(entry.label);
    return texts;
  };
  EXPECT_TRUE(eventually([&] {
    return labels() ==
           std::vector<std::string>{"Jetzt organisieren", "Einstellungen", "", "Beenden"};
  })) << testing::PrintToString(labels());
}

// The popup opens by the tray icon: below an icon on a panel at the top of the screen,
// moved in from the screen's edges, and by the pointer when the host does not say where
// the icon is. The panel is there before the program starts, as a desktop's is.
TEST_F(DesktopProgramTest, ThePopupOpensNextToTheTrayIconInsideTheWorkArea) {
  using testing_support::Panel;
  ASSERT_TRUE(session_.start_desktop().has_value());
  auto panel = Panel::show(session_.environment(), Panel::Edge::kTop, 32);
  ASSERT_TRUE(panel.has_value()) << panel.error();
  auto host = testing_support::FakeTrayHost::start(session_.bus_address());
  ASSERT_TRUE(host.has_value()) << host.error();
  ASSERT_TRUE(session_.start_program({"--autostart"}).has_value());
  const std::string item = ok((*host)->wait_for_item());
  ASSERT_FALSE(item.empty());

  // The screen is 1280 x 800 and the popup 300 x 420; the work area starts below the panel.
  const struct {
    const char* what;
    lib::ScreenPoint click;
    lib::ScreenPoint pointer;
    lib::ScreenPoint expected;
  } cases[] = {
      {"an icon at the right end of the panel", {1270, 10}, {0, 0}, {980, 32}},
      {"an icon at the left end of the panel", {4, 16}, {0, 0}, {0, 32}},
      {"an icon in the middle of the panel", {640, 20}, {0, 0}, {490, 32}},
      {"a host that does not say where, the pointer low on the screen",
       {0, 0},
       {700, 700},
       {550, 280}},
  };
  const auto popup_at = [&]() -> std::optional<lib::ScreenPoint> {
    for (const auto& window : ok(testing_support::shown_top_levels(session_.environment()))) {
      if (window.size == "300x420") return lib::ScreenPoint{window.x, window.y};
    }
    return std::nullopt;
  };
  for (const auto& c : cases) {
    if (c.click == lib::ScreenPoint{0, 0}) {
      ASSERT_TRUE(testing_support::move_pointer(session_.environment(), c.pointer.x, c.pointer.y)
                      .has_value());
    }
    ASSERT_TRUE((*host)->activate(item, c.click.x, c.click.y).has_value());
    EXPECT_TRUE(eventually([&] { return popup_at() == c.expected; }))
        << c.what << ": "
        << (popup_at() ? fmt::format("{},{}", popup_at()->x, popup_at()->y)
                       : std::string("not shown"));
  }
}

// The first popup appears only once its page has drawn its first view: while the pages'
// web process cannot run, a click on the icon shows nothing, and the popup comes as soon
// as its page can draw.
TEST_F(DesktopProgramTest, ThePopupAppearsOnlyOnceItsPageHasDrawnItsFirstView) {
  ASSERT_TRUE(session_.start_desktop().has_value());
  auto host = testing_support::FakeTrayHost::start(session_.bus_address());
  ASSERT_TRUE(host.has_value()) << host.error();
  ASSERT_TRUE(session_.start_program({"--autostart"}).has_value());
  const std::string item = ok((*host)->wait_for_item());
  const auto web_processes = desktop_processes(session_.environment(), "WebKitWebProces");
  ASSERT_EQ(web_processes.size(), 1u);
  const pid_t web = web_processes.front();
  const auto popup_shown = [&] { return window_shown(session_.environment(), "300x420"); };

  ASSERT_EQ(::kill(web, SIGSTOP), 0);
  const auto clicked = (*host)->activate(item);
  // Each call to the item is served after the one before it, and the click's window
  // requests before the next call's answer.
  const auto after = (*host)->tooltip(item);
  const bool shown_early = popup_shown();
  ASSERT_EQ(::kill(web, SIGCONT), 0);
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_FALSE(shown_early);

  EXPECT_TRUE(eventually(popup_shown));
  ASSERT_NO_FATAL_FAILURE(switch_to("#/popup"));
  EXPECT_EQ(script("return document.getElementById('root').children.length > 0;"), true);
}

// A desktop whose tray host starts after the program still gets the item, in the language
// stored when the program started; "Quit" ends the program with status 0.
TEST_F(DesktopProgramTest, ATrayHostThatStartsLaterGetsTheItemAndQuitEndsTheProgram) {
  ASSERT_TRUE(session_.start_desktop().has_value());
  {
    const auto data = session_.home() / "data" / "tarnu";
    std::filesystem::create_directories(data);
    ASSERT_TRUE(db::init_db(data).has_value());
    auto settings = db::get_settings();
    ASSERT_TRUE(settings.has_value());
    settings->language = "de";
    ASSERT_TRUE(db::update_settings(*settings).has_value());
  }
  auto program = session_.start_program_directly({"--autostart"}, session_.home());
  ASSERT_TRUE(program.has_value()) << program.error();
  const auto log = session_.home() / "direct-launch.log";
  EXPECT_TRUE(eventually([&] {
    std::error_code missing;
    return std::filesystem::exists(log, missing) &&
           testing_support::read_file(log).find("[tray] No tray host") != std::string::npos;
  }));

  auto host = testing_support::FakeTrayHost::start(session_.bus_address());
  ASSERT_TRUE(host.has_value()) << host.error();
  const std::string item = ok((*host)->wait_for_item());
  std::vector<std::string> labels;
  for (const auto& entry : ok((*host)->menu(item))) labels.push_back(entry.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Jetzt organisieren", "Einstellungen", "", "Beenden"}));

  // The program may end before its answer to the click leaves.
  (void)(*host)->click_menu(item, "Beenden");
  EXPECT_EQ(program->wait(15s), 0);
}

// A logout, kill or Ctrl-C (SIGHUP, SIGTERM, SIGINT) ends the program as Quit does: with
// status 0 and a normal end's bookkeeping, not killed where it stands.
TEST_F(DesktopProgramTest, ASignalToEndEndsTheProgramAsQuitDoes) {
  ASSERT_TRUE(session_.start_desktop().has_value());
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    const std::string log = fmt::format("signal-{}.log", number);
    auto program = session_.start_program_directly({"--autostart"}, session_.home(), log);
    ASSERT_TRUE(program.has_value()) << program.error();
    // It says so once its main loop runs, in which the signal is handled.
    EXPECT_TRUE(eventually([&] {
      std::error_code missing;
      return std::filesystem::exists(session_.home() / log, missing) &&
             testing_support::read_file(session_.home() / log).find("[tray] No tray host") !=
                 std::string::npos;
    }));
    program->signal(number);
    EXPECT_EQ(program->wait(15s), 0);
  }
}

// ---- File dialogs ----------------------------------------------------------------------------

// GTK hands the dialogs to the desktop's portal when asked to; the test's portal answers
// for the user.
TEST_F(DesktopProgramTest, FileDialogsAnswerThePagesCallWithTheChosenFiles) {
  launch({.args = {"--autostart"}, .environment = {"GTK_USE_PORTAL=1"}});
  auto started = testing_support::FakeFilePortal::start(session_.bus_address());
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& portal = **started;
  wait_for_page();
  const std::string folder = session_.downloads().string();
  const std::string export_file = (session_.home() / "my rules.json").string();

  portal.answer_with({folder});
  EXPECT_EQ(value_of("plugin:dialog|open",
                     {{"options", {{"directory", true}, {"title", "Add a folder"}}}}),
            Json(folder));
  portal.answer_with({export_file});
  EXPECT_EQ(value_of("plugin:dialog|save",
                     {{"options",
                       {{"defaultPath", (session_.home() / "tarnu-rules.json").string()},
                        {"filters", {{{"name", "Rules"}, {"extensions", {"json"}}}}}}}}),
            Json(export_file));
  portal.answer_with({folder, export_file});
  // Both files, in whichever order the toolkit lists them.
  Json both = value_of("plugin:dialog|open", {{"options", {{"multiple", true}}}});
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, Json({folder, export_file}));
  portal.answer_with({});  // the user cancels
  EXPECT_EQ(value_of("plugin:dialog|open"), Json(nullptr));
  EXPECT_EQ(ok(session_.call("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}))["error"],
            "invalid args `multiple` for command `open`: invalid type: string \"yes\", expected "
            "a boolean");
  EXPECT_EQ(ok(session_.call("plugin:dialog|open", {{"options", "yes"}}))["error"],
            "invalid args `options` for command `open`: invalid type: string \"yes\", expected "
            "a record of dialog options");

  // A folder chooser without a title of its own says what it chooses, in the stored
  // language, and starts in the home folder.
  for (const std::string language : {"en", "de"}) {
    Json settings = value_of("get_settings_cmd");
    settings["language"] = language;
    value_of("update_settings_cmd", {{"settings", settings}});
    portal.answer_with({folder});
    EXPECT_EQ(value_of("plugin:dialog|open", {{"options", {{"directory", true}}}}), Json(folder));
  }

  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 6U);
  for (const auto& [at, title] :
       {std::pair{4, "Choose a folder"}, std::pair{5, "Ordner auswählen"}}) {
    EXPECT_EQ(requests[at].title, title);
    EXPECT_EQ(requests[at].options.value("current_folder", ""), session_.home().string());
  }
  // Where the page names no start of its own, a file chooser keeps the toolkit's.
  EXPECT_FALSE(requests[2].options.contains("current_folder"));
  EXPECT_EQ(requests[0].method, "OpenFile");
  EXPECT_EQ(requests[0].title, "Add a folder");
  EXPECT_EQ(requests[0].options.value("directory", false), true);
  EXPECT_EQ(requests[1].method, "SaveFile");
  EXPECT_EQ(requests[1].options.value("current_name", ""), "tarnu-rules.json");
  // Extensions match in any letter case.
  EXPECT_EQ(requests[1].options["filters"], Json::parse(R"([["Rules", ["*.[jJ][sS][oO][nN]"]]])"));
  EXPECT_EQ(requests[2].options.value("multiple", false), true);

  // A folder chooser starts in the folder the page names, else the nearest one above it
  // that exists, else (a relative name) the home folder.
  const struct {
    std::string named;
    std::string start;
  } starts[] = {
      {folder, folder},
      {folder + "/Sorted/{year}", folder},
      {"Sorted", session_.home().string()},
  };
  for (const auto& [named, start] : starts) {
    portal.answer_with({folder});
    value_of("plugin:dialog|open", {{"options", {{"directory", true}, {"defaultPath", named}}}});
    EXPECT_EQ(portal.requests().back().options.value("current_folder", ""), start) << named;
  }
}

}  // namespace
