#include "log/attr_text.h"

#include "base/quote.h"

namespace logging {

void AppendAttrText(std::string& line, std::string_view key, const Value& value) {
  const Value v = value.Resolve();
  if (v.kind() == Value::Kind::Group) {
    for (const auto& member : v.group()) AppendAttrText(line, member.key, member.value);
    return;
  }
  line += ' ';
  line += key;
  line += '=';
  if (v.kind() == Value::Kind::String) {
    const std::string& s = v.str();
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

}  // namespace logging
