#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/scope_guard.h"
#include "imapclient/client.h"
#include "imapclient/conn.h"
#include "imapclient/time_limits.h"

namespace imapclient {

namespace {

// Sends IDLE or NOTIFY SET and reads up to the point where waiting begins.
// Untagged data may come first (a server finishing other news); an EXISTS
// among it sets *exists.
base::Error enterWaitingMode(Conn& c, const base::Context& ctx, const std::string& tag, bool notify,
                             bool* exists) {
  auto bounded = c.WithContextAndLimit(ctx, ExchangeLimit());
  const std::string_view name = notify ? "notify" : "idle";
  const std::string command =
      notify ? fmt::format("{} NOTIFY SET (SELECTED (MessageNew MessageExpunge))", tag)
             : fmt::format("{} IDLE", tag);
  if (auto err = c.WriteLine(command)) return base::Wrap(fmt::format("{} write", name), err);
  for (;;) {
    auto line = c.ReadLine();
    if (!line.Ok()) return base::Wrap(notify ? "notify" : "idle continuation", line.Err());
    Response r = ParseLine(*line);
    if (!notify && IsContinuation(r)) return {};
    if (IsTagged(r, tag)) {
      if (auto err = CheckStatus(r)) return base::Wrap(name, err);
      if (notify) return {};
      return base::Errorf("idle: ended before waiting: {}", *line);
    }
    if (ParseExists(r)) *exists = true;
  }
}

// Reads until an EXISTS arrives, a read fails, or the wait (maxWait, the
// caller's context) ends; the end of the wait sets the connection's deadline
// to now, which ends the read in progress. Reports whether an EXISTS arrived.
bool waitForExists(Conn& c, const base::Context& ctx, base::Clock::duration maxWait) {
  auto [waitCtx, cancelWait] = base::WithTimeout(ctx, maxWait);
  NetConn* raw = &c.Raw();
  auto ending = base::AfterFunc(waitCtx, [raw] { raw->SetDeadline(base::Clock::now()); });
  bool exists = false;
  base::Error readErr;
  for (;;) {
    auto line = c.ReadLine();
    if (!line.Ok()) {
      readErr = line.Err();
      break;
    }
    if (ParseExists(ParseLine(*line))) {
      exists = true;
      break;
    }
  }
  ending.Stop();
  // A read stopped by the end of the wait leaves the stream in step.
  if (readErr && base::Is(readErr, ErrTimeout) && waitCtx.Done()) c.SetBroken(false);
  cancelWait();
  c.SetDeadline(base::Clock::time_point{});
  return exists;
}

// Sends DONE or NOTIFY NONE and reads up to the final completion; an EXISTS
// on the way sets *exists.
base::Error leaveWaitingMode(Conn& c, const base::Context& ctx, const std::string& tag, bool notify,
                             bool* exists) {
  c.SetDeadline(base::Clock::now() + ExchangeLimit());
  const auto clearDeadline = base::OnScopeExit([&c] { c.SetDeadline(base::Clock::time_point{}); });
  std::string leaveTag = tag;
  if (!notify) {
    if (auto err = c.WriteLine("DONE")) return base::Wrap("idle done write", err);
  } else {
    leaveTag = c.NextTag();
    if (auto err = c.WriteLine(fmt::format("{} NOTIFY NONE", leaveTag))) {
      return base::Wrap("notify none write", err);
    }
  }
  for (;;) {
    auto line = c.ReadLine();
    if (!line.Ok()) {
      if (ctx.Done()) return ctx.Err();
      return base::Wrap(notify ? "notify none read" : "idle done read", line.Err());
    }
    Response r = ParseLine(*line);
    if (IsTagged(r, leaveTag)) {
      if (auto err = CheckStatus(r)) return base::Wrap(notify ? "notify" : "idle", err);
      return {};
    }
    if (ParseExists(r)) *exists = true;
  }
}

}  // namespace

template <typename T>
WaitResult<T> Client::wait(const base::Context& ctx, base::Clock::duration maxWait, bool notify) {
  WaitResult<T> result;
  std::string tag = conn_->NextTag();
  bool exists = false;
  if ((result.err = enterWaitingMode(*conn_, ctx, tag, notify, &exists))) return result;
  result.response = T{};
  if (!exists) exists = waitForExists(*conn_, ctx, maxWait);
  result.err = leaveWaitingMode(*conn_, ctx, tag, notify, &exists);
  result.response->newMessages = exists;
  return result;
}

WaitResult<IdleResponse> Client::Idle(const base::Context& ctx, base::Clock::duration maxWait) {
  return wait<IdleResponse>(ctx, maxWait, false);
}

WaitResult<NotifyResponse> Client::Notify(const base::Context& ctx, base::Clock::duration maxWait) {
  return wait<NotifyResponse>(ctx, maxWait, true);
}

}  // namespace imapclient
