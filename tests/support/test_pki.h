// A certificate authority of the test's own, and server certificates it issues, for a
// TLS server on 127.0.0.1 that a client trusts only when told to trust that authority.
#pragma once

#include <memory>
#include <string>

namespace testing_support {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  // A self-signed authority named `name` (EC P-256, valid from an hour ago for a day).
  explicit TestAuthority(const std::string& name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate for `subject_alt_name` in OpenSSL's form ("IP:127.0.0.1",
  // "DNS:updates.example").
  TestCertificate issue(const std::string& subject_alt_name) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace testing_support
