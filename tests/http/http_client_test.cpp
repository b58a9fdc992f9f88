// The HTTP client against a real HTTPS server on 127.0.0.1: what it sends,
// what it trusts, what it refuses, and that a cancelled request ends.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "error_printer.h"
#include "scoped_env.h"
#include "scripted_https_server.h"
#include "temp_dir.h"
#include "tls_files.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Answer = testsupport::ScriptedHTTPSServer::Answer;

using testsupport::ScopedEnv;

// Makes the test CA the one trusted root and provides an HTTPS server. Members are built in the
// order of their declaration, so the environment is set before the server exists.
class HTTPClientTest : public ::testing::Test {
 protected:
  ScopedEnv certFile_{"SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile};
  // nullopt unsets the variable, so a folder of roots configured on the machine cannot add to the
  // test CA.
  ScopedEnv certDir_{"SSL_CERT_DIR", std::nullopt};
  testsupport::ScriptedHTTPSServer server_;
};

// Sets nothing but the URL and so relies on GET being the default method.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// The form is given as plain text; Send does the encoding.
Request post(std::string url, std::vector<std::pair<std::string, std::string>> form) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.form = std::move(form);
  return r;
}

TEST_F(HTTPClientTest, GivesStatusReasonHeadersInLowerCaseAndBody) {
  server_.Script("/doc", {Answer{.status = 404,
                                 .contentType = "text/plain",
                                 .body = "not here",
                                 .headers = {{"X-Trace-ID", "a"}, {"X-Trace-ID", "b"}},
                                 .hold = false}});
  auto got = Send(base::Background(), get(server_.URL("/doc")));
  // A 404 is an answer and not an error: Ok() holds, and the caller has to look at the status.
  ASSERT_TRUE(got.Ok()) << got.Err();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->reason, "Not Found");
  EXPECT_EQ(got->headers["content-type"], "text/plain");
  // Headers of the same name are joined in the order sent, so a and b give one value, and the name
  // is looked up in lower case although the server sent capitals.
  EXPECT_EQ(got->headers["x-trace-id"], "a, b");
  EXPECT_EQ(got->body, "not here");
}

TEST_F(HTTPClientTest, PostSendsEachFieldEncodedAndTheHeaders) {
  server_.Script("/token", {Answer{}});
  // The secret holds the characters with a meaning of their own in a form: space, &, =, + and %,
  // and a letter outside ASCII. Sent raw, the & would cut the value short and c would arrive as a
  // field of its own.
  Request r = post(server_.URL("/token"), {{"grant_type", "client_credentials"},
                                           {"client_secret", "a b&c=d+e%f/ü"},
                                           {"scope", "https://outlook.office365.com/.default"}});
  r.headers = {{"Accept", "application/json"}};
  auto got = Send(base::Background(), r);
  ASSERT_TRUE(got.Ok()) << got.Err();
  ASSERT_EQ(server_.Requests().size(), 1u);
  const auto seen = server_.Requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers.at("accept"), "application/json");
  EXPECT_EQ(seen.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_THAT(seen.headers.at("user-agent"), ::testing::StartsWith("quorbit/"));
  // The whole map is compared, so an extra or split field fails the test as well.
  EXPECT_EQ(seen.form, (std::map<std::string, std::string>{
                           {"grant_type", "client_credentials"},
                           {"client_secret", "a b&c=d+e%f/ü"},
                           {"scope", "https://outlook.office365.com/.default"}}));
}

// What the client trusts is what the IMAP connection trusts: SSL_CERT_FILE
// and SSL_CERT_DIR when set, else the system's roots (which lack the test CA).
TEST_F(HTTPClientTest, TrustsTheRootsOfTheEnvironmentOnly) {
  testsupport::TempDir dir("quorbit-http-roots");
  // A folder of roots under their hash names, as OpenSSL looks them up.
  std::filesystem::copy_file(testsupport::SharedTLSFiles().caFile, dir.PathOf("ca.pem"));
  // OpenSSL looks a root up in a folder by a file name made from the hash of its subject. rehash
  // adds that name; with ca.pem alone the folder would not make the CA trusted. The command line
  // tool has to be installed for this.
  ASSERT_EQ(std::system(("openssl rehash " + dir.Path().string()).c_str()), 0);
  std::string error;
  // A second set with its own CA, which did not issue the server's certificate.
  const testsupport::TLSFiles other = testsupport::MakeTLSFiles(&error);
  ASSERT_FALSE(other.dir.empty()) << error;

  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    bool trusted;
  };
  const Case cases[] = {
      {"the test CA as SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile, std::nullopt, true},
      {"the test CA in SSL_CERT_DIR", std::nullopt, dir.Path().string(), true},
      {"another CA as SSL_CERT_FILE", other.caFile, std::nullopt, false},
      {"the system's roots", std::nullopt, std::nullopt, false},
  };
  server_.Script("/doc", {Answer{}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set anew for each case and cover the fixture's values, so no case keeps a
    // root from the one before it.
    ScopedEnv file("SSL_CERT_FILE", c.certFile);
    ScopedEnv certDir("SSL_CERT_DIR", c.certDir);
    const size_t before = server_.Requests().size();
    auto got = Send(base::Background(), get(server_.URL("/doc")));
    if (c.trusted) {
      ASSERT_TRUE(got.Ok()) << got.Err();
      EXPECT_EQ(got->status, 200);
      continue;
    }
    ASSERT_FALSE(got.Ok());
    EXPECT_THAT(got.Err().Message(), HasSubstr("certificate"));
    // Refused in the handshake: no request reached the server.
    EXPECT_EQ(server_.Requests().size(), before);
  }
}

TEST_F(HTTPClientTest, RefusesWhatItMustNotSend) {
  server_.Script("/big", {Answer{.status = 200,
                                 .contentType = "application/json",
                                 .body = std::string(100, 'x'),
                                 .headers = {},
                                 .hold = false}});
  // Following this redirect would hand the contents of a local file to the caller as if the server
  // had sent them.
  server_.Script("/away", {Answer{.status = 302,
                                  .contentType = "text/plain",
                                  .body = "",
                                  .headers = {{"Location", "file:///etc/passwd"}},
                                  .hold = false}});
  Request big = get(server_.URL("/big"));
  // The scripted body has 100 bytes, ten times the limit.
  big.maxBodyBytes = 10;
  // Nothing is scripted for /doc in this test: the two requests that use it must fail on the
  // client's own checks.
  Request put = get(server_.URL("/doc"));
  put.method = "PUT";
  Request injected = get(server_.URL("/doc"));
  // Sent as it is, the line break would end the header X-A, and X-B: 2 would become a header of
  // its own.
  injected.headers = {{"X-A", "1\r\nX-B: 2"}};
  struct Case {
    const char* name;
    Request request;
    const char* reason;
  };
  const Case cases[] = {
      {"ftp", get("ftp://127.0.0.1/x"), "only http and https"},
      {"file", get("file:///etc/passwd"), "only http and https"},
      {"put", put, "only GET and POST"},
      {"a header with a line break", injected, "line break"},
      {"a body over the limit", big, "larger than 10 bytes"},
      {"a redirect to a file", get(server_.URL("/away")), "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Send(base::Background(), c.request);
    ASSERT_FALSE(got.Ok());
    EXPECT_THAT(got.Err().Message(), HasSubstr(c.reason));
  }
}

// A POST is not sent on to where a redirect points: its form carries the
// client's secret.
TEST_F(HTTPClientTest, FollowsRedirectsForGetOnly) {
  // Status 307 asks for the same method and body at the new place, so following it for a POST
  // would send the form a second time.
  server_.Script("/old", {Answer{.status = 307,
                                 .contentType = "text/plain",
                                 .body = "",
                                 .headers = {{"Location", "/new"}},
                                 .hold = false}});
  server_.Script("/new", {Answer{.status = 200,
                                 .contentType = "application/json",
                                 .body = "{}",
                                 .headers = {},
                                 .hold = false}});
  auto fetched = Send(base::Background(), get(server_.URL("/old")));
  ASSERT_TRUE(fetched.Ok()) << fetched.Err();
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, "{}");
  // One request for /old and one for /new.
  EXPECT_EQ(server_.Requests().size(), 2u);

  auto posted = Send(base::Background(), post(server_.URL("/old"), {{"client_secret", "s"}}));
  ASSERT_TRUE(posted.Ok()) << posted.Err();
  // The redirect itself is handed back as the answer, and the caller decides what to do with it.
  EXPECT_EQ(posted->status, 307);
  // The third request is the POST. Had it been sent on, a fourth one for /new would be counted.
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.Requests()[2].path, "/old");
}

TEST_F(HTTPClientTest, CancelEndsARequestInFlight) {
  // The server takes the request but holds its answer back, so Send cannot end by getting one.
  server_.Script("/slow", {Answer{.status = 200,
                                  .contentType = "application/json",
                                  .body = "{}",
                                  .headers = {},
                                  .hold = true}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels from a second thread once the server has seen the request; cancelling sooner would
  // test a request that never left. cancelFn is a copy with a name of its own, because before
  // C++20 a lambda cannot capture a structured binding.
  std::thread canceller([&, cancelFn = cancel] {
    if (server_.WaitForRequests(1)) cancelFn();
  });
  Request r = post(server_.URL("/slow"), {{"client_secret", "hush-hush"}});
  r.timeout = std::chrono::seconds(30);  // only a stop for a broken cancel, which then fails
  auto got = Send(ctx, r);
  canceller.join();
  // Cancels also when the thread gave up waiting for the request and did not do so.
  cancel();
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(base::Is(got.Err(), base::ErrCanceled)) << got.Err();
  EXPECT_EQ(got.Err().Message(), "Post \"" + server_.URL("/slow") + "\": context canceled");
}

// A port bound but not listening refuses connections.
class RefusingPort {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reports.
  // listen is never called, so connections are refused, and holding the socket open keeps other
  // programs from taking the port.
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
      }
    }
  }
  ~RefusingPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  // Stays 0 when bind or getsockname fails, so a user of the class has to check it first.
  int port_ = 0;
};

TEST_F(HTTPClientTest, ErrorTextsKeepTheFormAndPasswordsOut) {
  RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(refusing.Port());
  // The URL carries a user and a password, and the form a secret. The failed connection makes Send
  // name the URL, which must then show host and path without the part before the @.
  auto got = Send(base::Background(), post("https://quorbit:pa55word@" + host + "/token",
                                           {{"client_secret", "hush-hush"}}));
  ASSERT_FALSE(got.Ok());
  EXPECT_THAT(got.Err().Message(), HasSubstr("Post \"https://" + host + "/token\": "));
  EXPECT_THAT(got.Err().Message(), Not(HasSubstr("hush-hush")));
  EXPECT_THAT(got.Err().Message(), Not(HasSubstr("pa55word")));
}

}  // namespace
}  // namespace http
