/*
 * Checks the values built into the program: the application context, the table of compressed page
 * files, the version parser with its ordering, and the names derived from the identifier. Several
 * tests hold the built-in data against the source tree, found through TARNU_SOURCE_DIR, so they
 * need that tree at run time. The context is made from an asset table that the caller passes in.
 * Expected values are written out in full, so a new version number, icon or page file has to be
 * entered here too.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-config/app_context.h"
#include "shell/shell.h"
#include "support/temp_dir.h"

namespace {

// The asset test reads this folder while it runs, so a page that changed since it was embedded
// makes the byte comparison fail.
const std::filesystem::path kDist = std::filesystem::path(TARNU_SOURCE_DIR) / "dist";

TEST(Inner, HoldsTheIdentityTheHiddenMainWindowAndThePackage) {
  const run::AssetTable assets = run::embedded_assets();
  const auto context = run::inner(assets);
  // Stops the test here on failure, because every check below dereferences the context.
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "Tarnu");
  EXPECT_EQ(context->executable_name, "tarnu");
  EXPECT_EQ(context->identifier, "org.tarnu.app");
  // Notifications name the desktop entry by the identifier: the entry must carry its name.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(TARNU_SOURCE_DIR) /
                                               "app-config/linux" /
                                               (context->identifier + ".desktop")));

  // The count must hold before element 0 is read, which would be undefined for an empty list.
  ASSERT_EQ(context->windows.size(), 1u);
  const run::WindowConfig& main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tarnu");
  EXPECT_EQ(main.width, 800);
  EXPECT_EQ(main.height, 600);
  EXPECT_TRUE(main.create);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.skip_taskbar);
  EXPECT_FALSE(context->content_security_policy);

  EXPECT_EQ(context->package.name, "Tarnu");
  EXPECT_EQ(context->package.version, "0.2.1");
  // The last two fields are the pre-release and the build part, both empty for a plain
  // three-number version.
  EXPECT_EQ(context->package.semantic_version, (run::SemanticVersion{0, 2, 1, "", ""}));
  EXPECT_EQ(context->package.authors, "tarnu");
  EXPECT_EQ(context->package.description, "Tarnu - Intelligent file organizer for Windows");
  EXPECT_EQ(context->package.package_name, "tarnu");
  EXPECT_EQ(context->updater.windows_install_mode, "passive");
  EXPECT_EQ(context->icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
  // The names are relative to app-config. Comparing the list alone would not notice an icon file
  // that is gone from the tree.
  for (const auto& icon : context->icon_files) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(TARNU_SOURCE_DIR) /
                                                 "app-config" / icon))
        << icon;
  }
  // Equal addresses show that the context refers to the caller's own entries and holds no copy of
  // them.
  EXPECT_EQ(context->assets.files.data(), assets.files.data());
}

TEST(Inner, CarriesTheLogoAsTheDefaultWindowIcon) {
  const auto context = run::inner(run::embedded_assets());
  ASSERT_TRUE(context) << context.error();
  const run::Icon& icon = context->default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 * 32 pixels of 4 bytes make 4096. The lambda below indexes without a bounds check, and its
  // last pixel (31, 31) reads byte (31 * 32 + 31) * 4 + 3 = 4095.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The logo's rounded corners are clear and its middle is solid: the pixels are RGBA
  // rows, not some other layout.
  const auto alpha = [&icon](int x, int y) {
    // Alpha is the fourth byte of a pixel: (16, 16) is pixel 528, so its alpha stands at 528 * 4 +
    // 3 = 2115.
    return icon.rgba[static_cast<size_t>(y * 32 + x) * 4 + 3];
  };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(EmbeddedAssets, HoldTheSixPageFilesAsBuilt) {
  const run::AssetTable table = run::embedded_assets();
  std::set<std::string> keys;
  for (const run::Asset& asset : table.files) {
    SCOPED_TRACE(asset.key);
    keys.emplace(asset.key);
    const auto decoded = shell::decode_brotli(asset.brotli);
    ASSERT_TRUE(decoded);
    // The key's leading slash has to go: joining a path with an absolute one would discard kDist.
    // EXPECT_TRUE on the comparison keeps whole files out of the failure message.
    EXPECT_TRUE(*decoded == testing_support::read_file(kDist / asset.key.substr(1)));
    // Strictly smaller, so a page file that is empty or does not shrink under Brotli fails here.
    EXPECT_LT(asset.brotli.size(), decoded->size());
  }
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/assets/index-eDuDEkTW.js",
                                         "/assets/index-W0tKh1SL.css", "/tarnulogo.png",
                                         "/favicon.svg", "/tarnu-mark.svg"}));
  // The set swallows repeated keys, so only this comparison of counts shows a file listed twice.
  EXPECT_EQ(table.files.size(), keys.size());
}

TEST(SemanticVersion, ParsesOnlySemanticVersions) {
  EXPECT_EQ(run::parse_semantic_version("0.2.1"), (run::SemanticVersion{0, 2, 1, "", ""}));
  EXPECT_EQ(run::parse_semantic_version("10.20.30-beta.1+exp.sha.5114f85"),
            (run::SemanticVersion{10, 20, 30, "beta.1", "exp.sha.5114f85"}));
  // Leading zeros are refused only in purely numeric parts: 0a holds a letter, and the build part
  // 001 is kept as written.
  EXPECT_EQ(run::parse_semantic_version("1.0.0-0a.x-y+001"),
            (run::SemanticVersion{1, 0, 0, "0a.x-y", "001"}));
  EXPECT_EQ(run::parse_semantic_version("1.2.3+build-7"),
            (run::SemanticVersion{1, 2, 3, "", "build-7"}));
  // Besides wrong shapes, this covers leading zeros, empty parts, spaces at either end and
  // overflow: the last entry is one more than the largest 64-bit unsigned number.
  for (const std::string_view bad :
       {"", "0.2", "0.2.1.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
        "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a+b", " 1.2.3", "1.2.3 ", "v1.2.3", "a.b.c", "1..3",
        "-1.2.3", "18446744073709551616.0.0"}) {
    const auto parsed = run::parse_semantic_version(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "\"" + std::string(bad) + "\" is not a semantic version");
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version is of lower precedence than the next, as the versioning rules list them.
  const std::vector<std::string_view> ascending = {"0.2.1",
                                                   "0.2.10",
                                                   "0.10.0",
                                                   "1.0.0-alpha",
                                                   "1.0.0-alpha.1",
                                                   "1.0.0-alpha.beta",
                                                   "1.0.0-beta",
                                                   "1.0.0-beta.2",
                                                   "1.0.0-beta.11",
                                                   "1.0.0-rc.1",
                                                   "1.0.0",
                                                   "2.0.0",
                                                   "18446744073709551615.0.0"};
  // Dereferences without a check, so pass it only texts that the parser accepts.
  const auto version = [](std::string_view text) { return *run::parse_semantic_version(text); };
  // Compares neighbours, in both directions, so a new version must be inserted at its place in the
  // list.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(run::compare_precedence(version(ascending[i]), version(ascending[i + 1])),
              std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(run::compare_precedence(version(ascending[i + 1]), version(ascending[i])),
              std::strong_ordering::greater)
        << ascending[i + 1] << " > " << ascending[i];
  }
  // Build parts take no part in precedence, so versions that differ only there compare as equal.
  EXPECT_EQ(run::compare_precedence(version("1.0.0-rc.1+build.1"), version("1.0.0-rc.1+build.2")),
            std::strong_ordering::equal);
  // Both numbers exceed 64 bits, so they cannot be converted to such an integer. Compared as plain
  // text, the second would wrongly come first, since 1 sorts before 9.
  EXPECT_EQ(run::compare_precedence(version("1.0.0-99999999999999999999999"),
                                    version("1.0.0-100000000000000000000000")),
            std::strong_ordering::less);
}

TEST(SingleInstanceNames, FollowTheIdentifier) {
  EXPECT_EQ(run::single_instance_bus_name("org.tarnu.app"), "org.tarnu.app.SingleInstance");
  EXPECT_EQ(run::single_instance_object_path("org.tarnu.app"), "/org/tarnu/app/SingleInstance");
  // A D-Bus object path allows only letters, digits and underscores between its slashes, so the
  // hyphen becomes an underscore.
  EXPECT_EQ(run::single_instance_object_path("org.my-app"), "/org/my_app/SingleInstance");
}

}  // namespace
