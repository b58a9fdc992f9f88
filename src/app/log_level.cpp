#include "app/log_level.h"

#include <cctype>
#include <string>

namespace app {

logging::Level parseLogLevel(std::string_view text) {
  static constexpr std::pair<const char*, logging::Level> kNames[] = {{"debug", logging::kDebug},
                                                                      {"info", logging::kInfo},
                                                                      {"warn", logging::kWarn},
                                                                      {"error", logging::kError}};
  const size_t sign = text.find_first_of("+-");
  std::string name(text.substr(0, sign));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, level] : kNames) {
    if (name != known) continue;
    if (sign == std::string_view::npos) return level;
    const std::string_view digits = text.substr(sign + 1);
    if (digits.empty() || digits.size() > 9) return logging::kInfo;
    int offset = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return logging::kInfo;
      offset = offset * 10 + (c - '0');
    }
    return text[sign] == '+' ? level + offset : level - offset;
  }
  return logging::kInfo;
}

}  // namespace app
