/*
 * Serves canned answers over HTTPS and records each GET or POST before answering it. The handler
 * runs on httplib's threads while the test scripts, waits and inspects from its own, so scripts,
 * counters and records are guarded by mu_. A condition variable signals both new requests and the
 * release of held answers.
 */
#include "scripted_https_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

ScriptedHTTPSServer::ScriptedHTTPSServer(const TLSFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test server certificate");
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Received got{.method = req.method,
                 .path = req.path,
                 .headers = {},
                 .form = {},
                 .at = std::chrono::steady_clock::now()};
    // For a repeated header, the value seen last is kept.
    for (const auto& [name, value] : req.headers) got.headers[lower(name)] = value;
    if (req.method == "POST") {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      for (const auto& [name, value] : form) got.form[name] = value;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(std::move(got));
    }
    changed_.notify_all();
    // Called after the block above has released mu_, since next locks it again and the mutex is
    // not recursive.
    const Answer answer = next(req.path);
    if (answer.hold) {
      std::unique_lock<std::mutex> lock(mu_);
      // The request was recorded before this wait, so WaitForRequests can see it while its answer
      // is held. released_ stays true, so answers held later go out at once.
      changed_.wait(lock, [this] { return released_; });
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(answer.body, answer.contentType);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind the test HTTPS server");
  base_ = "https://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

ScriptedHTTPSServer::~ScriptedHTTPSServer() {
  // Must come before stop and join, or a handler still waiting on a held answer would keep the
  // thread from ending.
  Release();
  server_->stop();
  thread_.join();
}

void ScriptedHTTPSServer::Script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path] = std::move(answers);
  // Scripting a path again starts from its first answer.
  served_[path] = 0;
}

ScriptedHTTPSServer::Answer ScriptedHTTPSServer::next(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) {
    return Answer{.status = 404,
                  .contentType = "text/plain",
                  .body = "no script",
                  .headers = {},
                  .hold = false};
  }
  size_t& served = served_[path];
  // With two answers, requests 1, 2 and 3 get indexes 0, 1 and 1. The check for an empty script
  // above keeps size() - 1 from wrapping.
  const size_t at = std::min(served, it->second.size() - 1);
  ++served;
  return it->second[at];
}

std::vector<ScriptedHTTPSServer::Received> ScriptedHTTPSServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool ScriptedHTTPSServer::WaitForRequests(size_t count) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return received_.size() >= count; });
}

void ScriptedHTTPSServer::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace testsupport
