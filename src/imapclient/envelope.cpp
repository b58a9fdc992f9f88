#include "imapclient/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/quote.h"
#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/parser.h"

namespace imapclient {

namespace {

int monthIndex(std::string_view name) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (base::EqualFoldAscii(name, kMonths[i])) return i + 1;
  }
  return 0;
}

bool isWeekday(std::string_view name) {
  for (const char* day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (base::EqualFoldAscii(name, day)) return true;
  }
  return false;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int toInt(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Splits at runs of spaces; empty when the text begins or ends with one.
std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return parts;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(i, end - i));
    i = end;
    while (i < text.size() && text[i] == ' ') ++i;
  }
  return parts;
}

// The offset the local zone gives `abbreviation` around `unixSeconds`, or 0.
int abbreviationOffset(std::string_view abbreviation, int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr || local.tm_zone == nullptr) return 0;
  if (abbreviation != local.tm_zone) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::optional<base::Time> readDate(std::string_view text) {
  auto parts = splitSpaces(text);
  bool hasWeekday = parts.size() == 6;
  if (hasWeekday) {
    // "Mon," then the rest
    std::string_view weekday = parts.front();
    if (weekday.size() != 4 || weekday.back() != ',' || !isWeekday(weekday.substr(0, 3))) {
      return std::nullopt;
    }
    parts.erase(parts.begin());
  }
  if (parts.size() != 5) return std::nullopt;
  std::string_view day = parts[0], month = parts[1], year = parts[2], clock = parts[3],
                   zone = parts[4];
  if (!allDigits(day) || day.size() > 2) return std::nullopt;
  int monthNumber = monthIndex(month);
  if (monthNumber == 0) return std::nullopt;
  if (year.size() != 4 || !allDigits(year)) return std::nullopt;
  int y = toInt(year);
  int d = toInt(day);
  if (d < 1 || d > daysInMonth(y, monthNumber)) return std::nullopt;

  size_t colon1 = clock.find(':');
  if (colon1 == std::string_view::npos || colon1 == 0 || colon1 > 2) return std::nullopt;
  std::string_view hh = clock.substr(0, colon1);
  std::string_view rest = clock.substr(colon1 + 1);
  if (rest.size() != 5 || rest[2] != ':') return std::nullopt;
  std::string_view mm = rest.substr(0, 2), ss = rest.substr(3, 2);
  if (!allDigits(hh) || !allDigits(mm) || !allDigits(ss)) return std::nullopt;
  int h = toInt(hh), mi = toInt(mm), s = toInt(ss);
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;

  int64_t civilSeconds =
      base::DaysFromCivil(y, static_cast<unsigned>(monthNumber), static_cast<unsigned>(d)) * 86400 +
      h * 3600 + mi * 60 + s;
  int offset = 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && allDigits(zone.substr(1))) {
    int zh = toInt(zone.substr(1, 2)), zm = toInt(zone.substr(3, 2));
    if (zh > 24 || zm > 59) return std::nullopt;
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else if (hasWeekday && zone.size() >= 3 && zone.size() <= 5 &&
             std::all_of(zone.begin(), zone.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    offset = abbreviationOffset(zone, civilSeconds);
  } else {
    return std::nullopt;
  }
  // The clock counts nanoseconds in 64 bits and ends in 2262.
  constexpr int64_t kMaxUnixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::SysClock::duration::max()).count();
  if (civilSeconds - offset >= kMaxUnixSeconds || civilSeconds - offset <= -kMaxUnixSeconds) {
    return std::nullopt;
  }
  auto instant = base::SysClock::time_point(std::chrono::seconds(civilSeconds - offset));
  return base::Time::WithOffset(instant, offset);
}

// Envelope items are short; a server that announces more is not sending one.
constexpr uint64_t kMaxEnvelopeLiteral = 1 << 20;

// A server sends an envelope item as a literal when it holds 8-bit text, a
// double quote or a backslash. Reads each literal that `line` (the last line
// read) announces, with the rest of the response behind it, and puts it into
// `text` as the quoted string it stands for, so that the envelope reads as if
// it had come on one line.
base::Error readEnvelopeLiterals(Conn& c, std::string line, std::string& text) {
  while (auto size = ParseLiteralSize(line)) {
    if (*size > kMaxEnvelopeLiteral) {
      c.SetBroken(true);
      return base::Errorf("fetch envelopes read: literal of {} bytes in an envelope", *size);
    }
    auto data = c.ReadExact(*size);
    if (!data.Ok()) return base::Wrap("fetch envelopes read", data.Err());
    text.erase(text.rfind('{'));
    text += '"';
    for (const char ch : *data) {
      if (ch == '"' || ch == '\\') text += '\\';
      text += ch;
    }
    text += '"';
    auto next = c.ReadLine();
    if (!next.Ok()) return base::Wrap("fetch envelopes read", next.Err());
    text += *next;
    line = std::move(*next);
  }
  return {};
}

}  // namespace

base::Result<base::Time> ParseIMAPDate(std::string_view text) {
  if (auto t = readDate(text)) return *t;
  return base::Errorf("cannot parse date: {}", base::Quote(text));
}

std::string Unquote(std::string_view text) {
  text = base::TrimSpace(text);
  if (base::EqualFoldAscii(text, "NIL")) return "";
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string inner(text.substr(1, text.size() - 2));
    std::string once;
    for (size_t i = 0; i < inner.size(); ++i) {
      once += inner[i];
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\\') ++i;
    }
    std::string out;
    for (size_t i = 0; i < once.size(); ++i) {
      if (once[i] == '\\' && i + 1 < once.size() && once[i + 1] == '"') continue;
      out += once[i];
    }
    return out;
  }
  return std::string(text);
}

std::vector<std::string> SplitQuotedFields(std::string_view text) {
  std::vector<std::string> fields;
  std::string current;
  bool inQuote = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inQuote && c == '\\' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') inQuote = !inQuote;
    if (c == ' ' && !inQuote) {
      if (!current.empty()) fields.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

std::string ExtractFirstAddress(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || base::EqualFoldAscii(text, "NIL")) return "";
  if (text.front() == '(') text.remove_prefix(1);
  size_t open = text.find('(');
  if (open == std::string_view::npos) return "";
  size_t close = text.find(')', open);
  if (close == std::string_view::npos) return "";
  auto fields = SplitQuotedFields(text.substr(open + 1, close - open - 1));
  if (fields.size() < 4) return "";
  std::string mailbox = Unquote(fields[2]);
  std::string host = Unquote(fields[3]);
  if (mailbox.empty() || host.empty()) return "";
  return mailbox + "@" + host;
}

std::vector<std::string> SplitEnvelopeFields(std::string_view text) {
  std::vector<std::string> fields;
  int depth = 0;
  bool inQuote = false;
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (inQuote && c == '\\') {
      escaped = true;
      continue;
    }
    if (c == '"') {
      inQuote = !inQuote;
      continue;
    }
    if (inQuote) continue;
    if (c == '(') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == ')') {
      if (depth == 1) fields.emplace_back(text.substr(start, i - start + 1));
      if (--depth < 0) break;
    } else if (c == ' ' && depth == 0 && i > 0) {
      if (start < i && (text[start] == '"' || text[start] == 'N')) {
        fields.emplace_back(text.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  if (depth == 0 && start < text.size()) {
    std::string_view rest = text.substr(start);
    while (!rest.empty() && (rest.back() == ')' || rest.back() == ' ')) rest.remove_suffix(1);
    if (!rest.empty() && (rest.front() == '"' || rest.front() == 'N')) fields.emplace_back(rest);
  }
  return fields;
}

EnvelopeSummary ParseEnvelope(std::string_view text) {
  EnvelopeSummary summary;
  auto fields = SplitEnvelopeFields(text);
  if (fields.size() < 3) return summary;
  std::string date = Unquote(fields[0]);
  if (!date.empty()) {
    if (auto t = ParseIMAPDate(date); t.Ok()) summary.date = *t;
  }
  summary.subject = Unquote(fields[1]);
  summary.from = ExtractFirstAddress(fields[2]);
  return summary;
}

MessageInfo ParseFetchResponse(std::string_view text) {
  MessageInfo info;
  if (size_t at = text.find("UID "); at != std::string_view::npos) {
    size_t i = at + 4;
    while (i < text.size() && text[i] == ' ') ++i;
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    info.UID = ParseUint32(text.substr(i, end - i)).value_or(0);
  }
  if (size_t at = text.find("FLAGS ("); at != std::string_view::npos) {
    size_t start = at + 7;
    size_t end = text.find(')', start);
    if (end != std::string_view::npos) info.Flags = SplitFields(text.substr(start, end - start));
  }
  if (size_t at = text.find("ENVELOPE ("); at != std::string_view::npos) {
    auto summary = ParseEnvelope(text.substr(at + 10));
    info.Date = summary.date;
    info.From = std::move(summary.from);
    info.Subject = std::move(summary.subject);
  }
  return info;
}

std::string FormatRange(UID first, UID last) {
  if (first == last) return fmt::format("{}", first);
  return fmt::format("{}:{}", first, last);
}

std::string FormatUIDSet(const std::vector<UID>& uids) {
  std::string out;
  size_t i = 0;
  while (i < uids.size()) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == static_cast<UID>(uids[j] + 1)) ++j;
    if (!out.empty()) out += ",";
    out += FormatRange(uids[i], uids[j]);
    i = j + 1;
  }
  return out;
}

base::Result<std::vector<MessageInfo>> Client::FetchEnvelopes(const base::Context& ctx,
                                                              const std::vector<UID>& uids) {
  std::vector<MessageInfo> infos;
  if (uids.empty()) return infos;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  line.Add(fmt::format("UID FETCH {} (UID FLAGS ENVELOPE)", FormatUIDSet(uids)));
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch envelopes write", "fetch envelopes read"},
                         [&](const Response& r) -> base::Error {
                           std::string text = r.status + " " + r.rest;
                           if (auto err = readEnvelopeLiterals(*conn_, r.line, text)) return err;
                           if (IsUntagged(r) && base::ContainsFoldAscii(r.rest, "FETCH")) {
                             MessageInfo info = ParseFetchResponse(text);
                             if (info.UID != 0) infos.push_back(std::move(info));
                           }
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch envelopes", err);
  return infos;
}

}  // namespace imapclient
