#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"

namespace imapclient {

namespace {

void readHighestModSeq(std::string_view text, MailboxInfo& info) {
  if (auto v = ExtractBracketedCode(text, "HIGHESTMODSEQ")) {
    if (auto n = ParseUint64(*v)) info.HighestModSeq = *n;
  }
}

void readCodes(std::string_view text, MailboxInfo& info) {
  if (auto v = ExtractBracketedCode(text, "UIDVALIDITY")) {
    if (auto n = ParseUint32(*v)) info.UIDValidity = *n;
  }
  if (auto v = ExtractBracketedCode(text, "UIDNEXT")) {
    if (auto n = ParseUint32(*v)) info.UIDNext = *n;
  }
  readHighestModSeq(text, info);
  if (auto v = ExtractBracketedCode(text, "PERMANENTFLAGS")) {
    std::string_view list = *v;
    if (!list.empty() && list.front() == '(') list.remove_prefix(1);
    if (!list.empty() && list.back() == ')') list.remove_suffix(1);
    info.PermanentFlags = SplitFields(list);
  }
}

}  // namespace

bool MailboxInfo::KeepsKeyword(std::string_view keyword) const {
  if (!PermanentFlags) return true;
  for (const Flag& flag : *PermanentFlags) {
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
        if (IsUntagged(r)) readCodes(r.status + " " + r.rest, info);
        return base::Error();
      });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("select", err);
  readHighestModSeq(done->rest, info);
  info.ReadOnly = base::ContainsFoldAscii(done->rest, "[READ-ONLY]");
  condStore_ = condstore;
  selected_ = info;
  return info;
}

}  // namespace imapclient
