#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/writer.h"
#include "log/log.h"

namespace logging {

// One JSON object per record and line: "time" (RFC 3339 with fraction),
// "level", "msg", then the attributes, groups as nested objects.
class JSONHandler : public Handler {
 public:
  JSONHandler(base::Writer& w, Level lvl);

  bool Enabled(Level level) const override { return level >= lvl_; }
  base::Error Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

 private:
  base::Writer& w_;
  Level lvl_;
  std::shared_ptr<std::mutex> writeMu_;  // shared by derived handlers
  std::string preformatted_;             // members of preset attributes, groups opened
  std::vector<std::string> groups_;      // names given to WithGroup
  size_t openGroups_ = 0;                // groups already opened in preformatted_
};

HandlerPtr NewJSONHandler(base::Writer& w, Level lvl);

}  // namespace logging
