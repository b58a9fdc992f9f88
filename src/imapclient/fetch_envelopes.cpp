#include <fmt/format.h>

#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/envelope.h"
#include "imapclient/parser.h"
#include "imapclient/uid_set.h"

namespace imapclient {

namespace {

// Envelope items are short; a server that announces more is not sending one.
constexpr uint64_t kMaxEnvelopeLiteral = 1 << 20;

// A server sends an envelope item as a literal when it holds 8-bit text, a
// double quote or a backslash. Reads each literal that `line` (the last line
// read) announces, with the rest of the response behind it, into `text`,
// the literal in place as the response reader takes it.
base::Error readEnvelopeLiterals(Conn& c, std::string line, std::string& text) {
  while (auto size = ParseLiteralSize(line)) {
    if (*size > kMaxEnvelopeLiteral) {
      c.SetBroken(true);
      return base::Errorf("fetch envelopes read: literal of {} bytes in an envelope", *size);
    }
    auto data = c.ReadExact(*size);
    if (!data.Ok()) return base::Wrap("fetch envelopes read", data.Err());
    text += "\r\n";
    text += *data;
    auto next = c.ReadLine();
    if (!next.Ok()) return base::Wrap("fetch envelopes read", next.Err());
    text += *next;
    line = std::move(*next);
  }
  return {};
}

}  // namespace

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
                             if (info.uid != 0) infos.push_back(std::move(info));
                           }
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch envelopes", err);
  return infos;
}

}  // namespace imapclient
