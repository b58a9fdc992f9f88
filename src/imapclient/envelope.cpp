/*
 * Turns FETCH responses and envelopes into message summaries. ReadResponseArgs splits the text
 * into nested values, and ParseFetchResponse and ParseEnvelope both hand an envelope's values to
 * summarize, which picks date, subject and sender by position. The split and extract functions
 * offer the same steps on plain text. No function here reports an error: a value that cannot be
 * read is left empty or at its default.
 */
#include "imapclient/envelope.h"

#include <limits>

#include "base/strings.h"
#include "imapclient/fetch_items.h"
#include "imapclient/response_args.h"

namespace imapclient {

namespace {

using Kind = ResponseArg::Kind;

// The offsets in arg count from the start of text, so arg must have been read from this same text.
// The result is a view into it.
std::string_view rawText(std::string_view text, const ResponseArg& arg) {
  return text.substr(arg.start, arg.end - arg.start);
}

// A string's or atom's text; NIL and lists as empty.
std::string textOf(const ResponseArg& arg) {
  if (arg.IsString() || arg.kind == Kind::kAtom) return arg.text;
  return "";
}

// mailbox@host of the first address of an address list, or empty. The
// address is the innermost first list: a list wrapped once too often reads
// the same.
std::string firstAddress(const ResponseArg& list) {
  if (list.kind != Kind::kList || list.items.empty()) return "";
  const ResponseArg* inner = &list.items.front();
  // In ((NIL NIL "a" "b")) the first item is already the address and the loop does not run; one
  // more pair of parentheses makes it step down once.
  while (inner->kind == Kind::kList && !inner->items.empty() &&
         inner->items.front().kind == Kind::kList) {
    inner = &inner->items.front();
  }
  const ResponseArg& address = *inner;
  // An address holds name, route, mailbox and host in that order, so (NIL NIL "a" "b") gives a@b.
  // A NIL mailbox or host gives an empty result, and later addresses are not tried.
  if (address.kind != Kind::kList || address.items.size() < 4) return "";
  std::string mailbox = textOf(address.items[2]);
  std::string host = textOf(address.items[3]);
  if (mailbox.empty() || host.empty()) return "";
  return mailbox + "@" + host;
}

// The envelope's fields: strings, NILs and whole lists.
std::vector<const ResponseArg*> envelopeFields(const std::vector<ResponseArg>& args) {
  // These point into args, which must outlive the result.
  std::vector<const ResponseArg*> fields;
  for (const ResponseArg& arg : args) {
    // Atoms and a list cut off before its closing parenthesis are left out and take up no
    // position.
    if (arg.IsString() || arg.kind == Kind::kNil || (arg.kind == Kind::kList && arg.closed)) {
      fields.push_back(&arg);
    }
  }
  return fields;
}

EnvelopeSummary summarize(const std::vector<ResponseArg>& args) {
  EnvelopeSummary summary;
  const auto fields = envelopeFields(args);
  // Date, subject and from are the first three fields; with fewer, the positions cannot be relied
  // on and the whole summary stays empty.
  if (fields.size() < 3) return summary;
  if (const std::string date = textOf(*fields[0]); !date.empty()) {
    // A date that does not parse leaves the default, and subject and sender are still read.
    if (auto t = ParseIMAPDate(date); t.Ok()) summary.date = *t;
  }
  summary.subject = textOf(*fields[1]);
  summary.from = firstAddress(*fields[2]);
  return summary;
}

}  // namespace

std::string Unquote(std::string_view text) {
  text = base::TrimSpace(text);
  const ResponseArgs read = ReadResponseArgs(text);
  // Text that reads as several values, or as a lone atom or list, falls through and comes back
  // trimmed.
  if (read.Ok() && read.args.size() == 1) {
    const ResponseArg& arg = read.args.front();
    if (arg.kind == Kind::kNil || arg.IsString()) return textOf(arg);
  }
  return std::string(text);
}

std::vector<std::string> SplitQuotedFields(std::string_view text) {
  std::vector<std::string> fields;
  for (const ResponseArg& arg : ReadResponseArgs(text).args) {
    fields.emplace_back(rawText(text, arg));
  }
  return fields;
}

std::string ExtractFirstAddress(std::string_view text) {
  const ResponseArgs read = ReadResponseArgs(text, 1);
  if (read.args.empty()) return "";
  return firstAddress(read.args.front());
}

std::vector<std::string> SplitEnvelopeFields(std::string_view text) {
  std::vector<std::string> fields;
  const ResponseArgs read = ReadResponseArgs(text);
  for (const ResponseArg* arg : envelopeFields(read.args)) {
    fields.emplace_back(rawText(text, *arg));
  }
  return fields;
}

EnvelopeSummary ParseEnvelope(std::string_view text) {
  return summarize(ReadResponseArgs(text).args);
}

MessageInfo ParseFetchResponse(std::string_view text) {
  MessageInfo info;
  const ResponseArgs read = ReadResponseArgs(text);
  const ResponseArg* items = FindFetchItems(read.args);
  if (items == nullptr) return info;
  // Each item is a name and one value, in any order and letter case.
  for (size_t i = 0; i + 1 < items->items.size(); i += 2) {
    const ResponseArg& name = items->items[i];
    const ResponseArg& value = items->items[i + 1];
    // The first UID that is not zero wins, and a number too large for UID is ignored rather than
    // cut down.
    if (name.IsAtom("UID") && info.uid == 0) {
      const auto uid = value.Number();
      if (uid && *uid <= std::numeric_limits<UID>::max()) info.uid = static_cast<UID>(*uid);
    } else if (name.IsAtom("FLAGS") && value.kind == Kind::kList) {
      // A later FLAGS item replaces the flags of an earlier one.
      info.flags.clear();
      for (const ResponseArg& flag : value.items) {
        // A flag spelled NIL is read as kind kNil, yet within FLAGS it is a name like the others.
        if (flag.kind == Kind::kAtom || flag.kind == Kind::kNil) info.flags.push_back(flag.text);
      }
    } else if (name.IsAtom("ENVELOPE") && value.kind == Kind::kList) {
      EnvelopeSummary summary = summarize(value.items);
      info.date = summary.date;
      info.from = std::move(summary.from);
      info.subject = std::move(summary.subject);
    }
  }
  return info;
}

}  // namespace imapclient
