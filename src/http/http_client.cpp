#include "http/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/build_record.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unique_handle.h"

namespace http {

namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using EasyHandle = base::UniqueHandle<CURL, curl_easy_cleanup>;
using MultiHandle = base::UniqueHandle<CURLM, curl_multi_cleanup>;
using HeaderList = base::UniqueHandle<curl_slist, curl_slist_free_all>;

// What the callbacks collect while the answer arrives.
struct Incoming {
  Response answer;
  size_t limit = 0;
  bool tooLarge = false;
};

// Header lines end in CRLF; only these are stripped around a value.
std::string_view trimHeader(std::string_view s) { return base::TrimChars(s, " \t\r\n"); }

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* in = static_cast<Incoming*>(user);
  const std::string_view line = trimHeader(std::string_view(data, size * count));
  if (line.substr(0, 5) == "HTTP/") {
    // A redirect or an interim answer (100 Continue) starts over.
    in->answer.reason.clear();
    in->answer.headers.clear();
    // "HTTP/1.1 404 Not Found": the reason follows the code.
    const auto codeStart = line.find(' ');
    if (codeStart != std::string_view::npos) {
      const auto reasonStart = line.find(' ', codeStart + 1);
      if (reasonStart != std::string_view::npos) {
        in->answer.reason = std::string(trimHeader(line.substr(reasonStart + 1)));
      }
    }
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  const std::string name = base::AsciiLower(trimHeader(line.substr(0, colon)));
  const std::string value(trimHeader(line.substr(colon + 1)));
  auto [it, inserted] = in->answer.headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* in = static_cast<Incoming*>(user);
  const size_t n = size * count;
  if (in->answer.body.size() + n > in->limit) {
    in->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  in->answer.body.append(data, n);
  return n;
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

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The URL for error texts: a password in its user information stays out.
std::string shownURL(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return url;
  const auto hostStart = schemeEnd + 3;
  const auto authorityEnd = url.find_first_of("/?#", hostStart);
  const auto at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "a=1&b=x%20y": each name and value percent-encoded.
base::Result<std::string> encodeForm(CURL* h, const Request& request) {
  std::string out;
  for (const auto& [name, value] : request.form) {
    if (!out.empty()) out += '&';
    for (const std::string* piece : {&name, &value}) {
      const base::UniqueHandle<char, curl_free> escaped(
          curl_easy_escape(h, piece->data(), static_cast<int>(piece->size())));
      if (!escaped) return base::Error::New("cannot encode the form");
      out += escaped.get();
      if (piece == &name) out += '=';
    }
  }
  return out;
}

// Runs the transfer of `easy` until it completes or `ctx` ends; the
// context's end wakes the poll, so a cancelled request ends at once.
// Returns the context's error when it ended first.
base::Error transfer(const base::Context& ctx, CURL* easy, CURLcode& result) {
  MultiHandle multi(curl_multi_init());
  if (!multi) return base::Error::New("cannot create HTTP handle");
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, easy) != CURLM_OK) {
    return base::Error::New("cannot start the HTTP transfer");
  }
  auto waking = base::AfterFunc(ctx, [m] { curl_multi_wakeup(m); });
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
      err = base::Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  waking.Stop();
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(m, easy);
  return err;
}

// The options that keep a request safe; any of them failing stops it.
base::Error setSafetyOptions(CURL* h, bool followRedirects) {
  const auto check = [](CURLcode code, std::string_view what) {
    if (code == CURLE_OK) return base::Error();
    return base::Errorf("cannot set {}: {}", what, curl_easy_strerror(code));
  };
  if (auto err = check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols")) {
    return err;
  }
  if (auto err = check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
                       "redirect protocols")) {
    return err;
  }
  if (auto err = check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "peer verification")) {
    return err;
  }
  if (auto err = check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "host verification")) {
    return err;
  }
  // The IMAP connection trusts OpenSSL's default paths, which honour these
  // two variables; libcurl does not read them, so they are handed over.
  if (const char* file = nonEmptyEnv("SSL_CERT_FILE")) {
    if (auto err = check(curl_easy_setopt(h, CURLOPT_CAINFO, file), "SSL_CERT_FILE")) return err;
  }
  if (const char* dir = nonEmptyEnv("SSL_CERT_DIR")) {
    if (auto err = check(curl_easy_setopt(h, CURLOPT_CAPATH, dir), "SSL_CERT_DIR")) return err;
  }
  if (followRedirects) {
    if (auto err = check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L), "redirects")) {
      return err;
    }
    if (auto err = check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L), "redirects")) return err;
  }
  return {};
}

}  // namespace

base::Result<Response> Send(const base::Context& ctx, const Request& request) {
  // Worded as Go's HTTP client words it: Post "https://…/token": <reason>.
  const std::string shown =
      (request.method == "POST" ? "Post " : "Get ") + base::Quote(shownURL(request.url));
  const auto failure = [&](std::string_view detail) {
    return base::Errorf("{}: {}", shown, detail);
  };
  if (request.method != "GET" && request.method != "POST") {
    return base::Errorf("{} {}: only GET and POST are sent", request.method,
                        base::Quote(shownURL(request.url)));
  }
  if (!base::StartsWithFoldAscii(request.url, "https://") &&
      !base::StartsWithFoldAscii(request.url, "http://")) {
    return failure("only http and https URLs are fetched");
  }
  initCurl();

  // Declared before the handle, which refers to them until it is cleaned up.
  Incoming in;
  in.limit = request.maxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (hasLineBreak(name) || hasLineBreak(value)) {
      return failure("a header holds a line break");
    }
    curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (grown == nullptr) return failure("cannot add a header");
    static_cast<void>(headers.release());  // now owned through `grown`
    headers.reset(grown);
  }
  const std::string noProxy = noProxyList();
  EasyHandle easy(curl_easy_init());
  if (!easy) return failure("cannot create HTTP handle");
  CURL* h = easy.get();

  const bool isPost = request.method == "POST";
  if (auto err = setSafetyOptions(h, !isPost)) return failure(err.Message());
  std::string form;
  if (isPost) {
    auto encoded = encodeForm(h, request);
    if (!encoded) return failure(encoded.Err().Message());
    form = std::move(encoded).Value();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Some front ends turn away requests that do not say who sends them.
  const std::string userAgent = "quorbit/" + base::ProgramVersion();
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &in);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &in);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // An announced length over the limit fails before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.timeout > base::Clock::duration::zero()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }

  CURLcode result = CURLE_OK;
  if (auto err = transfer(ctx, h, result)) return base::Wrap(shown, err);
  if (in.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    return failure(fmt::format("the answer is larger than {} bytes", request.maxBodyBytes));
  }
  if (result != CURLE_OK) {
    return failure(errorText[0] != 0 ? errorText : curl_easy_strerror(result));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &in.answer.status);
  return std::move(in.answer);
}

}  // namespace http
