/*
 * Opens a mailbox with SELECT and collects what the server says about it from the response codes.
 * Untagged lines fill a MailboxInfo while the command runs; the tagged line is read last, once its
 * status has been checked, and the result is then kept in the client as well as returned.
 * KeepsKeyword later answers from the permanent flags gathered here.
 */
#include <limits>

#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/response_code.h"

namespace imapclient {

namespace {

// The number after a code's name, if it fits T.
template <typename T>
std::optional<T> codeNumber(const ResponseArg& code) {
  if (code.items.size() < 2) return std::nullopt;
  const auto n = code.items[1].Number();
  // A number too large for T counts as absent rather than being cut short: UIDNEXT 5000000000 does
  // not fit 32 bits and leaves the field as it was.
  if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*n);
}

// What a response code of a SELECT answer ("* OK [UIDNEXT 9] ...") says
// about the mailbox; each name in any letter case.
void readCode(const ResponseArg& code, MailboxInfo& info) {
  // ReadResponseCodes returns only codes with a leading atom, so front() has an item to give.
  const ResponseArg& name = code.items.front();
  if (name.IsAtom("UIDVALIDITY")) {
    if (auto n = codeNumber<uint32_t>(code)) info.uidValidity = *n;
  } else if (name.IsAtom("UIDNEXT")) {
    if (auto n = codeNumber<uint32_t>(code)) info.uidNext = *n;
  } else if (name.IsAtom("HIGHESTMODSEQ")) {
    if (auto n = codeNumber<uint64_t>(code)) info.highestModSeq = *n;
  } else if (name.IsAtom("PERMANENTFLAGS") && code.items.size() >= 2 &&
             code.items[1].kind == ResponseArg::Kind::kList) {
    std::vector<Flag> flags;
    for (const ResponseArg& flag : code.items[1].items) flags.push_back(flag.text);
    // A later list replaces an earlier one. An empty list still sets the field, which KeepsKeyword
    // tells apart from no list at all.
    info.permanentFlags = std::move(flags);
  } else if (name.IsAtom("READ-ONLY")) {
    info.readOnly = true;
  }
}

void readCodes(std::string_view line, MailboxInfo& info) {
  for (const ResponseArg& code : ReadResponseCodes(line)) readCode(code, info);
}

}  // namespace

bool MailboxInfo::KeepsKeyword(std::string_view keyword) const {
  // Without a PERMANENTFLAGS code, IMAP has the client assume that flags can be kept.
  if (!permanentFlags) return true;
  for (const Flag& flag : *permanentFlags) {
    // "\*" in the list means that the server lets clients create new keywords.
    if (flag == "\\*" || base::EqualFoldAscii(flag, keyword)) return true;
  }
  return false;
}

base::Result<MailboxInfo> Client::Select(const base::Context& ctx, std::string_view mailbox,
                                         bool condstore) {
  CommandLine line;
  line.Add("SELECT ");
  if (auto err = line.AddMailbox(mailbox)) return base::Wrap("select", err);
  if (condstore) line.Add(" (CONDSTORE)");

  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  MailboxInfo info;
  auto done =
      RunCommand(*conn_, ctx, tag, line, {"select write", "select read"}, [&](const Response& r) {
        if (IsUntagged(r)) readCodes(r.line, info);
        return base::Error();
      });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("select", err);
  // The tagged answer says whether the mailbox is read-only, and may carry
  // the highest modification sequence.
  info.readOnly = false;
  // Codes only overwrite what they name, so values from the untagged lines survive unless the
  // tagged line repeats them.
  readCodes(done->line, info);
  condStore_ = condstore;
  selected_ = info;
  return info;
}

}  // namespace imapclient
