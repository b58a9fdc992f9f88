#pragma once

#include <memory>
#include <vector>

#include "base/writer.h"
#include "log/log.h"

namespace logging {

// The plain and colorterm formats: local time, an arrow, the mailbox in
// brackets for warnings and errors, the message and key=value attributes.
class TextHandler : public Handler {
 public:
  TextHandler(base::Writer& w, Level lvl, bool color, std::vector<Attr> attrs = {})
      : w_(w), lvl_(lvl), color_(color), attrs_(std::move(attrs)) {}

  bool Enabled(Level level) const override { return level >= lvl_; }
  base::Error Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view) const override;

 private:
  base::Writer& w_;
  Level lvl_;
  bool color_;
  std::vector<Attr> attrs_;
};

HandlerPtr NewColoredHandler(base::Writer& w, Level lvl);
HandlerPtr NewPlainHandler(base::Writer& w, Level lvl);

// The text of the first preset attribute with `key`, or empty.
std::string AttrString(const std::vector<Attr>& attrs, std::string_view key);

// Whether an attribute is one of the boolean styling marks tagged, would_tag,
// bold, dim.
bool IsStylingMark(const Attr& attr);

}  // namespace logging
