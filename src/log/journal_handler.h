#pragma once

#include <vector>

#include "base/writer.h"
#include "log/log.h"

namespace logging {

// The journal format: a syslog priority prefix that systemd's journal reads,
// no time stamp and no colour.
class JournalHandler : public Handler {
 public:
  JournalHandler(base::Writer& w, Level lvl, std::vector<Attr> attrs = {})
      : w_(w), lvl_(lvl), attrs_(std::move(attrs)) {}

  bool Enabled(Level level) const override { return level >= lvl_; }
  base::Error Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view) const override;

 private:
  base::Writer& w_;
  Level lvl_;
  std::vector<Attr> attrs_;
};

std::string JournalPrefix(Level level);
HandlerPtr NewJournalHandler(base::Writer& w, Level lvl);

}  // namespace logging
