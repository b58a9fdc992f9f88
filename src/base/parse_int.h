#pragma once

// One integer parser for numbers in protocol text, configuration and the
// environment: the whole text must be a number, so that "12abc", " 12" or an
// out-of-range value is never taken for a different number.

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace base {

struct ParseIntOptions {
  int base = 10;           // 2 to 36; no "0x" or "0" prefix is read
  bool allowPlus = false;  // one leading '+' before the digits
  // An out-of-range number gives the nearest limit (kClamped) instead of
  // failing, for orderings that only need "larger than any other".
  bool clamp = false;
};

enum class ParseIntOutcome {
  kOk,
  kClamped,  // out of range, Value is the nearest limit (with Clamp only)
  kInvalid,  // not a number, or out of range without Clamp
};

// Any integer type but bool, which from_chars does not read.
template <typename T>
concept ParsableInt = std::integral<T> && !std::same_as<T, bool>;

template <ParsableInt T>
struct ParsedInt {
  T value = 0;  // 0 unless the outcome is kOk or kClamped
  ParseIntOutcome outcome = ParseIntOutcome::kInvalid;
};

// Parses all of `text` as an integer of type T: optional '-' for signed
// types, optional '+' with allowPlus, then digits of the base. No spaces,
// no '-' for unsigned types (not even "-0").
template <ParsableInt T>
[[nodiscard]] ParsedInt<T> ParseIntDetailed(std::string_view text, ParseIntOptions options = {}) {
  if (options.allowPlus && text.size() >= 2 && text[0] == '+' && text[1] != '-') {
    text.remove_prefix(1);
  }
  const char* first = text.data();
  const char* last = text.data() + text.size();
  T value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, options.base);
  if (end != last || text.empty()) return {};
  if (ec == std::errc()) return {value, ParseIntOutcome::kOk};
  if (ec != std::errc::result_out_of_range || !options.clamp) return {};
  const bool negative = text[0] == '-';
  return {negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max(),
          ParseIntOutcome::kClamped};
}

// The number `text` holds, or none when it is not exactly one in range.
template <ParsableInt T>
[[nodiscard]] std::optional<T> ParseInt(std::string_view text, ParseIntOptions options = {}) {
  options.clamp = false;
  const ParsedInt<T> parsed = ParseIntDetailed<T>(text, options);
  if (parsed.outcome != ParseIntOutcome::kOk) return std::nullopt;
  return parsed.value;
}

}  // namespace base
