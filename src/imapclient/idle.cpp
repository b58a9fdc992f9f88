#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "imapclient/client.h"
#include "imapclient/conn.h"
#include "imapclient/time_limits.h"

namespace imapclient {

namespace {

// Sends IDLE or NOTIFY SET and reads up to the point where waiting begins.
// Untagged data may come first (a server finishing other news); an EXISTS
// among it sets *exists.
base::Error enterWaitingMode(conn& c, const base::Context& ctx, const std::string& tag, bool notify,
                             bool* exists) {
  auto bounded = c.withContextAndLimit(ctx, exchangeLimit());
  const std::string_view name = notify ? "notify" : "idle";
  const std::string command =
      notify ? fmt::format("{} NOTIFY SET (SELECTED (MessageNew MessageExpunge))", tag)
             : fmt::format("{} IDLE", tag);
  if (auto err = c.writeLine(command)) return base::Wrap(fmt::format("{} write", name), err);
  for (;;) {
    auto line = c.readLine();
    if (!line.ok()) return base::Wrap(notify ? "notify" : "idle continuation", line.error());
    response r = parseLine(*line);
    if (!notify && isContinuation(r)) return {};
    if (isTagged(r, tag)) {
      if (auto err = checkStatus(r)) return base::Wrap(name, err);
      if (notify) return {};
      return base::Errorf("idle: ended before waiting: {}", *line);
    }
    if (parseExists(r)) *exists = true;
  }
}

// Hands the connection to a reader task until an EXISTS arrives, a read
// fails, or the wait (maxWait, the caller's context) ends; then the deadline
// stops the reader. Reports whether an EXISTS arrived.
bool waitForExists(conn& c, const base::Context& ctx, base::Clock::duration maxWait) {
  auto [waitCtx, cancelWait] = base::WithTimeout(ctx, maxWait);
  std::atomic<bool> exists{false};
  base::Error readErr;
  std::thread reader([&c, &exists, &readErr] {
    for (;;) {
      auto line = c.readLine();
      if (!line.ok()) {
        readErr = line.error();
        return;
      }
      if (parseExists(parseLine(*line))) {
        exists = true;
        return;
      }
    }
  });
  NetConn* raw = &c.raw();
  auto stop = base::AfterFunc(waitCtx, [raw] { raw->SetDeadline(base::Clock::now()); });
  reader.join();
  stop();
  // A read stopped by the end of the wait leaves the stream in step.
  if (readErr && base::Is(readErr, ErrTimeout) && waitCtx.Done()) c.setBroken(false);
  cancelWait();
  c.setDeadline(base::Clock::time_point{});
  return exists;
}

// Sends DONE or NOTIFY NONE and reads up to the final completion; an EXISTS
// on the way sets *exists.
base::Error leaveWaitingMode(conn& c, const base::Context& ctx, const std::string& tag, bool notify,
                             bool* exists) {
  c.setDeadline(base::Clock::now() + exchangeLimit());
  struct clearDeadline {
    conn& c;
    ~clearDeadline() { c.setDeadline(base::Clock::time_point{}); }
  } clear{c};
  std::string leaveTag = tag;
  if (!notify) {
    if (auto err = c.writeLine("DONE")) return base::Wrap("idle done write", err);
  } else {
    leaveTag = c.nextTag();
    if (auto err = c.writeLine(fmt::format("{} NOTIFY NONE", leaveTag))) {
      return base::Wrap("notify none write", err);
    }
  }
  for (;;) {
    auto line = c.readLine();
    if (!line.ok()) {
      if (ctx.Done()) return ctx.Err();
      return base::Wrap(notify ? "notify none read" : "idle done read", line.error());
    }
    response r = parseLine(*line);
    if (isTagged(r, leaveTag)) {
      if (auto err = checkStatus(r)) return base::Wrap(notify ? "notify" : "idle", err);
      return {};
    }
    if (parseExists(r)) *exists = true;
  }
}

}  // namespace

template <typename T>
WaitResult<T> Client::wait(const base::Context& ctx, base::Clock::duration maxWait, bool notify) {
  WaitResult<T> result;
  std::string tag = conn_->nextTag();
  bool exists = false;
  if ((result.err = enterWaitingMode(*conn_, ctx, tag, notify, &exists))) return result;
  result.response = T{};
  if (!exists) exists = waitForExists(*conn_, ctx, maxWait);
  result.err = leaveWaitingMode(*conn_, ctx, tag, notify, &exists);
  result.response->NewMessages = exists;
  return result;
}

WaitResult<IdleResponse> Client::Idle(const base::Context& ctx, base::Clock::duration maxWait) {
  return wait<IdleResponse>(ctx, maxWait, false);
}

WaitResult<NotifyResponse> Client::Notify(const base::Context& ctx, base::Clock::duration maxWait) {
  return wait<NotifyResponse>(ctx, maxWait, true);
}

}  // namespace imapclient
