#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace logging {

// Levels are plain integers; values between the named ones are allowed.
using Level = int;
constexpr Level kDebug = -4;
constexpr Level kInfo = 0;
constexpr Level kWarn = 4;
constexpr Level kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", with a signed offset for levels in
// between ("INFO+2", "DEBUG-4").
std::string LevelName(Level level);

struct Attr;

// An attribute value.
class Value {
 public:
  enum class Kind {
    kString,
    kInt64,
    kUint64,
    kDouble,
    kBool,
    kDuration,
    kTime,
    kGroup,
    kErr,
    kStrings,
    kLazy
  };

  Value() : data_(std::string()) {}
  static Value Str(std::string v) { return Value(Data(std::move(v))); }
  static Value Int(int64_t v) { return Value(Data(v)); }
  static Value Uint(uint64_t v) { return Value(Data(v)); }
  static Value Float(double v) { return Value(Data(v)); }
  static Value Bool(bool v) { return Value(Data(v)); }
  static Value Dur(base::Nanos v) { return Value(Data(v)); }
  static Value TimeOf(base::Time v) { return Value(Data(std::move(v))); }
  static Value GroupOf(std::vector<Attr> members);
  static Value Err(base::Error v) { return Value(Data(std::move(v))); }
  static Value List(std::vector<std::string> v) { return Value(Data(std::move(v))); }
  // A value produced on demand, when a handler writes it.
  static Value LazyOf(std::function<Value()> producer) {
    return Value(Data(std::make_shared<const std::function<Value()>>(std::move(producer))));
  }

  Kind GetKind() const { return static_cast<Kind>(data_.index()); }
  // The value itself, with a lazy value produced.
  Value Resolve() const;

  const std::string& Str() const { return std::get<std::string>(data_); }
  int64_t Int64() const { return std::get<int64_t>(data_); }
  uint64_t Uint64() const { return std::get<uint64_t>(data_); }
  double Float64() const { return std::get<double>(data_); }
  bool Boolean() const { return std::get<bool>(data_); }
  base::Nanos Duration() const { return std::get<base::Nanos>(data_); }
  const base::Time& Time() const { return std::get<base::Time>(data_); }
  const std::vector<Attr>& Group() const;
  const base::Error& Err() const { return std::get<base::Error>(data_); }
  const std::vector<std::string>& List() const { return std::get<std::vector<std::string>>(data_); }

  // The ordinary text form: decimal numbers, true/false, an error's message,
  // lists in brackets with blanks between elements, Go-style durations.
  std::string Text() const;

 private:
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  using LazyPtr = std::shared_ptr<const std::function<Value()>>;
  // The order matches Kind.
  using Data = std::variant<std::string, int64_t, uint64_t, double, bool, base::Nanos, base::Time,
                            GroupPtr, base::Error, std::vector<std::string>, LazyPtr>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr String(std::string key, std::string v) {
  return {std::move(key), Value::Str(std::move(v))};
}
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value::Int(v)}; }
inline Attr Uint(std::string key, uint64_t v) { return {std::move(key), Value::Uint(v)}; }
inline Attr Float(std::string key, double v) { return {std::move(key), Value::Float(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
inline Attr Duration(std::string key, base::Nanos v) { return {std::move(key), Value::Dur(v)}; }
inline Attr TimeAttr(std::string key, base::Time v) {
  return {std::move(key), Value::TimeOf(std::move(v))};
}
inline Attr Group(std::string key, std::vector<Attr> members) {
  return {std::move(key), Value::GroupOf(std::move(members))};
}
inline Attr Strings(std::string key, std::vector<std::string> v) {
  return {std::move(key), Value::List(std::move(v))};
}
// The conventional error attribute: key "error".
inline Attr Err(base::Error err) { return {"error", Value::Err(std::move(err))}; }
inline Attr ErrAttr(std::string key, base::Error err) {
  return {std::move(key), Value::Err(std::move(err))};
}
inline Attr Lazy(std::string key, std::function<Value()> producer) {
  return {std::move(key), Value::LazyOf(std::move(producer))};
}

struct Record {
  base::Time time;
  Level level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Turns records into output. Handlers are immutable; WithAttrs and WithGroup
// return new handlers.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual base::Error Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

using HandlerPtr = std::shared_ptr<const Handler>;

// A handler with preset attributes; cheap to copy.
class Logger {
 public:
  Logger();  // the process-wide default handler at the time of construction
  explicit Logger(HandlerPtr handler) : handler_(std::move(handler)) {}

  Logger With(std::vector<Attr> attrs) const {
    return Logger(handler_->WithAttrs(std::move(attrs)));
  }

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  void Log(Level level, std::string_view message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(kDebug, message, std::move(attrs));
  }
  void Info(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(kInfo, message, std::move(attrs));
  }
  void Warn(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(kWarn, message, std::move(attrs));
  }
  void Error(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(kError, message, std::move(attrs));
  }

  const HandlerPtr& Handler() const { return handler_; }

 private:
  HandlerPtr handler_;
};

// The process-wide default logger. Before SetDefault it writes plain lines to
// standard error: "2006/01/02 15:04:05 LEVEL message key=value ...".
Logger Default();
void SetDefault(Logger logger);

}  // namespace logging
