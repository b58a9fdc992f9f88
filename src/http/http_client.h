#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace http {

// One request. Only http and https URLs; https is always verified against the
// trusted roots the IMAP connection trusts (the system store, SSL_CERT_FILE
// and SSL_CERT_DIR).
struct Request {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // For POST: sent as application/x-www-form-urlencoded, each name and value
  // percent-encoded.
  std::vector<std::pair<std::string, std::string>> form;
  base::Clock::duration timeout{};  // bounds the whole request when > 0
  size_t maxBodyBytes = 16 << 20;   // a larger answer fails
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase; empty over HTTP/2
  // Names in lower case; a header sent more than once has its values joined
  // with ", ".
  std::map<std::string, std::string> headers;
  std::string body;
};

// Sends `request` and gives the answer, whatever its status. Fails for a
// transfer error (with curl's reason), a refused certificate, a body over
// the limit, or when `ctx` ends (then wrapping ctx's error). A GET follows
// redirects; a POST does not, so that its form never reaches another place
// than the one asked. Error texts read `Post "<url>": <reason>`, the URL
// without its user information, never with the form.
base::Result<Response> Send(const base::Context& ctx, const Request& request);

}  // namespace http
