// A minisign key pair made for one test, writing the public-key file and signature files
// as minisign does, each handed out as the Base64 of the whole file.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class MinisignKey {
 public:
  MinisignKey();

  // Base64 of the public-key file.
  std::string public_key() const;

  struct SignOptions {
    bool prehashed = false;
    std::string trusted_comment = "timestamp:1790000000\tfile:tarnu";
    // Shown in place of the signed trusted comment: the file then claims a comment that
    // the global signature does not cover.
    std::string shown_trusted_comment;
  };
  // Base64 of a .minisig file for `data`.
  std::string sign(std::string_view data, const SignOptions& options) const;
  std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }

 private:
  std::array<uint8_t, 8> id_{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

}  // namespace testing_support
