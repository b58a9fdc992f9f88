#include "scrutel/database_status.h"

#include <chrono>

#include "scrutel/http_date.h"
#include "scrutel/http_get.h"
#include "scrutel/osv.h"
#include "scrutel/source_http.h"

namespace scrutel {

DatabaseStatus InspectDatabase(const base::Context& ctx, const std::string& configuredURL) {
  using namespace std::chrono_literals;
  DatabaseStatus status{.URL = EffectiveBaseURL(configuredURL),
                        .Configured = !configuredURL.empty()};
  std::vector<IndexModuleEntry> index;
  auto got = GetJSON(ctx, HTTPClient{.Timeout = 10s}, 10s, status.URL + "/index/modules.json", "",
                     [&](const nlohmann::json& doc) { return DecodeModuleIndex(doc, index); });
  status.Err = got.Err;
  status.Packages = index.size();
  status.Modified = ParseHTTPDate(got.LastModified);
  return status;
}

}  // namespace scrutel
