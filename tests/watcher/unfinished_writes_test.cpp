// Real programs writing into a silent folder, each pausing half-way for longer than the
// quiet period as a stalled download does: every file is organized once, whole, and only
// after its writer is done, with its destination on the same file system and on another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "operations/operations.h"
#include "support/held_file.h"
#include "support/loopback_socket.h"
#include "support/tmpfs_dir.h"
#include "watcher/watcher.h"
#include "watcher/watcher_fixture.h"

extern char** environ;

namespace watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::write_file;

// The bytes every writer writes: a first part before its pause, the rest after it.
const std::string kFirst = std::string(96 * 1024, 'a') + "first part ends";
const std::string kRest = std::string(64 * 1024, 'b') + "the end";
const std::string kWhole = kFirst + kRest;

// An HTTP server on 127.0.0.1 that answers every GET with kWhole, sending its first
// part at once and the rest only when the test lets it, as a stalled server does.
class PausingHttpServer {
 public:
  PausingHttpServer() {
    const auto socket = testing_support::listen_on_loopback(16);
    if (!socket) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << socket.error();
      return;
    }
    listener_ = socket->fd;
    port_ = socket->port;
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~PausingHttpServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    ::close(listener_);
    for (auto& answer : answers_) answer.join();
  }

  std::string url(const std::string& name) const {
    return fmt::format("http://127.0.0.1:{}/{}", port_, name);
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_signal_.notify_all();
  }

 private:
  void accept_all() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      answers_.emplace_back([this, connection] { answer(connection); });
    }
  }
  void answer(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n",
        kWhole.size());
    send_all(connection, head + kFirst);
    {
      std::unique_lock lock(mutex_);
      released_signal_.wait(lock, [this] { return released_; });
    }
    send_all(connection, kRest);
    ::close(connection);
  }
  static void send_all(int connection, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t put =
          ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<size_t>(put);
    }
  }

  int listener_ = -1;
  unsigned port_ = 0;
  std::thread accepting_;
  std::vector<std::thread> answers_;  // only the accepting thread adds, before it is joined
  std::mutex mutex_;
  std::condition_variable released_signal_;
  bool released_ = false;  // guarded by mutex_
};

bool has_program(const char* name) {
  return ::system(fmt::format("command -v {} > /dev/null 2>&1", name).c_str()) == 0;
}

// Whether the file holds exactly these bytes; told by sizes, not by the bytes themselves.
testing::AssertionResult holds(const fs::path& path, const std::string& expected) {
  std::error_code error;
  if (!fs::exists(path, error)) return testing::AssertionFailure() << path << " is missing";
  const std::string content = read_file(path);
  if (content == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << path << " holds " << content.size() << " bytes, not the "
                                     << expected.size() << " expected";
}

uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// One program writing one file into the folder, paused after its first part.
class Writer {
 public:
  virtual ~Writer() = default;
  // Starts writing the file under its final name; returns once its first part is there.
  virtual void start(const fs::path& file) = 0;
  // Lets it write the rest and waits until it is done.
  virtual void finish(const fs::path& file) = 0;
};

// wget or curl fetching from the pausing server.
class Downloader : public Writer {
 public:
  Downloader(PausingHttpServer& server, std::vector<std::string> command)
      : server_(server), command_(std::move(command)) {}
  void start(const fs::path& file) override {
    std::vector<std::string> words = command_;
    words.push_back(file.string());
    words.push_back(server_.url(file.filename().string()));
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // The tool may keep the end of what it received in its buffer until more comes.
    ASSERT_TRUE(eventually([&] { return size_of(file) >= kFirst.size() - 32 * 1024; })) << words[0];
  }
  void finish(const fs::path& file) override {
    server_.release();
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command_[0] << " " << file;
  }

 private:
  PausingHttpServer& server_;
  std::vector<std::string> command_;
  pid_t pid_ = -1;
};

// A program that holds its file open for writing through its pause.
class HoldingWriter : public Writer {
 public:
  void start(const fs::path& file) override {
    held_ = std::make_unique<testing_support::HeldFile>(
        file, testing_support::pausing_writer(kFirst, kRest));
  }
  void finish(const fs::path&) override { EXPECT_TRUE(held_->release()); }

 private:
  std::unique_ptr<testing_support::HeldFile> held_;
};

// Firefox: an empty file under the final name while the download goes into "NAME.part",
// which replaces it at the end.
class PlaceholderWriter : public Writer {
 public:
  void start(const fs::path& file) override {
    write_file(file, "");
    held_ = std::make_unique<testing_support::HeldFile>(
        part(file), testing_support::pausing_writer(kFirst, kRest));
  }
  void finish(const fs::path& file) override {
    EXPECT_TRUE(held_->release());
    fs::rename(part(file), file);
  }

 private:
  static fs::path part(const fs::path& file) { return file.string() + ".part"; }
  std::unique_ptr<testing_support::HeldFile> held_;
};

// aria2c stopped half-way and resumed later: the file is closed during the pause, and
// only its resume state "NAME.aria2" beside it says that it is unfinished.
class ResumedWriter : public Writer {
 public:
  void start(const fs::path& file) override {
    write_file(file, kFirst);
    write_file(state(file), "resume state");
  }
  void finish(const fs::path& file) override {
    write_file(file, kWhole);
    fs::remove(state(file));
  }

 private:
  static fs::path state(const fs::path& file) { return file.string() + ".aria2"; }
};

class UnfinishedWritesTest : public testing_support::WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    in_ = add_folder("Downloads", "silent");
    set_grace(2);
    // Moves "bin" files within the file system and "dat" files to another one.
    add_moving_rule("Same volume", "bin", in_ / "Sorted");
    if (const auto why = tmpfs_.unusable_beside(in_)) {
      other_volume_skipped_ = *why;
    } else {
      add_moving_rule("Other volume", "dat", tmpfs_.path());
    }
    add_rule("Sync", {"sync"}, "ignore");
  }

  void add_moving_rule(const std::string& name, const std::string& extension,
                       const fs::path& destination) {
    db::Rule rule = testing_support::sample_rule(name);
    rule.extensions = {extension};
    rule.destination = destination.string();
    ASSERT_TRUE(db::add_rule(rule).has_value());
  }
  void set_lock_check(bool on) {
    auto settings = db::get_settings();
    ASSERT_TRUE(settings.has_value());
    settings->lock_check_enabled = on;
    ASSERT_TRUE(db::update_settings(*settings).has_value());
  }
  // The extensions of the files to write: the other volume's only where there is one.
  std::vector<std::string> extensions() const {
    if (other_volume_skipped_.empty()) return {"bin", "dat"};
    std::cerr << "[  SKIPPED ] the other volume's cases: " << other_volume_skipped_ << "\n";
    return {"bin"};
  }
  fs::path destination_of(const fs::path& file) const {
    return (file.extension() == ".bin" ? in_ / "Sorted" : tmpfs_.path()) / file.filename();
  }

  // Waits until the watch has handled every event before this moment: its events come
  // in order, so once a new file is queued the earlier ones are handled.
  void handle_events_so_far() {
    const fs::path marker = in_ / fmt::format("marker-{}.sync", markers_++);
    write_file(marker, "");
    ASSERT_TRUE(eventually([&] { return queued(marker); }));
  }
  // Lets the quiet period of every queued file pass, and the worker take the due ones.
  void quiet_period_passes() {
    clock_->advance(3s);
    watcher_->tick();
  }
  std::vector<db::ActionLog> records() const {
    auto logs = db::get_recent_logs(100);
    EXPECT_TRUE(logs.has_value());
    return logs ? *logs : std::vector<db::ActionLog>{};
  }
  const db::ActionLog* record_of(const std::vector<db::ActionLog>& logs, const fs::path& file) {
    for (const auto& log : logs) {
      if (log.source_path == file.string()) return &log;
    }
    return nullptr;
  }
  std::string fingerprint_of(const std::string& content) {
    const fs::path scratch = folders_ / "scratch";
    write_file(scratch, content);
    return operations::fingerprint(scratch).value_or("");
  }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  fs::path in_;
  testing_support::TmpfsDir tmpfs_;
  std::string other_volume_skipped_;
  int markers_ = 0;
};

TEST_F(UnfinishedWritesTest, EveryWritersFileIsOrganizedOnceWholeAndOnlyWhenItIsDone) {
  PausingHttpServer server;
  std::vector<std::pair<std::string, std::function<std::unique_ptr<Writer>()>>> writers = {
      {"held", [] { return std::make_unique<HoldingWriter>(); }},
      {"placeholder", [] { return std::make_unique<PlaceholderWriter>(); }},
      {"resumed", [] { return std::make_unique<ResumedWriter>(); }},
  };
  for (const char* tool : {"wget", "curl"}) {
    if (!has_program(tool)) {
      std::cerr << "[  SKIPPED ] " << tool << ": not installed\n";
      continue;
    }
    const std::vector<std::string> command =
        std::string(tool) == "wget"
            ? std::vector<std::string>{"wget", "-q", "--no-config", "--no-proxy", "-O"}
            : std::vector<std::string>{"curl", "-q", "-s", "--noproxy", "*", "-o"};
    writers.emplace_back(
        tool, [&server, command] { return std::make_unique<Downloader>(server, command); });
  }
  watch();

  struct Download {
    fs::path file;
    std::unique_ptr<Writer> writer;
  };
  std::vector<Download> downloads;
  for (const auto& extension : extensions()) {
    for (const auto& [name, make] : writers) {
      Download download{in_ / fmt::format("{}.{}", name, extension), make()};
      download.writer->start(download.file);
      downloads.push_back(std::move(download));
    }
  }
  handle_events_so_far();

  // The quiet period passes during the pause: nothing is organized, nothing is cut short.
  quiet_period_passes();
  for (const auto& download : downloads) {
    EXPECT_TRUE(fs::exists(download.file)) << download.file;
    EXPECT_FALSE(fs::exists(destination_of(download.file))) << download.file;
  }
  EXPECT_EQ(records().size(), 0u);

  for (const auto& download : downloads) download.writer->finish(download.file);
  handle_events_so_far();
  quiet_period_passes();

  const auto logs = records();
  EXPECT_EQ(logs.size(), downloads.size());
  const std::string whole = fingerprint_of(kWhole);
  for (const auto& download : downloads) {
    const fs::path moved = destination_of(download.file);
    EXPECT_FALSE(fs::exists(download.file)) << download.file;
    EXPECT_TRUE(holds(moved, kWhole)) << download.file;
    const db::ActionLog* record = record_of(logs, download.file);
    ASSERT_NE(record, nullptr) << download.file;
    EXPECT_EQ(record->destination_path, moved.string());
    EXPECT_EQ(record->fingerprint, whole) << download.file;
    EXPECT_EQ(record->file_size, kWhole.size()) << download.file;
  }
  // Exactly the finished files arrived: no second copy, no companion, no partial file.
  std::vector<std::string> expected;
  for (const auto& [name, make] : writers) expected.push_back(name + ".bin");
  std::ranges::sort(expected);
  EXPECT_EQ(names_in(in_ / "Sorted"), expected);
  if (other_volume_skipped_.empty()) {
    for (auto& name : expected) name.replace(name.size() - 3, 3, "dat");
    EXPECT_EQ(names_in(tmpfs_.path()), expected);
  }

  // What was recorded is what was moved, so every move can be undone.
  for (const auto& log : logs) {
    EXPECT_TRUE(operations::undo_one(*log.id).has_value()) << log.source_path;
    EXPECT_TRUE(holds(log.source_path, kWhole)) << log.source_path;
  }
}

TEST_F(UnfinishedWritesTest, WithTheCheckOffAHeldFileIsMovedButNeverCutShort) {
  set_lock_check(false);
  watch();
  std::vector<std::pair<fs::path, std::unique_ptr<HoldingWriter>>> writers;
  for (const auto& extension : extensions()) {
    writers.emplace_back(in_ / ("held." + extension), std::make_unique<HoldingWriter>());
    writers.back().second->start(writers.back().first);
  }
  handle_events_so_far();
  quiet_period_passes();

  // On one file system the file is moved as the user chose, its writer still writing
  // it at its new place. Another device's copy would keep the first part only: the
  // source stays while it is written.
  const fs::path same = in_ / "held.bin";
  EXPECT_FALSE(fs::exists(same));
  EXPECT_TRUE(holds(destination_of(same), kFirst));
  if (other_volume_skipped_.empty()) {
    const fs::path other = in_ / "held.dat";
    EXPECT_TRUE(holds(other, kFirst));
    EXPECT_EQ(names_in(tmpfs_.path()), std::vector<std::string>{});
  }
  const auto first_logs = records();
  ASSERT_EQ(first_logs.size(), 1u);
  EXPECT_EQ(first_logs[0].fingerprint, fingerprint_of(kFirst));

  for (auto& [file, writer] : writers) writer->finish(file);
  handle_events_so_far();
  quiet_period_passes();

  EXPECT_TRUE(holds(destination_of(same), kWhole));
  if (other_volume_skipped_.empty()) {
    const fs::path other = in_ / "held.dat";
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(holds(destination_of(other), kWhole));
    const auto logs = records();
    ASSERT_EQ(logs.size(), 2u);
    const db::ActionLog* record = record_of(logs, other);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->fingerprint, fingerprint_of(kWhole));
  }
}

}  // namespace
}  // namespace watcher
