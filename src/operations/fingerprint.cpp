// Content fingerprints: SHA-256 of a regular file's bytes, read in 256 KiB chunks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include <openssl/evp.h>

#include "common/unique_fd.h"
#include "operations/operations.h"

namespace operations {
namespace {

// Each read copies the bytes out of the page cache: a quarter of a mebibyte takes a
// quarter of the system calls of 64 KiB reads and still lies in the core's cache when
// it is hashed, which brought a cached file closer to the speed of the hash alone.
constexpr size_t kChunkSize = 256 * 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::string lower_hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

// SHA-256 fetched from OpenSSL's default provider once for the process: naming the
// digest anew for each file made OpenSSL look it up again, which cost about as much as
// hashing a small file.
const EVP_MD* sha256() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// One digest context per thread, started afresh for each file: a new context for every
// file cost an allocation and its set-up each time. It holds nothing of one file once the
// next one starts.
EVP_MD_CTX* digest_context() {
  static thread_local const DigestContext context(EVP_MD_CTX_new());
  return context.get();
}

// One read buffer per thread, taken on its first file and kept: too large for the stack
// of every thread, and one taken from the heap for each file would be given back to the
// system each time and fault its pages in anew. None when memory is short.
unsigned char* read_buffer() {
  static thread_local const std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[kChunkSize]);
  return buffer.get();
}

}  // namespace

common::Result<std::string> fingerprint(const std::filesystem::path& path) {
  return fingerprint_file(path).map([](Fingerprint&& taken) { return std::move(taken.digest); });
}

common::Result<Fingerprint> fingerprint_file(const std::filesystem::path& path) {
  TARNU_ASSIGN_OR_RETURN(const common::FileLook look, common::look_at(path));
  if (!look.regular) return common::fail("Only regular files are supported");

  // O_NOFOLLOW: a link swapped in after the test above is refused, not followed.
  common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return common::fail(common::last_os_error());
  TARNU_ASSIGN_OR_RETURN(std::string digest, fingerprint_open_file(file.get(), look.size));
  return Fingerprint{std::move(digest), look};
}

common::Result<Fingerprint> fingerprint_file(int fd) {
  TARNU_ASSIGN_OR_RETURN(const common::FileLook look, common::look_at(fd));
  if (!look.regular) return common::fail("Only regular files are supported");
  TARNU_ASSIGN_OR_RETURN(std::string digest, fingerprint_open_file(fd, look.size));
  return Fingerprint{std::move(digest), look};
}

common::Result<std::string> fingerprint_open_file(int fd, uint64_t size) {
  // A file read in one chunk gains nothing from read-ahead advice but its system call.
  if (size > kChunkSize) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  EVP_MD_CTX* const context = digest_context();
  if (context == nullptr || EVP_DigestInit_ex(context, sha256(), nullptr) != 1) {
    return common::fail("SHA-256 digest is not available");
  }
  unsigned char* const buffer = read_buffer();
  if (buffer == nullptr) return common::fail(common::os_error_text(ENOMEM));
  for (;;) {
    const ssize_t got = ::read(fd, buffer, kChunkSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context, buffer, static_cast<size_t>(got)) != 1) {
      return common::fail("SHA-256 digest failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context, digest, &digest_size) != 1) {
    return common::fail("SHA-256 digest failed");
  }
  return lower_hex(digest, digest_size);
}

}  // namespace operations
