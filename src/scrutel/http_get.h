#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace scrutel {

// How requests are sent. The zero value is the default client: redirects are
// followed, proxies and trusted roots come from the environment, and there is
// no overall time-out.
struct HTTPClient {
  base::Clock::duration timeout{};  // bounds each whole request when > 0
};

// One document of a database: its URL, and for a database in a directory
// (a file:// base) the file itself, named without decoding the URL again.
struct DocumentLocation {
  std::string url;
  std::string filePath;  // empty: fetched by URL
};

// The document `dir`/`fileName` under `base` (without a trailing "/");
// `fileName` goes into the URL escaped as one segment.
DocumentLocation Locate(const std::string& base, const std::string& dir,
                        const std::string& fileName);

// The outcome of one conditional GET.
struct GetJSONResult {
  std::string lastModified;  // the response's Last-Modified header, possibly empty
  bool notModified = false;
  std::string body;  // the raw body of a 200 answer
  base::Error err;
};

// Sends one GET, conditional when `lastModified` is set, and decodes a 200
// body with `decode`. Any other status than 200 and 304 fails as "http <code>
// <reason>". The transfer ends when `ctx` does. A document with a file path
// is read directly (GetJSONFromFile).
GetJSONResult GetJSON(const base::Context& ctx, const HTTPClient& client,
                      base::Clock::duration requestTimeout, const DocumentLocation& where,
                      const std::string& lastModified,
                      const std::function<base::Error(const nlohmann::json&)>& decode);

}  // namespace scrutel
