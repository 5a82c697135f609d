#include "support/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <memory>
#include <stdexcept>

#include "common/common.h"

namespace testing_support {
namespace {

// Names are handed to libarchive as UTF-8, which it reads in the thread's character set.
class Utf8Locale {
 public:
  Utf8Locale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (utf8_ == locale_t{}) throw std::runtime_error("no C.UTF-8 locale");
    previous_ = uselocale(utf8_);
  }
  ~Utf8Locale() {
    uselocale(previous_);
    freelocale(utf8_);
  }

 private:
  locale_t utf8_;
  locale_t previous_;
};

void check(struct archive* writer, int status, const char* what) {
  if (status < ARCHIVE_WARN) {
    const char* text = archive_error_string(writer);
    throw std::runtime_error(std::string(what) + ": " + (text ? text : "unknown error"));
  }
}

}  // namespace

void write_archive(const std::filesystem::path& file, ArchiveKind kind,
                   const std::vector<ArchiveEntry>& entries, ArchiveOptions options) {
  const Utf8Locale locale;
  std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(),
                                                                   archive_write_free);
  struct archive* w = writer.get();
  if (kind == ArchiveKind::kZip) {
    check(w, archive_write_set_format_zip(w), "zip format");
    if (options.encrypted) {
      check(w, archive_write_set_options(w, "zip:encryption=zipcrypt"), "encryption");
      check(w, archive_write_set_passphrase(w, "secret"), "passphrase");
    }
  } else {
    check(w, archive_write_set_format_pax_restricted(w), "tar format");
    if (kind == ArchiveKind::kTarGz) check(w, archive_write_add_filter_gzip(w), "gzip filter");
  }
  check(w, archive_write_open_filename(w, file.c_str()), "open");

  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> header(archive_entry_new(),
                                                                                archive_entry_free);
  for (const ArchiveEntry& entry : entries) {
    struct archive_entry* h = header.get();
    archive_entry_clear(h);
    // A name that is not UTF-8 is stored byte for byte, as archives from other systems
    // hold them.
    if (common::is_valid_utf8(entry.path)) {
      archive_entry_set_pathname_utf8(h, entry.path.c_str());
    } else {
      archive_entry_set_pathname(h, entry.path.c_str());
    }
    archive_entry_set_perm(h, 0644);
    archive_entry_set_mtime(h, 1700000000, 0);
    archive_entry_set_size(h, 0);
    switch (entry.type) {
      case ArchiveEntry::Type::kFile:
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_size(h, static_cast<la_int64_t>(entry.content.size()));
        break;
      case ArchiveEntry::Type::kDirectory:
        archive_entry_set_filetype(h, AE_IFDIR);
        archive_entry_set_perm(h, 0755);
        break;
      case ArchiveEntry::Type::kSymlink:
        archive_entry_set_filetype(h, AE_IFLNK);
        archive_entry_set_symlink_utf8(h, entry.link.c_str());
        break;
      case ArchiveEntry::Type::kHardlink:
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_hardlink_utf8(h, entry.link.c_str());
        break;
      case ArchiveEntry::Type::kDevice:
        archive_entry_set_filetype(h, AE_IFCHR);
        archive_entry_set_rdev(h, 0x0103);
        break;
    }
    check(w, archive_write_header(w, h), "header");
    if (!entry.content.empty() &&
        archive_write_data(w, entry.content.data(), entry.content.size()) < 0) {
      check(w, ARCHIVE_FATAL, "data");
    }
  }
  check(w, archive_write_close(w), "close");
}

}  // namespace testing_support
