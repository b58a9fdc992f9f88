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
    if (s.find_first_of(" \t\n\"") != std::string::npos) {
      base::AppendQuoted(line, s);
    } else {
      line += s;
    }
    return;
  }
  line += v.Text();
}

}  // namespace logging
