#pragma once

#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scripted_https_server.h"
#include "tls_files.h"

namespace oauthtest {

using Answer = testsupport::ScriptedHTTPSServer::Answer;
using Form = std::map<std::string, std::string>;

// An HTTPS stand-in for an authorization server, trusted by the HTTP client
// through SSL_CERT_FILE.
class TokenServer : public testsupport::ScriptedHTTPSServer {
 public:
  TokenServer() { setenv("SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile.c_str(), 1); }

  // The forms POSTed to `path`, in order.
  std::vector<Form> Forms(const std::string& path) const {
    std::vector<Form> forms;
    for (const auto& got : Requests()) {
      if (got.path == path) forms.push_back(got.form);
    }
    return forms;
  }
};

inline Answer JSONAnswer(int status, std::string body) {
  return Answer{.status = status,
                .contentType = "application/json",
                .body = std::move(body),
                .headers = {},
                .hold = false};
}

// A token endpoint's grant.
inline Answer TokenAnswer(const std::string& accessToken, const std::string& refreshToken = "") {
  nlohmann::json doc = {
      {"access_token", accessToken}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  if (!refreshToken.empty()) doc["refresh_token"] = refreshToken;
  return JSONAnswer(200, doc.dump());
}

// An OAuth error answer.
inline Answer ErrorAnswer(int status, const std::string& code,
                          const std::string& description = "") {
  nlohmann::json doc = {{"error", code}};
  if (!description.empty()) doc["error_description"] = description;
  return JSONAnswer(status, doc.dump());
}

}  // namespace oauthtest
