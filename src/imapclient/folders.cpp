#include <fmt/format.h>

#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/mailbox_name.h"
#include "imapclient/parser.h"
#include "imapclient/response_args.h"

namespace imapclient {

namespace {

// A LIST response is a name and a few attributes; one beyond this is read
// past and not counted.
constexpr uint64_t kMaxListResponseBytes = 64 << 10;

struct Listed {
  std::string name;
  bool selectable = true;
};

// "(\HasNoChildren) "/" name" after "* LIST"; nothing when malformed.
std::optional<Listed> parseList(std::string_view rest) {
  const ResponseArgs read = ReadResponseArgs(rest, 3);
  if (read.args.size() != 3) return std::nullopt;
  const ResponseArg& attributes = read.args[0];
  if (attributes.kind != ResponseArg::Kind::kList || !attributes.closed) return std::nullopt;
  if (!read.args[1].NString()) return std::nullopt;  // the hierarchy delimiter
  const ResponseArg& name = read.args[2];
  if (name.kind == ResponseArg::Kind::kList || name.kind == ResponseArg::Kind::kCode) {
    return std::nullopt;
  }
  Listed listed{.name = name.text};
  for (const ResponseArg& attribute : attributes.items) {
    // \NonExistent only names a level of the hierarchy; \Noselect holds no
    // messages: either way nothing can be copied there.
    if (attribute.IsAtom("\\NonExistent") || attribute.IsAtom("\\Noselect")) {
      listed.selectable = false;
    }
  }
  return listed;
}

// INBOX is the one name that is the same in any case.
bool sameName(std::string_view listed, std::string_view wire) {
  if (base::EqualFoldAscii(wire, "INBOX")) return base::EqualFoldAscii(listed, "INBOX");
  return listed == wire;
}

}  // namespace

base::Result<bool> Client::MailboxExists(const base::Context& ctx, std::string_view name) {
  auto wire = MailboxWireName(name);
  if (!wire.Ok()) return base::Wrap("list", wire.Err());
  CommandLine line;
  // "%" and "*" in the name are wildcards here: the answer may list more
  // than asked, so only a name equal to it counts.
  line.Add("LIST \"\" ");
  if (auto err = line.AddMailbox(*wire)) return base::Wrap("list", err);
  bool exists = false;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  auto done =
      RunCommand(*conn_, ctx, tag, line, {"list write", "list read"}, [&](const Response& r) {
        auto whole = ReadWholeResponse(*conn_, r, kMaxListResponseBytes);
        if (!whole.Ok()) return whole.Err();
        if (!*whole || !IsUntagged(r) || !base::EqualFoldAscii(r.status, "LIST")) {
          return base::Error();
        }
        // The whole response starts with "* LIST ".
        auto listed =
            parseList(std::string_view(**whole).substr(r.tag.size() + r.status.size() + 2));
        if (listed && listed->selectable && sameName(listed->name, *wire)) exists = true;
        return base::Error();
      });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) {
    return base::Error::WithCause(fmt::format("list {}: {}", name, done->rest), err);
  }
  return exists;
}

base::Error Client::CreateMailbox(const base::Context& ctx, std::string_view name) {
  CommandLine line;
  line.Add("CREATE ");
  if (auto err = line.AddMailbox(name)) return base::Wrap("create", err);
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  auto done = RunCommand(*conn_, ctx, tag, line, {"create write", "create read"},
                         [](const Response&) { return base::Error(); });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) {
    // Made meanwhile by another client, or by us before: what was wanted.
    if (!base::Is(err, ErrServerNO)) {
      return base::Error::WithCause(fmt::format("create {}: {}", name, done->rest), err);
    }
    if (base::StartsWithFoldAscii(done->rest, "[ALREADYEXISTS]")) return {};
    // Not every server names the reason with a code: ask.
    auto exists = MailboxExists(ctx, name);
    if (exists.Ok() && *exists) return {};
    return base::Error::WithCause(fmt::format("create {}: {}", name, done->rest), err);
  }
  return {};
}

base::Error Client::Subscribe(const base::Context& ctx, std::string_view name) {
  CommandLine line;
  line.Add("SUBSCRIBE ");
  if (auto err = line.AddMailbox(name)) return base::Wrap("subscribe", err);
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  auto done = RunCommand(*conn_, ctx, tag, line, {"subscribe write", "subscribe read"},
                         [](const Response&) { return base::Error(); });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) {
    return base::Error::WithCause(fmt::format("subscribe {}: {}", name, done->rest), err);
  }
  return {};
}

}  // namespace imapclient
