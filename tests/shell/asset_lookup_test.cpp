/*
 * Checks how shell::find_asset turns a request URL into a response, and how shell::decode_brotli
 * treats whole and damaged streams. The first test asks the embedded table and compares the bodies
 * with the files in dist/, so both must come from the same build of the page. The other lookup
 * tests compress small bodies with brotli_of, put them in a Table under chosen keys and check the
 * status, type and body that come back. A path without a match falls back to /index.html, which is
 * why a missing file can still answer 200.
 */
#include <brotli/encode.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.h"
#include "support/temp_dir.h"

namespace {

using shell::AssetResponse;
using testing_support::read_file;

const std::filesystem::path kDist = std::filesystem::path(TARNU_SOURCE_DIR) / "dist";

std::vector<uint8_t> brotli_of(std::string_view bytes) {
  std::vector<uint8_t> stream(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  // The encoder reads the buffer's capacity from size and leaves the number of bytes written in
  // it. The vector therefore starts at the worst-case length and is cut down afterwards; without
  // the cut, zero bytes would trail the stream and it would not decode.
  size_t size = stream.size();
  // Quality 5 with a 22-bit window. A failure marks the calling test as failed but does not stop
  // it.
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    stream.data()));
  stream.resize(size);
  return stream;
}

// A table of our own: each entry's stream is given, so that one can be made not to decode.
class Table {
 public:
  Table(std::vector<std::pair<std::string, std::vector<uint8_t>>> entries)
      : entries_(std::move(entries)) {
    // Reads the member and not the parameter, which has been moved from by now.
    for (const auto& [key, stream] : entries_) assets_.push_back({key, stream});
  }
  run::AssetTable table() const { return {assets_}; }

 private:
  std::vector<std::pair<std::string, std::vector<uint8_t>>> entries_;
  std::vector<run::Asset> assets_;
};

// Appends the path as it is given, so an empty path asks for the bare origin and "?q#f" follows
// the host directly.
std::string url(std::string_view path) {
  return std::string(shell::kPageOrigin) + std::string(path);
}

struct PageCase {
  std::string url;
  std::string type;
  std::string file;  // in dist/
};

TEST(FindAsset, AnswersThePageFilesForTheirRequests) {
  const std::string origin(shell::kPageOrigin);
  const std::vector<PageCase> cases = {
      {origin + "/", "text/html", "index.html"},
      {origin, "text/html", "index.html"},
      {origin + "/index.html", "text/html", "index.html"},
      {origin + "/index.html?lang=de", "text/html", "index.html"},
      {origin + "/#/settings", "text/html", "index.html"},
      {origin + "/index.html#/popup", "text/html", "index.html"},
      {origin + "/assets/index-eDuDEkTW.js", "text/javascript", "assets/index-eDuDEkTW.js"},
      {origin + "/assets/index-W0tKh1SL.css", "text/css", "assets/index-W0tKh1SL.css"},
      {origin + "/tarnulogo.png", "image/png", "tarnulogo.png"},
      {origin + "/favicon.svg", "image/svg+xml", "favicon.svg"},
      {origin + "/tarnu-mark.svg", "image/svg+xml", "tarnu-mark.svg"},
      // A file that is not there is the skeleton, whose own bytes decide its type.
      {origin + "/x.js", "text/html", "index.html"},
      {origin + "/assets/index%2DeDuDEkTW.js", "text/javascript", "assets/index-eDuDEkTW.js"},
      {origin + "/tarnulogo.png/", "image/png", "tarnulogo.png"},
      // The origin's scheme and host have no case.
      {"TARNU://LocalHost/tarnulogo.png", "image/png", "tarnulogo.png"},
      // Outside the origin the path is empty, so the answer is the skeleton.
      {"https://example.org/tarnulogo.png", "text/html", "index.html"},
      {"tarnu://localhost.example.org/tarnulogo.png", "text/html", "index.html"},
      {"tarnu://localhost:8080/tarnulogo.png", "text/html", "index.html"},
  };
  const run::AssetTable table = run::embedded_assets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const AssetResponse response = shell::find_asset(table, c.url);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, c.type);
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch prints at most 80 bytes of
    // the body instead of two whole files, some of them binary.
    EXPECT_TRUE(response.body == read_file(kDist / c.file)) << response.body.substr(0, 80);
  }
}

// The keys tried for a path P are P, P.html, P/index.html and at last /index.html. "/docs" has no
// entry as /docs or /docs.html and is answered by /docs/index.html; "/nothing.css" misses the
// first three and gets the root page.
TEST(FindAsset, TriesTheKeyThenHtmlThenAFolderIndexThenTheSkeleton) {
  const Table table({{"/notes.txt", brotli_of("hello")},
                     {"/page.html", brotli_of("<p>page</p>")},
                     {"/docs/index.html", brotli_of("<p>docs</p>")},
                     {"/theme.css.html", brotli_of("a{}")},
                     {"/index.html", brotli_of("<!DOCTYPE HTML><p>root</p>")}});
  // "/nothing.css" is text/html in spite of its extension because the root page starts with a
  // doctype, and a signature in the body goes before the extension. "a{}" has no signature, so
  // there the extension decides.
  const std::vector<std::pair<std::string, AssetResponse>> cases = {
      {"/notes.txt", {200, "text/plain", "hello"}},
      {"/page", {200, "text/html", "<p>page</p>"}},
      {"/docs", {200, "text/html", "<p>docs</p>"}},
      {"/docs/", {200, "text/html", "<p>docs</p>"}},
      // The type follows the requested path, not the file that was found.
      {"/theme.css", {200, "text/css", "a{}"}},
      {"/nothing.css", {200, "text/html", "<!DOCTYPE HTML><p>root</p>"}},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(shell::find_asset(table.table(), url(path)), expected) << path;
  }
}

// An .svg name settles the type before the bytes are looked at, a known signature goes before the
// extension, and a missing or unknown extension gives text/html. The same PNG bytes are thus
// image/svg+xml as /image.svg but image/png as /shot.txt.
TEST(FindAsset, TypesAFileBySvgNameThenSignatureThenExtension) {
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  // An HTML opening counts in either letter case and after white space, but only when something
  // ends the tag's name: "<HTML lang=en>" is HTML, while "<htmlx>" and a "<html" that ends the
  // data are not.
  const Table table({{"/image.svg", brotli_of(png)},
                     {"/shot.txt", brotli_of(png)},
                     {"/page.txt", brotli_of(" \n\t<!doctype html>\n<html>")},
                     {"/data.json", brotli_of("\r\n<HTML lang=en>")},
                     {"/htmlx.txt", brotli_of("<htmlx>")},
                     {"/bare.txt", brotli_of("<html")},
                     {"/app.mjs", brotli_of("export {}")},
                     {"/feed.jsonld", brotli_of("{}")},
                     {"/table.csv", brotli_of("a,b")},
                     {"/favicon.ico", brotli_of("\x01icon")},
                     {"/clip.mp4", brotli_of("....ftypisom")},
                     {"/blob.bin", brotli_of("\x01\x02")},
                     {"/text.rtf", brotli_of("{\\rtf1}")},
                     {"/theme.less", brotli_of("a{}")},
                     {"/file.unknown", brotli_of("plain")},
                     {"/README", brotli_of("plain")}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/image.svg", "image/svg+xml"},  {"/shot.txt", "image/png"},
      {"/page.txt", "text/html"},       {"/data.json", "text/html"},
      {"/htmlx.txt", "text/plain"},     {"/bare.txt", "text/plain"},
      {"/app.mjs", "text/javascript"},  {"/feed.jsonld", "application/ld+json"},
      {"/table.csv", "text/csv"},       {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/clip.mp4", "video/mp4"},       {"/blob.bin", "application/octet-stream"},
      {"/text.rtf", "application/rtf"}, {"/theme.less", "text/css"},
      {"/file.unknown", "text/html"},   {"/README", "text/html"},
  };
  for (const auto& [path, type] : cases) {
    const AssetResponse response = shell::find_asset(table.table(), url(path));
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.content_type, type) << path;
  }
}

// Without an /index.html entry there is nothing to fall back on, and the answer is status 500. Its
// text names the path without the leading slash, with query and fragment cut off and %XX decoded;
// an empty path or "/" is named index.html.
TEST(FindAsset, AnswersNotFoundWithTheDecodedPathWhenNoSkeletonIsThere) {
  const Table table({{"/notes.txt", brotli_of("hello")}});
  // The expected text with U+FFFD is split into two literals because a "b" directly after \xBD
  // would be read as a further hexadecimal digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/missing.js", "missing.js"},
      {"/", "index.html"},
      {"", "index.html"},
      {"?q#f", "index.html"},
      {"/a%20b/c.txt", "a b/c.txt"},
      // Invalid UTF-8 after decoding: each bad sequence is one U+FFFD.
      {"/a%FFb%C3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      // A "%" without two hexadecimal digits stays as it is.
      {"/100%", "100%"},
      {"/%zz%4", "%zz%4"},
  };
  for (const auto& [path, shown] : cases) {
    EXPECT_EQ(shell::find_asset(table.table(), url(path)),
              (AssetResponse{500, "text/plain", "asset not found: " + shown}))
        << path;
  }
}

TEST(FindAsset, SkipsAnEntryWhoseStreamDoesNotDecode) {
  std::vector<uint8_t> cut = brotli_of("<p>cut short</p>");
  // One byte less leaves the stream without its end, although nearly all of the text is there.
  cut.pop_back();
  const Table table({{"/page", {0xff, 0xff, 0xff, 0xff}},
                     {"/page.html", brotli_of("<p>page</p>")},
                     {"/index.html", cut}});
  // /page has an entry under its exact key, but that one does not decode, so the search goes on to
  // /page.html.
  EXPECT_EQ(shell::find_asset(table.table(), url("/page")),
            (AssetResponse{200, "text/html", "<p>page</p>"}));
  // A skeleton that does not decode counts as absent and gives the same answer as a table without
  // one.
  EXPECT_EQ(shell::find_asset(table.table(), url("/")),
            (AssetResponse{500, "text/plain", "asset not found: index.html"}));
}

TEST(DecodeBrotli, DecodesWholeStreamsOnly) {
  // More than the decoder hands out at once, and hardly compressible.
  std::string large(3 << 20, '\0');
  // The fixed seed gives the same 3,145,728 bytes in each run, with values from 0 to 6.
  std::mt19937 random(7);
  for (char& c : large) c = static_cast<char>(random() % 7);
  EXPECT_EQ(shell::decode_brotli(brotli_of(large)), large);
  EXPECT_EQ(shell::decode_brotli(brotli_of("")), "");

  // Half a stream, a whole stream with one byte after it, and no bytes at all each give nullopt.
  // An encoded empty text is different: it is a whole stream and decodes to "".
  std::vector<uint8_t> cut = brotli_of(large);
  cut.resize(cut.size() / 2);
  EXPECT_EQ(shell::decode_brotli(cut), std::nullopt);
  std::vector<uint8_t> trailing = brotli_of("text");
  trailing.push_back(0);
  EXPECT_EQ(shell::decode_brotli(trailing), std::nullopt);
  EXPECT_EQ(shell::decode_brotli({}), std::nullopt);
}

}  // namespace
