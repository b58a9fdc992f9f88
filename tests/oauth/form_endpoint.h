#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace oauthtest {

// An HTTPS server on 127.0.0.1 that stands in for an authorization server:
// it keeps every form POSTed to it and answers each path from a script.
// Its certificate is the shared test CA's; the constructor points
// SSL_CERT_FILE at that CA so that the HTTP client trusts it.
class FormEndpoint {
 public:
  using Form = std::map<std::string, std::string>;
  struct Answer {
    int status = 200;
    std::string body;  // JSON
  };

  FormEndpoint();
  ~FormEndpoint();
  FormEndpoint(const FormEndpoint&) = delete;
  FormEndpoint& operator=(const FormEndpoint&) = delete;

  std::string URL(const std::string& path) const { return base_ + path; }
  // The answers for `path`, one per request in order; the last one repeats.
  // A path without a script answers 404.
  void Script(const std::string& path, std::vector<Answer> answers);
  // Runs on the server's thread for every request, before it is answered.
  void OnRequest(std::function<void(const std::string& path)> hook);
  // The forms POSTed to `path`, in order.
  std::vector<Form> Forms(const std::string& path);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::string base_;
  std::mutex mu_;
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, std::vector<Form>> forms_;
  std::function<void(const std::string&)> hook_;
};

// A token endpoint's success answer.
std::string TokenAnswer(const std::string& accessToken, const std::string& refreshToken = "");
// An OAuth error answer.
std::string ErrorAnswer(const std::string& code, const std::string& description = "");

}  // namespace oauthtest
