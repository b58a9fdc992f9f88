#include "imapclient/client.h"
#include "imapclient/command.h"

namespace imapclient {

namespace {

void readHighestModSeq(std::string_view text, MailboxInfo& info) {
  if (auto v = extractBracketedCode(text, "HIGHESTMODSEQ")) {
    if (auto n = parseUint64(*v)) info.HighestModSeq = *n;
  }
}

void readCodes(std::string_view text, MailboxInfo& info) {
  if (auto v = extractBracketedCode(text, "UIDVALIDITY")) {
    if (auto n = parseUint32(*v)) info.UIDValidity = *n;
  }
  if (auto v = extractBracketedCode(text, "UIDNEXT")) {
    if (auto n = parseUint32(*v)) info.UIDNext = *n;
  }
  readHighestModSeq(text, info);
  if (auto v = extractBracketedCode(text, "PERMANENTFLAGS")) {
    std::string_view list = *v;
    if (!list.empty() && list.front() == '(') list.remove_prefix(1);
    if (!list.empty() && list.back() == ')') list.remove_suffix(1);
    info.PermanentFlags = splitFields(list);
  }
}

}  // namespace

bool MailboxInfo::KeepsKeyword(std::string_view keyword) const {
  if (!PermanentFlags) return true;
  const std::string wanted = toLower(keyword);
  for (const Flag& flag : *PermanentFlags) {
    if (flag == "\\*" || toLower(flag) == wanted) return true;
  }
  return false;
}

base::Result<MailboxInfo> Client::Select(const base::Context& ctx, std::string_view mailbox,
                                         bool condstore) {
  commandLine line;
  line.add("SELECT ");
  if (auto err = line.addMailbox(mailbox)) return base::Wrap("select", err);
  if (condstore) line.add(" (CONDSTORE)");

  auto watch = conn_->withContext(ctx);
  std::string tag = conn_->nextTag();
  MailboxInfo info;
  auto done =
      runCommand(*conn_, ctx, tag, line, {"select write", "select read"}, [&](const response& r) {
        if (isUntagged(r)) readCodes(r.status + " " + r.rest, info);
        return base::Error();
      });
  if (!done.ok()) return done.error();
  if (auto err = checkStatus(*done)) return base::Wrap("select", err);
  readHighestModSeq(done->rest, info);
  info.ReadOnly = toUpper(done->rest).find("[READ-ONLY]") != std::string::npos;
  condStore_ = condstore;
  selected_ = info;
  return info;
}

}  // namespace imapclient
