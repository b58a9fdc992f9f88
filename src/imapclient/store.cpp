/*
 * Adds and removes message flags with UID STORE and checks that added ones were really kept. Both
 * adding paths read the flags from the untagged FETCH answers that arrive while the command runs.
 * Store handles one message, asks again if no answer came, and fails when a flag is missing;
 * AddFlags handles many in one command and returns the UIDs seen to hold every flag.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/envelope.h"
#include "imapclient/fetch_items.h"
#include "imapclient/response_args.h"
#include "imapclient/uid_set.h"

namespace imapclient {

const base::Error ErrKeywordNotKept =
    base::Error::New("imap: server did not keep the keyword (it keeps no custom keywords)");

namespace {

// The UID and FLAGS an untagged FETCH response reports, if it reports both.
// A FETCH caused by a UID command carries the UID; one without it may be
// about another message.
std::optional<MessageInfo> reportedFlags(const Response& r) {
  if (!IsUntagged(r)) return std::nullopt;
  const ResponseArgs read = ReadResponseArgs(r.rest);
  if (read.args.empty() || !read.args.front().IsAtom("FETCH")) return std::nullopt;
  const ResponseArg* items = FindFetchItems(read.args);
  // Looks for the FLAGS list itself first, because the parsed info holds a plain vector, in which
  // a missing FLAGS item and an empty list could look alike.
  const ResponseArg* flags = items == nullptr ? nullptr : FindFetchItem(items->items, "FLAGS");
  if (flags == nullptr || flags->kind != ResponseArg::Kind::kList) return std::nullopt;
  MessageInfo info = ParseFetchResponse(r.rest);
  // No message has UID 0, so it marks an answer that named none.
  if (info.uid == 0) return std::nullopt;
  return info;
}

// The FLAGS of `uid` in an untagged FETCH response, if it reports them.
std::optional<std::vector<Flag>> reportedFlags(const Response& r, UID uid) {
  auto info = reportedFlags(r);
  if (!info || info->uid != uid) return std::nullopt;
  return std::move(info->flags);
}

// True when each wanted flag is among those held, whatever the letter case: "$work" is met by
// "$Work". An empty wanted list is always met.
bool keepsAll(const std::vector<Flag>& have, const std::vector<Flag>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const Flag& flag) {
    return std::any_of(have.begin(), have.end(),
                       [&](const Flag& kept) { return base::EqualFoldAscii(kept, flag); });
  });
}

}  // namespace

// Asks for the current flags of one message. Success with an empty optional means that no answer
// named this UID, which Store takes as the message being gone. It sets up no context watch of its
// own and runs under the one its caller holds.
base::Result<std::optional<std::vector<Flag>>> Client::fetchFlags(const base::Context& ctx,
                                                                  UID uid) {
  CommandLine line;
  line.Add(fmt::format("UID FETCH {} (UID FLAGS)", uid));
  std::optional<std::vector<Flag>> flags;
  std::string tag = conn_->NextTag();
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch flags write", "fetch flags read"},
                         [&](const Response& r) {
                           if (auto reported = reportedFlags(r, uid)) flags = std::move(reported);
                           return base::Error();
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch flags", err);
  return flags;
}

base::Error Client::Store(const base::Context& ctx, UID uid, FlagOp op,
                          const std::vector<Flag>& flags) {
  for (const auto& flag : flags) {
    if (auto err = CheckFlag(flag)) return base::Wrap("store", err);
  }
  // Lives until the function returns, so it also spans the second command that fetchFlags may
  // send.
  auto watch = conn_->WithContext(ctx);
  // Adding asks for the flags back: a server may answer OK and still drop a
  // keyword it does not keep.
  const bool verify = op == kFlagAdd;
  CommandLine line;
  // Removal is silent since nothing is checked afterwards. Adding $Work to message 40 sends "UID
  // STORE 40 +FLAGS ($Work)", whose answer carries the resulting flags.
  line.Add(fmt::format("UID STORE {} {} ({})", uid, op == kFlagRemove ? "-FLAGS.SILENT" : "+FLAGS",
                       fmt::join(flags, " ")));
  std::optional<std::vector<Flag>> after;
  std::string tag = conn_->NextTag();
  auto done =
      RunCommand(*conn_, ctx, tag, line, {"store write", "store read"}, [&](const Response& r) {
        // Each further answer about this message replaces the one before, so the check below sees
        // the latest flags.
        if (auto reported = reportedFlags(r, uid)) after = std::move(reported);
        return base::Error();
      });
  if (!done.Ok()) return base::Wrap("store", done.Err());
  if (auto err = CheckStatus(*done)) return err;
  if (!verify) return {};
  if (!after) {
    // Some servers leave out the FETCH answer; ask once.
    auto fetched = fetchFlags(ctx, uid);
    if (!fetched.Ok()) return base::Wrap("store", fetched.Err());
    if (!*fetched) return ErrMessageNotFound;  // expunged meanwhile
    after = std::move(*fetched);
  }
  // Tests the flags one at a time so that the error can name the first one missing.
  // ErrKeywordNotKept goes along as the cause, which lets callers recognise the case without
  // reading the text.
  for (const auto& flag : flags) {
    if (!keepsAll(*after, {flag})) {
      return base::Error::WithCause(
          fmt::format("{}: {} missing from the message's flags", ErrKeywordNotKept, flag),
          ErrKeywordNotKept);
    }
  }
  return {};
}

base::Result<std::set<UID>> Client::AddFlags(const base::Context& ctx, const std::vector<UID>& uids,
                                             const std::vector<Flag>& flags) {
  for (const auto& flag : flags) {
    if (auto err = CheckFlag(flag)) return base::Wrap("store", err);
  }
  auto watch = conn_->WithContext(ctx);
  CommandLine line;
  line.Add(fmt::format("UID STORE {} +FLAGS ({})", FormatUIDSet(uids), fmt::join(flags, " ")));
  // The server may report other messages' flags in between; this set keeps those UIDs out of the
  // result.
  const std::set<UID> asked(uids.begin(), uids.end());
  std::set<UID> kept;
  std::string tag = conn_->NextTag();
  auto done =
      RunCommand(*conn_, ctx, tag, line, {"store write", "store read"}, [&](const Response& r) {
        auto info = reportedFlags(r);
        if (info && asked.count(info->uid) != 0) {
          // Only a message holding all the flags counts. If 4 and 7 are asked for and the answer
          // for 7 lacks one flag, the result is just 4.
          if (keepsAll(info->flags, flags)) {
            kept.insert(info->uid);
          } else {
            kept.erase(info->uid);  // a later answer about the same message wins
          }
        }
        return base::Error();
      });
  if (!done.Ok()) return base::Wrap("store", done.Err());
  if (auto err = CheckStatus(*done)) return err;
  // A message without a usable answer is simply absent: unlike Store, this sends no second request
  // and reports no error for it.
  return kept;
}

}  // namespace imapclient
