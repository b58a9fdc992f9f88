#include "cli/log_level.h"

#include <cctype>
#include <string>

namespace cli {

std::optional<logging::Level> ParseLogLevel(std::string_view text) {
  static constexpr std::pair<const char*, logging::Level> kNames[] = {
      {"debug", logging::kDebug},  {"info", logging::kInfo},   {"warn", logging::kWarn},
      {"warning", logging::kWarn}, {"error", logging::kError}, {"err", logging::kError}};
  if (text.empty()) return logging::kInfo;
  const size_t sign = text.find_first_of("+-");
  std::string name(text.substr(0, sign));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, level] : kNames) {
    if (name != known) continue;
    int offset = 0;
    if (sign != std::string_view::npos) {
      const std::string_view digits = text.substr(sign + 1);
      if (digits.empty() || digits.size() > 9) return std::nullopt;
      for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        offset = offset * 10 + (c - '0');
      }
      if (text[sign] == '-') offset = -offset;
    }
    if (level + offset > logging::kError) return std::nullopt;
    return level + offset;
  }
  return std::nullopt;
}

}  // namespace cli
