#include <fmt/format.h>

#include <algorithm>

#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/envelope.h"

namespace imapclient {

const base::Error ErrKeywordNotKept =
    base::Error::New("imap: server did not keep the keyword (it keeps no custom keywords)");

namespace {

bool sameFlag(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// The FLAGS of `uid` in an untagged FETCH response, if it reports them.
std::optional<std::vector<Flag>> reportedFlags(const response& r, UID uid) {
  if (!isUntagged(r) || toUpper(r.rest).rfind("FETCH ", 0) != 0) return std::nullopt;
  if (toUpper(r.rest).find("FLAGS (") == std::string::npos) return std::nullopt;
  MessageInfo info = parseFetchResponse(r.rest);
  // A FETCH caused by a UID command carries the UID; one without it may be
  // about another message.
  if (info.UID != uid) return std::nullopt;
  return info.Flags;
}

}  // namespace

base::Result<std::optional<std::vector<Flag>>> Client::fetchFlags(const base::Context& ctx,
                                                                  UID uid) {
  commandLine line;
  line.add(fmt::format("UID FETCH {} (UID FLAGS)", uid));
  std::optional<std::vector<Flag>> flags;
  std::string tag = conn_->nextTag();
  auto done = runCommand(*conn_, ctx, tag, line, {"fetch flags write", "fetch flags read"},
                         [&](const response& r) {
                           if (auto reported = reportedFlags(r, uid)) flags = std::move(reported);
                           return base::Error();
                         });
  if (!done.ok()) return done.error();
  if (auto err = checkStatus(*done)) return base::Wrap("fetch flags", err);
  return flags;
}

base::Error Client::Store(const base::Context& ctx, UID uid, FlagOp op,
                          const std::vector<Flag>& flags) {
  for (const auto& flag : flags) {
    if (auto err = checkFlag(flag)) return base::Wrap("store", err);
  }
  auto watch = conn_->withContext(ctx);
  // Adding asks for the flags back: a server may answer OK and still drop a
  // keyword it does not keep.
  const bool verify = op == FlagAdd;
  commandLine line;
  line.add(fmt::format("UID STORE {} {} ({})", uid, op == FlagRemove ? "-FLAGS.SILENT" : "+FLAGS",
                       fmt::join(flags, " ")));
  std::optional<std::vector<Flag>> after;
  std::string tag = conn_->nextTag();
  auto done =
      runCommand(*conn_, ctx, tag, line, {"store write", "store read"}, [&](const response& r) {
        if (auto reported = reportedFlags(r, uid)) after = std::move(reported);
        return base::Error();
      });
  if (!done.ok()) return base::Wrap("store", done.error());
  if (auto err = checkStatus(*done)) return err;
  if (!verify) return {};
  if (!after) {
    // Some servers leave out the FETCH answer; ask once.
    auto fetched = fetchFlags(ctx, uid);
    if (!fetched.ok()) return base::Wrap("store", fetched.error());
    if (!*fetched) return ErrMessageNotFound;  // expunged meanwhile
    after = std::move(*fetched);
  }
  for (const auto& flag : flags) {
    const bool kept = std::any_of(after->begin(), after->end(),
                                  [&](const Flag& have) { return sameFlag(have, flag); });
    if (!kept) {
      return base::Error::WithCause(
          fmt::format("{}: {} missing from the message's flags", ErrKeywordNotKept, flag),
          ErrKeywordNotKept);
    }
  }
  return {};
}

}  // namespace imapclient
