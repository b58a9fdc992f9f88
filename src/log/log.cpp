/*
 * Carries a log call from Logger to its handler and keeps the process-wide default. Log asks the
 * handler whether the level is enabled, stamps the time and hands over a record. Values know their
 * kind by their place in a variant, and lazy ones run their producer only on Resolve. Until
 * another default is set, a built-in handler writes plain lines.
 */
#include "log/log.h"

#include <fmt/format.h>

#include <mutex>

#include "base/ignore.h"
#include "base/writer.h"
#include "log/attr_text.h"

namespace logging {

// Names the nearest level at or below and adds the distance: 5 gives "WARN+1" and -1 gives
// "DEBUG+3". Anything under kDebug also counts from there, so -6 gives "DEBUG-2".
std::string LevelName(Level level) {
  auto named = [](const char* base, int offset) {
    return offset == 0 ? std::string(base) : fmt::format("{}{:+d}", base, offset);
  };
  if (level < kInfo) return named("DEBUG", level - kDebug);
  if (level < kWarn) return named("INFO", level - kInfo);
  if (level < kError) return named("WARN", level - kWarn);
  return named("ERROR", level - kError);
}

// Defined here because Attr is still incomplete where Value is declared. Copies of the value share
// one constant member list.
Value Value::GroupOf(std::vector<Attr> members) {
  return Value(Data(std::make_shared<const std::vector<Attr>>(std::move(members))));
}

const std::vector<Attr>& Value::Group() const { return *std::get<GroupPtr>(data_); }

Value Value::Resolve() const {
  Value v = *this;
  // A producer may itself produce a lazy value; stop after a few rounds.
  for (int i = 0; i < 100 && v.GetKind() == Kind::kLazy; ++i) v = (*std::get<LazyPtr>(v.data_))();
  // Still lazy after 100 rounds: an error text replaces it, so callers never receive a lazy value.
  if (v.GetKind() == Kind::kLazy) return Str("!ERROR:lazy value loop");
  return v;
}

std::string Value::Text() const {
  switch (GetKind()) {
    case Kind::kString:
      return Str();
    case Kind::kInt64:
      return std::to_string(Int64());
    case Kind::kUint64:
      return std::to_string(Uint64());
    case Kind::kDouble:
      return fmt::format("{}", Float64());
    case Kind::kBool:
      return Boolean() ? "true" : "false";
    case Kind::kDuration:
      return base::FormatDuration(Duration());
    case Kind::kTime:
      return base::FormatRFC3339Millis(Time());
    case Kind::kErr:
      return Err() ? Err().Message() : "<nil>";
    case Kind::kStrings:
      return fmt::format("[{}]", fmt::join(List(), " "));
    case Kind::kGroup: {
      std::string out = "[";
      for (const auto& a : Group()) {
        if (out.size() > 1) out += ' ';
        // Nested groups and lazy members are rendered by recursion, giving forms such as "[a=1
        // b=[c=2]]".
        out += a.key + "=" + a.value.Text();
      }
      return out + "]";
    }
    case Kind::kLazy:
      return Resolve().Text();
  }
  return {};
}

// Takes the handler that is the default now; a later SetDefault does not change this logger.
Logger::Logger() : handler_(Default().Handler()) {}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  // Leaving here skips the time stamp and the handler, so lazy attributes of a disabled level are
  // never produced.
  if (!handler_->Enabled(level)) return;
  Record record{base::Time::Now(), level, std::string(message), std::move(attrs)};
  base::Ignore(handler_->Handle(record),
               "the log is the reporting channel: a record it lost has nowhere to be reported");
}

namespace {

// Before start-up installs a handler: one plain line on standard error.
class DefaultHandler : public Handler {
 public:
  explicit DefaultHandler(std::vector<Attr> attrs = {}) : attrs_(std::move(attrs)) {}
  bool Enabled(Level level) const override { return level >= kInfo; }
  base::Error Handle(const Record& r) const override {
    std::string line = base::FormatSlashDateTime(r.time) + " " + LevelName(r.level) + " ";
    AppendMessageText(line, r.message);
    for (const auto& a : attrs_) AppendAttrText(line, a.key, a.value);
    for (const auto& a : r.attrs) AppendAttrText(line, a.key, a.value);
    line += '\n';
    return base::Stderr().Write(line);
  }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<DefaultHandler>(std::move(all));
  }
  HandlerPtr WithGroup(std::string_view) const override {
    return std::make_shared<DefaultHandler>(attrs_);
  }

 private:
  std::vector<Attr> attrs_;
};

std::mutex defaultMu;
// Callers must hold defaultMu while they use the returned reference. The static inside is built on
// first use.
HandlerPtr& defaultHandler() {
  static HandlerPtr handler = std::make_shared<DefaultHandler>();
  return handler;
}

}  // namespace

Logger Default() {
  std::lock_guard<std::mutex> lock(defaultMu);
  // The new logger holds its own reference, so a handler replaced later lives on while loggers
  // still use it.
  return Logger(defaultHandler());
}

void SetDefault(Logger logger) {
  std::lock_guard<std::mutex> lock(defaultMu);
  defaultHandler() = logger.Handler();
}

}  // namespace logging
