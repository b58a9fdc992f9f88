#include "base/system_error.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

namespace base {

namespace {

constexpr std::string_view kSentinelPrefix = "errno ";

// Sentinels are made on first use and never destroyed, so that the same
// value always gives the same identity, also in errors made during exit.
std::mutex& sentinelMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<int, Error>& sentinels() {
  static auto* table = new std::map<int, Error>;
  return *table;
}

// The sentinel for `errnum` if one was made; an empty Error otherwise.
Error existingSentinel(int errnum) {
  std::lock_guard<std::mutex> lock(sentinelMutex());
  const auto it = sentinels().find(errnum);
  return it == sentinels().end() ? Error() : it->second;
}

}  // namespace

std::string ErrnoText(int errnum, ReasonCase reasonCase) {
  char buffer[256];
  // The GNU strerror_r returns either `buffer` or a static text.
  std::string text = ::strerror_r(errnum, buffer, sizeof buffer);
  if (reasonCase == ReasonCase::kLowerFirst && !text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SystemError(std::string_view call, int errnum, ReasonCase reasonCase) {
  std::string message(call);
  message += ": ";
  message += ErrnoText(errnum, reasonCase);
  return Error::WithCause(std::move(message), ErrnoSentinel(errnum));
}

Error SystemError(std::string_view call) {
  const int errnum = errno;
  return SystemError(call, errnum);
}

Error ErrnoSentinel(int errnum) {
  std::lock_guard<std::mutex> lock(sentinelMutex());
  auto [it, added] = sentinels().try_emplace(errnum);
  if (added) it->second = Error::New(std::string(kSentinelPrefix) + std::to_string(errnum));
  return it->second;
}

int ErrnoOf(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    const std::string& text = e.Message();
    if (!text.starts_with(kSentinelPrefix)) continue;
    int errnum = 0;
    const char* first = text.data() + kSentinelPrefix.size();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, errnum);
    if (ec != std::errc() || end != last) continue;
    // The text alone could come from anywhere; only the sentinel counts.
    if (existingSentinel(errnum).SameAs(e)) return errnum;
  }
  return 0;
}

}  // namespace base
