#include "service/connection_keeper.h"

#include <utility>

#include "imapclient/errors.h"

namespace service {

namespace {

base::Error errorOf(const base::Error& err) { return err; }
template <typename T>
base::Error errorOf(const base::Result<T>& result) {
  return result.Ok() ? base::Error() : result.Err();
}

}  // namespace

base::Error ConnectionKeeper::ensureConnected(const base::Context& ctx, const base::Error& cause) {
  if (!client_.Broken()) {
    reconnectFailed_ = {};
    return {};
  }
  if (reconnectFailed_) return reconnectFailed_;
  if (auto err = ctx.Err()) return err;
  if (cause) {
    accumulator_.RecordError();
    log_.Warn("connection failed, reconnecting", {logging::Err(cause)});
  } else {
    log_.Warn("connection failed, reconnecting");
  }
  if (auto err = client_.Reconnect(ctx)) {
    accumulator_.RecordError();
    log_.Error("reconnect failed", {logging::Err(err)});
    reconnectFailed_ = base::Wrap("reconnect", err);
    return reconnectFailed_;
  }
  accumulator_.RecordReconnect();
  log_.Info("reconnected successfully");
  return {};
}

template <typename Op>
auto ConnectionKeeper::keep(const base::Context& ctx, Op op) -> decltype(op()) {
  auto result = [&]() -> decltype(op()) {
    if (auto err = ensureConnected(ctx, {})) return err;
    return op();
  }();
  base::Error err = errorOf(result);
  // A literal beyond the limit is the message's own fault: it fails for good.
  const auto connectionFault = [&] {
    return err && client_.Broken() && !ctx.Done() && !base::Is(err, imapclient::ErrLiteralTooLarge);
  };
  if (!connectionFault()) return result;
  if (!ensureConnected(ctx, err)) {
    result = op();
    err = errorOf(result);
  }
  if (connectionFault()) lost_ = err;
  return result;
}

base::Result<std::string> ConnectionKeeper::FetchBody(const base::Context& ctx,
                                                      imapclient::UID uid) {
  return keep(ctx, [&] { return ops_.FetchBody(ctx, uid); });
}

// Tried again only when nothing was handed on, so no body comes twice.
base::Result<size_t> ConnectionKeeper::FetchBodiesAhead(
    const base::Context& ctx, std::span<const imapclient::UID> uids,
    const std::function<void(std::string)>& deliver) {
  return keep(ctx, [&] { return ops_.FetchBodiesAhead(ctx, uids, deliver); });
}

base::Result<std::vector<imapclient::UID>> ConnectionKeeper::SearchUIDs(
    const base::Context& ctx, const imapclient::SearchCriteria& criteria) {
  return keep(ctx, [&] { return ops_.SearchUIDs(ctx, criteria); });
}

base::Error ConnectionKeeper::Store(const base::Context& ctx, imapclient::UID uid,
                                    imapclient::FlagOp op,
                                    const std::vector<imapclient::Flag>& flags) {
  return keep(ctx, [&] { return ops_.Store(ctx, uid, op, flags); });
}

base::Error ConnectionKeeper::TakeLost() { return std::exchange(lost_, base::Error()); }

}  // namespace service
