#include "test_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "temp_dir.h"

namespace oauthtest {

namespace {

testsupport::TempDir& sharedDir() {
  static testsupport::TempDir dir("quorbit-oauth-keys");
  return dir;
}

template <typename Write>
std::string pemOf(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

KeyFiles makeKeyFiles(const std::string& name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot make an RSA key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the certificate");
  }

  KeyFiles files;
  files.keyPEM = pemOf([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  files.keyFile = WriteTempFile(name + "-key.pem", files.keyPEM);
  files.traditionalKeyFile =
      WriteTempFile(name + "-rsa-key.pem", pemOf([&](BIO* bio) {
                      return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr,
                                                                  0, nullptr, nullptr);
                    }));
  static char passphrase[] = "passphrase";
  files.encryptedKeyFile = WriteTempFile(name + "-encrypted-key.pem", pemOf([&](BIO* bio) {
                                           return PEM_write_bio_PKCS8PrivateKey(
                                               bio, key.get(), EVP_aes_128_cbc(), passphrase,
                                               sizeof(passphrase) - 1, nullptr, nullptr);
                                         }));
  files.certFile = WriteTempFile(
      name + "-cert.pem", pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }));
  return files;
}

}  // namespace

std::string WriteTempFile(const std::string& name, const std::string& text) {
  const std::string path = sharedDir().PathOf(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

bool VerifiedBy(const std::string& certFile, const std::string& input,
                const std::string& signature) {
  std::ifstream in(certFile, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                           X509_get0_pubkey(cert.get())) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

const KeyFiles& FirstKeys() {
  static const KeyFiles keys = makeKeyFiles("first");
  return keys;
}

const KeyFiles& SecondKeys() {
  static const KeyFiles keys = makeKeyFiles("second");
  return keys;
}

std::string ECKeyPEM() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot make an EC key");
  return pemOf([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace oauthtest
