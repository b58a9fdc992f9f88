#include "scrutel/database_status.h"

#include <chrono>

#include "scrutel/http_date.h"
#include "scrutel/http_get.h"
#include "scrutel/osv.h"
#include "scrutel/source_http.h"

namespace scrutel {

const char* const BuiltInBaseURL = "https://vuln.go.dev";

namespace {

using namespace std::chrono_literals;

DatabaseOrigin originOf(const std::string& configuredURL) {
  if (!configuredURL.empty()) return DatabaseOrigin::kRunTime;
  const std::string buildTime = EffectiveBaseURL("");
  if (buildTime.empty() || buildTime == BuiltInBaseURL) return DatabaseOrigin::kBuiltIn;
  return DatabaseOrigin::kBuildTime;
}

// index/db.json's "ecosystems"; nothing when the document or the key is missing.
std::optional<std::vector<std::string>> recordedEcosystems(const base::Context& ctx,
                                                           const std::string& base) {
  std::optional<std::vector<std::string>> ecosystems;
  const auto decode = [&](const nlohmann::json& doc) -> base::Error {
    const auto it = doc.find("ecosystems");
    if (!doc.is_object() || it == doc.end() || !it->is_array()) return {};
    ecosystems.emplace();
    for (const auto& name : *it) {
      if (name.is_string()) ecosystems->push_back(name.get<std::string>());
    }
    return {};
  };
  auto got =
      GetJSON(ctx, HTTPClient{.timeout = 10s}, 10s, Locate(base, "index", "db.json"), "", decode);
  if (got.err) return std::nullopt;
  return ecosystems;
}

}  // namespace

DatabaseStatus InspectDatabase(const base::Context& ctx, const std::string& configuredURL,
                               const std::string& cacheDir) {
  DatabaseStatus status{.url = EffectiveBaseURL(configuredURL), .origin = originOf(configuredURL)};
  if (status.origin == DatabaseOrigin::kBuiltIn) return status;  // nothing to read there
  std::vector<IndexModuleEntry> index;
  auto got =
      GetJSON(ctx, HTTPClient{.timeout = 10s}, 10s, Locate(status.url, "index", "modules.json"), "",
              [&](const nlohmann::json& doc) { return DecodeModuleIndex(doc, index); });
  status.err = got.err;
  status.packages = index.size();
  status.modified = ParseHTTPDate(got.lastModified);
  if (status.err) return status;
  status.ecosystems = recordedEcosystems(ctx, status.url);
  std::string dir = cacheDir;
  if (dir.empty()) {
    auto fallback = DefaultCacheDir();
    if (fallback) dir = *fallback;
  }
  if (!dir.empty()) {
    if (auto check = LastCompleteCheck(dir); check && check->database == status.url) {
      status.lastCompleteCheck = check->at;
    }
  }
  return status;
}

}  // namespace scrutel
