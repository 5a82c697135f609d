// Content fingerprints: SHA-256 of a regular file's bytes, read in 64 KiB chunks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "common/unique_fd.h"
#include "operations/operations.h"

namespace operations {
namespace {

constexpr size_t kChunkSize = 65536;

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
  // A file read in one chunk gains nothing from read-ahead advice but its system call.
  if (look.size > kChunkSize) {
    (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  EVP_MD_CTX* const context = digest_context();
  if (context == nullptr || EVP_DigestInit_ex(context, sha256(), nullptr) != 1) {
    return common::fail("SHA-256 digest is not available");
  }
  // On the stack: the allocator gives a freed block this large back to the system, so a
  // chunk taken from the heap for every file faults its pages in anew each time, which
  // costs more than reading and hashing a small file.
  unsigned char buffer[kChunkSize];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, kChunkSize);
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
  return Fingerprint{lower_hex(digest, digest_size), look};
}

}  // namespace operations
