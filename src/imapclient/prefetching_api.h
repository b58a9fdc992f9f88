#pragma once

#include <cstddef>
#include <cstdint>

#include "imapclient/imap_api.h"

namespace imapclient {

// An ImapAPI over a Client that reads ahead during a full scan: the bodies
// of a run of UIDs come in one command, up to a bounded number of messages
// and bytes, and each is handed on as soon as it has arrived. A full scan of
// many small messages then costs a few round trips instead of one per
// message, and examining overlaps with reading. Everything else goes to the
// client unchanged.
class PrefetchingAPI : public ClientAPI {
 public:
  static constexpr size_t kMaxBatchMessages = 200;
  static constexpr uint64_t kMaxBatchBytes = 8 << 20;

  explicit PrefetchingAPI(imapclient::Client& client, size_t maxBatchMessages = kMaxBatchMessages,
                          uint64_t maxBatchBytes = kMaxBatchBytes)
      : ClientAPI(client), maxBatchMessages_(maxBatchMessages), maxBatchBytes_(maxBatchBytes) {}

  base::Result<size_t> FetchBodiesAhead(const base::Context& ctx,
                                        std::span<const imapclient::UID> uids,
                                        const std::function<void(std::string)>& deliver) override;

 private:
  // The leading UIDs of `uids` whose bodies fit one batch.
  std::vector<imapclient::UID> batchOf(const base::Context& ctx,
                                       std::span<const imapclient::UID> uids);

  const size_t maxBatchMessages_;
  const uint64_t maxBatchBytes_;
};

}  // namespace imapclient
