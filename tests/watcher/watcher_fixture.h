// A watcher over a real store and real folders, with a hand-moved clock, a headless
// application that records what reaches the user, and a worker that ticks only when a
// test says so.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "lib/headless_app.h"
#include "support/eventually.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"

namespace testing_support {

class WatcherTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The trash of "delete" rules lives under the data home, on the same volume as the
    // folders; GIO reads these once, and each test runs in its own process.
    ::setenv("HOME", (data_dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (data_dir_ / "home/share").c_str(), 1);
    std::filesystem::create_directories(data_dir_ / "home/share");
    clock_ = std::make_shared<common::ManualClock>();
    app_ = std::make_shared<lib::HeadlessApp>();
    restored_ = std::make_shared<watcher::RecentlyRestored>();
    watcher_ = std::make_unique<watcher::FolderWatcher>(
        restored_, watcher::WatcherOptions{clock_, std::chrono::hours(1)});
  }
  void TearDown() override {
    watcher_.reset();
    StoreTest::TearDown();
  }

  // A folder for the test and its stored record.
  std::filesystem::path add_folder(const std::string& name, const std::string& mode) {
    const std::filesystem::path path = folders_ / name;
    std::filesystem::create_directories(path);
    const auto id = db::add_watched_folder(path.string(), db::FolderMode::from_text(mode));
    EXPECT_TRUE(id.has_value());
    return path;
  }
  void set_grace(int64_t seconds) {
    auto settings = db::get_settings();
    ASSERT_TRUE(settings.has_value());
    settings->grace_period_seconds = seconds;
    ASSERT_TRUE(db::update_settings(*settings).has_value());
  }
  // A rule moving the extension's files to the folder "Sorted" beside them.
  void add_rule(const std::string& name, std::vector<std::string> extensions,
                std::string action = "move",
                std::optional<std::string> notification_message = std::nullopt) {
    db::Rule rule = sample_rule(name);
    rule.extensions = std::move(extensions);
    rule.action = db::RuleAction::from_text(action);
    rule.notification_message = std::move(notification_message);
    ASSERT_TRUE(db::add_rule(rule).has_value());
  }
  // The tray icon that start-up makes, for a test that reads its tooltip.
  void create_tray() {
    lib::TrayIcon icon;
    icon.id = "tray";
    ASSERT_TRUE(app_->create_tray(std::move(icon)).has_value());
  }
  // Watches the stored folders and waits for their initial scans.
  void watch() {
    ASSERT_TRUE(watcher_->watch_folders(app_).has_value());
    watcher_->finish_initial_scans();
  }

  std::vector<lib::HeadlessApp::Event> events_named(const std::string& name) const {
    std::vector<lib::HeadlessApp::Event> found;
    for (auto& event : app_->events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }
  bool queued(const std::filesystem::path& path) const {
    for (const auto& entry : watcher_->grace_queue()) {
      if (entry.path == path) return true;
    }
    return false;
  }

  TempDir folders_;
  std::shared_ptr<common::ManualClock> clock_;
  std::shared_ptr<lib::HeadlessApp> app_;
  std::shared_ptr<watcher::RecentlyRestored> restored_;
  std::unique_ptr<watcher::FolderWatcher> watcher_;
};

}  // namespace testing_support
