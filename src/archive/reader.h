// The archive module's only window on libarchive: one reader per archive file, limited
// to the formats the import accepts, handing out entries and their data.
//
// libarchive's `struct archive` takes the global name `archive`, so this file cannot
// share the module's namespace; nothing outside src/archive/ uses it.
//
// A Reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/common.h"

namespace archive_reader {

enum class Format { kZip, kTarGz };

struct Entry {
  // The entry's path as the archive stores it, in UTF-8 where the archive says so, a
  // NUL it holds included; nothing when the reader could not decode it (`problem` then
  // says why).
  std::optional<std::string> path;
  std::string problem;
  // A plain file with data of its own: not a folder, link, device or hard link.
  bool regular_file = false;
  bool encrypted = false;
  // The size of the data as the header gives it, when it does; it may lie.
  std::optional<uint64_t> size;
};

class Reader {
 public:
  // Reads the archive from `fd`, which must stay open for the Reader's life. A gzip
  // tar must really be gzip-compressed: the reader would otherwise pass plain data on.
  // Its end is reported only once the compressed stream has been read to its end, its
  // check (CRC-32 and length) has held and only zeros followed the tar's end blocks; a
  // tar header that does not check out is an error, never passed over. Errors carry the
  // reader's own text.
  [[nodiscard]] static common::Result<Reader> open(int fd, Format format);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry, or nothing at the end of the archive.
  [[nodiscard]] common::Result<std::optional<Entry>> next();
  // Up to buffer.size() bytes of the current entry's data; 0 at its end.
  [[nodiscard]] common::Result<size_t> read(std::span<char> buffer);

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace archive_reader
