#include <fmt/format.h>

#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/envelope.h"

namespace imapclient {

namespace {

// The number after a FETCH data item such as "UID" or "RFC822.SIZE" in
// `text`, or none.
std::optional<uint64_t> fetchItemNumber(std::string_view text, std::string_view item) {
  const std::string key = std::string(item) + " ";
  for (size_t pos = base::FindFoldAscii(text, key); pos != std::string_view::npos;
       pos = base::FindFoldAscii(text, key, pos + 1)) {
    if (pos > 0 && text[pos - 1] != '(' && text[pos - 1] != ' ') continue;
    size_t end = pos + key.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (auto n = ParseUint64(text.substr(pos + key.size(), end - pos - key.size()))) return n;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<std::pair<UID, uint64_t>>> Client::FetchSizes(
    const base::Context& ctx, const std::vector<UID>& uids) {
  std::vector<std::pair<UID, uint64_t>> sizes;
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
                           if (uid && size && *uid <= UINT32_MAX)
                             sizes.emplace_back(static_cast<UID>(*uid), *size);
                           return base::Error();
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch sizes", err);
  return sizes;
}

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
                           if (!*literal) return {};
                           // The UID may come before or after the body.
                           auto uid = fetchItemNumber(r.line, "UID");
                           if (!uid) uid = fetchItemNumber((*literal)->tail, "UID");
                           if (uid && *uid <= UINT32_MAX)
                             onBody(static_cast<UID>(*uid), std::move((*literal)->data));
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch", err);
  return {};
}

}  // namespace imapclient
