// Verifying a minisign signature with libsodium's Ed25519. The files are
//   public key: "untrusted comment: ...\n" Base64(algorithm "Ed", key id[8], key[32]) "\n"
//   signature:  "untrusted comment: ...\n" Base64(algorithm, key id[8], signature[64]) "\n"
//               "trusted comment: TEXT\n" Base64(global signature[64]) "\n"
// where the algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512 hash, and the
// global signature signs the signature followed by TEXT, so the trusted comment cannot
// be changed either.
#include <sodium.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "shell/updater.h"

namespace shell {
namespace {

// Checks a downloaded package against a minisign public key and reports the outcome as a status.
// Both the key and the signature arrive as Base64 of a whole minisign file, so each is decoded
// twice: once to get the file's lines, then again for the binary fields on a line. The readers
// check every length before copying into fixed-size arrays. Verification then goes from the
// cheapest test to the strictest: key ids, the signature over the data, and last the global
// signature over the trusted comment.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kKeyIdSize = 8;

using KeyId = std::array<uint8_t, kKeyIdSize>;

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<uint8_t, crypto_sign_BYTES> global_signature{};
};

// Base64 (with padding) decoded whole; white space between the characters is skipped.
std::optional<std::string> from_base64(std::string_view text) {
  // Decoded Base64 is never longer than its text, so a buffer of the text's size is enough.
  std::string bytes(text.size(), '\0');
  size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and can still report
  // success; comparing that pointer with the text's end is what rejects trailing garbage.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), " \t\r\n", &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Callers compare the exact length, so the unused tail has to go.
  bytes.resize(size);
  return bytes;
}

// The file's lines, each without its line feed (and a carriage return before it).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into the text, which must outlive them. A final line feed adds no empty
  // line: "a\nb\n" gives two lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, end + 1 would wrap to 0 and the loop would never finish.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <size_t N>
void copy_bytes(std::array<uint8_t, N>& to, std::string_view from) {
  // Reads N bytes unchecked, so callers must have verified the length of the source first.
  std::copy_n(from.begin(), N, to.begin());
}

// The key id as minisign shows it: the little-endian number in hexadecimal.
std::string key_id_text(const KeyId& id) {
  std::string text;
  // Walks from the last byte to the first: the id bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
  return text;
}

common::Result<PublicKey> read_public_key(std::string_view base64) {
  const auto fail = [] {
    return common::fail("The build's update key is not the Base64 of a minisign public-key file");
  };
  const auto file = from_base64(base64);
  if (!file) return fail();
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail();
  const auto bytes = from_base64(lines[1]);
  // The expected size is 2 + 8 + 32 = 42 bytes; the copies below rely on it.
  if (!bytes || bytes->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES ||
      !bytes->starts_with("Ed")) {
    return fail();
  }
  PublicKey key;
  copy_bytes(key.id, std::string_view(*bytes).substr(2));
  copy_bytes(key.key, std::string_view(*bytes).substr(2 + kKeyIdSize));
  return key;
}

common::Result<Signature> read_signature(std::string_view base64) {
  const auto fail = [](std::string_view why) {
    return common::fail(fmt::format("The update's signature is not valid: {}", why));
  };
  const auto file = from_base64(base64);
  if (!file) return fail("it is not Base64");
  const auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail("it is not a minisign signature file with a trusted comment");
  }
  const auto bytes = from_base64(lines[1]);
  // Here the size is 2 + 8 + 64 = 74 bytes, which also makes reading the two algorithm letters
  // below valid.
  if (!bytes || bytes->size() != 2 + kKeyIdSize + crypto_sign_BYTES) {
    return fail("its signature line is not a minisign signature");
  }
  Signature signature;
  if (bytes->starts_with("ED")) {
    signature.prehashed = true;
  } else if (!bytes->starts_with("Ed")) {
    return fail(fmt::format("it uses the unknown algorithm \"{}\"", bytes->substr(0, 2)));
  }
  copy_bytes(signature.key_id, std::string_view(*bytes).substr(2));
  copy_bytes(signature.signature, std::string_view(*bytes).substr(2 + kKeyIdSize));
  // Copied into a string, because the lines point into a buffer that ends with this function.
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail("its global signature is not an Ed25519 signature");
  }
  copy_bytes(signature.global_signature, *global);
  return signature;
}

bool verifies(std::span<const uint8_t> signature, std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

}  // namespace

common::Status verify_minisign(std::string_view data, std::string_view public_key,
                               std::string_view signature_base64) {
  // A repeated call returns 1, which is no failure; only a negative result is.
  if (sodium_init() < 0) return common::fail("The signature library cannot be started");
  TARNU_ASSIGN_OR_RETURN(const auto key, read_public_key(public_key));
  TARNU_ASSIGN_OR_RETURN(const auto signature, read_signature(signature_base64));
  // Comparing ids proves nothing about the data, but it lets a wrong key be reported as such
  // instead of as a mismatched package.
  if (signature.key_id != key.id) {
    return common::fail(
        fmt::format("The update is signed with the key {}, not with the key {} this build trusts",
                    key_id_text(signature.key_id), key_id_text(key.id)));
  }
  std::string hash;
  if (signature.prehashed) {
    // The maximum length is 64 bytes, the 512-bit hash that "ED" signs; the null key below makes
    // it unkeyed.
    hash.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
  }
  if (!verifies(signature.signature, signature.prehashed ? hash : data, key)) {
    return common::fail("The update's signature does not match the downloaded package");
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment, without its
  // prefix or line ending.
  std::string signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment += signature.trusted_comment;
  if (!verifies(signature.global_signature, signed_comment, key)) {
    return common::fail("The trusted comment of the update's signature has been changed");
  }
  return {};
}

}  // namespace shell
