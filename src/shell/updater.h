// The program's updater and its restart. A check fetches the update manifest
// ("latest.json") from the build's endpoint and offers the version it names when that is
// newer than the running one; download-and-install fetches the package the manifest
// names (the new executable, one file), verifies its minisign signature with the
// build's public key and only then puts it in place of the installed executable; the
// restart then starts that executable anew. Everything is fetched over HTTPS with full
// certificate and host-name checks, redirects included; nothing is ever fetched from any
// other kind of address.
//
// The manifest, as it is published:
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-10-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../tarnu",
//                                   "signature": "<Base64 of the .minisig file>"}}}
// "notes" and "pub_date" (RFC 3339) may be left out; everything else must be there.
//
// This header includes no GTK, WebKit or libsoup, so the tests see plain C++.
//
// Threads and locks:
// - check_for_update and download_and_install block on the network: call them on a
//   thread of their own, never the main loop's. Each call makes its own HTTP session, so
//   any number may run at once on different threads.
// - UpdateService runs them on one worker thread of its own, one after the other, and
//   answers each call's responder there. Its handles sit under one leaf mutex, held for
//   one lookup or insertion. Any thread may call it.
// - restart_program runs on the thread that calls it and replaces the whole process. It
//   waits for operations::OPERATION_LOCK, so the caller must hold no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-config/app_context.h"
#include "commands/commands.h"
#include "common/common.h"

namespace shell {

struct UpdaterConfig {
  run::UpdaterSettings settings;
  // The running package's version, "0.2.1".
  std::string current_version;
  // The executable an update replaces, as it was found when the program started.
  std::filesystem::path installed_executable;
  // Tests only: the certificate authority (a PEM file) that is trusted instead of the
  // system's. The program never sets it.
  std::optional<std::filesystem::path> test_trust_anchor;
};

// An update the manifest offers.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // the manifest's pub_date
  std::optional<std::string> body;  // the manifest's notes
  common::Json raw_json;            // the whole manifest
  std::string url;                  // of the package for this platform
  std::string signature;            // Base64 of the package's .minisig file
};

// The key of this platform's entry in the manifest's "platforms", "linux-x86_64".
[[nodiscard]] std::string_view platform_key();

// Reads a manifest: nothing when its version is not newer than `current_version`. Fails
// with a text naming what is wrong (not JSON, a version that is no semantic version, no
// entry for this platform, an entry without signature or without an https:// url).
[[nodiscard]] common::Result<std::optional<Update>> read_manifest(std::string_view text,
                                                                  std::string_view current_version);

// Checks a minisign signature of `data`: `public_key` is the Base64 of the public-key
// file, `signature` the Base64 of the .minisig file. Both the legacy ("Ed", over the
// data) and the prehashed ("ED", over its BLAKE2b-512) kind verify; the key ids must
// match, and the global signature over the signature and its trusted comment must hold.
[[nodiscard]] common::Status verify_minisign(std::string_view data, std::string_view public_key,
                                             std::string_view signature);

// Fetches and reads the manifest. Fails without fetching anything when the build has no
// endpoint or no key, or the endpoint is not https://.
[[nodiscard]] common::Result<std::optional<Update>> check_for_update(const UpdaterConfig& config);

// Fetches the package, verifies it and renames it over the installed executable (a
// hidden temporary file in the executable's own folder, with the executable's
// permission bits, flushed to disk first). Whatever fails, the installed executable is
// left as it was and no temporary file stays behind.
[[nodiscard]] common::Status download_and_install(const UpdaterConfig& config,
                                                  const Update& update);

// What the page sees of an offered update: {rid, version, currentVersion, date, body,
// rawJson}, `rid` being the handle of its download-and-install.
[[nodiscard]] common::Json update_record(uint64_t rid, const Update& update);

// The page's updater: checks and installs on a worker thread, with the updates found
// kept under handles for the install that may follow.
class UpdateService {
 public:
  explicit UpdateService(UpdaterConfig config);
  // Answers null or update_record(...).
  void check(commands::Responder respond);
  // Answers null once the update behind `rid` is installed.
  void download_and_install(uint64_t rid, commands::Responder respond);

 private:
  static constexpr size_t kKeptUpdates = 16;

  const UpdaterConfig config_;
  std::mutex mutex_;                    // leaf
  std::map<uint64_t, Update> updates_;  // guarded by mutex_
  uint64_t next_rid_ = 1;               // guarded by mutex_
  // Last, so that its jobs have ended before the members they use go.
  commands::BlockingPool worker_{1};
};

// The flags a restart passes on: the launch's arguments that begin with "--", except
// the folder hand-over ("--add-folder" and its folder), which was handled already.
[[nodiscard]] std::vector<std::string> restart_flags(const std::vector<std::string>& args);

// Starts `executable` with `flags` in place of this process, once the file operation in
// progress has ended (it takes operations::OPERATION_LOCK and keeps it to the exec):
// standard streams flushed, the single-instance name given up (so that the new process
// owns it instead of handing over to this one), every further descriptor closed on
// exec. Returns only when the executable cannot be started, after claiming the name
// back.
[[nodiscard]] common::Status restart_program(const std::filesystem::path& executable,
                                             const std::vector<std::string>& flags);

}  // namespace shell
