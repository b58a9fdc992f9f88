#pragma once

#include <map>
#include <string>
#include <vector>

#include "scanner/imap_api.h"

namespace scanner {

// An imapAPI over a Client that reads ahead during a full scan: after a
// search, a FetchBody for one of the found UIDs fetches it together with the
// UIDs that follow it in the search result, in one command, up to a bounded
// number of bytes. A full scan of many small messages then costs a few round
// trips instead of one per message. Everything else goes to the client
// unchanged.
class prefetchingAPI : public imapAPI {
 public:
  static constexpr size_t kMaxBatchMessages = 200;
  static constexpr uint64_t kMaxBatchBytes = 16 << 20;

  explicit prefetchingAPI(imapclient::Client& client) : client_(client) {}

  base::Result<std::string> FetchBody(const base::Context& ctx, imapclient::UID uid) override;
  base::Result<std::vector<imapclient::UID>> SearchUIDs(
      const base::Context& ctx, const imapclient::SearchCriteria& criteria) override;
  base::Error Store(const base::Context& ctx, imapclient::UID uid, imapclient::FlagOp op,
                    const std::vector<imapclient::Flag>& flags) override {
    return client_.Store(ctx, uid, op, flags);
  }

  // Drops what was read ahead and the remembered search result.
  void Clear();

 private:
  void readAhead(const base::Context& ctx, size_t from);

  imapclient::Client& client_;
  std::vector<imapclient::UID> found_;             // the last search result, in its order
  std::map<imapclient::UID, size_t> position_;     // UID → index in found_
  std::map<imapclient::UID, std::string> bodies_;  // read ahead, not yet asked for
};

}  // namespace scanner
