/*
 * Builds the text of log lines by appending to a string the caller owns. Attributes are resolved,
 * flattened and quoted or escaped, while messages are only escaped.
 */
#include "log/attr_text.h"

#include <algorithm>

#include "base/quote.h"

namespace logging {

void AppendAttrText(std::string& line, std::string_view key, const Value& value) {
  // Resolving first lets a lazy value that yields a group be flattened too.
  const Value v = value.Resolve();
  if (v.GetKind() == Value::Kind::kGroup) {
    for (const auto& member : v.Group()) AppendAttrText(line, member.key, member.value);
    return;
  }
  line += ' ';
  line += key;
  line += '=';
  if (v.GetKind() == Value::Kind::kString) {
    const std::string& s = v.Str();
    // Quoted also for any other control character or invalid UTF-8, so that
    // text from outside cannot end the line or reach the terminal raw.
    if (s.find_first_of(" \"") != std::string::npos || !base::IsPrintable(s)) {
      base::AppendQuoted(line, s);
    } else {
      line += s;
    }
    return;
  }
  base::AppendEscaped(line, v.Text());
}

void AppendMessageText(std::string& line, std::string_view text) {
  base::AppendEscaped(line, text);
}

void AppendStyledMessageText(std::string& line, std::string_view text) {
  static constexpr std::string_view kItalicOn = "\x1b[3m", kItalicOff = "\x1b[23m";
  for (;;) {
    const size_t on = text.find(kItalicOn), off = text.find(kItalicOff);
    // npos is the largest size_t, so the minimum picks whichever mark comes first, or npos when
    // neither is left.
    const size_t at = std::min(on, off);
    if (at == std::string_view::npos) break;
    const std::string_view mark = at == on ? kItalicOn : kItalicOff;
    // Text before the mark is escaped, the mark itself goes out raw, and the search resumes behind
    // it.
    base::AppendEscaped(line, text.substr(0, at));
    line += mark;
    text.remove_prefix(at + mark.size());
  }
  base::AppendEscaped(line, text);
}

}  // namespace logging
