/*
 * Checks strict integer parsing into types of different width and sign. ParseInt gives an optional
 * that is empty for malformed and out-of-range text alike, while ParseIntDetailed also says
 * whether the value was read, clamped or invalid. Options allow a leading plus, clamping and
 * another base; without them the whole text must be plain decimal digits, with a minus for signed
 * types.
 */
#include "base/parse_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr auto kNone = std::nullopt;

// Each text is read as three types, so the rows around a limit show where each one stops.
// 4294967296 is one more than uint32_t can hold, yet fits both 64-bit types.
TEST(ParseInt, AcceptsOnlyAWholeNumberInRange) {
  struct Case {
    // Keeps its length, so the row with a NUL after the digit really tests that the trailing byte
    // is refused.
    std::string in;
    std::optional<uint32_t> u32;
    std::optional<uint64_t> u64;
    std::optional<int64_t> i64;
  } cases[] = {
      {"0", 0, 0, 0},
      {"007", 7, 7, 7},
      {"4294967295", 4294967295u, 4294967295u, 4294967295},
      {"4294967296", kNone, 4294967296u, 4294967296},
      {"18446744073709551615", kNone, std::numeric_limits<uint64_t>::max(), kNone},
      {"18446744073709551616", kNone, kNone, kNone},
      {"9223372036854775807", kNone, 9223372036854775807u, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", kNone, kNone, std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", kNone, kNone, kNone},
      {"-1", kNone, kNone, -1},
      {"-0", kNone, kNone, 0},  // no sign at all for unsigned types
      {"", kNone, kNone, kNone},
      {"-", kNone, kNone, kNone},
      {"+5", kNone, kNone, kNone},  // '+' only when asked for
      {" 5", kNone, kNone, kNone},
      {"5 ", kNone, kNone, kNone},
      {"5\n", kNone, kNone, kNone},
      {"50ms", kNone, kNone, kNone},
      {"0x10", kNone, kNone, kNone},
      {"1.5", kNone, kNone, kNone},
      {"1e3", kNone, kNone, kNone},
      {std::string("1\0", 2), kNone, kNone, kNone},
      {"١٢", kNone, kNone, kNone},  // non-ASCII digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ParseInt<uint32_t>(c.in), c.u32) << c.in;
    EXPECT_EQ(base::ParseInt<uint64_t>(c.in), c.u64) << c.in;
    EXPECT_EQ(base::ParseInt<int64_t>(c.in), c.i64) << c.in;
  }
}

TEST(ParseInt, OptionsForPlusClampAndBase) {
  using base::ParseIntOutcome;
  // An invalid text leaves the value at 0. Clamping covers only numbers that are too large or too
  // small: twenty nines give the maximum, but the same digits followed by x are invalid, so the
  // text is checked to its end even after overflow.
  struct Case {
    std::string in;
    base::ParseIntOptions options;
    int64_t value;
    // Needed beside the value, because a clamped maximum looks just like one that was written out.
    // In base 16 both letter cases count, 3F being 3 * 16 + 15 = 63, but a 0x prefix is refused.
    ParseIntOutcome outcome;
  } cases[] = {
      {"+5", {.allowPlus = true}, 5, ParseIntOutcome::kOk},
      {"+-5", {.allowPlus = true}, 0, ParseIntOutcome::kInvalid},
      {"++5", {.allowPlus = true}, 0, ParseIntOutcome::kInvalid},
      {"+", {.allowPlus = true}, 0, ParseIntOutcome::kInvalid},
      {"-5", {.allowPlus = true}, -5, ParseIntOutcome::kOk},
      {"99999999999999999999", {}, 0, ParseIntOutcome::kInvalid},
      {"99999999999999999999",
       {.clamp = true},
       std::numeric_limits<int64_t>::max(),
       ParseIntOutcome::kClamped},
      {"+99999999999999999999",
       {.allowPlus = true, .clamp = true},
       std::numeric_limits<int64_t>::max(),
       ParseIntOutcome::kClamped},
      {"-99999999999999999999",
       {.clamp = true},
       std::numeric_limits<int64_t>::min(),
       ParseIntOutcome::kClamped},
      {"99999999999999999999x", {.clamp = true}, 0, ParseIntOutcome::kInvalid},
      {"3F", {.base = 16}, 63, ParseIntOutcome::kOk},
      {"3f", {.base = 16}, 63, ParseIntOutcome::kOk},
      {"0x3f", {.base = 16}, 0, ParseIntOutcome::kInvalid},
      {"3g", {.base = 16}, 0, ParseIntOutcome::kInvalid},
  };
  for (const auto& c : cases) {
    const auto parsed = base::ParseIntDetailed<int64_t>(c.in, c.options);
    EXPECT_EQ(parsed.value, c.value) << c.in;
    EXPECT_EQ(parsed.outcome, c.outcome) << c.in;
  }
}

TEST(ParseInt, NeverClampsWhenOnlyAnOptionalIsWanted) {
  EXPECT_EQ(base::ParseInt<int8_t>("127"), int8_t{127});
  // An optional has no room to say that the value was clamped, so a 127 made from 128 would pass
  // for a real one. The result is therefore empty despite the option.
  EXPECT_EQ(base::ParseInt<int8_t>("128", {.clamp = true}), kNone);
  EXPECT_EQ(base::ParseInt<uint8_t>("256", {.clamp = true}), kNone);
}

}  // namespace
