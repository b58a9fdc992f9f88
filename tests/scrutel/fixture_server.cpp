/*
 * Serves documents from a map that tests may change while the server runs on its own thread, and
 * keeps a log of the requests it saw. One mutex guards the map, the log and the ending flag,
 * because handlers run on other threads than the test. The constructor returns only once the
 * server is running, so a test can send requests at once.
 */
#include "fixture_server.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace scrutel::testing {

FixtureServer::FixtureServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Doc doc;
    {
      // The document is copied under the lock and answered without it, so a later Set cannot
      // change a response midway. Requests that end in 404 are logged too.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({req.path, req.get_header_value("If-Modified-Since")});
      auto it = docs_.find(req.path);
      if (it == docs_.end()) {
        res.status = 404;
        return;
      }
      doc = it->second;
    }
    if (!doc.lastModified.empty()) res.set_header("Last-Modified", doc.lastModified);
    const bool unchanged =
        !doc.lastModified.empty() && req.get_header_value("If-Modified-Since") == doc.lastModified;
    // A document with status 304 gets that answer even to an unconditional request.
    if (doc.status == 304 || (doc.status == 200 && unchanged)) {
      res.status = 304;
      return;
    }
    res.status = doc.status;
    if (!doc.stall) {
      res.set_content(doc.body, "application/json");
      return;
    }
    res.set_chunked_content_provider(
        "application/json", [this, doc](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            sink.write(doc.body.data(), doc.body.size() / 2);
            return true;
          }
          std::unique_lock<std::mutex> lock(mu_);
          // Waiting gives up the mutex, so other requests go on. Returning false afterwards breaks
          // off the response with half its body unsent.
          released_.wait_for(lock, std::chrono::seconds(10), [this] { return ending_; });
          return false;
        });
  });
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind the fixture server");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FixtureServer::~FixtureServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  // Wakes stalled handlers before the join, which would otherwise wait out their ten seconds.
  released_.notify_all();
  server_->stop();
  thread_.join();
}

void FixtureServer::Set(const std::string& path, Doc doc) {
  std::lock_guard<std::mutex> lock(mu_);
  docs_[path] = std::move(doc);
}

void FixtureServer::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  docs_.erase(path);
}

std::vector<FixtureServer::Request> FixtureServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FixtureServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::string ReadTestData(const std::string& relative) {
  std::ifstream in(std::string(QUORBIT_TEST_DATA) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + relative);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace scrutel::testing
