#include "mime/rfc5322_date.h"

#include <gmime/gmime.h>

#include <string>

#include "base/unique_handle.h"
#include "mime/gmime_init.h"

namespace mime {

std::optional<base::Time> ParseRFC5322Date(std::string_view field) {
  if (field.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  EnsureGMime();
  const std::string text(field);
  const base::UniqueHandle<GDateTime, g_date_time_unref> parsed(
      g_mime_utils_header_decode_date(text.c_str()));
  if (!parsed) return std::nullopt;
  const int64_t unix = g_date_time_to_unix(parsed.get());
  const int offset =
      static_cast<int>(g_date_time_get_utc_offset(parsed.get()) / G_TIME_SPAN_SECOND);
  return base::Time::WithOffset(base::SysClock::time_point(std::chrono::seconds(unix)), offset);
}

}  // namespace mime
