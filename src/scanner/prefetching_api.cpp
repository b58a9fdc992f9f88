#include "scanner/prefetching_api.h"

namespace scanner {

base::Result<std::vector<imapclient::UID>> prefetchingAPI::SearchUIDs(
    const base::Context& ctx, const imapclient::SearchCriteria& criteria) {
  Clear();
  auto uids = client_.SearchUIDs(ctx, criteria);
  if (uids.ok()) {
    found_ = *uids;
    for (size_t i = 0; i < found_.size(); ++i) position_.emplace(found_[i], i);
  }
  return uids;
}

base::Result<std::string> prefetchingAPI::FetchBody(const base::Context& ctx, imapclient::UID uid) {
  if (auto it = bodies_.find(uid); it != bodies_.end()) {
    std::string body = std::move(it->second);
    bodies_.erase(it);
    return body;
  }
  if (auto it = position_.find(uid); it != position_.end()) {
    bodies_.clear();  // whatever was skipped is not wanted any more
    readAhead(ctx, it->second);
    if (auto body = bodies_.find(uid); body != bodies_.end()) {
      std::string text = std::move(body->second);
      bodies_.erase(body);
      return text;
    }
  }
  // Not found by the last search, or reading ahead failed: the plain fetch
  // reports what is wrong.
  return client_.FetchBody(ctx, uid);
}

void prefetchingAPI::readAhead(const base::Context& ctx, size_t from) {
  if (from + 1 >= found_.size()) return;  // the last one: no gain over the plain fetch
  std::vector<imapclient::UID> candidates(
      found_.begin() + static_cast<std::ptrdiff_t>(from),
      found_.begin() +
          static_cast<std::ptrdiff_t>(std::min(found_.size(), from + kMaxBatchMessages)));
  auto sizes = client_.FetchSizes(ctx, candidates);
  if (!sizes.ok()) return;
  std::map<imapclient::UID, uint64_t> sizeOf(sizes->begin(), sizes->end());
  // Take UIDs in search order while the batch stays within its byte bound;
  // the first one is always taken, however large.
  std::vector<imapclient::UID> batch;
  uint64_t total = 0;
  for (imapclient::UID uid : candidates) {
    auto size = sizeOf.find(uid);
    if (size == sizeOf.end()) break;  // gone from the mailbox: fetch it alone later
    if (!batch.empty() && total + size->second > kMaxBatchBytes) break;
    total += size->second;
    batch.push_back(uid);
  }
  if (batch.size() <= 1) return;  // no gain over the plain fetch
  auto err = client_.FetchBodies(ctx, batch, [&](imapclient::UID uid, std::string body) {
    if (position_.count(uid) > 0) bodies_[uid] = std::move(body);
  });
  if (err) bodies_.clear();
}

void prefetchingAPI::Clear() {
  found_.clear();
  position_.clear();
  bodies_.clear();
}

}  // namespace scanner
