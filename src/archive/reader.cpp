// Reading ZIP and gzip-compressed tar archives through libarchive.
#include "archive/reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace archive_reader {
namespace {

// libarchive decodes entry names into the thread's character set. Reading them under a
// UTF-8 character set keeps UTF-8 names intact whatever the process locale is (tests
// and a desktop session without LANG run in "C", where such names would be refused).
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_ != locale_t{}) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_{};
};

std::string error_text(struct archive* reader) {
  const char* text = archive_error_string(reader);
  if (text != nullptr && *text != '\0') return text;
  const int errnum = archive_errno(reader);
  return errnum > 0 ? common::os_error_text(errnum) : "unknown archive error";
}

// A ZIP archive without entries is only its end record (22 bytes and a comment). The
// seekable reader looks for that record after the first byte and so refuses such an
// archive, which is valid and simply empty.
bool is_empty_zip(int fd) {
  constexpr size_t kEndRecord = 22;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::array<unsigned char, kEndRecord> record{};
  if (::pread(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    return false;
  }
  const auto u16 = [&](size_t at) { return record[at] | (record[at + 1] << 8); };
  return std::memcmp(record.data(), "PK\x05\x06", 4) == 0 && u16(8) == 0 && u16(10) == 0 &&
         static_cast<off_t>(kEndRecord + u16(20)) == status.st_size;
}

// The gzip member of a tar.gz, decompressed here rather than by libarchive, which skips
// the member's trailer unchecked: a damaged archive would import wrong bytes as a success.
// zlib checks the CRC-32 and the length in the trailer when it reaches the member's end,
// so that end must be reached: finish() reads on through what the tar reader leaves.
//
// What follows the tar's end-of-archive blocks must be zeros, the padding tar writers
// fill the last record with. Anything else is archive content that the tar reader never
// handed out: an entry whose header understates its size, with a zero block where the
// next header should be, ends the tar early and would import a prefix of the entry as a
// success. The stream remembers where the last byte that is not zero stands in what it
// handed out, since the tar reader buffers ahead of the end it reports.
class GzipStream {
 public:
  explicit GzipStream(int fd) : fd_(fd), input_(kBufferSize), output_(kBufferSize) {
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipStream() {
    if (ready_) inflateEnd(&stream_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The next decompressed bytes; empty at the member's end, once its trailer checked out.
  // A failure stays: the tar reader may pass over an error near the archive's end.
  common::Result<std::span<const char>> read() {
    if (!failure_) {
      auto bytes = read_more();
      if (bytes) {
        note_content(*bytes);
        return bytes;
      }
      failure_ = std::move(bytes.error());
    }
    return common::fail(*failure_);
  }

  // Reads to the member's end, so that its trailer is checked, and refuses anything but
  // zeros after `tar_end`, the decompressed offset where the tar reader found the end.
  common::Status finish(uint64_t tar_end) {
    while (true) {
      TARNU_ASSIGN_OR_RETURN(const std::span<const char> bytes, read());
      if (bytes.empty()) break;
    }
    if (content_end_ > tar_end) {
      return common::fail(
          "data follows the end of the archive (an entry may be longer than its header says)");
    }
    return {};
  }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  common::Result<std::span<const char>> read_more() {
    if (!ready_) return common::fail("out of memory");
    stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
    stream_.avail_out = static_cast<uInt>(output_.size());
    while (!ended_ && stream_.avail_out == output_.size()) {
      if (stream_.avail_in == 0) {
        const ssize_t got = ::read(fd_, input_.data(), input_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return common::fail(common::last_os_error());
        if (got == 0) return common::fail("the compressed data ends before its end");
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(got);
      }
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status != Z_OK) {
        return common::fail(fmt::format("the compressed data is damaged ({})",
                                        stream_.msg != nullptr ? stream_.msg : "zlib error"));
      }
    }
    return std::span<const char>(output_.data(), output_.size() - stream_.avail_out);
  }

  void note_content(std::span<const char> bytes) {
    const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](char c) { return c != 0; });
    if (last != bytes.rend()) content_end_ = handed_out_ + (bytes.rend() - last);
    handed_out_ += bytes.size();
  }

  int fd_;
  z_stream stream_{};
  // Decompressed bytes handed out, and the offset just after the last one that is not zero.
  uint64_t handed_out_ = 0;
  uint64_t content_end_ = 0;
  bool ready_ = false;
  bool ended_ = false;
  std::optional<std::string> failure_;
  std::vector<char> input_;
  std::vector<char> output_;
};

la_ssize_t read_gzip(struct archive* reader, void* gzip, const void** buffer) {
  auto bytes = static_cast<GzipStream*>(gzip)->read();
  if (!bytes) {
    archive_set_error(reader, EIO, "%s", bytes.error().c_str());
    return -1;
  }
  *buffer = bytes->data();
  return static_cast<la_ssize_t>(bytes->size());
}

uint32_t u16_at(const unsigned char* p) {
  return p[0] | (p[1] << 8);
}
uint64_t u32_at(const unsigned char* p) {
  return u16_at(p) | (static_cast<uint64_t>(u16_at(p + 2)) << 16);
}
uint64_t u64_at(const unsigned char* p) {
  return u32_at(p) | (u32_at(p + 4) << 32);
}

bool read_at(int fd, std::string& into, uint64_t offset) {
  return ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(into.size());
}

// The entry names of a ZIP archive that hold a NUL, keyed by the part before it, which is
// all of the name libarchive hands out (as a C string). Both the central directory's
// name and the local header's are read, whichever the reader goes by. An archive whose
// directory cannot be found here gives none; libarchive then reports the fault.
std::map<std::string, std::string> zip_names_holding_nul(int fd) {
  std::map<std::string, std::string> found;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size < 22) return found;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  // The end record closes the file, after a comment of at most 65535 bytes.
  std::string tail(std::min<uint64_t>(size, 22 + 65535), '\0');
  if (!read_at(fd, tail, size - tail.size())) return found;
  const size_t end = tail.rfind("PK\x05\x06");
  if (end == std::string::npos || end + 22 > tail.size()) return found;
  const auto* record = reinterpret_cast<const unsigned char*>(tail.data() + end);
  uint64_t entries = u16_at(record + 10);
  uint64_t directory = u32_at(record + 16);
  const uint64_t end_offset = size - tail.size() + end;
  if ((entries == 0xFFFF || directory == 0xFFFFFFFF) && end_offset >= 20) {
    // ZIP64: a locator before the end record points to the larger end record.
    std::string locator(20, '\0');
    std::string record64(56, '\0');
    if (read_at(fd, locator, end_offset - 20) && locator.starts_with("PK\x06\x07") &&
        read_at(fd, record64, u64_at(reinterpret_cast<const unsigned char*>(locator.data() + 8))) &&
        record64.starts_with("PK\x06\x06")) {
      const auto* r = reinterpret_cast<const unsigned char*>(record64.data());
      entries = u64_at(r + 32);
      directory = u64_at(r + 48);
    }
  }
  const auto note = [&](std::string name) {
    if (const size_t nul = name.find('\0'); nul != std::string::npos) {
      found.emplace(name.substr(0, nul), std::move(name));
    }
  };
  uint64_t at = directory;
  for (uint64_t k = 0; k < entries; ++k) {
    std::string header(46, '\0');
    if (!read_at(fd, header, at) || !header.starts_with("PK\x01\x02")) break;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    std::string name(u16_at(h + 28), '\0');
    if (!read_at(fd, name, at + 46)) break;
    note(std::move(name));
    std::string local(30, '\0');
    if (const uint64_t offset = u32_at(h + 42);
        read_at(fd, local, offset) && local.starts_with("PK\x03\x04")) {
      std::string local_name(u16_at(reinterpret_cast<const unsigned char*>(local.data()) + 26),
                             '\0');
      if (read_at(fd, local_name, offset + 30)) note(std::move(local_name));
    }
    at += 46 + u16_at(h + 28) + u16_at(h + 30) + u16_at(h + 32);
  }
  return found;
}

bool starts_as_gzip(int fd) {
  std::array<unsigned char, 2> magic{};
  return ::pread(fd, magic.data(), magic.size(), 0) == static_cast<ssize_t>(magic.size()) &&
         magic[0] == 0x1f && magic[1] == 0x8b;
}

}  // namespace

struct Reader::Impl {
  struct archive* reader = archive_read_new();
  bool empty = false;
  std::map<std::string, std::string> names_holding_nul;
  std::unique_ptr<GzipStream> gzip;
  ~Impl() { archive_read_free(reader); }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

common::Result<Reader> Reader::open(int fd, Format format) {
  const Utf8Names names;
  auto impl = std::make_unique<Impl>();
  struct archive* reader = impl->reader;
  if (reader == nullptr) return common::fail("out of memory");
  if (format == Format::kZip) {
    // The seekable reader follows the central directory, as the archive's index.
    archive_read_support_format_zip_seekable(reader);
    impl->names_holding_nul = zip_names_holding_nul(fd);
    if (archive_read_open_fd(reader, fd, 64 * 1024) != ARCHIVE_OK) {
      if (!is_empty_zip(fd)) return common::fail(error_text(reader));
      impl->empty = true;
    }
    return Reader(std::move(impl));
  }
  if (!starts_as_gzip(fd)) return common::fail("the file is not gzip-compressed");
  impl->gzip = std::make_unique<GzipStream>(fd);
  archive_read_support_format_tar(reader);
  if (archive_read_open(reader, impl->gzip.get(), nullptr, &read_gzip, nullptr) != ARCHIVE_OK) {
    return common::fail(error_text(reader));
  }
  return Reader(std::move(impl));
}

common::Result<std::optional<Entry>> Reader::next() {
  if (impl_->empty) return std::optional<Entry>();
  const Utf8Names names;
  struct archive* reader = impl_->reader;
  struct archive_entry* header = nullptr;
  const int status = archive_read_next_header(reader, &header);
  if (status == ARCHIVE_EOF) {
    if (impl_->gzip) {
      // The tar reader's offset in the decompressed stream, just after the end blocks.
      const la_int64_t tar_end = std::max<la_int64_t>(archive_filter_bytes(reader, 0), 0);
      TARNU_RETURN_IF_FAILED(impl_->gzip->finish(static_cast<uint64_t>(tar_end)));
    }
    return std::optional<Entry>();
  }
  // libarchive asks for a retry when a tar header's checksum fails, and would then pass
  // over blocks until one checks out, dropping what it passed over without a word. An
  // entry longer than its header says shows so: its own data stands where the next
  // header should be.
  if (status == ARCHIVE_RETRY) {
    return common::fail(fmt::format(
        "{}: no valid header where the next entry should begin (the entry before it may be "
        "longer than its header says)",
        error_text(reader)));
  }
  if (status < ARCHIVE_WARN) return common::fail(error_text(reader));

  Entry entry;
  if (const char* path = archive_entry_pathname(header); path != nullptr) {
    entry.path = path;
    // A NUL in the name is kept, for the path check to refuse.
    if (const auto cut = impl_->names_holding_nul.find(path);
        cut != impl_->names_holding_nul.end()) {
      entry.path = cut->second;
    }
  } else {
    entry.problem = status == ARCHIVE_WARN ? error_text(reader) : "the entry has no path";
  }
  entry.regular_file =
      archive_entry_filetype(header) == AE_IFREG && archive_entry_hardlink(header) == nullptr;
  entry.encrypted = archive_entry_is_encrypted(header) != 0;
  if (archive_entry_size_is_set(header) != 0 && archive_entry_size(header) >= 0) {
    entry.size = static_cast<uint64_t>(archive_entry_size(header));
  }
  return entry;
}

common::Result<size_t> Reader::read(std::span<char> buffer) {
  const Utf8Names names;
  const la_ssize_t count = archive_read_data(impl_->reader, buffer.data(), buffer.size());
  if (count < 0) return common::fail(error_text(impl_->reader));
  return static_cast<size_t>(count);
}

}  // namespace archive_reader
