#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace scrutel::testing {

// An HTTP server on 127.0.0.1 with an ephemeral port serving documents of a
// vulnerability database. It answers conditional requests with 304 when the
// If-Modified-Since value equals the document's Last-Modified.
class FixtureServer {
 public:
  struct Doc {
    int status = 200;
    std::string body;
    std::string lastModified;  // sent when not empty
    bool stall = false;        // send half the body, then hang until the server ends
  };
  struct Request {
    std::string path;
    std::string ifModifiedSince;
  };

  FixtureServer();
  ~FixtureServer();

  std::string URL() const { return url_; }
  void Set(const std::string& path, Doc doc);
  void Remove(const std::string& path);
  std::vector<Request> Requests();
  void ClearRequests();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable released_;
  bool ending_ = false;
  std::map<std::string, Doc> docs_;
  std::vector<Request> requests_;
};

// The text of a file under the test data directory.
std::string ReadTestData(const std::string& relative);

}  // namespace scrutel::testing
