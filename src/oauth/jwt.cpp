#include "oauth/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>

#include "base/unique_handle.h"
#include "oauth/file_text.h"

namespace oauth {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using BioPtr = base::UniqueHandle<BIO, BIO_free>;
using PkeyPtr = base::UniqueHandle<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = base::UniqueHandle<X509, X509_free>;
using MdCtxPtr = base::UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
// OPENSSL_free is a macro that passes the caller's file and line.
using OpenSSLBytes =
    base::UniqueHandle<unsigned char, [](unsigned char* bytes) { OPENSSL_free(bytes); }>;

// OpenSSL's reason for the last failure, and an empty queue for the next
// call. The reason names the step, never the data.
std::string takeOpenSSLReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown reason";
}

// Refuses at once instead of asking on the terminal for a passphrase.
int noPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return -1; }

BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

base::Result<PkeyPtr> parsePrivateKey(std::string_view pem) {
  if (pem.find("ENCRYPTED") != std::string_view::npos) {
    return base::Error::New(
        "the private key is encrypted; give it without a passphrase (openssl pkey -in key.pem "
        "-out plain.pem)");
  }
  if (pem.find("-----BEGIN") == std::string_view::npos) {
    return base::Error::New(
        "no PEM private key found (expected -----BEGIN PRIVATE KEY----- or "
        "-----BEGIN RSA PRIVATE KEY-----)");
  }
  BioPtr bio = memoryBio(pem);
  if (!bio) return base::Errorf("read private key: {}", takeOpenSSLReason());
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return base::Errorf("not a readable PEM private key: {}", takeOpenSSLReason());
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    return base::Error::New("the private key is not an RSA key; RS256 needs one");
  }
  return key;
}

base::Result<X509Ptr> readCertificate(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return text.Err();
  BioPtr bio = memoryBio(*text);
  if (!bio) return base::Errorf("read certificate {}: {}", path, takeOpenSSLReason());
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
  if (!cert) {
    return base::Errorf("{} holds no PEM certificate (-----BEGIN CERTIFICATE-----): {}", path,
                        takeOpenSSLReason());
  }
  return cert;
}

}  // namespace

std::string Base64URL(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(data[i]) << 16) |
                       (static_cast<uint8_t>(data[i + 1]) << 8) | static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t n =
        (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

base::Result<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return base::Error::New("base64url text of an impossible length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) {
      return base::Error::New("not base64url text (a byte outside A-Z a-z 0-9 - _)");
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

base::Error CheckPrivateKey(std::string_view pem) {
  auto key = parsePrivateKey(pem);
  return key ? base::Error() : key.Err();
}

base::Result<std::string> ReadPrivateKeyFile(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return text.Err();
  if (auto err = CheckPrivateKey(*text)) return base::Wrapf(err, "private key file {}", path);
  return text;
}

base::Result<std::string> SignJWT(std::string_view header, std::string_view claims,
                                  std::string_view keyPEM) {
  auto key = parsePrivateKey(keyPEM);
  if (!key) return base::Wrap("sign JWT", key.Err());
  const std::string signingInput = Base64URL(header) + "." + Base64URL(claims);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Errorf("sign JWT: {}", takeOpenSSLReason());
  // RSA keys sign with PKCS#1 v1.5 padding unless told otherwise: RS256.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1) {
    return base::Errorf("sign JWT: {}", takeOpenSSLReason());
  }
  size_t size = 0;
  const auto* input = reinterpret_cast<const unsigned char*>(signingInput.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &size, input, signingInput.size()) != 1) {
    return base::Errorf("sign JWT: {}", takeOpenSSLReason());
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, input,
                     signingInput.size()) != 1) {
    return base::Errorf("sign JWT: {}", takeOpenSSLReason());
  }
  signature.resize(size);
  return signingInput + "." + Base64URL(signature);
}

base::Result<std::string> CertificateThumbprint(const std::string& path) {
  auto cert = readCertificate(path);
  if (!cert) return cert.Err();
  unsigned char* encoded = nullptr;
  const int length = i2d_X509(cert->get(), &encoded);
  const OpenSSLBytes der(encoded);
  if (length <= 0) return base::Errorf("encode certificate {}: {}", path, takeOpenSSLReason());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  const int ok = EVP_Digest(der.get(), static_cast<size_t>(length), digest.data(), &digestLength,
                            EVP_sha256(), nullptr);
  if (ok != 1) return base::Errorf("hash certificate {}: {}", path, takeOpenSSLReason());
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest.data()), digestLength));
}

base::Error CheckKeyMatchesCertificate(std::string_view keyPEM,
                                       const std::string& certificatePath) {
  auto key = parsePrivateKey(keyPEM);
  if (!key) return key.Err();
  auto cert = readCertificate(certificatePath);
  if (!cert) return cert.Err();
  const EVP_PKEY* certKey = X509_get0_pubkey(cert->get());
  if (certKey == nullptr || EVP_PKEY_eq(certKey, key->get()) != 1) {
    ERR_clear_error();
    return base::Errorf("the private key does not belong to the certificate {}", certificatePath);
  }
  return {};
}

}  // namespace oauth
