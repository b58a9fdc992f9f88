#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "imapclient/client.h"
#include "imapclient/conn.h"

namespace imapclient {

namespace {

// Entering and leaving the waiting mode must not hang on a server that
// stopped answering.
constexpr auto kExchangeTimeout = std::chrono::minutes(2);

// Removes the connection's deadline on every way out.
struct deadlineGuard {
  conn& c;
  ~deadlineGuard() { c.setDeadline(base::Clock::time_point{}); }
};

}  // namespace

template <typename T>
WaitResult<T> Client::wait(const base::Context& ctx, base::Clock::duration maxWait, bool notify) {
  const std::string_view name = notify ? "notify" : "idle";
  WaitResult<T> result;
  std::string tag = conn_->nextTag();
  // Entering is bounded like leaving, and by the caller's context.
  std::optional<conn::watch> entering;
  entering.emplace(*conn_, ctx, kExchangeTimeout);
  if (!notify) {
    if (auto err = conn_->writeLine(fmt::format("{} IDLE", tag))) {
      result.err = base::Wrap("idle write", err);
      return result;
    }
    auto line = conn_->readLine();
    if (!line.ok()) {
      result.err = base::Wrap("idle continuation", line.error());
      return result;
    }
    if (!isContinuation(parseLine(*line))) {
      result.err = base::Errorf("idle: expected continuation, got: {}", *line);
      return result;
    }
  } else {
    auto line = fmt::format("{} NOTIFY SET (SELECTED (MessageNew MessageExpunge))", tag);
    if (auto err = conn_->writeLine(line)) {
      result.err = base::Wrap("notify write", err);
      return result;
    }
    auto done = conn_->readTagged(ctx, tag);
    if (!done.ok()) {
      result.err = base::Wrap("notify", done.error());
      return result;
    }
    if (auto err = checkStatus(*done)) {
      result.err = base::Wrap("notify", err);
      return result;
    }
  }

  entering.reset();
  result.response = T{};
  {
    auto [waitCtx, cancelWait] = base::WithTimeout(ctx, maxWait);
    std::atomic<bool> exists{false};
    // The reader owns the connection until it finishes; the calling task
    // ends it only through the deadline.
    std::thread reader([this, &exists] {
      for (;;) {
        auto line = conn_->readLine();
        if (!line.ok()) return;
        if (parseExists(parseLine(*line))) {
          exists = true;
          return;
        }
      }
    });
    NetConn* raw = &conn_->raw();
    auto stop = base::AfterFunc(waitCtx, [raw] { raw->SetDeadline(base::Clock::now()); });
    reader.join();
    stop();
    cancelWait();
    conn_->setDeadline(base::Clock::time_point{});
    if (exists) result.response->NewMessages = true;
  }

  deadlineGuard guard{*conn_};
  conn_->setDeadline(base::Clock::now() + kExchangeTimeout);
  std::string leaveTag = tag;
  if (!notify) {
    if (auto err = conn_->writeLine("DONE")) {
      result.err = base::Wrap("idle done write", err);
      return result;
    }
  } else {
    leaveTag = conn_->nextTag();
    if (auto err = conn_->writeLine(fmt::format("{} NOTIFY NONE", leaveTag))) {
      result.err = base::Wrap("notify none write", err);
      return result;
    }
  }
  for (;;) {
    auto line = conn_->readLine();
    if (!line.ok()) {
      if (ctx.Done()) {
        result.err = ctx.Err();
      } else {
        result.err = base::Wrap(notify ? "notify none read" : "idle done read", line.error());
      }
      return result;
    }
    response r = parseLine(*line);
    if (isTagged(r, leaveTag)) {
      if (auto err = checkStatus(r)) result.err = base::Wrap(name, err);
      return result;
    }
    if (parseExists(r)) result.response->NewMessages = true;
  }
}

WaitResult<IdleResponse> Client::Idle(const base::Context& ctx, base::Clock::duration maxWait) {
  return wait<IdleResponse>(ctx, maxWait, false);
}

WaitResult<NotifyResponse> Client::Notify(const base::Context& ctx, base::Clock::duration maxWait) {
  return wait<NotifyResponse>(ctx, maxWait, true);
}

}  // namespace imapclient
