#include "oauth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_keys.h"

namespace oauth {
namespace {

using oauthtest::FirstKeys;
using oauthtest::SecondKeys;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Base64URLTest, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},  // "+/8=" in plain base64
      {std::string("\0\x01\xfe", 3), "AAH-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URL(c.raw), c.encoded);
    auto decoded = DecodeBase64URL(c.encoded);
    ASSERT_TRUE(decoded.Ok()) << c.encoded << ": " << decoded.Err().Message();
    EXPECT_EQ(*decoded, c.raw);
  }
  for (const std::string bad : {"Zg==", "Z", "a+b/", "ab c"}) {
    EXPECT_FALSE(DecodeBase64URL(bad).Ok()) << bad;
  }
}

TEST(SignJWTTest, SignatureVerifiesAndPartsDecodeToWhatWasGiven) {
  const std::string header = R"({"alg":"RS256","typ":"JWT","kid":"k1"})";
  const std::string claims = R"({"iss":"client","aud":"https://127.0.0.1/token","exp":1700000600})";
  auto jwt = SignJWT(header, claims, FirstKeys().keyPEM);
  ASSERT_TRUE(jwt.Ok()) << jwt.Err().Message();

  const size_t first = jwt->find('.');
  const size_t second = jwt->find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  ASSERT_EQ(jwt->find('.', second + 1), std::string::npos);
  EXPECT_EQ(jwt->find('='), std::string::npos);
  EXPECT_EQ(*DecodeBase64URL(jwt->substr(0, first)), header);
  EXPECT_EQ(*DecodeBase64URL(jwt->substr(first + 1, second - first - 1)), claims);

  auto signature = DecodeBase64URL(jwt->substr(second + 1));
  ASSERT_TRUE(signature.Ok());
  EXPECT_EQ(signature->size(), 256u);  // a 2048-bit RSA signature
  const std::string input = jwt->substr(0, second);
  EXPECT_TRUE(oauthtest::VerifiedBy(FirstKeys().certFile, input, *signature));
  EXPECT_FALSE(oauthtest::VerifiedBy(SecondKeys().certFile, input, *signature));
  EXPECT_FALSE(oauthtest::VerifiedBy(FirstKeys().certFile, input + "x", *signature));
}

TEST(PrivateKeyTest, ReadsPlainRSAKeysAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string file;
    std::string wantError;  // empty: accepted
  };
  const Case cases[] = {
      {"PKCS#8", FirstKeys().keyFile, ""},
      {"traditional RSA", FirstKeys().traditionalKeyFile, ""},
      {"encrypted", FirstKeys().encryptedKeyFile, "encrypted"},
      {"EC key", oauthtest::WriteTempFile("ec-key.pem", oauthtest::ECKeyPEM()), "not an RSA key"},
      {"certificate", FirstKeys().certFile, "not a readable PEM private key"},
      {"not PEM", oauthtest::WriteTempFile("text.pem", "hello"), "no PEM private key"},
      {"missing", "/nonexistent/key.pem", "/nonexistent/key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ReadPrivateKeyFile(c.file);
    if (c.wantError.empty()) {
      ASSERT_TRUE(key.Ok()) << key.Err().Message();
      auto jwt = SignJWT("{}", "{}", *key);
      EXPECT_TRUE(jwt.Ok()) << jwt.Err().Message();
      continue;
    }
    ASSERT_FALSE(key.Ok());
    EXPECT_NE(key.Err().Message().find(c.wantError), std::string::npos) << key.Err().Message();
    EXPECT_EQ(key.Err().Message().find("MII"), std::string::npos) << "quotes the key";
    EXPECT_FALSE(SignJWT("{}", "{}", readAll(c.file)).Ok());
  }
}

// The thumbprint computed apart from the library: the PEM body is the
// base64 of the DER certificate.
std::string thumbprintOfPEMBody(const std::string& pem) {
  std::string body;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-----", 0) != 0) body += line;
  }
  std::string der(body.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(body.data()),
                                static_cast<int>(body.size()));
  der.resize(static_cast<size_t>(n) - std::count(body.end() - 2, body.end(), '='));
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr);
  return Base64URL(std::string(reinterpret_cast<char*>(digest), size));
}

TEST(CertificateTest, ThumbprintIsSHA256OfTheDERCertificate) {
  for (const auto* keys : {&FirstKeys(), &SecondKeys()}) {
    auto thumbprint = CertificateThumbprint(keys->certFile);
    ASSERT_TRUE(thumbprint.Ok()) << thumbprint.Err().Message();
    EXPECT_EQ(thumbprint->size(), 43u);
    EXPECT_EQ(*thumbprint, thumbprintOfPEMBody(readAll(keys->certFile)));
  }
  EXPECT_NE(*CertificateThumbprint(FirstKeys().certFile),
            *CertificateThumbprint(SecondKeys().certFile));

  auto notCert = CertificateThumbprint(FirstKeys().keyFile);
  ASSERT_FALSE(notCert.Ok());
  EXPECT_NE(notCert.Err().Message().find("holds no PEM certificate"), std::string::npos);
  EXPECT_FALSE(CertificateThumbprint("/nonexistent/cert.pem").Ok());
}

TEST(CertificateTest, KeyMustBelongToTheCertificate) {
  EXPECT_TRUE(CheckKeyMatchesCertificate(FirstKeys().keyPEM, FirstKeys().certFile).Ok());
  EXPECT_TRUE(CheckKeyMatchesCertificate(SecondKeys().keyPEM, SecondKeys().certFile).Ok());
  const base::Error err = CheckKeyMatchesCertificate(FirstKeys().keyPEM, SecondKeys().certFile);
  ASSERT_FALSE(err.Ok());
  EXPECT_NE(err.Message().find("does not belong to the certificate"), std::string::npos);
}

}  // namespace
}  // namespace oauth
