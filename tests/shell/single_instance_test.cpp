/*
 * Checks that one launch per session bus becomes the primary and that later ones hand it their
 * arguments and working directory. Except for the last test, each works on a PrivateBus of its
 * own. Mostly the test process is the primary itself, through SingleInstance::claim with a
 * Received record behind its handler, while LaunchProcess starts later launches as child processes
 * and reads from their output what they became. VanishingPrimary and forward_by_hand speak D-Bus
 * directly, for endings and calls that an ordinary launch does not produce.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "shell/shell.h"
#include "support/as_nobody.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

using testing_support::PrivateBus;
using testing_support::TempDir;
using Role = SingleInstance::Role;

// Has to equal the identifier that single_instance_launch.cpp claims. Otherwise the child launches
// would ask for another name and never meet the primary of the test.
constexpr std::string_view kIdentifier = "org.tarnu.app";

// What the primary's handler was handed, one entry per later launch.
class Received {
 public:
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };

  // The handler keeps the record alive: the service outlives the test.
  static SingleInstance::Handler handler(const std::shared_ptr<Received>& record) {
    return [record](std::vector<std::string> args, std::string cwd) {
      // wait_for blocks the test's thread, so the handler has to come on another one; the mutex
      // guards the list between the two.
      std::lock_guard lock(record->mutex_);
      record->launches_.push_back({std::move(args), std::move(cwd)});
      record->changed_.notify_all();
    };
  }

  // The launches once there are `count` of them (or what came within half a minute).
  std::vector<Launch> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so launches that came earlier are not
    // missed. After a timeout the shorter list is returned, and the caller has to check its size.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return launches_.size() >= count; });
    // A copy made under the lock, since the handler may still add launches while the test looks at
    // these.
    return launches_;
  }

  std::vector<Launch> so_far() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Launch> launches_;
};

// A later launch of the program in a child process (see single_instance_launch.cpp),
// started in `cwd`, as the user `user` when one is given.
class LaunchProcess {
 public:
  explicit LaunchProcess(std::vector<std::string> args,
                         const std::filesystem::path& cwd = std::filesystem::current_path(),
                         std::optional<uid_t> user = std::nullopt) {
    // The child reports its whole argument list, this path included, which is why the expected
    // lists begin with SINGLE_INSTANCE_LAUNCH.
    args.insert(args.begin(), SINGLE_INSTANCE_LAUNCH);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args has to be complete before the first is
    // taken and must not change until the exec. The null pointer after them marks the end of the
    // list.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Built before the fork. The test process can have further threads, those of GDBus among them,
    // and after a fork the child could hang on an allocator lock that one of them held.
    const std::string dir = cwd.string();
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      // The child now has its ends as standard streams. A copy of in[1] left open here would keep
      // the child's own standard input from ever ending.
      for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      // _exit and not exit: the child is still a copy of the test process and must not run its
      // exit handlers or write out its buffers a second time.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      // Opened before giving up root: the build folder may lie where the other user
      // cannot look (a 0700 home or temporary folder); the program file itself can run.
      const int program = ::open(argv[0], O_PATH | O_CLOEXEC);
      if (program < 0) ::_exit(127);
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. The user's number serves as the group's number too.
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
        ::_exit(testing_support::kCannotDropRoot);
      }
      ::fexecve(program, argv.data(), environ);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps one end of each pipe. Closing input_ ends the child's standard input, which
    // is what a primary waits for before it leaves; reading output_fd_ reports the end once no
    // process holds the write end any more.
    input_ = in[1];
    output_fd_ = out[0];
  }

  ~LaunchProcess() {
    close_input();
    if (output_fd_ >= 0) ::close(output_fd_);
    // Without an exit status from wait() the child may still run, for example after a failed
    // ASSERT, so it is killed and then reaped. Once the status is known the process is gone and
    // its number must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads until `done` holds for the output so far, the output ends, or half a minute
  // has passed.
  const std::string& read_until(const std::function<bool(const std::string&)>& done) {
    // One deadline for the whole call. Each poll gets only the time that is left, so a child that
    // keeps writing cannot stretch the half minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_fd_ >= 0 && !done(output_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{output_fd_, POLLIN, 0};
      // poll also returns when the child closes its end, without being asked for that event; the
      // read below then gets zero bytes. A timeout or an error of poll leaves the loop with what
      // has been read.
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(output_fd_);
        // Ends the loop, makes later calls return at once with the collected output, and keeps the
        // destructor from closing the descriptor twice.
        output_fd_ = -1;
      } else {
        output_.append(buffer, static_cast<size_t>(got));
      }
    }
    return output_;
  }

  // The role line ("primary", "forwarded", "error: ...") as soon as it is written.
  std::string role() {
    // Output may arrive in pieces, so each pattern includes the line's end. Otherwise an error
    // text could be returned half read.
    read_until([](const std::string& out) {
      return out.find("primary\n") != std::string::npos ||
             out.find("forwarded\n") != std::string::npos ||
             (out.find("error: ") != std::string::npos && out.ends_with("\n"));
    });
    for (const std::string line : {"primary", "forwarded"}) {
      if (output_.find(line + "\n") != std::string::npos) return line;
    }
    // Neither role was seen, so this is the error line, or whatever came before the output or the
    // time ended. Without a line break, find gives npos and substr returns the whole text.
    return output_.substr(0, output_.find('\n'));
  }

  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The exit status once the process ended (its standard input is closed first).
  int wait() {
    close_input();
    // The condition never holds, so this reads to the end of the output, or for half a minute at
    // most. Reading first also keeps a child from blocking on a full pipe while the parent waits
    // for it to exit.
    read_until([](const std::string&) { return false; });
    int status = 0;
    // -1 stands for a child that a signal ended or that could not be waited for; an exit status is
    // never negative.
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    status_ = WEXITSTATUS(status);
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moves on by one character after a match, so overlapping ones count too: "aa" is found twice in
  // "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsAndFolderToThePrimaryAsBytes) {
  PrivateBus bus;
  TempDir dir;
  // A working directory whose name is not UTF-8 either.
  const auto cwd = dir / "launch \xff\xc3\xa9";
  std::filesystem::create_directory(cwd);
  auto received = std::make_shared<Received>();
  // The claim is made in the test process, so the test can look at the handler's record directly.
  const auto role = SingleInstance::claim(kIdentifier, {"tarnu"}, "/", Received::handler(received));
  ASSERT_TRUE(role.has_value()) << role.error();
  EXPECT_EQ(*role, Role::kPrimary);

  // "\xff" is not valid UTF-8 and the spaces would split a command line, so these arguments arrive
  // unchanged only if they travel as separate byte strings.
  LaunchProcess first({"--add-folder", "bad\xff", "a folder with spaces", "\xc3\xa9"}, cwd);
  EXPECT_EQ(first.role(), "forwarded");
  EXPECT_EQ(first.wait(), 0);
  // Started after the first launch has ended, which fixes the order of the two records checked
  // below.
  LaunchProcess second({}, dir.path());
  EXPECT_EQ(second.role(), "forwarded");
  EXPECT_EQ(second.wait(), 0);

  const auto launches = received->wait_for(2);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].args,
            (std::vector<std::string>{SINGLE_INSTANCE_LAUNCH, "--add-folder", "bad\xff",
                                      "a folder with spaces", "\xc3\xa9"}));
  // The child takes its folder from getcwd, which gives a path without symbolic links, so the
  // expected path is made canonical too.
  EXPECT_EQ(launches[0].cwd, std::filesystem::canonical(cwd).string());
  EXPECT_EQ(launches[1].args, std::vector<std::string>{SINGLE_INSTANCE_LAUNCH});
  EXPECT_EQ(launches[1].cwd, std::filesystem::canonical(dir.path()).string());
}

TEST(SingleInstance, OfLaunchesStartedTogetherOneServesAndTheNameIsFreedWhenItEnds) {
  PrivateBus bus;
  std::vector<std::unique_ptr<LaunchProcess>> launches;
  // All four are started before the first role is read, so that they compete for the name.
  for (int i = 0; i < 4; ++i)
    launches.push_back(std::make_unique<LaunchProcess>(std::vector<std::string>{}));
  std::vector<std::string> roles;
  for (auto& launch : launches) roles.push_back(launch->role());
  // An ASSERT because the lookup below needs a primary: without one, find would give the end of
  // roles and the index would lie past the last launch.
  ASSERT_EQ(std::ranges::count(roles, "primary"), 1) << fmt::format("{}", fmt::join(roles, ", "));
  EXPECT_EQ(std::ranges::count(roles, "forwarded"), 3);
  auto& primary = *launches[std::ranges::find(roles, "primary") - roles.begin()];
  // The primary writes one such line for each launch handed to it. Arguments and folder are in
  // hexadecimal and so cannot add a match.
  const auto& output =
      primary.read_until([](const std::string& out) { return count_of(out, "launch ") == 3; });
  EXPECT_EQ(count_of(output, "launch "), 3u) << output;
  // wait() closes the standard input first, which is what lets the primary end; the forwarded
  // launches end by themselves.
  for (auto& launch : launches) EXPECT_EQ(launch->wait(), 0);

  // The bus released the name of the primary that ended.
  auto received = std::make_shared<Received>();
  const auto role = SingleInstance::claim(kIdentifier, {"tarnu"}, "/", Received::handler(received));
  ASSERT_TRUE(role.has_value()) << role.error();
  EXPECT_EQ(*role, Role::kPrimary);
}

// A primary that owns the name and leaves the bus, without answering, when it is called.
// It needs no object and no thread of its own: its filter sees the call on GDBus's own
// thread.
class VanishingPrimary {
 public:
  VanishingPrimary() {
    // A connection of its own and not the process's shared one, so closing it in on_message takes
    // nothing else in the test off the bus.
    connection_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The connection is going to be closed on purpose, and with exit-on-close set its loss could
    // end the test process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Added before the name is requested, so no call sent to the name can slip past the filter.
    filter_ =
        g_dbus_connection_add_filter(connection_, &VanishingPrimary::on_message, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName",
        g_variant_new("(su)", run::single_instance_bus_name(kIdentifier).c_str(), 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 code = 0;
    // A failed request gives no reply and leaves code at 0; owns_name_ is then false and the test
    // stops at its first ASSERT.
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
    }
    owns_name_ = code == 1;
  }

  ~VanishingPrimary() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_object_unref(connection_);
  }

  bool owns_name() const { return owns_name_; }
  bool was_called() const { return called_; }

 private:
  static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message,
                                  gboolean incoming, gpointer self) {
    // Everything but an incoming Forward call goes back to GDBus unchanged. That includes the
    // reply to RequestName, for which the constructor is waiting.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_member(message), "Forward") != 0) {
      return message;
    }
    // Set before the connection closes: once the loss is noticed the claim can go on, and the test
    // then reads the flag.
    static_cast<VanishingPrimary*>(self)->called_ = true;
    // Only starts the closing and does not wait for it, since this runs on GDBus's own thread.
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    // A filter owns the message it is handed. Returning null drops the call, so its reference is
    // released here and no answer is sent.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  bool owns_name_ = false;
  // Atomic because the filter writes it on GDBus's thread while the test reads it on its own.
  std::atomic<bool> called_ = false;
};

TEST(SingleInstance, ALaunchWhosePrimaryEndsWithoutAnsweringBecomesThePrimary) {
  PrivateBus bus;
  VanishingPrimary vanishing;
  ASSERT_TRUE(vanishing.owns_name());
  auto received = std::make_shared<Received>();
  // The name is taken at first, so the claim forwards its launch. The owner leaves in the middle
  // of that call, and the claim must then take the freed name instead of reporting an error.
  const auto role = SingleInstance::claim(kIdentifier, {"tarnu"}, "/", Received::handler(received));
  ASSERT_TRUE(role.has_value()) << role.error();
  EXPECT_TRUE(vanishing.was_called());
  EXPECT_EQ(*role, Role::kPrimary);

  // A further launch shows that the new primary also serves the name and does not merely report
  // the role.
  LaunchProcess later({});
  EXPECT_EQ(later.role(), "forwarded");
  EXPECT_EQ(received->wait_for(1).size(), 1u);
}

TEST(SingleInstance, AReleasedNameGoesToTheNextLaunchAndIsClaimedBackOnceFreeAgain) {
  PrivateBus bus;
  auto received = std::make_shared<Received>();
  const auto role = SingleInstance::claim(kIdentifier, {"tarnu"}, "/", Received::handler(received));
  ASSERT_TRUE(role.has_value()) << role.error();
  ASSERT_EQ(*role, Role::kPrimary);

  // Gives up the name while this process goes on running, so the next launch finds it free and
  // becomes the primary.
  const auto released = SingleInstance::release();
  ASSERT_TRUE(released.has_value()) << released.error();
  LaunchProcess next({});
  EXPECT_EQ(next.role(), "primary");
  // The child holds the name now, and reclaim() has to report that instead of taking the name away
  // from it.
  const auto taken = SingleInstance::reclaim();
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().find("another instance owns the name"), std::string::npos)
      << taken.error();
  EXPECT_EQ(next.wait(), 0);

  // The bus frees the ended launch's name when it sees its connection close.
  common::Status reclaimed = taken;
  // Each try overwrites reclaimed, so the ASSERT below prints the error of the last one.
  testing_support::eventually([&] { return (reclaimed = SingleInstance::reclaim()).has_value(); });
  ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
  LaunchProcess later({});
  EXPECT_EQ(later.role(), "forwarded");
  // One launch and not two: "next" was a primary itself and never called this handler.
  EXPECT_EQ(received->wait_for(1).size(), 1u);
}

TEST(SingleInstance, ALaunchOfAnotherUserIsRefusedAndNeverReachesTheHandler) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a launch as another user";
  PrivateBus bus;
  auto received = std::make_shared<Received>();
  const auto role = SingleInstance::claim(kIdentifier, {"tarnu"}, "/", Received::handler(received));
  ASSERT_TRUE(role.has_value()) << role.error();

  LaunchProcess stranger({"--add-folder", "/tmp"}, "/", testing_support::kNobody);
  // The primary's refusal travels back to the launch, which writes it as its error line and exits
  // with 1.
  EXPECT_EQ(stranger.role(),
            "error: The running instance did not take this launch: A launch of user 65534 "
            "cannot hand over to user 0");
  EXPECT_EQ(stranger.wait(), 1);

  // The service goes on serving its own user.
  LaunchProcess own({"own"}, "/");
  EXPECT_EQ(own.role(), "forwarded");
  const auto launches = received->wait_for(1);
  // Exactly one record: had the refused launch reached the handler, it would stand here before
  // this one.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{SINGLE_INSTANCE_LAUNCH, "own"}));
}

// A Forward call made by hand, as any program of the user's may make it: the arguments
// and working directory exactly as given, NUL bytes included and no terminating NUL.
// The D-Bus error's name and text, or nothing when the call was taken.
std::optional<std::string> forward_by_hand(const std::vector<std::string>& args,
                                           const std::string& cwd) {
  // Built from pointer and length, so a NUL byte is data like any other. GLib's bytestring
  // functions would stop at the first NUL and add one at the end.
  const auto bytes = [](const std::string& text) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
  };
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
  for (const auto& arg : args) g_variant_builder_add_value(&builder, bytes(arg));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // Comes back as a text, so a missing connection is not mistaken for a call that was taken.
  if (connection == nullptr) return "no connection to the bus";
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  const std::string name = run::single_instance_bus_name(kIdentifier);
  GError* error = nullptr;
  // The variants are floating and the call takes them over, so only the reply and the error have
  // to be released here. The interface has the same name as the bus name.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, name.c_str(), run::single_instance_object_path(kIdentifier).c_str(), name.c_str(),
      "Forward", g_variant_new("(@aay@ay)", g_variant_builder_end(&builder), bytes(cwd)),
      G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  g_object_unref(connection);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return std::nullopt;
  }
  // Read before the next line strips the message, because stripping removes the prefix that holds
  // the error's name. It is null for an error that did not come from the other side.
  gchar* remote = g_dbus_error_get_remote_error(error);
  g_dbus_error_strip_remote_error(error);
  std::string text = fmt::format("{}: {}", remote != nullptr ? remote : "", error->message);
  g_free(remote);
  g_error_free(error);
  return text;
}

// Only the user's own programs can call, but a call that no launch could make is
// refused all the same, and one past the bounds is not kept.
TEST(SingleInstance, ACallWithANulByteOrPastTheBoundsIsRefusedAndNeverReachesTheHandler) {
  PrivateBus bus;
  TempDir dir;
  const std::string real = (dir / "Real").string();
  std::filesystem::create_directory(real);
  auto received = std::make_shared<Received>();
  const auto role = SingleInstance::claim(kIdentifier, {"tarnu"}, "/", Received::handler(received));
  ASSERT_TRUE(role.has_value()) << role.error();

  constexpr size_t kArguments = SingleInstance::kMaxForwardedArguments;
  constexpr size_t kBytes = SingleInstance::kMaxForwardedBytes;
  const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs: ";
  const std::string limits = "org.freedesktop.DBus.Error.LimitsExceeded: ";
  const std::string too_long = limits + fmt::format(
                                            "A launch of more than {} bytes of arguments and "
                                            "working directory cannot be handed over",
                                            kBytes);
  // Without a refusal the call must be taken. Texts with a NUL byte are given with their length,
  // as they would otherwise end at that byte. The refusals count arguments from 0, so "Argument 2"
  // is the third. One NUL at the very end of an argument is a terminator and is dropped; of two,
  // the first is left inside and refused.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    std::optional<std::string> refusal;
  };
  // The byte bound covers arguments and working directory together. "tarnu" is 5 bytes and "/" is
  // 1, so an argument of kBytes - 6 bytes adds up to exactly kBytes and is taken, while kBytes - 5
  // makes one byte too many.
  const std::vector<Case> cases = {
      {"NUL in an argument",
       {"tarnu", "--add-folder", real + std::string("\0/../../etc<script>", 19)},
       "/",
       invalid + "Argument 2 of the launch holds a NUL byte"},
      {"NUL in the working directory",
       {"tarnu", "--add-folder", "Real"},
       dir.path().string() + std::string("\0/tmp", 5),
       invalid + "The launch's working directory holds a NUL byte"},
      {"two terminating NULs",
       {"tarnu", std::string("x\0\0", 3)},
       "/",
       invalid + "Argument 1 of the launch holds a NUL byte"},
      {"arguments one past the bound", std::vector<std::string>(kArguments + 1, "a"), "/",
       limits + fmt::format("A launch of {} arguments is more than the {} that a launch may "
                            "hand over",
                            kArguments + 1, kArguments)},
      {"200,000 arguments", std::vector<std::string>(200000, ""), "/",
       limits + fmt::format("A launch of 200000 arguments is more than the {} that a launch "
                            "may hand over",
                            kArguments)},
      {"bytes one past the bound", {"tarnu", std::string(kBytes - 5, 'a')}, "/", too_long},
      {"a working directory past the bound", {"tarnu"}, std::string(kBytes + 1, 'a'), too_long},
      {"arguments at the bound", std::vector<std::string>(kArguments, "a"), "/", std::nullopt},
      {"bytes at the bound", {"tarnu", std::string(kBytes - 6, 'a')}, "/", std::nullopt},
      {"one terminating NUL", {"tarnu", std::string("x\0", 2)}, "/", std::nullopt},
  };
  std::vector<Received::Launch> taken;
  for (const auto& c : cases) {
    EXPECT_EQ(forward_by_hand(c.args, c.cwd), c.refusal) << c.name;
    if (!c.refusal) {
      taken.push_back({c.args, c.cwd});
      // The expected record loses the terminating NUL as the service drops it: "x\0" arrives as
      // "x".
      if (taken.back().args.back().ends_with('\0')) taken.back().args.back().pop_back();
    }
  }
  // The last call is a plain one: once it has come, every call before it was served.
  EXPECT_EQ(forward_by_hand({"tarnu"}, "/"), std::nullopt);
  taken.push_back({{"tarnu"}, "/"});
  // Waits for the taken calls and the plain one. A refused call that had reached the handler all
  // the same would shift the records and fail the comparison below.
  const auto launches = received->wait_for(taken.size());
  ASSERT_EQ(launches.size(), taken.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(launches[i].args, taken[i].args) << i;
    EXPECT_EQ(launches[i].cwd, taken[i].cwd) << i;
  }
}

TEST(SingleInstance, WithoutASessionBusTheClaimFailsNamingTheCause) {
  TempDir runtime_dir;
  struct Case {
    std::optional<std::string> address;
    std::string cause;
  };
  // In the first round the address leads to a socket that is not there. In the second there is no
  // address, so GDBus looks for a bus by itself, and its last resort, launching one, needs a
  // DISPLAY; that is why the error names it.
  for (const auto& [address, cause] : std::vector<Case>{
           {"unix:path=" + (runtime_dir / "no-bus-here").string(), "No such file or directory"},
           {std::nullopt, "DISPLAY"},
       }) {
    testing_support::ScopedEnv bus_address("DBUS_SESSION_BUS_ADDRESS", address);
    testing_support::ScopedEnv display("DISPLAY", std::nullopt);
    // Points to an empty folder, so the session bus of the machine is not found through its usual
    // socket there.
    testing_support::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
    const auto role = SingleInstance::claim(kIdentifier, {"tarnu"}, "/",
                                            [](std::vector<std::string>, std::string) {});
    ASSERT_FALSE(role.has_value());
    EXPECT_TRUE(role.error().starts_with("No session bus to keep the program to one instance: "))
        << role.error();
    EXPECT_NE(role.error().find(cause), std::string::npos) << role.error();
  }
}

}  // namespace
}  // namespace shell
