/*
 * Makes certificates in memory with OpenSSL: a self-signed authority and the server certificates
 * it signs, handed out as PEM text. Both kinds take the same path: new key, unsigned certificate,
 * extensions, signature, PEM. The signature covers the extensions, so nothing may be added after
 * it. A checked step that fails throws with its name in the message.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testing_support {
namespace {

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate failed at ") + step);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context tells OpenSSL where to derive values from: "hash" is computed from the certificate's
// own public key, "keyid:always" is taken from the issuer. The public key must therefore be set
// before this is called.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, value);
  // X509_add_ext stores a copy, at the end for -1, so the extension made here is still ours to
  // free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// An unsigned certificate for `key` named `name`, issued by `issuer` (itself when that is
// nullptr).
X509* new_certificate(EVP_PKEY* key, const std::string& name, X509* issuer, long serial) {
  X509* certificate = X509_new();
  // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  // This points into the certificate: the CN added below changes it directly, and it must not be
  // freed.
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
  // X509_sign returns the signature's size, or 0 on failure, hence the test for more than 0.
  check(X509_sign(certificate, key, EVP_sha256()) > 0, "X509_sign");
}

template <class Write>
std::string pem_of(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(write(bio) == 1, "PEM_write");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

// Owns both OpenSSL objects. The free functions accept null, so a constructor that throws halfway
// still cleans up what was made.
struct TestAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Keys() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

TestAuthority::TestAuthority(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->certificate = new_certificate(keys_->key, name, nullptr, 1);
  add_extension(keys_->certificate, keys_->certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->certificate, keys_->certificate, NID_key_usage,
                "critical,keyCertSign,cRLSign");
  // issue() depends on this identifier: "keyid:always" fails when the issuer has none.
  add_extension(keys_->certificate, keys_->certificate, NID_subject_key_identifier, "hash");
  sign(keys_->certificate, keys_->key);
  certificate_pem_ = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, keys_->certificate); });
}

// Defaulted here because unique_ptr needs the complete Keys to delete it.
TestAuthority::~TestAuthority() = default;

TestCertificate TestAuthority::issue(const std::string& subject_alt_name) const {
  // Shared by all authorities in the process; the first certificate issued gets 101, while an
  // authority's own serial is 1.
  static long serial = 100;
  EVP_PKEY* key = new_key();
  X509* certificate = new_certificate(key, "tarnu test server", keys_->certificate, ++serial);
  add_extension(certificate, keys_->certificate, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate, keys_->certificate, NID_key_usage, "critical,digitalSignature");
  add_extension(certificate, keys_->certificate, NID_ext_key_usage, "serverAuth");
  add_extension(certificate, keys_->certificate, NID_subject_alt_name, subject_alt_name.c_str());
  add_extension(certificate, keys_->certificate, NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the certificate's own, which is what links it to the
  // authority.
  sign(certificate, keys_->key);
  TestCertificate issued{
      pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }), pem_of([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      })};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return issued;
}

}  // namespace testing_support
