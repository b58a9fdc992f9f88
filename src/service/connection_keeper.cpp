/*
 * Carries the scanner's IMAP commands over one shared connection and repairs that connection when
 * it breaks. Each command takes the lock and hands a lambda to keep, which may run it a second
 * time after a reconnect, or to keepOnce for copies and moves. Both first call ensureConnected,
 * which replaces a broken client and remembers a failed attempt. A connection failure that
 * outlasts these steps stays in lost_ until TakeLost collects it, so a caller can tell it from a
 * fault of the message.
 */
#include "service/connection_keeper.h"

#include <type_traits>
#include <utility>

#include "imapclient/errors.h"

namespace service {

namespace {

// Lets keep and keepOnce treat both kinds of outcome alike: a good result becomes an empty error,
// which tests false.
base::Error errorOf(const base::Error& err) { return err; }
template <typename T>
base::Error errorOf(const base::Result<T>& result) {
  return result.Ok() ? base::Error() : result.Err();
}

}  // namespace

base::Error ConnectionKeeper::ensureConnected(const base::Context& ctx, const base::Error& cause) {
  if (!client_.Broken()) {
    // An intact client ends the memory of a failed attempt, so a later break gets a fresh one.
    reconnectFailed_ = {};
    return {};
  }
  // Without this, each command of a scan would try to reconnect again while the server is down.
  // One failed attempt answers the commands after it, with no new log record or error count, until
  // the client is found intact.
  if (reconnectFailed_) return reconnectFailed_;
  // A cancelled context is returned but not remembered, since no reconnect was tried.
  if (auto err = ctx.Err()) return err;
  if (cause) {
    accumulator_.RecordError();
    log_.Warn("connection failed, reconnecting", {logging::Err(cause)});
  } else {
    log_.Warn("connection failed, reconnecting");
  }
  if (auto err = client_.Reconnect(ctx)) {
    // With a cause given, a failed reconnect counts two errors: the lost connection and the
    // attempt.
    accumulator_.RecordError();
    log_.Error("reconnect failed", {logging::Err(err)});
    reconnectFailed_ = base::Wrap("reconnect", err);
    return reconnectFailed_;
  }
  if (afterReconnect_) {
    if (auto err = afterReconnect_(ctx, client_)) {
      accumulator_.RecordError();
      log_.Error("reconnect failed", {logging::Err(err)});
      reconnectFailed_ = base::Wrap("reconnect", err);
      return reconnectFailed_;
    }
  }
  accumulator_.RecordReconnect();
  log_.Info("reconnected successfully");
  return {};
}

template <typename Op>
std::invoke_result_t<Op> ConnectionKeeper::keep(const base::Context& ctx, Op op) {
  using Outcome = std::invoke_result_t<Op>;
  // A connection that cannot be repaired counts like one lost during the command.
  const base::Error unrepaired = ensureConnected(ctx, {});
  // Without a connection the command is not sent; the repair's error becomes its outcome.
  Outcome result = unrepaired ? Outcome(unrepaired) : op();
  base::Error err = errorOf(result);
  if (!connectionFault(ctx, err)) return result;
  // When the repair before the command has already failed, this returns the remembered failure
  // without another attempt, and that error goes into lost_ below.
  if (!ensureConnected(ctx, err)) {
    result = op();
    err = errorOf(result);
  }
  if (connectionFault(ctx, err)) lost_ = err;
  return result;
}

template <typename Op>
std::invoke_result_t<Op> ConnectionKeeper::keepOnce(const base::Context& ctx, Op op) {
  using Outcome = std::invoke_result_t<Op>;
  const base::Error unrepaired = ensureConnected(ctx, {});
  Outcome result = unrepaired ? Outcome(unrepaired) : op();
  const base::Error err = errorOf(result);
  // The client is left broken here, so the next command starts with the reconnect.
  if (connectionFault(ctx, err)) lost_ = err;
  return result;
}

// A literal beyond the limit is the message's own fault: it fails for good.
bool ConnectionKeeper::connectionFault(const base::Context& ctx, const base::Error& err) {
  // An error on an intact connection, such as a refused command, is the command's own and is not
  // retried. Once the context has ended, a break is neither retried nor kept.
  return err && client_.Broken() && !ctx.Done() && !base::Is(err, imapclient::ErrLiteralTooLarge);
}

base::Result<std::string> ConnectionKeeper::FetchBody(const base::Context& ctx,
                                                      imapclient::UID uid) {
  base::MutexLock lock(mu_);
  return keep(ctx, [&]() REQUIRES(mu_) { return ops_->FetchBody(ctx, uid); });
}

// Tried again only when nothing was handed on, so no body comes twice.
base::Result<size_t> ConnectionKeeper::FetchBodiesAhead(
    const base::Context& ctx, std::span<const imapclient::UID> uids,
    const std::function<void(std::string)>& deliver) {
  base::MutexLock lock(mu_);
  return keep(ctx, [&]() REQUIRES(mu_) { return ops_->FetchBodiesAhead(ctx, uids, deliver); });
}

base::Result<std::map<imapclient::UID, imapclient::BodyStructure>>
ConnectionKeeper::FetchStructures(const base::Context& ctx, std::span<const imapclient::UID> uids) {
  base::MutexLock lock(mu_);
  return keep(ctx, [&]() REQUIRES(mu_) { return ops_->FetchStructures(ctx, uids); });
}

base::Result<imapclient::IMAPAPI::SectionTexts> ConnectionKeeper::FetchSections(
    const base::Context& ctx, std::span<const imapclient::UID> uids,
    const std::vector<std::string>& sections) {
  base::MutexLock lock(mu_);
  return keep(ctx, [&]() REQUIRES(mu_) { return ops_->FetchSections(ctx, uids, sections); });
}

base::Result<std::vector<imapclient::UID>> ConnectionKeeper::SearchUIDs(
    const base::Context& ctx, const imapclient::SearchCriteria& criteria) {
  base::MutexLock lock(mu_);
  return keep(ctx, [&]() REQUIRES(mu_) { return ops_->SearchUIDs(ctx, criteria); });
}

base::Error ConnectionKeeper::Store(const base::Context& ctx, imapclient::UID uid,
                                    imapclient::FlagOp op,
                                    const std::vector<imapclient::Flag>& flags) {
  base::MutexLock lock(mu_);
  return keep(ctx, [&]() REQUIRES(mu_) { return ops_->Store(ctx, uid, op, flags); });
}

base::Result<std::set<imapclient::UID>> ConnectionKeeper::AddFlags(
    const base::Context& ctx, std::span<const imapclient::UID> uids,
    const std::vector<imapclient::Flag>& flags) {
  base::MutexLock lock(mu_);
  return keep(ctx, [&]() REQUIRES(mu_) { return ops_->AddFlags(ctx, uids, flags); });
}

base::Result<imapclient::CopyResult> ConnectionKeeper::CopyUIDs(
    const base::Context& ctx, std::span<const imapclient::UID> uids, std::string_view folder) {
  base::MutexLock lock(mu_);
  return keepOnce(ctx, [&]() REQUIRES(mu_) { return ops_->CopyUIDs(ctx, uids, folder); });
}

base::Result<imapclient::CopyResult> ConnectionKeeper::MoveUIDs(
    const base::Context& ctx, std::span<const imapclient::UID> uids, std::string_view folder) {
  base::MutexLock lock(mu_);
  return keepOnce(ctx, [&]() REQUIRES(mu_) { return ops_->MoveUIDs(ctx, uids, folder); });
}

base::Result<std::vector<imapclient::StoredMessage>> ConnectionKeeper::DescribeUIDs(
    const base::Context& ctx, std::span<const imapclient::UID> uids) {
  base::MutexLock lock(mu_);
  return keep(ctx, [&]() REQUIRES(mu_) { return ops_->DescribeUIDs(ctx, uids); });
}

base::Result<std::vector<imapclient::StoredMessage>> ConnectionKeeper::ReadFolder(
    const base::Context& ctx, std::string_view folder, std::string_view mailbox, bool condstore) {
  base::MutexLock lock(mu_);
  // Listing and selection form one operation: after a reconnect both run again, so success leaves
  // the mailbox selected. If both fail, the listing's error is returned.
  return keep(ctx, [&]() REQUIRES(mu_) -> base::Result<std::vector<imapclient::StoredMessage>> {
    auto listed = client_.FolderInventory(ctx, folder);
    // The mailbox is selected again whatever the listing gave.
    auto selected = client_.Select(ctx, mailbox, condstore);
    if (!listed.Ok()) return listed.Err();
    if (!selected.Ok()) return selected.Err();
    return listed;
  });
}

void ConnectionKeeper::SetAfterReconnect(AfterReconnect hook) {
  base::MutexLock lock(mu_);
  afterReconnect_ = std::move(hook);
}

base::Error ConnectionKeeper::TakeLost() {
  base::MutexLock lock(mu_);
  // This is the latest failure kept; a command that succeeds afterwards does not clear it.
  return std::exchange(lost_, base::Error());
}

}  // namespace service
