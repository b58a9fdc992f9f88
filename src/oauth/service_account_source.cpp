/*
 * Turns a service account's key file into access tokens. New reads and checks the file once,
 * through ReadServiceAccountKey and parseKey, and settles the token URL and scope. Each Fetch then
 * has Assertion sign a new JWT with that key and trades it at the token endpoint. The members are
 * not written after construction, so Fetch takes no lock.
 */
#include "oauth/service_account_source.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "oauth/file_text.h"
#include "oauth/jwt.h"

namespace oauth {

namespace {

constexpr char kJWTBearerGrant[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr char kDefaultScope[] = "https://mail.google.com/";
// Google accepts a grant valid for at most an hour.
constexpr std::chrono::hours kAssertionLifetime{1};

// The string field `name`, or an error for one that is missing or not a string.
base::Result<std::string> stringField(const nlohmann::json& doc, const char* name, bool required) {
  const auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) {
    if (required) return base::Errorf("no \"{}\" field", name);
    return std::string();
  }
  // A wrong type is an error for an optional field too: a "private_key_id" of 7 fails here rather
  // than being taken as absent.
  if (!it->is_string()) return base::Errorf("\"{}\" is not a string", name);
  std::string value = it->get<std::string>();
  if (required && value.empty()) return base::Errorf("\"{}\" is empty", name);
  return value;
}

base::Result<ServiceAccountKey> parseKey(const std::string& text) {
  // Parsed without exceptions: the parser's own message would quote the
  // text near the fault, which may be the private key.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  // Text that is not JSON comes back as a discarded document, while "[]" parses well but has no
  // fields to find; both end here.
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Error::New("not a JSON object, as Google's key files are");
  }
  // Checked before the other fields, so that a JSON file of another type is reported by its type
  // and not by the first field it lacks.
  auto type = stringField(doc, "type", true);
  if (!type) return type.Err();
  if (*type != "service_account") {
    return base::Errorf(
        "\"type\" is {}, not \"service_account\": the file is no service account's key",
        base::Quote(*type));
  }
  ServiceAccountKey key;
  struct Field {
    const char* name;
    std::string* target;
    bool required;
  };
  // The targets point into `key`, which the loop fills in this order; the first faulty field ends
  // it and is the one reported.
  const Field fields[] = {
      {"client_email", &key.clientEmail, true},
      {"private_key", &key.privateKey, true},
      {"private_key_id", &key.privateKeyID, false},
      {"token_uri", &key.tokenURI, false},
  };
  for (const auto& field : fields) {
    auto value = stringField(doc, field.name, field.required);
    if (!value) return value.Err();
    *field.target = std::move(*value);
  }
  // A key that CheckPrivateKey refuses thus fails in New, not at the first Fetch.
  if (auto err = CheckPrivateKey(key.privateKey)) return base::Wrap("\"private_key\"", err);
  return key;
}

}  // namespace

base::Result<ServiceAccountKey> ReadServiceAccountKey(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return text.Err();
  auto key = parseKey(*text);
  // parseKey sees only the text, so its errors get the path here.
  if (!key) return base::Wrapf(key.Err(), "service account key file {}", path);
  return key;
}

base::Result<std::unique_ptr<ServiceAccountSource>> ServiceAccountSource::New(
    const Settings& settings) {
  auto key = ReadServiceAccountKey(settings.serviceAccountFile);
  if (!key) return base::Wrap("imap.oauth2.service_account_file", key.Err());
  std::string tokenURL = settings.tokenURL.empty() ? key->tokenURI : settings.tokenURL;
  if (tokenURL.empty()) {
    return base::Errorf(
        "imap.oauth2.service_account_file {} has no \"token_uri\"; set imap.oauth2.token_url",
        settings.serviceAccountFile);
  }
  std::string scope = settings.scope.empty() ? kDefaultScope : settings.scope;
  // Plain new, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<ServiceAccountSource>(new ServiceAccountSource(
      std::move(*key), std::move(tokenURL), std::move(scope), settings.subject));
}

ServiceAccountSource::ServiceAccountSource(ServiceAccountKey key, std::string tokenURL,
                                           std::string scope, std::string subject)
    : key_(std::move(key)),
      tokenURL_(std::move(tokenURL)),
      scope_(std::move(scope)),
      subject_(std::move(subject)) {}

base::Result<std::string> ServiceAccountSource::Assertion(base::SysClock::time_point now) const {
  // Whole seconds, as JWT times are usually written, with the fraction dropped: at 1700000000.9
  // "iat" is 1700000000 and "exp", 3600 later, is 1700003600.
  const int64_t issued =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_.privateKeyID.empty()) header["kid"] = key_.privateKeyID;
  // "aud" must name the endpoint the grant is sent to, so it comes from the same tokenURL_ that
  // Fetch posts to.
  nlohmann::json claims = {
      {"iss", key_.clientEmail},
      {"scope", scope_},
      {"aud", tokenURL_},
      {"iat", issued},
      {"exp", issued + std::chrono::seconds(kAssertionLifetime).count()},
  };
  // Without a subject the token is the service account's own, which has no
  // mailbox.
  if (!subject_.empty()) claims["sub"] = subject_;
  // The signature covers both texts as dumped here, so the optional "kid" and "sub" have to be in
  // place by now.
  return SignJWT(header.dump(), claims.dump(), key_.privateKey);
}

base::Result<Grant> ServiceAccountSource::Fetch(const base::Context& ctx) {
  auto assertion = Assertion(base::SysClock::now());
  if (!assertion) return assertion.Err();
  return RequestToken(ctx, tokenURL_,
                      {{"grant_type", kJWTBearerGrant}, {"assertion", std::move(*assertion)}});
}

}  // namespace oauth
