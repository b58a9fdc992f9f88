/*
 * Renders each record as a JSON object, built in a local string and written in one call. Preset
 * attributes are rendered once, when a handler is derived, and kept as a fragment that Handle
 * copies into each line. Groups stay pending until an attribute needs them, and openGroups_ counts
 * how many the fragment has already opened. Derived handlers share the sink and its mutex.
 */
#include "log/json_handler.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json_string.h"

namespace logging {

namespace {

// The last character decides: nothing or an opening brace means a first member, which takes no
// comma. A brace inside text cannot mislead it, because JSON strings end in a quote.
void appendSeparator(std::string& out) {
  if (!out.empty() && out.back() != '{') out += ',';
}

void appendKey(std::string& out, std::string_view key) {
  appendSeparator(out);
  base::AppendJSONString(out, key);
  out += ':';
}

void openGroup(std::string& out, std::string_view name) {
  appendKey(out, name);
  out += '{';
}

void appendAttr(std::string& out, const Attr& attr);

void appendValue(std::string& out, const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::kString:
      base::AppendJSONString(out, v.Str());
      break;
    case Value::Kind::kInt64:
      out += std::to_string(v.Int64());
      break;
    case Value::Kind::kUint64:
      out += std::to_string(v.Uint64());
      break;
    case Value::Kind::kDouble:
      // JSON has no notation for NaN or infinity, so these become a string.
      if (std::isfinite(v.Float64())) {
        out += fmt::format("{}", v.Float64());
      } else {
        base::AppendJSONString(out, fmt::format("!ERROR:json: unsupported value: {}", v.Float64()));
      }
      break;
    case Value::Kind::kBool:
      out += v.Boolean() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      out += std::to_string(v.Duration().count());
      break;
    case Value::Kind::kTime:
      base::AppendJSONString(out, base::FormatRFC3339Nano(v.Time()));
      break;
    case Value::Kind::kErr:
      if (v.Err()) {
        base::AppendJSONString(out, v.Err().Message());
      } else {
        out += "null";
      }
      break;
    case Value::Kind::kStrings:
      out += '[';
      for (size_t i = 0; i < v.List().size(); ++i) {
        if (i > 0) out += ',';
        base::AppendJSONString(out, v.List()[i]);
      }
      out += ']';
      break;
    case Value::Kind::kGroup:
      out += '{';
      for (const auto& member : v.Group()) appendAttr(out, member);
      out += '}';
      break;
    case Value::Kind::kLazy:
      appendValue(out, v.Resolve());
      break;
  }
}

// Resolves before testing for emptiness, so a lazy value that yields an empty group is left out as
// well.
void appendAttr(std::string& out, const Attr& attr) {
  const Value v = attr.value.Resolve();
  if (v.GetKind() == Value::Kind::kGroup) {
    if (v.Group().empty()) return;  // empty groups are left out
    if (attr.key.empty()) {         // a group without a key is inlined
      for (const auto& member : v.Group()) appendAttr(out, member);
      return;
    }
  } else if (attr.key.empty() && v.GetKind() == Value::Kind::kString && v.Str().empty()) {
    return;  // the empty attribute
  }
  appendKey(out, attr.key);
  appendValue(out, v);
}

}  // namespace

JSONHandler::JSONHandler(base::Writer& w, Level lvl)
    : w_(w), lvl_(lvl), writeMu_(std::make_shared<std::mutex>()) {}

base::Error JSONHandler::Handle(const Record& r) const {
  std::string line = "{";
  appendKey(line, "time");
  base::AppendJSONString(line, base::FormatRFC3339Nano(r.time));
  appendKey(line, "level");
  base::AppendJSONString(line, LevelName(r.level));
  appendKey(line, "msg");
  base::AppendJSONString(line, r.message);
  if (!preformatted_.empty()) {
    appendSeparator(line);
    line += preformatted_;
  }
  // Counts the braces still to close. Without record attributes, pending groups are never opened
  // and so leave no empty object behind.
  size_t open = openGroups_;
  if (!r.attrs.empty()) {
    for (size_t i = openGroups_; i < groups_.size(); ++i) openGroup(line, groups_[i]);
    open = groups_.size();
    for (const auto& a : r.attrs) appendAttr(line, a);
  }
  line.append(open, '}');
  line += "}\n";
  // The lock covers only the write, so threads format in parallel.
  std::lock_guard<std::mutex> lock(*writeMu_);
  return w_.Write(line);
}

HandlerPtr JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JSONHandler>(*this);
  if (attrs.empty()) return h;
  // Build the members in a scratch buffer starting with "{" so the first
  // member needs no separator, then splice them in.
  std::string fragment = h->preformatted_.empty() ? "{" : "{" + h->preformatted_;
  // Attributes belong inside the groups named before them, so pending groups open now. After
  // WithGroup("g") and an attribute n=1, the fragment is "g":{"n":1 with its brace left open, and
  // Handle closes it.
  for (size_t i = h->openGroups_; i < h->groups_.size(); ++i) openGroup(fragment, h->groups_[i]);
  h->openGroups_ = h->groups_.size();
  for (const auto& a : attrs) appendAttr(fragment, a);
  // Drops the helper brace; Handle supplies the real one.
  h->preformatted_ = fragment.substr(1);
  return h;
}

HandlerPtr JSONHandler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<JSONHandler>(*this);
  // An empty name adds no nesting level.
  if (!name.empty()) h->groups_.emplace_back(name);
  return h;
}

HandlerPtr NewJSONHandler(base::Writer& w, Level lvl) {
  return std::make_shared<JSONHandler>(w, lvl);
}

}  // namespace logging
