#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "imapclient/capability.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/parser.h"
#include "imapclient/response_code.h"
#include "imapclient/uid_set.h"

namespace imapclient {

const base::Error ErrNoMove = base::Error::New("imap: the server offers neither MOVE nor UIDPLUS");
const base::Error ErrNotSupported = base::Error::New("imap: not supported");

namespace {

std::vector<UID> sortedUnique(const std::vector<UID>& uids) {
  std::vector<UID> out(uids);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Reads "[COPYUID <validity> <source set> <target set>]" of the status
// response `line` into `result`. Sets that do not pair up, or name UIDs not
// asked for, leave it as it was: a wrong mapping is worse than none.
void readCopyUID(std::string_view line, const std::set<UID>& asked, CopyResult& result) {
  const std::vector<ResponseArg> codes = ReadResponseCodes(line);
  const auto code = std::find_if(codes.begin(), codes.end(), [](const ResponseArg& c) {
    return c.items.front().IsAtom("COPYUID");
  });
  if (code == codes.end() || code->items.size() != 4) return;
  const std::vector<ResponseArg>& fields = code->items;
  auto validity =
      fields[1].kind == ResponseArg::Kind::kAtom ? ParseUint32(fields[1].text) : std::nullopt;
  if (!validity || *validity == 0) return;
  auto sources = ParseUIDSet(fields[2].text, asked.size());
  auto targets = ParseUIDSet(fields[3].text, asked.size());
  if (!sources || !targets || sources->size() != targets->size()) return;
  CopyResult found;
  found.validity = *validity;
  for (size_t i = 0; i < sources->size(); ++i) {
    if (asked.count((*sources)[i]) == 0) return;
    found.newUIDs[(*sources)[i]] = (*targets)[i];
  }
  if (found.newUIDs.size() != sources->size()) return;  // a source named twice
  result = std::move(found);
}

// An untagged OK may carry the COPYUID of a MOVE (RFC 6851 4.3).
bool isUntaggedOK(const Response& r) {
  return IsUntagged(r) && base::EqualFoldAscii(r.status, "OK");
}

}  // namespace

base::Result<bool> Client::knowsCapability(const base::Context& ctx, std::string_view name) {
  if (!caps_) {
    auto caps = Capability(ctx);
    if (!caps.Ok()) return caps.Err();
  }
  return caps_ && HasCapability(*caps_, name);
}

bool Client::SupportsMove(const base::Context& ctx) {
  auto known = knowsCapability(ctx, "MOVE");
  return known.Ok() && *known;
}
bool Client::SupportsUIDPlus(const base::Context& ctx) {
  auto known = knowsCapability(ctx, "UIDPLUS");
  return known.Ok() && *known;
}

base::Result<CopyResult> Client::transfer(const base::Context& ctx, std::string_view verb,
                                          const std::vector<UID>& uids, std::string_view folder) {
  const std::string prefix = base::AsciiLower(verb);
  CommandLine line;
  line.Add(fmt::format("UID {} {} ", verb, FormatUIDSet(uids)));
  if (auto err = line.AddMailbox(folder)) return base::Wrap(prefix, err);
  const std::set<UID> asked(uids.begin(), uids.end());
  CopyResult result;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  const std::string writePrefix = prefix + " write";
  const std::string readPrefix = prefix + " read";
  // EXPUNGE responses of a MOVE need nothing: the caller knows which
  // messages left, and no sequence numbers are kept.
  auto done = RunCommand(*conn_, ctx, tag, line, {writePrefix, readPrefix}, [&](const Response& r) {
    if (isUntaggedOK(r)) readCopyUID(r.line, asked, result);
    return base::Error();
  });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) {
    return base::Error::WithCause(fmt::format("{} to {}: {}", prefix, folder, done->rest), err);
  }
  readCopyUID(done->line, asked, result);
  return result;
}

base::Result<CopyResult> Client::CopyUIDs(const base::Context& ctx, const std::vector<UID>& uids,
                                          std::string_view folder) {
  const auto set = sortedUnique(uids);
  if (set.empty()) return CopyResult{};
  return transfer(ctx, "COPY", set, folder);
}

base::Result<CopyResult> Client::MoveUIDs(const base::Context& ctx, const std::vector<UID>& uids,
                                          std::string_view folder) {
  const auto set = sortedUnique(uids);
  if (set.empty()) return CopyResult{};
  // A connection that fails here is not a server without MOVE.
  auto move = knowsCapability(ctx, "MOVE");
  if (!move.Ok()) return base::Wrap("move", move.Err());
  if (*move) return transfer(ctx, "MOVE", set, folder);
  // Without UID EXPUNGE a plain EXPUNGE would also remove messages others
  // marked \Deleted.
  auto uidPlus = knowsCapability(ctx, "UIDPLUS");
  if (!uidPlus.Ok()) return base::Wrap("move", uidPlus.Err());
  if (!*uidPlus) return ErrNoMove;
  auto copied = transfer(ctx, "COPY", set, folder);
  if (!copied.Ok()) return copied.Err();
  const std::string uidSet = FormatUIDSet(set);
  auto step = [&](std::string_view what, std::string text) -> base::Error {
    CommandLine line;
    line.Add(text);
    auto watch = conn_->WithContext(ctx);
    std::string tag = conn_->NextTag();
    const std::string writePrefix = fmt::format("move {} write", what);
    const std::string readPrefix = fmt::format("move {} read", what);
    auto done = RunCommand(*conn_, ctx, tag, line, {writePrefix, readPrefix},
                           [](const Response&) { return base::Error(); });
    if (!done.Ok()) return done.Err();
    if (auto err = CheckStatus(*done)) {
      return base::Error::WithCause(fmt::format("move {}: {}", what, done->rest), err);
    }
    return {};
  };
  // The copies exist from here on: an error says so, for the caller to find
  // them in the folder rather than copy again.
  if (auto err = step("store", fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", uidSet))) {
    return base::Wrapf(err, "copied to {}, not removed", folder);
  }
  if (auto err = step("expunge", fmt::format("UID EXPUNGE {}", uidSet))) {
    return base::Wrapf(err, "copied to {} and marked deleted, not expunged", folder);
  }
  return copied;
}

}  // namespace imapclient
