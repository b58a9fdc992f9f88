/*
 * Splits the text at its first sign into a level name and an offset, and returns their sum.
 */
#include "cli/log_level.h"

#include <cstdint>
#include <string>

#include "base/parse_int.h"
#include "base/strings.h"

namespace cli {

std::optional<logging::Level> ParseLogLevel(std::string_view text) {
  static constexpr std::pair<const char*, logging::Level> kNames[] = {
      {"debug", logging::kDebug},  {"info", logging::kInfo},   {"warn", logging::kWarn},
      {"warning", logging::kWarn}, {"error", logging::kError}, {"err", logging::kError}};
  if (text.empty()) return logging::kInfo;
  // Without a sign this is npos, and the name is the whole text.
  const size_t sign = text.find_first_of("+-");
  const std::string_view name = text.substr(0, sign);
  for (const auto& [known, level] : kNames) {
    if (!base::EqualFoldAscii(name, known)) continue;
    int offset = 0;
    if (sign != std::string_view::npos) {
      const std::string_view digits = text.substr(sign + 1);
      // Nine digits are at most 999999999, which fits an int and can be negated.
      if (digits.size() > 9) return std::nullopt;
      // Unsigned, so that a second sign ("info+-3") is refused.
      const auto magnitude = base::ParseInt<uint32_t>(digits);
      if (!magnitude) return std::nullopt;
      offset = static_cast<int>(*magnitude);
      if (text[sign] == '-') offset = -offset;
    }
    // "error+1" is refused and "error-1" passes; there is no lower limit.
    if (level + offset > logging::kError) return std::nullopt;
    return level + offset;
  }
  return std::nullopt;
}

}  // namespace cli
