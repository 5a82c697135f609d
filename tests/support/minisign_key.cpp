/*
 * Makes a random Ed25519 key pair and writes public keys and signatures in minisign's text format.
 * public_key() and sign() share the key id, by which a verifier matches a signature to its key.
 * Both encode the finished file in base64 once more, so a caller gets a single line of text.
 */
#include "support/minisign_key.h"

#include <fmt/format.h>

#include <stdexcept>

namespace testing_support {
namespace {

std::string base64(std::string_view bytes) {
  // The length counts the terminating NUL: 3 bytes need 5 characters here and leave 4 after the
  // pop.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

// Only a view: the array must outlive it, so callers copy it into a string.
template <size_t N>
std::string_view bytes_of(const std::array<uint8_t, N>& array) {
  return {reinterpret_cast<const char*>(array.data()), N};
}

std::string detached(std::string_view message, const uint8_t* secret) {
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret);
  return std::string(bytes_of(signature));
}

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  std::string text;
  // Prints the last byte first, as a little-endian number: 01 02 ... 08 becomes
  // "0807060504030201".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
  return text;
}

}  // namespace

MinisignKey::MinisignKey() {
  // A repeated start returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(id_.data(), id_.size());
}

std::string MinisignKey::public_key() const {
  // The inner payload is 2 + 8 + 32 = 42 bytes, or 56 characters.
  const std::string file = fmt::format(
      "untrusted comment: minisign public key {}\n{}\n", key_id_text(id_),
      base64(std::string("Ed") + std::string(bytes_of(id_)) + std::string(bytes_of(public_))));
  return base64(file);
}

std::string MinisignKey::sign(std::string_view data, const SignOptions& options) const {
  std::string message(data);
  // The signature then covers the 64-byte BLAKE2b hash instead of the data.
  if (options.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    message = std::string(bytes_of(hash));
  }
  const std::string signature = detached(message, secret_.data());
  // The second signature binds the trusted comment to the first one. It always covers
  // trusted_comment, so a different shown_trusted_comment yields a file whose comment does not
  // verify.
  const std::string global = detached(signature + options.trusted_comment, secret_.data());
  const std::string& shown = options.shown_trusted_comment.empty() ? options.trusted_comment
                                                                   : options.shown_trusted_comment;
  // The tag tells a verifier whether to hash first: "ED" for prehashed, "Ed" for plain.
  const std::string file = fmt::format(
      "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
      base64(std::string(options.prehashed ? "ED" : "Ed") + std::string(bytes_of(id_)) + signature),
      shown, base64(global));
  return base64(file);
}

}  // namespace testing_support
