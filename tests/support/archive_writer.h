// Archives written for tests with libarchive's writer, so fixtures need no tools and may
// hold what no careful tool writes: "../" names, absolute names, links and devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

enum class ArchiveKind { kZip, kTarGz, kPlainTar };

struct ArchiveEntry {
  enum class Type { kFile, kDirectory, kSymlink, kHardlink, kDevice };
  ArchiveEntry(std::string path, std::string content = "", Type type = Type::kFile,
               std::string link = "")
      : path(std::move(path)), content(std::move(content)), type(type), link(std::move(link)) {}
  std::string path;
  std::string content;
  Type type = Type::kFile;
  // What a symbolic or hard link points to.
  std::string link;
  // Tar only: the size the file's header gives, when it is to lie; the content is stored
  // whole all the same, as a hostile archive's would be.
  std::optional<uint64_t> stated_size;
};

struct ArchiveOptions {
  // ZIP only: traditional PKWARE encryption with a fixed passphrase.
  bool encrypted = false;
};

// Writes the entries in order; names are stored as UTF-8, unless they are not UTF-8. Throws when
// libarchive fails.
void write_archive(const std::filesystem::path& file, ArchiveKind kind,
                   const std::vector<ArchiveEntry>& entries, ArchiveOptions options = {});

}  // namespace testing_support
