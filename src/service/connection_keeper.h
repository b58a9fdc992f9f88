#pragma once

#include "base/context.h"
#include "base/error.h"
#include "imapclient/client.h"
#include "imapclient/imap_api.h"
#include "log/log.h"
#include "service/activity.h"

namespace service {

// The scanner's IMAP operations over the mailbox loop's client. A broken
// connection is replaced before the next command, and a command cut off by
// a broken connection is tried once more on a fresh one. When that fails as
// well, the failure is kept: the message was not examined because of the
// connection, not its content, so the resume point must not pass it.
// Failures and reconnects count in the heartbeat like those of the wait.
class ConnectionKeeper : public imapclient::ImapAPI {
 public:
  // `ops` carries the commands out over `client`, which is repaired here.
  ConnectionKeeper(imapclient::Client& client, imapclient::ImapAPI& ops,
                   const logging::Logger& logger, ActivityAccumulator& accumulator)
      : client_(client), ops_(ops), log_(logger), accumulator_(accumulator) {}

  base::Result<std::string> FetchBody(const base::Context& ctx, imapclient::UID uid) override;
  base::Result<size_t> FetchBodiesAhead(const base::Context& ctx,
                                        std::span<const imapclient::UID> uids,
                                        const std::function<void(std::string)>& deliver) override;
  base::Result<std::vector<imapclient::UID>> SearchUIDs(
      const base::Context& ctx, const imapclient::SearchCriteria& criteria) override;
  base::Error Store(const base::Context& ctx, imapclient::UID uid, imapclient::FlagOp op,
                    const std::vector<imapclient::Flag>& flags) override;

  // The connection failure kept since the last call, cleared by the call.
  base::Error TakeLost();

 private:
  template <typename Op>
  auto keep(const base::Context& ctx, Op op) -> decltype(op());
  // `cause`: the failure that broke the connection, when this call saw it.
  base::Error ensureConnected(const base::Context& ctx, const base::Error& cause);

  imapclient::Client& client_;
  imapclient::ImapAPI& ops_;
  logging::Logger log_;
  ActivityAccumulator& accumulator_;
  base::Error lost_;
  base::Error reconnectFailed_;  // no new attempt until the client is repaired
};

}  // namespace service
