/*
 * Splits response lines into tag, status and rest, reads particular answers out of them, and
 * checks or quotes text that is to go into a command. Callers run ParseLine first and hand its
 * Response to the predicates and readers, which return none for a line of another sort. Values
 * with brackets or lists go through ReadResponseArgs, so that strings and nesting are not mistaken
 * for delimiters.
 */
#include "imapclient/parser.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "base/imap_keyword.h"
#include "base/parse_int.h"
#include "base/quote.h"
#include "base/strings.h"
#include "imapclient/response_args.h"

namespace imapclient {

// These objects serve as causes that callers match with base::Is, as PrefetchingAPI does to tell a
// refused command from other failures.
const base::Error ErrServerNO = base::Error::New("imap: server said NO");
const base::Error ErrServerBAD = base::Error::New("imap: server said BAD");
const base::Error ErrUnsafeText = base::Error::New("imap: text contains CR, LF or NUL");
const base::Error ErrNotOneFlag = base::Error::New("imap: not one flag or keyword");

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<uint64_t> ParseUint64(std::string_view text) {
  return base::ParseInt<uint64_t>(text);
}

std::optional<uint32_t> ParseUint32(std::string_view text) {
  return base::ParseInt<uint32_t>(text);
}

// Only the first two spaces split: "* 23 EXISTS" gives tag "*", status "23" and rest "EXISTS".
// Missing fields stay empty, and a doubled space yields an empty status instead of being skipped.
Response ParseLine(std::string_view line) {
  Response r;
  r.line = std::string(line);
  size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    r.tag = std::string(line);
    return r;
  }
  r.tag = std::string(line.substr(0, first));
  std::string_view remainder = line.substr(first + 1);
  size_t second = remainder.find(' ');
  if (second == std::string_view::npos) {
    r.status = std::string(remainder);
    return r;
  }
  r.status = std::string(remainder.substr(0, second));
  r.rest = std::string(remainder.substr(second + 1));
  return r;
}

bool IsUntagged(const Response& r) { return r.tag == "*"; }
bool IsTagged(const Response& r, std::string_view tag) { return r.tag == tag; }
bool IsContinuation(const Response& r) { return r.tag == "+"; }

// Any status other than NO and BAD, including that of an untagged data line, gives the empty error
// that stands for success.
base::Error CheckStatus(const Response& r) {
  if (base::EqualFoldAscii(r.status, "NO"))
    return base::Error::WithCause(fmt::format("{}: {}", ErrServerNO, r.rest), ErrServerNO);
  if (base::EqualFoldAscii(r.status, "BAD")) {
    return base::Error::WithCause(fmt::format("{}: {}", ErrServerBAD, r.rest), ErrServerBAD);
  }
  return {};
}

// The count comes before the keyword, so ParseLine has put it in the status and the keyword in the
// rest.
std::optional<uint32_t> ParseExists(const Response& r) {
  if (!IsUntagged(r) || !base::EqualFoldAscii(r.rest, "EXISTS")) return std::nullopt;
  return ParseUint32(r.status);
}

// A SEARCH line without numbers gives an empty list, which differs from none, the answer for any
// other line. Arguments that are not 32-bit numbers are passed over.
std::optional<std::vector<UID>> ParseSearchUIDs(const Response& r) {
  if (!IsUntagged(r) || !base::EqualFoldAscii(r.status, "SEARCH")) return std::nullopt;
  std::vector<UID> uids;
  for (const ResponseArg& arg : ReadResponseArgs(r.rest).args) {
    if (arg.kind == ResponseArg::Kind::kList) break;  // "(MODSEQ n)" after a MODSEQ search
    if (auto uid = arg.kind == ResponseArg::Kind::kAtom ? ParseUint32(arg.text) : std::nullopt) {
      uids.push_back(*uid);
    }
  }
  return uids;
}

// Tries each "[" in turn, because earlier brackets may hold another code or plain text. For
// "[UIDVALIDITY 42]" the name ends at 12, so the value starts at 13; the code ends at 16, past its
// bracket, which leaves 16 - 1 - 13 = 2 characters, "42".
std::optional<std::string> ExtractBracketedCode(std::string_view text, std::string_view code) {
  for (size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    const std::string_view from = text.substr(at);
    // One argument is enough, and the limit keeps free text after the code from being parsed. The
    // offsets in the result count from this bracket, so they index `from`, not `text`.
    const ResponseArgs read = ReadResponseArgs(from, 1);
    if (read.args.empty()) continue;
    const ResponseArg& found = read.args.front();
    if (found.kind != ResponseArg::Kind::kCode || !found.closed || found.items.empty() ||
        found.items.front().kind != ResponseArg::Kind::kAtom || !found.items.front().IsAtom(code)) {
      continue;
    }
    // The value as sent, from after the name's space to the bracket.
    const size_t value = found.items.front().end + 1;
    // A code without a value, such as "[ALERT]", puts this position at or past the code's end and
    // is skipped.
    if (value >= found.end || from[value - 1] != ' ') continue;
    return std::string(from.substr(value, found.end - 1 - value));
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseLiteralSize(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{', line.size() - 1);
  if (open == std::string_view::npos) return std::nullopt;
  // Leaves out both braces: for "{12+}" the length is 5 - 0 - 2 = 3, giving "12+", from which the
  // plus is then dropped.
  std::string_view number = line.substr(open + 1, line.size() - open - 2);
  if (!number.empty() && number.back() == '+') number.remove_suffix(1);
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    bool negative = number.front() == '-';
    number.remove_prefix(1);
    auto value = ParseUint64(number);
    if (!value || (negative && *value != 0)) return std::nullopt;
    return value;
  }
  auto value = ParseUint64(number);
  if (!value || *value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return value;
}

base::Error CheckLineText(std::string_view text) {
  // The length 3 is needed: without it the view would stop at the NUL and not search for it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return ErrUnsafeText;
  }
  return {};
}

base::Result<std::string> QuoteString(std::string_view text) {
  if (auto err = CheckLineText(text)) return err;
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

base::Error CheckFlag(std::string_view flag) {
  // Runs before the atom check so that CR, LF and NUL report ErrUnsafeText and not ErrNotOneFlag.
  if (auto err = CheckLineText(flag)) return err;
  // A system flag is a backslash and an atom; a keyword is the atom alone.
  const std::string_view atom = flag.starts_with('\\') ? flag.substr(1) : flag;
  const std::string fault = base::KeywordFault(atom);
  if (fault.empty()) return {};
  return base::Wrapf(ErrNotOneFlag, "{} contains {}", base::Quote(flag), fault);
}

bool NeedsLiteral(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes above 127 are negative, and without the cast none would be
    // found.
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

}  // namespace imapclient
