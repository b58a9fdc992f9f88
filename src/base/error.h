#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// An error value; a default-constructed Error means success. An error may
// keep the error it was made from (its cause), so callers can test for a
// sentinel anywhere in the chain with Is(). Marked [[nodiscard]]: an Error
// returned by value must be looked at, or dropped on purpose with
// base::Ignore and the reason the drop is right.
class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error New(std::string message) { return Error(std::move(message), Error()); }

  // An error with the full message text that keeps `cause` retrievable.
  static Error WithCause(std::string message, Error cause) {
    return Error(std::move(message), std::move(cause));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The full text, including the causes' texts where the message embeds them.
  const std::string& Message() const;
  // The error this one wraps, or an empty Error.
  Error Cause() const { return node_ ? Error(node_->cause) : Error(); }

  // Identity, not text: two errors are the same only when made by the same New.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  Error(std::string message, Error cause)
      : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_)})) {}
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// "prefix: <cause>", keeping the cause.
Error Wrap(std::string_view prefix, const Error& cause);

// Reports whether `target` is `err` or one of its causes (by identity).
bool Is(const Error& err, const Error& target);

// An error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wrap with a formatted prefix: Wrapf(err, "[{}] select mailbox", name).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
