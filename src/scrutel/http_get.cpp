#include "scrutel/http_get.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/quote.h"
#include "base/strings.h"
#include "scrutel/file_url.h"
#include "scrutel/osv.h"

namespace scrutel {

namespace {

using namespace std::chrono_literals;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the header callback learns about the final response (a redirect or
// an interim answer starts over).
struct Response {
  std::string reason;
  std::string lastModified;
  std::string body;
};

// Header lines end in CRLF; only these are stripped around a value.
std::string_view trimHeader(std::string_view s) { return base::TrimChars(s, " \t\r\n"); }

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* resp = static_cast<Response*>(user);
  const std::string_view line = trimHeader(std::string_view(data, size * count));
  if (line.substr(0, 5) == "HTTP/") {
    *resp = Response{};
    // "HTTP/1.1 404 Not Found": the reason follows the code.
    const auto codeStart = line.find(' ');
    if (codeStart != std::string_view::npos) {
      const auto reasonStart = line.find(' ', codeStart + 1);
      if (reasonStart != std::string_view::npos) {
        resp->reason = std::string(trimHeader(line.substr(reasonStart + 1)));
      }
    }
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      base::EqualFoldAscii(line.substr(0, colon), "Last-Modified")) {
    resp->lastModified = std::string(trimHeader(line.substr(colon + 1)));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Response*>(user)->body.append(data, size * count);
  return size * count;
}

// The reason phrase for answers that carry none (HTTP/2).
std::string_view standardReason(long code) {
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

// Proxies come from the environment, but loopback addresses never go
// through one, whatever NO_PROXY says.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (std::string_view(value) == "*") return value;  // curl's wildcard stands alone
    return std::string(value) + "," + list;
  }
  return list;
}

GetJSONResult failed(base::Error err) {
  GetJSONResult out;
  out.Err = std::move(err);
  return out;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs the transfer of `easy` in this task until it completes or `ctx` ends;
// the context's end wakes the poll, so a deadline ends the transfer at once.
// Returns the context's error when it ended first.
base::Error transfer(const base::Context& ctx, CURL* easy, CURLcode& result) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return base::Error::New("cannot create HTTP handle");
  CURLM* m = multi.get();
  curl_multi_add_handle(m, easy);
  auto stopWaking = base::AfterFunc(ctx, [m] { curl_multi_wakeup(m); });
  base::Error err;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc == CURLM_OK && running == 0) break;
    if (mc == CURLM_OK && ctx.Done()) {
      err = ctx.Err();
      break;
    }
    if (mc == CURLM_OK) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      err = base::Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  stopWaking();
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(m, easy);
  return err;
}

}  // namespace

GetJSONResult GetJSON(const base::Context& ctx, const HTTPClient& client,
                      base::Clock::duration requestTimeout, const std::string& url,
                      const std::string& lastModified,
                      const std::function<base::Error(const nlohmann::json&)>& decode) {
  if (auto path = FileURLPath(url)) return GetJSONFromFile(url, *path, lastModified, decode);
  initCurl();
  const auto transportError = [&](std::string_view detail) {
    return base::Errorf("Get {}: {}", base::Quote(url), detail);
  };

  base::Context reqCtx = ctx;
  base::CancelFunc release = [] {};
  if (!ctx.Deadline() && client.Timeout <= base::Clock::duration::zero()) {
    std::tie(reqCtx, release) = base::WithTimeout(
        ctx, requestTimeout > base::Clock::duration::zero() ? requestTimeout : 5s);
  }
  struct Releaser {
    base::CancelFunc& f;
    ~Releaser() { f(); }
  } releaseOnReturn{release};

  // Declared before the handle, which refers to them until it is cleaned up.
  Response resp;
  char errorText[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (!lastModified.empty()) {
    headers.reset(curl_slist_append(nullptr, ("If-Modified-Since: " + lastModified).c_str()));
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failed(transportError("cannot create HTTP handle"));
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const std::string noProxy = noProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (client.Timeout > base::Clock::duration::zero()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(client.Timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }

  CURLcode result = CURLE_OK;
  if (auto err = transfer(reqCtx, h, result)) {
    return failed(
        base::Error::WithCause(fmt::format("Get {}: {}", base::Quote(url), err.Message()), err));
  }
  if (result != CURLE_OK) {
    return failed(transportError(errorText[0] != 0 ? errorText : curl_easy_strerror(result)));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 304) {
    GetJSONResult out;
    out.LastModified = resp.lastModified;
    out.NotModified = true;
    return out;
  }
  if (status != 200) {
    const std::string reason =
        resp.reason.empty() ? std::string(standardReason(status)) : resp.reason;
    if (reason.empty()) return failed(base::Errorf("http {}", status));
    return failed(base::Errorf("http {} {}", status, reason));
  }
  nlohmann::json doc;
  base::Error err = ParseJSON(resp.body, doc);
  if (!err) err = decode(doc);
  GetJSONResult out;
  out.LastModified = resp.lastModified;
  out.Body = std::move(resp.body);
  out.Err = err;
  return out;
}

}  // namespace scrutel
