/*
 * Turns a list of entries into a zip or tar file through libarchive's writer. write_archive puts
 * the thread in a UTF-8 locale, sets up the writer and lets write_entries store the entries, so
 * names are converted while that locale is in force. Entries with a stated size take another path,
 * for tar only: the archive is collected in a string, write_entries returns where the headers lie,
 * state_size alters them, and the result is padded and then stored or gzipped. Failures that check
 * finds become exceptions.
 */
#include "support/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/common.h"
#include "support/temp_dir.h"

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
    // The thread must leave the locale before it is freed.
    uselocale(previous_);
    freelocale(utf8_);
  }

 private:
  locale_t utf8_;
  locale_t previous_;
};

void check(struct archive* writer, int status, const char* what) {
  // libarchive's codes fall as the trouble grows, so a warning passes and only ARCHIVE_FAILED and
  // ARCHIVE_FATAL throw.
  if (status < ARCHIVE_WARN) {
    const char* text = archive_error_string(writer);
    throw std::runtime_error(std::string(what) + ": " + (text ? text : "unknown error"));
  }
}

constexpr size_t kTarBlock = 512;
// GNU tar and libarchive fill the last record of this size with zeros.
constexpr size_t kTarRecord = 20 * kTarBlock;

la_ssize_t append_output(struct archive*, void* output, const void* bytes, size_t size) {
  static_cast<std::string*>(output)->append(static_cast<const char*>(bytes), size);
  return static_cast<la_ssize_t>(size);
}

// Makes the ustar header at `at` give `size` as its file's size, with a checksum to match.
void state_size(std::string& tar, size_t at, uint64_t size) {
  char* header = tar.data() + at;
  // Eleven octal digits and a terminating zero fill the twelve-byte size field: 1000 becomes
  // 00000001750.
  std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  // The checksum is defined over a header whose own checksum field holds spaces, so the old value
  // is blanked before summing.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) sum += static_cast<unsigned char>(header[i]);
  // Six digits and a zero leave the field's eighth byte as the space set above. The largest
  // possible sum, 512 * 255 = 130560, is 377000 in octal and still fits.
  std::snprintf(header + 148, 7, "%06o", sum);
}

// The entries written in order into `w`, opened; returns where the last header each entry
// wrote begins in `output`, which collects what `w` writes (when it does).
std::vector<size_t> write_entries(struct archive* w, const std::vector<ArchiveEntry>& entries,
                                  const std::string* output) {
  std::vector<size_t> header_offsets;
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> header(archive_entry_new(),
                                                                                archive_entry_free);
  for (const ArchiveEntry& entry : entries) {
    struct archive_entry* h = header.get();
    // One entry object serves the whole loop; without the clearing, a link target would carry over
    // into the next entry.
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
    // A name that plain ustar cannot hold gets a pax header first, so the entry's own header is
    // the last block written, not the first.
    if (output != nullptr) header_offsets.push_back(output->size() - kTarBlock);
    if (!entry.content.empty() &&
        archive_write_data(w, entry.content.data(), entry.content.size()) < 0) {
      // archive_write_data returns a byte count or a negative code, so a failure goes to check as
      // fatal to raise the writer's error text.
      check(w, ARCHIVE_FATAL, "data");
    }
  }
  // Closing writes the end of the archive, so it must come before a caller uses the output, and
  // its errors would be lost if left to the freeing.
  check(w, archive_write_close(w), "close");
  return header_offsets;
}

// A tar whose headers lie about sizes: written whole into memory, unblocked so that each
// header can be found, then changed, padded as tar writers pad and compressed.
void write_lying_tar(const std::filesystem::path& file, ArchiveKind kind,
                     const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(),
                                                                   archive_write_free);
  struct archive* w = writer.get();
  std::string tar;
  check(w, archive_write_set_format_pax_restricted(w), "tar format");
  check(w, archive_write_set_bytes_per_block(w, 0), "unblocked");
  check(w, archive_write_open(w, &tar, nullptr, &append_output, nullptr), "open");
  const std::vector<size_t> headers = write_entries(w, entries, &tar);
  for (size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].stated_size) state_size(tar, headers[k], *entries[k].stated_size);
  }
  // Rounds up to whole records of 10240 bytes: 3072 bytes become 10240, and 10240 stay as they
  // are.
  tar.resize((tar.size() + kTarRecord - 1) / kTarRecord * kTarRecord, '\0');
  if (kind == ArchiveKind::kPlainTar) return write_file(file, tar);
  std::unique_ptr<gzFile_s, int (*)(gzFile)> gzip(gzopen(file.c_str(), "wb"), gzclose);
  if (!gzip || gzwrite(gzip.get(), tar.data(), static_cast<unsigned>(tar.size())) !=
                   static_cast<int>(tar.size())) {
    throw std::runtime_error("cannot write " + file.string());
  }
  // The last compressed bytes are written on closing, so its result counts. Releasing the pointer
  // first keeps the deleter from closing the file twice.
  if (gzclose(gzip.release()) != Z_OK) throw std::runtime_error("cannot close " + file.string());
}

}  // namespace

void write_archive(const std::filesystem::path& file, ArchiveKind kind,
                   const std::vector<ArchiveEntry>& entries, ArchiveOptions options) {
  // Declared before either writer is made, so it outlives them and covers both paths.
  const Utf8Locale locale;
  const bool lies = std::any_of(entries.begin(), entries.end(), [](const ArchiveEntry& entry) {
    return entry.stated_size.has_value();
  });
  if (lies && kind != ArchiveKind::kZip) return write_lying_tar(file, kind, entries);
  if (lies) throw std::runtime_error("only a tar header is made to lie");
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
  write_entries(w, entries, nullptr);
}

}  // namespace testing_support
