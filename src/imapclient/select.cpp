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
}

}  // namespace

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
  condStore_ = condstore;
  return info;
}

}  // namespace imapclient
