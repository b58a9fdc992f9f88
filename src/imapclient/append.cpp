#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/conn.h"

namespace imapclient {

namespace {

base::Error completedEarly(const response& r) {
  if (auto err = checkStatus(r)) return base::Wrap("append", err);
  return base::Error::New("append: missing continuation");
}

}  // namespace

base::Error Client::Append(const base::Context& ctx, std::string_view mailbox,
                           const std::vector<Flag>& flags, std::string_view message,
                           UID* appendedUID) {
  if (appendedUID != nullptr) *appendedUID = 0;
  commandLine line;
  line.add("APPEND ");
  if (auto err = line.addMailbox(mailbox)) return base::Wrap("append", err);
  for (const auto& flag : flags) {
    if (auto err = checkFlag(flag)) return base::Wrap("append", err);
  }
  if (!flags.empty()) line.add(fmt::format(" ({})", fmt::join(flags, " ")));
  line.add(fmt::format(" {{{}}}", message.size()));

  auto watch = conn_->withContext(ctx);
  std::string tag = conn_->nextTag();
  sendResult sent = conn_->send(ctx, tag, line);
  if (sent.writeErr) return base::Wrap("append write", sent.writeErr);
  if (sent.readErr) return base::Wrap("append read continuation", sent.readErr);
  if (sent.completion) return completedEarly(*sent.completion);
  while (!ctx.Done()) {
    auto text = conn_->readLine();
    if (!text.ok()) return base::Wrap("append read continuation", text.error());
    response r = parseLine(*text);
    if (isContinuation(r)) {
      if (auto err = conn_->writeLiteral(message)) return base::Wrap("append write literal", err);
      auto done = conn_->readTagged(ctx, tag);
      if (!done.ok()) return base::Wrap("append", done.error());
      if (auto err = checkStatus(*done)) return err;
      // "[APPENDUID <uidvalidity> <uid>]"
      if (auto code = extractBracketedCode(done->rest, "APPENDUID"); code && appendedUID) {
        auto fields = splitFields(*code);
        if (fields.size() == 2) *appendedUID = parseUint32(fields[1]).value_or(0);
      }
      return {};
    }
    if (isTagged(r, tag)) return completedEarly(r);
  }
  return ctx.Err();
}

}  // namespace imapclient
