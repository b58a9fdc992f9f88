#include "log/journal_handler.h"

#include "log/attr_text.h"
#include "log/text_handler.h"

namespace logging {

std::string journalPrefix(Level level) {
  if (level >= kError) return "<3>";
  if (level >= kWarn) return "<4>";
  if (level < kInfo) return "<7>";
  return "<6>";
}

base::Error journalHandler::Handle(const Record& r) const {
  std::string line = journalPrefix(r.level);
  const std::string mailbox = attrString(attrs_, "mailbox");
  if (!mailbox.empty() && r.level >= kWarn) {
    line += '[';
    AppendMessageText(line, mailbox);
    line += "] ";
  }
  AppendMessageText(line, r.message);
  for (const auto& a : attrs_) AppendAttrText(line, a.key, a.value);
  for (const auto& a : r.attrs) {
    if (!isStylingMark(a)) AppendAttrText(line, a.key, a.value);
  }
  line += '\n';
  return w_.Write(line);
}

HandlerPtr journalHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto all = attrs_;
  all.insert(all.end(), std::make_move_iterator(attrs.begin()),
             std::make_move_iterator(attrs.end()));
  return std::make_shared<journalHandler>(w_, lvl_, std::move(all));
}

HandlerPtr journalHandler::WithGroup(std::string_view) const {
  return std::make_shared<journalHandler>(*this);
}

HandlerPtr newJournalHandler(base::Writer& w, Level lvl) {
  return std::make_shared<journalHandler>(w, lvl);
}

}  // namespace logging
