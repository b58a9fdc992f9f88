#include "oauth/client_assertion_source.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "oauth/jwt.h"

namespace oauth {

namespace {

constexpr char kAssertionType[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// Microsoft accepts assertions valid for at most ten minutes.
constexpr std::chrono::minutes kAssertionLifetime{10};

// A random (version 4) UUID: the JWT's jti, which the server may use to
// refuse a replayed assertion.
base::Result<std::string> randomUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return base::Error::New("no random bytes for the assertion's jti");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace

base::Result<std::unique_ptr<ClientAssertionSource>> ClientAssertionSource::New(
    const Settings& settings) {
  auto key = ReadPrivateKeyFile(settings.clientKeyFile);
  if (!key) return base::Wrap("imap.oauth2.client_key_file", key.Err());
  auto thumbprint = CertificateThumbprint(settings.clientCertificateFile);
  if (!thumbprint) return base::Wrap("imap.oauth2.client_certificate_file", thumbprint.Err());
  if (auto err = CheckKeyMatchesCertificate(*key, settings.clientCertificateFile)) {
    return base::Wrapf(err, "imap.oauth2.client_key_file {} and client_certificate_file",
                       settings.clientKeyFile);
  }
  return std::unique_ptr<ClientAssertionSource>(
      new ClientAssertionSource(settings, std::move(*key), std::move(*thumbprint)));
}

ClientAssertionSource::ClientAssertionSource(const Settings& settings, std::string keyPEM,
                                             std::string thumbprint)
    : tokenURL_(settings.tokenURL),
      clientID_(settings.clientID),
      scope_(settings.scope),
      keyPEM_(std::move(keyPEM)),
      thumbprint_(std::move(thumbprint)) {}

base::Result<std::string> ClientAssertionSource::Assertion(base::SysClock::time_point now) const {
  auto jti = randomUUID();
  if (!jti) return jti.Err();
  const int64_t issued =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t#S256", thumbprint_}};
  const nlohmann::json claims = {
      {"aud", tokenURL_},
      {"iss", clientID_},
      {"sub", clientID_},
      {"jti", *jti},
      {"nbf", issued},
      {"iat", issued},
      {"exp", issued + std::chrono::seconds(kAssertionLifetime).count()},
  };
  return SignJWT(header.dump(), claims.dump(), keyPEM_);
}

base::Result<Grant> ClientAssertionSource::Fetch(const base::Context& ctx) {
  auto assertion = Assertion(base::SysClock::now());
  if (!assertion) return assertion.Err();
  FormFields form = {
      {"grant_type", "client_credentials"},
      {"client_id", clientID_},
      {"client_assertion_type", kAssertionType},
      {"client_assertion", std::move(*assertion)},
  };
  if (!scope_.empty()) form.emplace_back("scope", scope_);
  return RequestToken(ctx, tokenURL_, form);
}

}  // namespace oauth
