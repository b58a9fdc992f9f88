/*
 * Formats a log record as one line of text, coloured or plain, and hands it to the writer in a
 * single Write call. Handle first sorts the record's attributes into mailbox, styling marks and
 * action or folder, then builds the line from left to right: time, arrow, mailbox, message, preset
 * attributes, record attributes, closing mark. It does not compare the record's level with lvl_;
 * that test is Enabled, for the caller to make. WithAttrs and WithGroup leave the handler as it is
 * and return a new one on the same writer, which is held by reference and must outlive them all.
 */
#include "log/text_handler.h"

#include "log/attr_text.h"

namespace logging {

namespace {

constexpr const char* kArrow = " \u25B8 ";
constexpr const char* kCheck = "\u2713";
// In place of the check in preview mode, which stores nothing.
constexpr const char* kWouldTag = "\u25CB would tag";
constexpr const char* kWould = "\u25CB would ";

const char* levelColor(Level level) {
  switch (level) {
    case kDebug:
      return "\x1b[34m";
    case kInfo:
      return "\x1b[32m";
    case kWarn:
      return "\x1b[33m";
    case kError:
      return "\x1b[31m";
    default:
      return "";
  }
}

}  // namespace

std::string AttrString(const std::vector<Attr>& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a.key == key) return a.value.Resolve().Text();
  }
  return {};
}

// The value must be a string too, so an action that holds a number stays an ordinary attribute.
bool IsActionMark(const Attr& attr) {
  return (attr.key == "action" || attr.key == "folder") &&
         attr.value.Resolve().GetKind() == Value::Kind::kString;
}

bool IsStylingMark(const Attr& attr) {
  return (attr.key == "tagged" || attr.key == "would_tag" || attr.key == "bold" ||
          attr.key == "dim") &&
         attr.value.Resolve().GetKind() == Value::Kind::kBool;
}

base::Error TextHandler::Handle(const Record& r) const {
  std::string mailbox = AttrString(attrs_, "mailbox");
  bool tagged = false, wouldTag = false, bold = false, dim = false;
  std::string action, folder;  // of copy and move: the mark says them
  for (const auto& a : r.attrs) {
    if (a.key == "mailbox") {
      // A mailbox on the record itself replaces the preset one, and the last one wins if there are
      // several.
      mailbox = a.value.Resolve().Text();
    } else if (IsActionMark(a)) {
      (a.key == "action" ? action : folder) = a.value.Resolve().Text();
    } else if (IsStylingMark(a)) {
      const bool on = a.value.Resolve().Boolean();
      if (a.key == "tagged") tagged = on;
      if (a.key == "would_tag") wouldTag = on;
      if (a.key == "bold") bold = on;
      if (a.key == "dim") dim = on;
    }
  }

  std::string line = base::FormatDateTime(r.time);
  if (color_) {
    line += levelColor(r.level);
    line += kArrow;
    line += "\x1b[0m";
    // Bold wins when both marks are set.
    if (bold) {
      line += "\x1b[1m";
    } else if (dim) {
      line += "\x1b[2m";
    }
  } else {
    line += kArrow;
  }
  if (!mailbox.empty() && r.level >= kWarn) {
    line += '[';
    AppendMessageText(line, mailbox);
    line += "] ";
  }
  if (color_) {
    AppendStyledMessageText(line, r.message);
  } else {
    AppendMessageText(line, r.message);
  }
  for (const auto& a : attrs_) AppendAttrText(line, a.key, a.value);
  // The action's name and folder go into the mark ("✓ copied to X",
  // "○ would move to X"); elsewhere they are plain attributes.
  const bool actionMark = (tagged || wouldTag) && !action.empty() && !folder.empty();
  for (const auto& a : r.attrs) {
    // Styling marks show only through their effect, while action and folder are left out just when
    // the mark below spells them.
    if (!IsStylingMark(a) && !(actionMark && IsActionMark(a))) AppendAttrText(line, a.key, a.value);
  }
  // Ends bold or dim before the mark, so that the mark is drawn in normal weight.
  if (color_ && (bold || dim)) line += "\x1b[0m";
  std::string mark;
  if (tagged) {
    mark = kCheck;
    // With tagged set, action "move" and folder "Archive" give "✓ moved to Archive"; an action
    // other than "move" reads as copied.
    if (actionMark) mark += action == "move" ? " moved to " : " copied to ";
  } else if (wouldTag) {
    // Here the action's own text is used, so "copy" gives "○ would copy to " and the folder
    // follows.
    mark = actionMark ? std::string(kWould) + action + " to " : std::string(kWouldTag);
  }
  if (actionMark && !mark.empty()) AppendMessageText(mark, folder);
  if (!mark.empty()) {
    const char* colour = tagged ? "\x1b[32m" : "\x1b[33m";
    line += color_ ? std::string(" ") + colour + mark + "\x1b[39m" : " " + mark;
  }
  line += '\n';
  return w_.Write(line);
}

HandlerPtr TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto all = attrs_;
  // The new attributes go after the existing ones, and AttrString takes the first match, so an
  // earlier preset mailbox keeps priority over a later one.
  all.insert(all.end(), std::make_move_iterator(attrs.begin()),
             std::make_move_iterator(attrs.end()));
  return std::make_shared<TextHandler>(w_, lvl_, color_, std::move(all));
}

// The group name is dropped, so attributes keep their plain keys.
HandlerPtr TextHandler::WithGroup(std::string_view) const {
  return std::make_shared<TextHandler>(*this);
}

HandlerPtr NewColoredHandler(base::Writer& w, Level lvl) {
  return std::make_shared<TextHandler>(w, lvl, true);
}

HandlerPtr NewPlainHandler(base::Writer& w, Level lvl) {
  return std::make_shared<TextHandler>(w, lvl, false);
}

}  // namespace logging
