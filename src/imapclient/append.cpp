/*
 * Sends a message to a mailbox in two steps: a command line announcing the message's size, then,
 * once the server asks for it, the message bytes. Faulty mailbox names and flags are refused
 * before anything is sent.
 */
#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/conn.h"

namespace imapclient {

namespace {

base::Error completedEarly(const Response& r) {
  // A tagged answer at this stage ends the command before the message went out, so even an OK
  // status is turned into an error.
  if (auto err = CheckStatus(r)) return base::Wrap("append", err);
  return base::Error::New("append: missing continuation");
}

}  // namespace

base::Error Client::Append(const base::Context& ctx, std::string_view mailbox,
                           const std::vector<Flag>& flags, std::string_view message,
                           UID* appendedUID) {
  // Zeroed first, so 0 tells the caller that no UID is known, after a failure and also after a
  // successful append without a usable APPENDUID.
  if (appendedUID != nullptr) *appendedUID = 0;
  CommandLine line;
  line.Add("APPEND ");
  if (auto err = line.AddMailbox(mailbox)) return base::Wrap("append", err);
  for (const auto& flag : flags) {
    if (auto err = CheckFlag(flag)) return base::Wrap("append", err);
  }
  if (!flags.empty()) line.Add(fmt::format(" ({})", fmt::join(flags, " ")));
  // For a message of 42 bytes this adds " {42}".
  line.Add(fmt::format(" {{{}}}", message.size()));

  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  SendResult sent = conn_->Send(ctx, tag, line);
  if (sent.writeErr) return base::Wrap("append write", sent.writeErr);
  if (sent.readErr) return base::Wrap("append read continuation", sent.readErr);
  if (sent.completion) return completedEarly(*sent.completion);
  // Untagged lines may come before the continuation; they match neither test below and are
  // skipped.
  while (!ctx.Done()) {
    auto text = conn_->ReadLine();
    if (!text.Ok()) return base::Wrap("append read continuation", text.Err());
    Response r = ParseLine(*text);
    if (IsContinuation(r)) {
      if (auto err = conn_->WriteLiteral(message)) return base::Wrap("append write literal", err);
      auto done = conn_->ReadTagged(ctx, tag);
      if (!done.Ok()) return base::Wrap("append", done.Err());
      if (auto err = CheckStatus(*done)) return err;
      // "[APPENDUID <uidvalidity> <uid>]"
      if (auto code = ExtractBracketedCode(done->rest, "APPENDUID"); code && appendedUID) {
        auto fields = SplitFields(*code);
        if (fields.size() == 2) *appendedUID = ParseUint32(fields[1]).value_or(0);
      }
      return {};
    }
    if (IsTagged(r, tag)) return completedEarly(r);
  }
  return ctx.Err();
}

}  // namespace imapclient
