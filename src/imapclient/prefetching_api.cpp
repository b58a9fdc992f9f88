#include "imapclient/prefetching_api.h"

#include <algorithm>
#include <map>

#include "base/ignore.h"

namespace imapclient {

std::vector<imapclient::UID> PrefetchingAPI::batchOf(const base::Context& ctx,
                                                     std::span<const imapclient::UID> uids) {
  std::vector<imapclient::UID> candidates(
      uids.begin(),
      uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), maxBatchMessages_)));
  auto sizes = client_.FetchSizes(ctx, candidates);
  if (!sizes.Ok()) return {};
  std::map<imapclient::UID, uint64_t> sizeOf(sizes->begin(), sizes->end());
  // UIDs in list order while the batch stays within its byte bound; the
  // first one is always taken, however large.
  std::vector<imapclient::UID> batch;
  uint64_t total = 0;
  for (imapclient::UID uid : candidates) {
    auto size = sizeOf.find(uid);
    if (size == sizeOf.end()) break;  // gone from the mailbox: fetched alone, which says so
    if (!batch.empty() && total + size->second > maxBatchBytes_) break;
    total += size->second;
    batch.push_back(uid);
  }
  return batch;
}

base::Result<size_t> PrefetchingAPI::FetchBodiesAhead(
    const base::Context& ctx, std::span<const imapclient::UID> uids,
    const std::function<void(std::string)>& deliver) {
  const std::vector<imapclient::UID> batch =
      uids.size() > 1 ? batchOf(ctx, uids) : std::vector<imapclient::UID>{};
  size_t delivered = 0;
  if (batch.size() > 1) {
    // The server answers in its own order; what comes early waits here. A
    // failed command keeps what it handed on; the rest is asked for again.
    std::map<imapclient::UID, std::string> early;
    const base::Error batchErr =
        client_.FetchBodies(ctx, batch, [&](imapclient::UID uid, std::string body) {
          if (delivered == batch.size()) return;
          if (uid != batch[delivered]) {
            if (std::find(batch.begin() + static_cast<std::ptrdiff_t>(delivered), batch.end(),
                          uid) != batch.end())
              early.emplace(uid, std::move(body));
            return;
          }
          deliver(std::move(body));
          ++delivered;
          while (delivered < batch.size()) {  // those that came early may be next now
            auto it = early.find(batch[delivered]);
            if (it == early.end()) break;
            deliver(std::move(it->second));
            early.erase(it);
            ++delivered;
          }
        });
    base::Ignore(batchErr,
                 "what the batch handed on stays delivered; the messages it did not bring are "
                 "asked for again, and that fetch reports what is wrong");
  }
  if (delivered > 0) return delivered;
  // Nothing to gain from a batch, or it brought nothing: the plain fetch
  // reads the message or reports what is wrong.
  return ClientAPI::FetchBodiesAhead(ctx, uids, deliver);
}

}  // namespace imapclient
