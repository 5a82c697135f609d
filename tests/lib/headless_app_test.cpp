/*
 * Checks the app that stands in for a desktop: it performs no real requests but records each as a
 * JSON object, hands it to an optional observer and keeps the resulting state of windows, tray,
 * login item and exit. Tests send requests and then compare the history lists with the state. With
 * a streamed history the lists stay empty and only the observer sees the requests, while the state
 * is kept either way. Requests may come from several threads at once.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/headless_app.h"

namespace lib {
namespace {

using common::Json;

TEST(HeadlessApp, RecordsEveryRequestInOrderAndShowsEachToTheObserver) {
  std::vector<Json> seen;
  HeadlessApp app([&seen](const Json& record) { seen.push_back(record); });

  app.emit("file-detected", {{"file", "a.pdf"}, {"folder", "/home/u/Downloads"}});
  app.emit("open-review", nullptr);
  app.notify({"Tarnu", "a.pdf \u2192 Documents", {{"destFolder", "/home/u/Documents"}}});
  app.set_tray_tooltip("Tarnu");
  ASSERT_TRUE(app.open_path("/home/u/Documents").has_value());
  app.exit(0);

  // A null payload is kept as a null member, not left out.
  const std::vector<Json> expected = {
      {{"call", "emit"},
       {"event", "file-detected"},
       {"payload", {{"file", "a.pdf"}, {"folder", "/home/u/Downloads"}}}},
      {{"call", "emit"}, {"event", "open-review"}, {"payload", nullptr}},
      {{"call", "notify"},
       {"title", "Tarnu"},
       {"body", "a.pdf \u2192 Documents"},
       {"extra", {{"destFolder", "/home/u/Documents"}}}},
      {{"call", "set_tray_tooltip"}, {"text", "Tarnu"}},
      {{"call", "open_path"}, {"path", "/home/u/Documents"}},
      {{"call", "exit"}, {"code", 0}},
  };
  EXPECT_EQ(app.records(), expected);
  // The observer got the same records in the same order, so either can serve as the history.
  EXPECT_EQ(seen, expected);

  const std::vector<HeadlessApp::Event> events = {
      {"file-detected", {{"file", "a.pdf"}, {"folder", "/home/u/Downloads"}}},
      {"open-review", nullptr}};
  EXPECT_EQ(app.events(), events);
  ASSERT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications()[0].extra["destFolder"], "/home/u/Documents");
  EXPECT_EQ(app.opened_paths(), std::vector<std::string>{"/home/u/Documents"});
  EXPECT_EQ(app.tray_tooltip(), "Tarnu");
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(HeadlessApp, WindowsLiveFromCreationToClose) {
  HeadlessApp app;
  using State = HeadlessApp::WindowState;

  // Requests for a window that does not exist change nothing.
  app.show_window(Window::kPopup);
  app.focus_window(Window::kPopup);
  app.hide_window(Window::kPopup);
  app.close_window(Window::kPopup);
  EXPECT_FALSE(app.window_exists(Window::kPopup));
  // A window never created reads as the default state, so the four requests above left no trace in
  // it.
  EXPECT_EQ(app.window(Window::kPopup), State{});

  app.create_window(Window::kPopup, "Tarnu");
  // Creating a window that exists is ignored: the title stays "Tarnu" and the creation count stays
  // 1.
  app.create_window(Window::kPopup, "Other");
  EXPECT_TRUE(app.window_exists(Window::kPopup));
  // The fields are existence, visibility, focus, title and the number of times the window was
  // created.
  EXPECT_EQ(app.window(Window::kPopup), (State{true, false, false, "Tarnu", 1}));

  app.show_window(Window::kPopup);
  app.focus_window(Window::kPopup);
  EXPECT_EQ(app.window(Window::kPopup), (State{true, true, true, "Tarnu", 1}));

  // The focus moves to the other window; the popup stays shown.
  app.create_window(Window::kSettings, "Tarnu Settings");
  app.show_window(Window::kSettings);
  app.focus_window(Window::kSettings);
  EXPECT_EQ(app.window(Window::kPopup), (State{true, true, false, "Tarnu", 1}));
  EXPECT_EQ(app.window(Window::kSettings), (State{true, true, true, "Tarnu Settings", 1}));

  // Hiding keeps the window; closing ends it, and the next creation takes the new title.
  app.hide_window(Window::kPopup);
  // Hiding clears only the visible flag here, since the popup had lost the focus already;
  // existence, title and count stay.
  EXPECT_EQ(app.window(Window::kPopup), (State{true, false, false, "Tarnu", 1}));
  app.close_window(Window::kSettings);
  EXPECT_FALSE(app.window_exists(Window::kSettings));
  app.create_window(Window::kSettings, "Tarnu Einstellungen");
  // The count goes on across the close, from 1 to 2, which tells a window made again from one that
  // was never closed.
  EXPECT_EQ(app.window(Window::kSettings), (State{true, false, false, "Tarnu Einstellungen", 2}));
}

TEST(HeadlessApp, LoginItemKeepsItsFlagAndPassesServiceErrorsOn) {
  HeadlessApp app;
  EXPECT_EQ(app.login_item_enabled(), false);
  ASSERT_TRUE(app.enable_login_item().has_value());
  EXPECT_EQ(app.login_item_enabled(), true);

  // While an error is set, both reading and changing the login item return it.
  app.set_login_item_error("Permission denied (os error 13)");
  EXPECT_EQ(app.disable_login_item().error(), "Permission denied (os error 13)");
  EXPECT_EQ(app.login_item_enabled().error(), "Permission denied (os error 13)");
  app.set_login_item_error(std::nullopt);
  // The failed disable left the flag as it was, so clearing the error brings back true.
  EXPECT_EQ(app.login_item_enabled(), true);

  ASSERT_TRUE(app.disable_login_item().has_value());
  EXPECT_EQ(app.login_item_enabled(), false);
  // Two disable records: the failed attempt is recorded like the successful one. Reading the flag
  // leaves no record.
  const std::vector<Json> expected = {{{"call", "enable_login_item"}},
                                      {{"call", "disable_login_item"}},
                                      {{"call", "disable_login_item"}}};
  EXPECT_EQ(app.records(), expected);
}

TEST(HeadlessApp, TheFirstExitRequestDecidesTheStatus) {
  HeadlessApp app;
  EXPECT_EQ(app.exit_code(), std::nullopt);
  app.exit(3);
  app.exit(0);
  EXPECT_EQ(app.exit_code(), 3);
}

TEST(HeadlessApp, RequestsFromManyThreadsAreAllKept) {
  // A plain counter without a lock or atomic: the count comes out exact because the app calls the
  // observer for one request at a time, even when the requests come from different threads.
  size_t observed = 0;
  HeadlessApp app([&observed](const Json&) { ++observed; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&app, t] {
      for (int i = 0; i < 250; ++i) {
        app.emit("file-organized", {{"thread", t}, {"i", i}});
        app.set_tray_tooltip("Tarnu");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with 250 rounds give 1000 events; each round also sets the tooltip, so there are
  // 2000 records.
  EXPECT_EQ(app.events().size(), 1000u);
  EXPECT_EQ(app.records().size(), 2000u);
  EXPECT_EQ(observed, 2000u);
}

TEST(HeadlessApp, AStreamedHistoryGoesToTheObserverAloneAndTheStateIsKept) {
  size_t observed = 0;
  HeadlessApp app([&observed](const Json&) { ++observed; }, HeadlessApp::History::kStreamed);
  for (int i = 0; i < 100; ++i) {
    app.emit("file-organized", {{"i", i}});
    app.notify({"Tarnu", "a.pdf", Json::object()});
    ASSERT_TRUE(app.open_path("/home/u").has_value());
  }
  app.set_tray_tooltip("Tarnu \u2013 1 file waiting");
  app.create_window(Window::kPopup, "Tarnu");
  app.exit(0);

  // A hundred rounds of three requests make 300, and the tooltip, the window and the exit add
  // three.
  EXPECT_EQ(observed, 303u);
  EXPECT_TRUE(app.records().empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_TRUE(app.opened_paths().empty());
  EXPECT_EQ(app.tray_tooltip(), "Tarnu \u2013 1 file waiting");
  EXPECT_TRUE(app.window(Window::kPopup).exists);
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(NotificationBody, MarkupCharactersBecomeEntities) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // Each character is replaced once, in the original text: "<" gives "&lt;" and not "&amp;lt;",
  // while an ampersand that was typed becomes "&amp;" whatever follows it. Quotes stay as they
  // are.
  const Case cases[] = {
      {"report.pdf \u2192 Documents", "report.pdf \u2192 Documents"},
      {"<b>x</b>.pdf", "&lt;b&gt;x&lt;/b&gt;.pdf"},
      {"Tom & Jerry.mp4", "Tom &amp; Jerry.mp4"},
      // An entity already in a name is shown as typed, not decoded.
      {"a&amp;b", "a&amp;amp;b"},
      {"it's \"quoted\"", "it's \"quoted\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_body_markup(c.text), c.escaped) << c.text;
  }
}

TEST(WindowLabel, NamesBothWindows) {
  // The same labels appear in the "window" member of the records, so changing one also changes
  // what a reader of the records sees.
  EXPECT_EQ(window_label(Window::kPopup), "popup");
  EXPECT_EQ(window_label(Window::kSettings), "settings");
}

}  // namespace
}  // namespace lib
