/*
 * Writes each record as one line: priority, optional mailbox, message, preset attributes, then the
 * record's own.
 */
#include "log/journal_handler.h"

#include "log/attr_text.h"
#include "log/text_handler.h"

namespace logging {

// Levels between the named ones fall to the lower name: 5 gives "<4>", 2 gives "<6>", and -1 gives
// "<7>".
std::string JournalPrefix(Level level) {
  if (level >= kError) return "<3>";
  if (level >= kWarn) return "<4>";
  if (level < kInfo) return "<7>";
  return "<6>";
}

base::Error JournalHandler::Handle(const Record& r) const {
  std::string line = JournalPrefix(r.level);
  // Only preset attributes are searched, so a mailbox passed with the record gets no bracket.
  const std::string mailbox = AttrString(attrs_, "mailbox");
  if (!mailbox.empty() && r.level >= kWarn) {
    line += '[';
    AppendMessageText(line, mailbox);
    line += "] ";
  }
  AppendMessageText(line, r.message);
  for (const auto& a : attrs_) AppendAttrText(line, a.key, a.value);
  for (const auto& a : r.attrs) {
    if (!IsStylingMark(a)) AppendAttrText(line, a.key, a.value);
  }
  line += '\n';
  return w_.Write(line);
}

HandlerPtr JournalHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto all = attrs_;
  all.insert(all.end(), std::make_move_iterator(attrs.begin()),
             std::make_move_iterator(attrs.end()));
  return std::make_shared<JournalHandler>(w_, lvl_, std::move(all));
}

// The group name is dropped, so keys stay flat in this format.
HandlerPtr JournalHandler::WithGroup(std::string_view) const {
  return std::make_shared<JournalHandler>(*this);
}

HandlerPtr NewJournalHandler(base::Writer& w, Level lvl) {
  return std::make_shared<JournalHandler>(w, lvl);
}

}  // namespace logging
