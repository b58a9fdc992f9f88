#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tls_files.h"

namespace httplib {
class SSLServer;
}

namespace testsupport {

// An HTTPS server on 127.0.0.1 that answers each path from a script and
// keeps what it was sent: enough to stand in for a token endpoint. Its
// certificate comes from `tls` (the shared test CA's unless given); the
// client trusts it once SSL_CERT_FILE names that CA.
class ScriptedHTTPSServer {
 public:
  struct Answer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Answered only after Release (or when the server goes), for a client
    // that must give up first.
    bool hold = false;
  };
  struct Received {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> form;     // a POST's decoded form
    std::chrono::steady_clock::time_point at;    // when it arrived
  };

  explicit ScriptedHTTPSServer(const TLSFiles& tls = SharedTLSFiles());
  ~ScriptedHTTPSServer();
  ScriptedHTTPSServer(const ScriptedHTTPSServer&) = delete;
  ScriptedHTTPSServer& operator=(const ScriptedHTTPSServer&) = delete;

  // https://127.0.0.1:<port><path>
  std::string URL(const std::string& path) const { return base_ + path; }
  // The answers for `path`, one per request in order; the last one repeats.
  // A path without a script answers 404.
  void Script(const std::string& path, std::vector<Answer> answers);
  std::vector<Received> Requests() const;
  // Waits until `count` requests have arrived; false when none came for 10 s
  // (a fault of the test, never what it waits for).
  bool WaitForRequests(size_t count) const;
  // Lets every held answer go.
  void Release();

 private:
  Answer next(const std::string& path);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::string base_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, size_t> served_;
  std::vector<Received> received_;
  bool released_ = false;
};

}  // namespace testsupport
