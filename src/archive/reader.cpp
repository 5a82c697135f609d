// Reading ZIP and gzip-compressed tar archives through libarchive.
#include "archive/reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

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

}  // namespace

struct Reader::Impl {
  struct archive* reader = archive_read_new();
  bool empty = false;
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
  } else {
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
  }
  if (archive_read_open_fd(reader, fd, 64 * 1024) != ARCHIVE_OK) {
    if (format != Format::kZip || !is_empty_zip(fd)) return common::fail(error_text(reader));
    impl->empty = true;
  }
  if (format == Format::kTarGz && archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP) {
    return common::fail("the file is not gzip-compressed");
  }
  return Reader(std::move(impl));
}

common::Result<std::optional<Entry>> Reader::next() {
  if (impl_->empty) return std::optional<Entry>();
  const Utf8Names names;
  struct archive* reader = impl_->reader;
  struct archive_entry* header = nullptr;
  const int status = archive_read_next_header(reader, &header);
  if (status == ARCHIVE_EOF) return std::optional<Entry>();
  if (status < ARCHIVE_WARN) return common::fail(error_text(reader));

  Entry entry;
  if (const char* path = archive_entry_pathname(header); path != nullptr) {
    entry.path = path;
  } else {
    entry.problem = status == ARCHIVE_WARN ? error_text(reader) : "the entry has no path";
  }
  entry.regular_file =
      archive_entry_filetype(header) == AE_IFREG && archive_entry_hardlink(header) == nullptr;
  entry.encrypted = archive_entry_is_encrypted(header) != 0;
  return entry;
}

common::Result<size_t> Reader::read(std::span<char> buffer) {
  const Utf8Names names;
  const la_ssize_t count = archive_read_data(impl_->reader, buffer.data(), buffer.size());
  if (count < 0) return common::fail(error_text(impl_->reader));
  return static_cast<size_t>(count);
}

}  // namespace archive_reader
