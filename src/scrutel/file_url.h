#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "scrutel/http_get.h"

namespace scrutel {

// The local path of a file:// URL (no host or "localhost", %XX decoded);
// nothing for any other URL. Only for a base: a document's name is put after
// the decoded path as it is (Locate).
std::optional<std::string> FileURLPath(const std::string& url);

// GetJSON for a file:// URL: the file's modification time, to the
// nanosecond, stands for Last-Modified, so that the cache and its
// conditional requests work as they do over HTTP; an unchanged file answers
// "not modified", one rewritten within the same second does not.
GetJSONResult GetJSONFromFile(const std::string& url, const std::string& path,
                              const std::string& lastModified,
                              const std::function<base::Error(const nlohmann::json&)>& decode);

}  // namespace scrutel
