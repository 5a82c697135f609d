// The extension of a file whose name gives none, recognised from its first 16 bytes.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "common/unique_fd.h"
#include "rules/rules.h"

namespace rules {
namespace {

using namespace std::string_view_literals;

constexpr size_t kHeadSize = 16;

bool has_at(std::string_view head, size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
}

// Programs are recognised before anything else, so that a disguised program is
// always seen as one, whatever the rest of its bytes look like.
bool is_program(std::string_view head) {
  if (has_at(head, 0, "MZ")) return true;
  constexpr std::array kProgramMagic = {
      "\x7F\x45\x4C\x46"sv,  // ELF
      "\xFE\xED\xFA\xCE"sv,  // Mach-O, 32-bit, big-endian
      "\xFE\xED\xFA\xCF"sv,  // Mach-O, 64-bit, big-endian
      "\xCE\xFA\xED\xFE"sv,  // Mach-O, 32-bit, little-endian
      "\xCF\xFA\xED\xFE"sv,  // Mach-O, 64-bit, little-endian
  };
  for (const auto magic : kProgramMagic) {
    if (has_at(head, 0, magic)) return true;
  }
  return false;
}

struct Run {
  size_t offset = 0;
  std::string_view bytes;  // empty: no second run
};

struct Signature {
  std::string_view extension;
  Run first;
  Run second;
};

// The content types we recognise: every signature lies within the first 16 bytes.
//
//   extension  bytes (hex or text) at offset
//   jpg        FF D8 FF @0
//   png        89 "PNG" 0D 0A 1A 0A @0
//   gif        "GIF87a" or "GIF89a" @0
//   webp       "RIFF" @0, "WEBP" @8
//   wav        "RIFF" @0, "WAVE" @8
//   avi        "RIFF" @0, "AVI " @8
//   bmp        "BM" @0, four zero bytes (reserved) @6
//   ico        00 00 01 00 @0, 00 (reserved byte of the first entry) @9
//   tif        "II*" 00 or "MM" 00 "*" @0
//   pdf        "%PDF-" @0
//   zip        "PK" 03 04, "PK" 05 06 (empty archive) or "PK" 07 08 (spanned) @0
//   gz         1F 8B 08 @0
//   bz2        "BZh" @0 and a block size digit 1-9 @3
//   xz         FD "7zXZ" 00 @0
//   7z         "7z" BC AF 27 1C @0
//   rar        "Rar!" 1A 07 00 (RAR 4) or "Rar!" 1A 07 01 00 (RAR 5) @0
//   flac       "fLaC" @0
//   ogg        "OggS" @0
//   mp3        "ID3" @0 (an ID3v2 tag)
//   mkv, webm  1A 45 DF A3 @0 (EBML); "webm" when its document type shows as "webm"
//   mp4, mov, m4a, heic, avif
//              "ftyp" @4, then the major brand @8 (see kBrands)
constexpr std::array<Signature, 24> kSignatures = {{
    {"jpg", {0, "\xFF\xD8\xFF"sv}, {}},
    {"png", {0, "\x89PNG\r\n\x1A\n"sv}, {}},
    {"gif", {0, "GIF87a"sv}, {}},
    {"gif", {0, "GIF89a"sv}, {}},
    {"webp", {0, "RIFF"sv}, {8, "WEBP"sv}},
    {"wav", {0, "RIFF"sv}, {8, "WAVE"sv}},
    {"avi", {0, "RIFF"sv}, {8, "AVI "sv}},
    {"bmp", {0, "BM"sv}, {6, "\0\0\0\0"sv}},
    {"ico", {0, "\0\0\x01\0"sv}, {9, "\0"sv}},
    {"tif", {0, "II*\0"sv}, {}},
    {"tif", {0, "MM\0*"sv}, {}},
    {"pdf", {0, "%PDF-"sv}, {}},
    {"zip", {0, "PK\x03\x04"sv}, {}},
    {"zip", {0, "PK\x05\x06"sv}, {}},
    {"zip", {0, "PK\x07\x08"sv}, {}},
    {"gz", {0, "\x1F\x8B\x08"sv}, {}},
    {"xz", {0, "\xFD\x37\x7A\x58\x5A\0"sv}, {}},
    {"7z", {0, "7z\xBC\xAF\x27\x1C"sv}, {}},
    {"rar", {0, "Rar!\x1A\x07\0"sv}, {}},
    {"rar", {0, "Rar!\x1A\x07\x01\0"sv}, {}},
    {"flac", {0, "fLaC"sv}, {}},
    {"ogg", {0, "OggS"sv}, {}},
    {"mp3", {0, "ID3"sv}, {}},
    {"mkv", {0, "\x1A\x45\xDF\xA3"sv}, {}},
}};

// Major brands of the ISO media file family ("ftyp" box), by the extension they carry.
struct Brand {
  std::string_view brand;
  std::string_view extension;
};
constexpr std::array<Brand, 20> kBrands = {{
    {"isom", "mp4"},  {"iso2", "mp4"},  {"iso4", "mp4"},  {"iso5", "mp4"},  {"iso6", "mp4"},
    {"mp41", "mp4"},  {"mp42", "mp4"},  {"avc1", "mp4"},  {"dash", "mp4"},  {"mmp4", "mp4"},
    {"qt  ", "mov"},  {"M4A ", "m4a"},  {"heic", "heic"}, {"heix", "heic"}, {"heim", "heic"},
    {"heis", "heic"}, {"hevc", "heic"}, {"hevx", "heic"}, {"mif1", "heic"}, {"avif", "avif"},
}};

std::optional<std::string_view> sniff_content_type(std::string_view head) {
  if (has_at(head, 4, "ftyp") && head.size() >= 12) {
    const std::string_view brand = head.substr(8, 4);
    for (const auto& known : kBrands) {
      if (known.brand == brand) return known.extension;
    }
    return std::nullopt;
  }
  if (has_at(head, 0, "BZh")) {
    if (head.size() >= 4 && head[3] >= '1' && head[3] <= '9') return "bz2";
    return std::nullopt;
  }
  for (const auto& signature : kSignatures) {
    if (!has_at(head, signature.first.offset, signature.first.bytes)) continue;
    if (!signature.second.bytes.empty() &&
        !has_at(head, signature.second.offset, signature.second.bytes)) {
      continue;
    }
    // A WebM file is a Matroska file whose header names the "webm" document type; it
    // is seen only when the header is short enough to fit.
    if (signature.extension == "mkv" && head.find("webm") != std::string_view::npos) {
      return "webm";
    }
    return signature.extension;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extension_from_magic_bytes(const std::filesystem::path& path) {
  // O_NONBLOCK: a named pipe put in place of the file must not stop the caller.
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::array<char, kHeadSize> buffer{};
  // One read only: a short count is what the file offers now and is not topped up.
  ssize_t count = 0;
  do {
    count = ::read(fd.get(), buffer.data(), buffer.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) return std::nullopt;
  const std::string_view head(buffer.data(), static_cast<size_t>(count));
  if (is_program(head)) return "exe";
  const auto extension = sniff_content_type(head);
  if (!extension) return std::nullopt;
  return std::string(*extension);
}

}  // namespace rules
