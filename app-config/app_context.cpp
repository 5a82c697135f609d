// The context's constant data, the semantic version of the package, and the names the
// single-instance service derives from the identifier.
#include "app-config/app_context.h"

#include <charconv>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace run {
namespace {

// Set by the build (the cache variables of the same names); empty when not configured.
constexpr std::string_view kUpdateEndpoint = TARNU_UPDATE_ENDPOINT;
constexpr std::string_view kUpdatePubkey = TARNU_UPDATE_PUBKEY;

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool has_leading_zero(std::string_view number) {
  return number.size() > 1 && number[0] == '0';
}

// A dot-separated list of non-empty identifiers of ASCII letters, digits and "-". Numbers
// in a pre-release must not start with "0"; in build metadata they may.
bool are_identifiers(std::string_view text, bool numbers_without_leading_zero) {
  constexpr std::string_view kIdentifierChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
  for (const std::string_view part : split_dots(text)) {
    if (part.empty() || part.find_first_not_of(kIdentifierChars) != std::string_view::npos) {
      return false;
    }
    if (numbers_without_leading_zero && is_digits(part) && has_leading_zero(part)) return false;
  }
  return true;
}

std::optional<uint64_t> version_number(std::string_view text) {
  if (!is_digits(text) || has_leading_zero(text)) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

common::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto not_a_version = [text] {
    return common::fail(fmt::format("\"{}\" is not a semantic version", text));
  };
  SemanticVersion version;
  std::string_view core = text;
  // The core holds neither "-" nor "+", and a pre-release holds no "+": the first "+"
  // starts the build metadata, the first "-" before it the pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build_metadata = core.substr(plus + 1);
    if (!are_identifiers(version.build_metadata, false)) return not_a_version();
    core = core.substr(0, plus);
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = core.substr(dash + 1);
    if (!are_identifiers(version.pre_release, true)) return not_a_version();
    core = core.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = split_dots(core);
  if (numbers.size() != 3) return not_a_version();
  const auto major = version_number(numbers[0]);
  const auto minor = version_number(numbers[1]);
  const auto patch = version_number(numbers[2]);
  if (!major || !minor || !patch) return not_a_version();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      order != 0) {
    return order;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto ours = split_dots(a.pre_release);
  const auto theirs = split_dots(b.pre_release);
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    const bool our_number = is_digits(ours[i]);
    const bool their_number = is_digits(theirs[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (our_number && their_number) {
      // Without leading zeros the longer number is the larger, whatever its size.
      order = std::pair(ours[i].size(), ours[i]) <=> std::pair(theirs[i].size(), theirs[i]);
    } else if (our_number != their_number) {
      order = their_number <=> our_number;
    } else {
      order = ours[i] <=> theirs[i];
    }
    if (order != 0) return order;
  }
  return ours.size() <=> theirs.size();
}

// The shell gives the page no global object of its own (the page reaches the native side
// through its own transport), so the record carries none of the scripts that would build
// one; nor a development-server address, since every build serves the embedded page.
common::Result<AppContext> inner(AssetTable assets) {
  AppContext context;
  context.product_name = "Tarnu";
  context.executable_name = "tarnu";
  context.identifier = "org.tarnu.app";

  // "main" is never shown: it keeps the program running while no other window is open.
  context.windows = {WindowConfig{.label = "main",
                                  .url = "index.html",
                                  .title = "Tarnu",
                                  .width = 800,
                                  .height = 600,
                                  .create = true,
                                  .visible = false,
                                  .skip_taskbar = true}};
  context.content_security_policy = false;

  context.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"};

  if (!kUpdateEndpoint.empty()) context.updater.endpoints = {std::string(kUpdateEndpoint)};
  context.updater.pubkey = kUpdatePubkey;
  context.updater.windows_install_mode = "passive";

  auto version = parse_semantic_version(TARNU_VERSION);
  if (!version) return common::fail(version.error());
  context.package = {.name = context.product_name,
                     .version = TARNU_VERSION,
                     .semantic_version = std::move(*version),
                     .authors = "tarnu",
                     .description = "Tarnu - Intelligent file organizer for Windows",
                     .package_name = "tarnu"};

  context.default_window_icon = embedded_window_icon();
  context.default_window_icon_sizes = embedded_icon_sizes();
  context.permissions = granted_permissions();
  context.assets = std::move(assets);
  return context;
}

std::string single_instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view identifier) {
  // Appended rather than "/" + name: g++ 12 at -O3 takes the latter for an overlapping
  // copy (-Wrestrict), which stops the optimised build.
  std::string path = "/";
  path += single_instance_bus_name(identifier);
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

}  // namespace run
