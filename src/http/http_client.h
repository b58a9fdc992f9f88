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
  std::string Method = "GET";  // GET or POST
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  // For POST: sent as application/x-www-form-urlencoded, each name and value
  // percent-encoded.
  std::vector<std::pair<std::string, std::string>> Form;
  base::Clock::duration Timeout{};  // bounds the whole request when > 0
  size_t MaxBodyBytes = 16 << 20;   // a larger answer fails
};

struct Response {
  long Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
};

// Sends `request` and gives the answer, whatever its status. Fails for a
// transfer error (with curl's reason), a refused certificate, a body over
// the limit, or when `ctx` ends (then with ctx's error).
base::Result<Response> Send(const base::Context& ctx, const Request& request);

}  // namespace http
