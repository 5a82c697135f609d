// The build-time application context: the program's identity, the hidden window "main",
// the updater's settings, the permissions of the page's windows, the default window icon
// and the table of the embedded page's files. Everything here is constant data compiled
// into the program; nothing is read from disk or changed while the program runs. The
// build generates the page's table and the icon's pixels (tarnu-embed, in this folder):
// the page from the dist/ folder that the page build writes, the icon from
// icons/32x32.png.
//
// run::inner builds the record once, on the context-creation thread, while the main
// thread waits; afterwards the record is only read, from the main thread. No locks.
// Everything else here is a pure function; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace run {

// ---- Embedded page ---------------------------------------------------------------------

// One file of the page: its request path ("/index.html") and its bytes as one Brotli
// stream (quality 11, window 22). The bytes live in the program's read-only data.
struct Asset {
  std::string_view key;
  std::span<const uint8_t> brotli;
};

// The six files of the page, in no particular order; looked up by exact key.
struct AssetTable {
  std::span<const Asset> files;
};

// The table the build generated from the page's dist/ folder.
[[nodiscard]] AssetTable embedded_assets();

// ---- Configuration -----------------------------------------------------------------------

// A window the context declares; the shell creates those with `create` set at start.
struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded assets, such as "index.html"
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool create = false;
  bool visible = true;
  bool skip_taskbar = false;
};

// The updater's settings: where the manifest "latest.json" lives and the minisign
// public key (Base64 of the key file) that every package must verify with. Both are
// settings of the build (TARNU_UPDATE_ENDPOINT, TARNU_UPDATE_PUBKEY); a build without an
// endpoint has an empty list, and so nothing to check for updates.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

// A version as semantic versioning 2.0.0 defines it: MAJOR.MINOR.PATCH, then optionally
// "-" and a pre-release, then optionally "+" and build metadata.
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;     // "" when there is none
  std::string build_metadata;  // "" when there is none

  bool operator==(const SemanticVersion&) const = default;
};

// Fails with a text naming `text` when it is not a semantic version ("0.2", "01.2.3",
// "1.2.3-" and surrounding white space are not).
[[nodiscard]] common::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence as semantic versioning orders it: by the three numbers, a pre-release
// before its release, pre-release identifiers one by one (numbers numerically and before
// words); build metadata does not count.
[[nodiscard]] std::strong_ordering compare_precedence(const SemanticVersion& a,
                                                      const SemanticVersion& b);

struct PackageInfo {
  std::string name;
  std::string version;  // dotted text, "0.2.1"
  SemanticVersion semantic_version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A 32 x 32 image, 8-bit RGBA, rows from the top (4,096 bytes), in read-only data.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> rgba;
};

// The default window icon: the pixels of icons/32x32.png, decoded when the program was
// built.
[[nodiscard]] Icon embedded_window_icon();
// The same icon at 16, 22, 24, 32, 48 and 64 pixels, smallest first, for a tray host to
// choose from; made from the packaging icons when the program was built.
[[nodiscard]] std::span<const Icon> embedded_icon_sizes();

// ---- Permissions -------------------------------------------------------------------------

// Where a page comes from: the embedded page the shell serves to its own windows, or
// anything else.
enum class ExecutionContext { kLocal, kRemote };

// One grant of one plugin command.
struct GrantEntry {
  ExecutionContext context = ExecutionContext::kLocal;
  std::vector<std::string> windows;   // window label patterns, matched exactly
  std::vector<std::string> webviews;  // webview label patterns
};

// A scope record of the opener: URL patterns with "*" as the only wildcard.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The resolved grant: full command names ("plugin:window|start_dragging") with their
// entries. The program's own commands are outside it (own_command_check is false).
struct Permissions {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<std::string, UrlScope, std::less<>> global_scopes;  // by plugin name
  bool own_command_check = false;
};

// The grant of the program's windows "main", "popup" and "settings": 127 plugin
// commands for the embedded page, the opener's URL scope, no denials.
[[nodiscard]] Permissions granted_permissions();

// ---- The record --------------------------------------------------------------------------

struct AppContext {
  std::string product_name;
  std::string executable_name;
  // "org.tarnu.app"; also the name of the desktop entry (app-config/linux/IDENTIFIER.desktop),
  // which notifications name.
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool content_security_policy = false;  // none is configured
  std::vector<std::string> icon_files;   // packaging icons, relative to app-config/
  UpdaterSettings updater;
  PackageInfo package;
  Icon default_window_icon;
  std::span<const Icon> default_window_icon_sizes;
  Permissions permissions;
  AssetTable assets;
};

// Builds the record around `assets` (embedded_assets() in the program). Fails only when
// a constant does not parse (a version that is not a semantic version); with the values
// compiled in, it does not.
[[nodiscard]] common::Result<AppContext> inner(AssetTable assets);

// The bus name and object path of the single-instance service, derived from the
// identifier: "org.tarnu.app.SingleInstance" and "/org/tarnu/app/SingleInstance".
[[nodiscard]] std::string single_instance_bus_name(std::string_view identifier);
[[nodiscard]] std::string single_instance_object_path(std::string_view identifier);

}  // namespace run
