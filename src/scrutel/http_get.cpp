#include "scrutel/http_get.h"

#include <chrono>
#include <tuple>

#include "base/quote.h"
#include "base/scope_guard.h"
#include "http/http_client.h"
#include "scrutel/entry_name.h"
#include "scrutel/file_url.h"
#include "scrutel/osv.h"

namespace scrutel {

namespace {

using namespace std::chrono_literals;

// The reason phrase for answers that carry none (HTTP/2).
std::string_view standardReason(long code) {
  // A code without an entry gives an empty text, and the error then shows the number alone, as in
  // "http 418".
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string lastModifiedOf(const http::Response& resp) {
  const auto it = resp.headers.find("last-modified");
  // Without the header the result is empty; passed to a later GetJSON, that makes the request
  // unconditional.
  return it == resp.headers.end() ? std::string() : it->second;
}

GetJSONResult failed(base::Error err) {
  GetJSONResult out;
  out.err = std::move(err);
  return out;
}

}  // namespace

DocumentLocation Locate(const std::string& base, const std::string& dir,
                        const std::string& fileName) {
  DocumentLocation where{.url = base + "/" + dir + "/" + EscapeURLSegment(fileName),
                         .filePath = {}};
  // The file path takes the name as it is, the URL takes it escaped. A file called "%2Ex.json" has
  // "%252Ex.json" in its URL, which a server decodes back to the name on disk.
  if (auto path = FileURLPath(base)) where.filePath = *path + "/" + dir + "/" + fileName;
  return where;
}

GetJSONResult GetJSON(const base::Context& ctx, const HTTPClient& client,
                      base::Clock::duration requestTimeout, const DocumentLocation& where,
                      const std::string& lastModified,
                      const std::function<base::Error(const nlohmann::json&)>& decode) {
  const std::string& url = where.url;
  if (!where.filePath.empty()) return GetJSONFromFile(url, where.filePath, lastModified, decode);
  base::Context reqCtx = ctx;
  // Starts as a no-op so that the guard below can call it whether or not a time-out context is
  // made.
  base::CancelFunc release = [] {};
  // The fallback limit applies only if neither the context has a deadline nor the client a
  // time-out. It is `requestTimeout`, or 5 seconds when that is zero or negative.
  if (!ctx.Deadline() && client.timeout <= base::Clock::duration::zero()) {
    std::tie(reqCtx, release) = base::WithTimeout(
        ctx, requestTimeout > base::Clock::duration::zero() ? requestTimeout : 5s);
  }
  // Runs on each way out from here on, and captures by reference because `release` may have been
  // replaced above.
  const auto releaseOnReturn = base::OnScopeExit([&release] { release(); });

  http::Request request;
  request.url = url;
  request.timeout = client.timeout;
  // The database's documents are read whole; the limit only stops an answer
  // that never ends.
  request.maxBodyBytes = 256 << 20;
  if (!lastModified.empty()) request.headers.emplace_back("If-Modified-Since", lastModified);
  auto sent = http::Send(reqCtx, request);
  if (!sent) return failed(sent.Err());
  http::Response& resp = *sent;
  const long status = resp.status;
  // Has to come before the test for 200, which would turn an unchanged document into an error. A
  // 304 has no body to decode.
  if (status == 304) {
    GetJSONResult out;
    out.lastModified = lastModifiedOf(resp);
    out.notModified = true;
    return out;
  }
  if (status != 200) {
    // The server's own phrase comes first; a 404 that carries none still reads "http 404 Not
    // Found".
    const std::string reason =
        resp.reason.empty() ? std::string(standardReason(status)) : resp.reason;
    if (reason.empty()) return failed(base::Errorf("http {}", status));
    return failed(base::Errorf("http {} {}", status, reason));
  }
  nlohmann::json doc;
  base::Error err = ParseJSON(resp.body, doc);
  if (!err) err = decode(doc);
  GetJSONResult out;
  out.lastModified = lastModifiedOf(resp);
  // The body is moved out only after parsing has used it. It is returned together with `err` even
  // if parsing or decoding failed, so a filled body does not mean success.
  out.body = std::move(resp.body);
  out.err = err;
  return out;
}

}  // namespace scrutel
