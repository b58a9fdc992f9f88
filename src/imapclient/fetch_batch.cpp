/*
 * Fetches sizes or bodies of many messages with a single UID FETCH per call. Responses are matched
 * to messages by the UID they carry, not by their order, and a UID the server leaves out is no
 * error here. FetchSizes gathers its pairs and returns them once the command has succeeded, while
 * FetchBodies hands over each body as it arrives.
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/fetch_items.h"
#include "imapclient/response_args.h"
#include "imapclient/uid_set.h"

namespace imapclient {

namespace {

// The number after a FETCH item such as "UID" or "RFC822.SIZE" in `text`,
// or none: `text` holds a FETCH response, perhaps cut short at a literal,
// or the items that follow a literal within one.
std::optional<uint64_t> fetchItemNumber(std::string_view text, std::string_view item) {
  const ResponseArgs read = ReadResponseArgs(text);
  const ResponseArg* items = FindFetchItems(read.args);
  // The tail after a literal, such as " UID 9)", has no FETCH list around it, so its values are
  // searched directly and give 9.
  const ResponseArg* value = FindFetchItem(items != nullptr ? items->items : read.args, item);
  return value != nullptr ? value->Number() : std::nullopt;
}

}  // namespace

base::Result<std::vector<std::pair<UID, uint64_t>>> Client::FetchSizes(
    const base::Context& ctx, const std::vector<UID>& uids) {
  std::vector<std::pair<UID, uint64_t>> sizes;
  // An empty set would make an invalid command, so nothing is sent.
  if (uids.empty()) return sizes;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  line.Add(fmt::format("UID FETCH {} (UID RFC822.SIZE)", FormatUIDSet(uids)));
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch sizes write", "fetch sizes read"},
                         [&](const Response& r) {
                           if (!IsUntagged(r)) return base::Error();
                           auto uid = fetchItemNumber(r.rest, "UID");
                           auto size = fetchItemNumber(r.rest, "RFC822.SIZE");
                           // "FETCH (UID 9 RFC822.SIZE 2048)" adds the pair 9, 2048. A response
                           // lacking either number, such as a flag update, is skipped, and so is a
                           // UID beyond 32 bits, which the cast would turn into another one.
                           if (uid && size && *uid <= UINT32_MAX)
                             sizes.emplace_back(static_cast<UID>(*uid), *size);
                           return base::Error();
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch sizes", err);
  return sizes;
}

// onBody runs before the tagged completion is read, so it must not start another command on this
// connection. Bodies already handed over stay with the caller even when an error is returned
// afterwards.
base::Error Client::FetchBodies(const base::Context& ctx, const std::vector<UID>& uids,
                                const std::function<void(UID, std::string)>& onBody) {
  if (uids.empty()) return {};
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  // BODY.PEEK: examining a message must not mark it read.
  line.Add(fmt::format("UID FETCH {} (UID BODY.PEEK[])", FormatUIDSet(uids)));
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch write", "fetch read"},
                         [&](const Response& r) -> base::Error {
                           auto literal = ReadFetchLiteral(*conn_, r);
                           if (!literal.Ok()) return literal.Err();
                           // A FETCH without a literal, such as a flag update, carries no body.
                           if (!*literal) return {};
                           // The UID may come before or after the body.
                           auto uid = fetchItemNumber(r.line, "UID");
                           if (!uid) uid = fetchItemNumber((*literal)->tail, "UID");
                           // A body whose UID is in neither place cannot be assigned to a message
                           // and is dropped.
                           if (uid && *uid <= UINT32_MAX)
                             onBody(static_cast<UID>(*uid), std::move((*literal)->data));
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch", err);
  return {};
}

}  // namespace imapclient
