#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace scrutel {

// "Sun, 06 Nov 1994 08:49:37 GMT", the form of HTTP's Last-Modified,
// whatever the process's locale.
std::string FormatHTTPDate(std::time_t t);

// A file's modification time in that form with its nanoseconds after the
// seconds ("08:49:37.000000123"): the validator of a file:// document.
std::string FormatFileStamp(const struct timespec& t);

// The time of a date in that form, fractions of a second dropped; nothing
// for any other text.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

}  // namespace scrutel
