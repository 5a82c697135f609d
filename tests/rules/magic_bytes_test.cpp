/*
 * Checks that extension_from_magic_bytes tells a file's type from its leading bytes. The main test
 * writes sample heads to files without an extension and compares the answers, near misses
 * included. The others fix how far into the file it looks and what it answers for paths that hold
 * no readable content.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "rules/rules.h"
#include "support/temp_dir.h"

namespace rules {
namespace {

using namespace std::string_literals;
using testing_support::TempDir;
using testing_support::write_file;

// The head of an ISO media file: box size, "ftyp", the major brand, a minor version.
std::string ftyp(std::string_view brand) {
  // The length 8 is given because the literal holds zero bytes and would otherwise end at once.
  // The "f" is spelled \x66 since "\x18f" would be read as a single escape. With a four-letter
  // brand the result is 8 + 4 + 4 = 16 bytes.
  return std::string("\0\0\0\x18\x66typ", 8) + std::string(brand) + std::string(4, '\0');
}

TEST(ExtensionFromMagicBytes, RecognisesTheHeadOfEachKnownType) {
  struct Case {
    std::string head;
    std::optional<std::string> extension;
  };
  // The s suffix keeps the zero bytes inside a head. Rows expecting nullopt are near misses: cut
  // short ("M"), lacking the size before "ftyp", or starting like a known type but going on
  // differently ("BMW", "BZhx").
  const Case cases[] = {
      // Programs, before any other type.
      {"MZ"s, "exe"},
      {"MZ\x90\0PK\x03\x04"s, "exe"},
      {"M"s, std::nullopt},
      {"\x7F\x45LF\x02\x01\x01\0"s, "exe"},
      {"\xFE\xED\xFA\xCE"s, "exe"},
      {"\xFE\xED\xFA\xCF"s, "exe"},
      {"\xCE\xFA\xED\xFE"s, "exe"},
      {"\xCF\xFA\xED\xFE\x07\0\0\x01"s, "exe"},
      {"\x7F\x45L"s, std::nullopt},
      // Images.
      {"\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "jpg"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "png"},
      {"GIF87a\x01\0"s, "gif"},
      {"GIF89a\x01\0"s, "gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "webp"},
      {"BM\x36\0\x0C\0\0\0\0\0\x36\0\0\0\x28\0"s, "bmp"},
      {"BMW from the lot"s, std::nullopt},
      {"\0\0\x01\0\x01\0\x10\x10\0\0\x01\0\x20\0"s, "ico"},
      {"II*\0\x08\0\0\0"s, "tif"},
      {"MM\0*\0\0\0\x08"s, "tif"},
      {"ftypheic"s, std::nullopt},
      {ftyp("heic"), "heic"},
      {ftyp("avif"), "avif"},
      // Documents and archives.
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3"s, "pdf"},
      {"PK\x03\x04\x14\0\0\0\x08\0"s, "zip"},
      {"PK\x05\x06\0\0\0\0"s, "zip"},
      {"\x1F\x8B\x08\0\0\0\0\0\0\x03"s, "gz"},
      {"BZh91AY&SY"s, "bz2"},
      {"BZhx"s, std::nullopt},
      {"\xFD\x37zXZ\0\0\x04"s, "xz"},
      {"7z\xBC\xAF\x27\x1C\0\x04"s, "7z"},
      {"Rar!\x1A\x07\0\xCF\x90"s, "rar"},
      {"Rar!\x1A\x07\x01\0\x33\x92"s, "rar"},
      // Sound and video.
      {"fLaC\0\0\0\x22"s, "flac"},
      {"OggS\0\x02\0\0"s, "ogg"},
      {"ID3\x03\0\0\0\0\x0F\x76"s, "mp3"},
      {"RIFF\x24\x08\0\0WAVEfmt "s, "wav"},
      {"RIFF\x24\x08\0\0AVI LIST"s, "avi"},
      {"RIFF\x24\x08\0\0XXXX"s, std::nullopt},
      {"\x1A\x45\xDF\xA3\x01\0\0\0\0\0\0\x23\x42\x86\x81\x01"s, "mkv"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm\x42\x87"s, "webm"},
      {ftyp("isom"), "mp4"},
      {ftyp("mp42"), "mp4"},
      {ftyp("qt  "), "mov"},
      {ftyp("M4A "), "m4a"},
      {ftyp("zzzz"), std::nullopt},
      // Nothing known.
      {""s, std::nullopt},
      {"Dear customer,\nthank you"s, std::nullopt},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // Names such as "sample0" carry no extension, so only the content can decide.
    const auto file = dir / ("sample" + std::to_string(n++));
    write_file(file, c.head);
    EXPECT_EQ(extension_from_magic_bytes(file), c.extension) << testing::PrintToString(c.head);
  }
}

TEST(ExtensionFromMagicBytes, SeesOnlyTheFirstSixteenBytes) {
  TempDir dir;
  // A usual WebM header names its document type after byte 16, out of sight.
  write_file(dir / "clip",
             "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81"
             "\x04\x42\x82\x84webm"s);
  // "webm" sits at offsets 20 to 23 here, so the answer falls back to mkv; in the table's webm row
  // it sits at 8 to 11 and is seen.
  EXPECT_EQ(extension_from_magic_bytes(dir / "clip"), "mkv");
}

TEST(ExtensionFromMagicBytes, GivesNothingForWhatCannotBeRead) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(extension_from_magic_bytes(dir / "missing"), std::nullopt);
  EXPECT_EQ(extension_from_magic_bytes(dir / "folder"), std::nullopt);
  // Returns at once instead of waiting for a writer.
  EXPECT_EQ(extension_from_magic_bytes(dir / "pipe"), std::nullopt);
}

}  // namespace
}  // namespace rules
