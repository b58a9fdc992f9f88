#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "imapclient/client.h"
#include "imapclient/imap_api.h"
#include "log/log.h"
#include "service/activity.h"

namespace service {

// The mailbox loop's IMAP client, owned here behind one lock, and the
// scanner's IMAP operations over it. A broken
// connection is replaced before the next command, and a command cut off by
// a broken connection is tried once more on a fresh one. When that fails as
// well, the failure is kept: the message was not examined because of the
// connection, not its content, so the resume point must not pass it.
// Failures and reconnects count in the heartbeat like those of the wait.
// A copy or move is never sent twice: cut off, it may have been done, which
// only the folder tells (see scanner::FolderContents).
//
// Safe to call from several threads: a full scan reads ahead on threads of
// its own while the scan tags, and each command holds the keeper's lock, so
// commands never interleave on the connection. The mailbox loop's own
// commands (select, wait, noop, reconnect) reach the client only through
// WithClient, under the same lock.
class ConnectionKeeper : public imapclient::IMAPAPI {
 public:
  // Makes the operations that carry the scanner's commands out over the
  // keeper's own client.
  using OpsOver = std::function<std::unique_ptr<imapclient::IMAPAPI>(imapclient::Client&)>;
  // Runs after a reconnect made here, with the lock held.
  using AfterReconnect = std::function<base::Error(const base::Context&, imapclient::Client&)>;

  ConnectionKeeper(imapclient::Client client, const OpsOver& opsOver, const logging::Logger& logger,
                   ActivityAccumulator& accumulator)
      : client_(std::move(client)),
        ops_(opsOver(client_)),
        log_(logger),
        accumulator_(accumulator) {}

  // Runs `use` with the client, holding the lock for all of it. `use` keeps
  // no reference to the client and does not call the keeper (the lock is not
  // recursive). An IDLE may hold the lock for its whole wait: no scan runs
  // then, and the context ends it.
  template <typename Use>
  std::invoke_result_t<Use&, imapclient::Client&> WithClient(Use&& use) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return use(client_);
  }

  base::Result<std::string> FetchBody(const base::Context& ctx, imapclient::UID uid)
      EXCLUDES(mu_) override;
  base::Result<size_t> FetchBodiesAhead(const base::Context& ctx,
                                        std::span<const imapclient::UID> uids,
                                        const std::function<void(std::string)>& deliver)
      EXCLUDES(mu_) override;
  base::Result<std::map<imapclient::UID, imapclient::BodyStructure>> FetchStructures(
      const base::Context& ctx, std::span<const imapclient::UID> uids) EXCLUDES(mu_) override;
  base::Result<SectionTexts> FetchSections(const base::Context& ctx,
                                           std::span<const imapclient::UID> uids,
                                           const std::vector<std::string>& sections)
      EXCLUDES(mu_) override;
  base::Result<std::vector<imapclient::UID>> SearchUIDs(const base::Context& ctx,
                                                        const imapclient::SearchCriteria& criteria)
      EXCLUDES(mu_) override;
  base::Error Store(const base::Context& ctx, imapclient::UID uid, imapclient::FlagOp op,
                    const std::vector<imapclient::Flag>& flags) EXCLUDES(mu_) override;
  base::Result<std::set<imapclient::UID>> AddFlags(const base::Context& ctx,
                                                   std::span<const imapclient::UID> uids,
                                                   const std::vector<imapclient::Flag>& flags)
      EXCLUDES(mu_) override;

  base::Result<imapclient::CopyResult> CopyUIDs(const base::Context& ctx,
                                                std::span<const imapclient::UID> uids,
                                                std::string_view folder) EXCLUDES(mu_) override;
  base::Result<imapclient::CopyResult> MoveUIDs(const base::Context& ctx,
                                                std::span<const imapclient::UID> uids,
                                                std::string_view folder) EXCLUDES(mu_) override;

  base::Result<std::vector<imapclient::StoredMessage>> DescribeUIDs(
      const base::Context& ctx, std::span<const imapclient::UID> uids) EXCLUDES(mu_) override;

  // The messages of `folder` (Client::FolderInventory), then `mailbox`
  // selected again, with CONDSTORE as given.
  base::Result<std::vector<imapclient::StoredMessage>> ReadFolder(const base::Context& ctx,
                                                                  std::string_view folder,
                                                                  std::string_view mailbox,
                                                                  bool condstore) EXCLUDES(mu_);

  // Runs after each reconnect made here, before the command goes on, with
  // the keeper's lock held: it may use the client it is given, not the
  // keeper. Its failure counts as the reconnect's.
  void SetAfterReconnect(AfterReconnect hook) EXCLUDES(mu_);

  // The connection failure kept since the last call, cleared by the call.
  base::Error TakeLost() EXCLUDES(mu_);

 private:
  base::Mutex mu_;  // held for each command, from the first write to the completion
  template <typename Op>
  std::invoke_result_t<Op> keep(const base::Context& ctx, Op op) REQUIRES(mu_);
  // Like keep, but never runs `op` twice.
  template <typename Op>
  std::invoke_result_t<Op> keepOnce(const base::Context& ctx, Op op) REQUIRES(mu_);
  bool connectionFault(const base::Context& ctx, const base::Error& err) REQUIRES(mu_);
  // `cause`: the failure that broke the connection, when this call saw it.
  base::Error ensureConnected(const base::Context& ctx, const base::Error& cause) REQUIRES(mu_);

  imapclient::Client client_ GUARDED_BY(mu_);
  const std::unique_ptr<imapclient::IMAPAPI> ops_ PT_GUARDED_BY(mu_);  // over client_
  const logging::Logger log_;
  ActivityAccumulator& accumulator_;
  base::Error lost_ GUARDED_BY(mu_);
  base::Error reconnectFailed_ GUARDED_BY(mu_);  // no new attempt until the client is repaired
  AfterReconnect afterReconnect_ GUARDED_BY(mu_);
};

}  // namespace service
