#include "form_endpoint.h"

#include <httplib.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tls_files.h"

namespace oauthtest {

FormEndpoint::FormEndpoint() {
  const testsupport::TLSFiles& tls = testsupport::SharedTLSFiles();
  if (tls.dir.empty()) throw std::runtime_error("no test certificates");
  setenv("SSL_CERT_FILE", tls.caFile.c_str(), 1);
  server_ = std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str());
  if (!server_->is_valid()) throw std::runtime_error("the test server cannot load its certificate");
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::function<void(const std::string&)> hook;
    Answer answer{404, R"({"error":"not_found"})"};
    {
      std::lock_guard<std::mutex> lock(mu_);
      Form form;
      for (const auto& [name, value] : req.params) form[name] = value;
      forms_[req.path].push_back(std::move(form));
      auto it = scripts_.find(req.path);
      if (it != scripts_.end() && !it->second.empty()) {
        answer = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
      hook = hook_;
    }
    if (hook) hook(req.path);
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind the test server");
  base_ = "https://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FormEndpoint::~FormEndpoint() {
  server_->stop();
  thread_.join();
}

void FormEndpoint::Script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path] = std::move(answers);
}

void FormEndpoint::OnRequest(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::vector<FormEndpoint::Form> FormEndpoint::Forms(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return forms_[path];
}

std::string TokenAnswer(const std::string& accessToken, const std::string& refreshToken) {
  nlohmann::json doc = {
      {"access_token", accessToken}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  if (!refreshToken.empty()) doc["refresh_token"] = refreshToken;
  return doc.dump();
}

std::string ErrorAnswer(const std::string& code, const std::string& description) {
  nlohmann::json doc = {{"error", code}};
  if (!description.empty()) doc["error_description"] = description;
  return doc.dump();
}

}  // namespace oauthtest
