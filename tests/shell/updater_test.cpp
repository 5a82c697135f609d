/*
 * Runs the updater end to end against a local HTTPS server and a throwaway install folder, with
 * shell scripts standing in for the program. The fixture publishes a manifest and a package, and
 * its config ties the server's address, the signing key and the test authority together. A test
 * then checks for an update, passes the result on to the install step, and looks at the installed
 * file, the folder around it and the error text. The config takes its address from the running
 * server, so a server has to be in place before a config is built.
 */
#include "shell/updater.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "support/command_answers.h"
#include "support/https_server.h"
#include "support/minisign_key.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace shell {
namespace {

using testing_support::HttpAnswer;
using testing_support::HttpsServer;
using testing_support::MinisignKey;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TestAuthority;
using testing_support::TestCertificate;

constexpr std::string_view kOldProgram = "#!/bin/sh\necho old\n";

// A release folder on a local HTTPS server, an installed executable in a temporary
// folder, and the updater pointed at both with the test's authority and key.
class UpdaterTest : public ::testing::Test {
 protected:
  // The bin folder must exist before the old program is written into it. The certificate goes
  // beside bin, not inside, so it never shows up in bin_folder().
  void SetUp() override {
    std::filesystem::create_directory(dir / "bin");
    testing_support::write_file(dir / "ca.pem", authority.certificate_pem());
    install_old_program();
  }

  // Called again by tests that replace the program in a loop. The mode is set explicitly because
  // the file has to be executable to be started.
  void install_old_program() {
    testing_support::write_file(installed, std::string(kOldProgram));
    std::filesystem::permissions(installed, std::filesystem::perms(0755));
  }

  // The old server is destroyed before the new one is built; a plain assignment would have both
  // alive at once. Call config() afterwards, since an earlier config holds the old server's URL.
  void start_server(const TestCertificate& certificate) {
    server.reset();
    server = std::make_unique<HttpsServer>(certificate);
  }

  UpdaterConfig config() const {
    UpdaterConfig config;
    config.settings.endpoints = {server->url("/latest.json")};
    config.settings.pubkey = key.public_key();
    config.current_version = "0.2.1";
    config.installed_executable = installed;
    config.test_trust_anchor = dir / "ca.pem";
    return config;
  }

  // The new program writes its arguments, one a line, to the marker file.
  std::string new_program() const {
    // The shell's printf repeats its format for each argument, so two flags give two lines. The
    // marker path stands in single quotes and so must not contain one itself.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "marker").string() + "'\n";
  }

  common::Json manifest(const std::string& version, const common::Json& entry) const {
    return {{"version", version},
            {"notes", "Faster scans"},
            {"pub_date", "2026-10-01T12:00:00Z"},
            {"platforms", {{std::string(platform_key()), entry}}}};
  }

  void publish(const common::Json& manifest) {
    server->serve("/latest.json", HttpAnswer{200, manifest.dump(), ""});
  }

  // The package at /tarnu with `signature`, offered as `version`.
  void publish_package(const std::string& package, const std::string& signature,
                       const std::string& version = "0.3.0") {
    // The signature goes into the manifest as given, whether or not it fits the package, which
    // lets a test publish a mismatch.
    server->serve("/tarnu", HttpAnswer{200, package, ""});
    publish(manifest(version, {{"url", server->url("/tarnu")}, {"signature", signature}}));
  }

  // Comparing the whole set of names, not just looking for the program, also catches temporary or
  // backup files left beside it.
  std::set<std::string> bin_folder() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "bin")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Order matters from here on: the installed path is built from dir, and the server's certificate
  // is issued by authority. Destruction runs backwards, so the server stops before the folder
  // goes.
  TempDir dir;
  const std::filesystem::path installed = dir / "bin" / "tarnu";
  TestAuthority authority{"Tarnu Test Authority"};
  MinisignKey key;
  std::unique_ptr<HttpsServer> server =
      std::make_unique<HttpsServer>(authority.issue("IP:127.0.0.1"));
};

// Calls `start` with a responder and waits for its answer.
testing_support::JsonAnswer answer_of(const std::function<void(commands::Responder)>& start) {
  // The promise is shared because it can't be copied, and because an answer arriving after the
  // timeout still needs a live promise to write to. A second answer would make set_value throw.
  auto answered = std::make_shared<std::promise<commands::Answer>>();
  auto future = answered->get_future();
  start([answered](commands::Answer answer) { answered->set_value(std::move(answer)); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return tl::unexpected(std::string("no answer within a minute"));
  }
  return testing_support::as_json(future.get());
}

// The restart from a process of its own (forked from this one, it could inherit a lock
// that another thread held); the exit status of what it became.
int restart_in_child(const std::filesystem::path& executable, std::vector<std::string> flags) {
  // The argument list is the launcher, the program, the flags and a closing null. It is complete
  // before the fork, so the child only has to call execv, or exit with 127 if that fails.
  std::string launch = RESTART_LAUNCH;
  std::string program = executable.string();
  std::vector<char*> argv = {launch.data(), program.data()};
  for (auto& flag : flags) argv.push_back(flag.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UpdaterTest, ASignedPackageIsInstalledAndTheRestartRunsIt) {
  // The first round leaves the new program and its marker behind, so each round restores the old
  // program and deletes the marker. Otherwise the second could pass on the first one's results.
  for (const bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    install_old_program();
    std::filesystem::remove(dir / "marker");
    const std::string package = new_program();
    MinisignKey::SignOptions signing;
    signing.prehashed = prehashed;
    publish_package(package, key.sign(package, signing));
    UpdateService service(config());

    const auto found = answer_of([&](auto respond) { service.check(std::move(respond)); });
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->is_object()) << found->dump();
    EXPECT_EQ((*found)["version"], "0.3.0");
    EXPECT_EQ((*found)["currentVersion"], "0.2.1");
    EXPECT_EQ((*found)["date"], "2026-10-01T12:00:00Z");
    EXPECT_EQ((*found)["body"], "Faster scans");
    EXPECT_EQ((*found)["rawJson"]["platforms"][std::string(platform_key())]["url"],
              server->url("/tarnu"));

    // The handle links the two steps, so the install must go to the same service that made the
    // check.
    const uint64_t rid = (*found)["rid"].get<uint64_t>();
    const auto done =
        answer_of([&](auto respond) { service.download_and_install(rid, std::move(respond)); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->is_null());
    EXPECT_EQ(read_file(installed), package);
    EXPECT_EQ(std::filesystem::status(installed).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(bin_folder(), std::set<std::string>{"tarnu"});

    EXPECT_EQ(restart_in_child(installed, {"--autostart", "--automation"}), 0);
    EXPECT_EQ(read_file(dir / "marker"), "--autostart\n--automation\n");
  }
}

TEST_F(UpdaterTest, AManifestOfTheRunningVersionOrAnOlderOneOffersNothing) {
  // In semantic versioning a pre-release such as 0.2.1-rc.1 ranks below 0.2.1, and build metadata
  // such as +build.7 doesn't count in the ordering.
  for (const std::string version : {"0.2.1", "0.2.0", "0.2.1-rc.1", "0.2.1+build.7"}) {
    SCOPED_TRACE(version);
    // The signature fits the package, so the version alone decides. The result is a success
    // holding an empty optional, not an error.
    publish_package(new_program(), key.sign(new_program()), version);
    const auto found = check_for_update(config());
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value());
  }
}

TEST_F(UpdaterTest, WhatCannotBeTrustedIsRefusedAndTheInstalledProgramStays) {
  const std::string package = new_program();
  const MinisignKey other_key;
  const TestAuthority stranger("Some Other Authority");
  // The error is a part of the expected message. Without a certificate of its own, a case gets one
  // from the fixture's authority for 127.0.0.1.
  struct Case {
    const char* name;
    std::function<void(UpdaterConfig&)> arrange;
    const char* error;
    std::optional<TestCertificate> certificate = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"signature of other bytes",
       [&](UpdaterConfig&) { publish_package(package, key.sign("#!/bin/sh\necho other\n")); },
       "does not match the downloaded package"},
      {"signature by another key",
       [&](UpdaterConfig&) { publish_package(package, other_key.sign(package)); },
       "not with the key"},
      {"trusted comment changed",
       [&](UpdaterConfig&) {
         // Package and key are the right ones here, which leaves the comment as the only thing to
         // refuse.
         MinisignKey::SignOptions signing;
         signing.shown_trusted_comment = "file:evil";
         publish_package(package, key.sign(package, signing));
       },
       "trusted comment"},
      {"signature not minisign", [&](UpdaterConfig&) { publish_package(package, "bm90IGl0"); },
       "signature is not valid"},
      {"manifest without signature",
       [&](UpdaterConfig&) {
         publish(manifest("0.3.0", {{"url", server->url("/tarnu")}}));
       },
       "has no signature"},
      {"manifest with a bad version",
       [&](UpdaterConfig&) {
         // A signature is present so that its absence can't be the reason; 0.3 has two numbers
         // where a semantic version needs three.
         publish(manifest("0.3", {{"url", server->url("/tarnu")}, {"signature", "x"}}));
       },
       "\"0.3\" is not a semantic version"},
      {"manifest without this platform",
       [&](UpdaterConfig&) {
         // Written out by hand because manifest() always adds an entry for the running platform.
         publish(common::Json{{"version", "0.3.0"}, {"platforms", common::Json::object()}});
       },
       "no entry for this platform"},
      {"package over http",
       [&](UpdaterConfig&) {
         publish(manifest("0.3.0",
                          {{"url", "http://127.0.0.1:1/tarnu"}, {"signature", key.sign(package)}}));
       },
       "HTTPS only"},
      {"http endpoint",
       [&](UpdaterConfig& config) {
         // Works because arrange receives the finished config by reference and can overwrite its
         // endpoint.
         config.settings.endpoints = {"http://127.0.0.1:1/latest.json"};
       },
       "HTTPS only"},
      {"redirect to http",
       [&](UpdaterConfig&) {
         server->serve("/latest.json", HttpAnswer{302, "", "http://127.0.0.1:1/latest.json"});
       },
       "Refusing the redirect"},
      {"certificate of an untrusted authority",
       [&](UpdaterConfig&) { publish_package(package, key.sign(package)); },
       "not signed by an authority this system trusts", stranger.issue("IP:127.0.0.1")},
      {"certificate for another host",
       [&](UpdaterConfig&) { publish_package(package, key.sign(package)); },
       "not issued for 127.0.0.1", authority.issue("DNS:updates.example.invalid")},
      {"no endpoint", [](UpdaterConfig& config) { config.settings.endpoints.clear(); },
       "Updates are not set up in this build: it has no update endpoint"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.name);
    // A new server for each case drops the answers of the one before. The order is server, config,
    // then arrange, which uses the server's URL and may alter the config.
    start_server(refused.certificate.value_or(authority.issue("IP:127.0.0.1")));
    UpdaterConfig updater = config();
    refused.arrange(updater);
    std::string error;
    // The first step that fails supplies the error. If the install succeeds, the text stays empty
    // and the search below finds nothing, so the case fails.
    if (const auto found = check_for_update(updater); !found) {
      error = found.error();
    } else if (!found->has_value()) {
      error = "no update offered";
    } else if (const auto installed_update = download_and_install(updater, **found);
               !installed_update) {
      error = installed_update.error();
    }
    EXPECT_NE(error.find(refused.error), std::string::npos) << error;
    // The old program is not reinstalled between cases, so one that changed it would make the
    // later ones fail here too.
    EXPECT_EQ(read_file(installed), kOldProgram);
    EXPECT_EQ(bin_folder(), std::set<std::string>{"tarnu"});
  }
}

TEST_F(UpdaterTest, AnUnknownHandleAsksForANewCheck) {
  // No check has run on this service, so it has handed out no handle and 7 is unknown.
  UpdateService service(config());
  const auto done =
      answer_of([&](auto respond) { service.download_and_install(7, std::move(respond)); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "There is no update with the handle 7: check for updates again");
}

TEST(RestartFlags, KeepTheFlagsButNotTheFolderHandover) {
  // The value after --add-folder begins with dashes itself, so keeping whatever looks like a flag
  // would wrongly let "--odd folder" through. The program path and the bare "Downloads" are
  // dropped too.
  EXPECT_EQ(restart_flags({"/usr/bin/tarnu", "--autostart", "--add-folder", "--odd folder",
                           "Downloads", "--automation"}),
            (std::vector<std::string>{"--autostart", "--automation"}));
}

TEST(Restart, AnExecutableThatCannotStartIsReported) {
  const TempDir dir;
  const auto restarted = restart_program(dir / "missing", {});
  ASSERT_FALSE(restarted);
  EXPECT_NE(restarted.error().find("cannot be started again"), std::string::npos)
      << restarted.error();
}

}  // namespace
}  // namespace shell
