#include "base/context.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once, when the context ends
  std::optional<Clock::time_point> deadline;
  std::list<std::function<void(const Error&)>> onDone;  // children and AfterFunc hooks

  bool Done() const { return static_cast<bool>(err); }

  void Cancel(const Error& reason) {
    std::list<std::function<void(const Error&)>> hooks;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = reason;
      hooks.swap(onDone);
    }
    cv.notify_all();
    for (auto& hook : hooks) hook(reason);
  }

  using Registration = std::optional<std::list<std::function<void(const Error&)>>::iterator>;

  // Registers `hook` to run when the state ends; runs it at once if it has.
  // Returns an iterator for removal, or nullopt when it ran at once.
  Registration OnEnd(std::function<void(const Error&)> hook) {
    Error ended;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err) {
        onDone.push_back(std::move(hook));
        return std::prev(onDone.end());
      }
      ended = err;
    }
    hook(ended);
    return std::nullopt;
  }

  // Removes a hook that has not run; safe to call more than once.
  void Forget(Registration& registration) {
    std::lock_guard<std::mutex> lock(mu);
    if (registration && !Done()) onDone.erase(*registration);
    registration.reset();
  }
};

namespace {

// One task fires every deadline, so a deadline costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A context that is gone before its deadline (an IDLE of up to 28
      // minutes that new mail ends after a second) leaves its entry here, and
      // the weak pointer keeps the context's memory until the deadline
      // passes: one entry more for every wait. They are dropped with the
      // next deadline, so only the contexts still alive keep entries.
      std::erase_if(pending_, [](const auto& entry) { return entry.second.expired(); });
      pending_.emplace(when, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // A copy: add may drop the entry while this waits.
      const Clock::time_point due = first->first;
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto state = first->second.lock();
      pending_.erase(first);
      if (state) {
        lock.unlock();
        state->Cancel(ErrDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> pending_;
  bool started_ = false;
};

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->Done();
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, when, [&] { return state_->Done(); });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->Done(); });
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  {
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
  std::weak_ptr<Context::State> weakChild = child;
  // Shared by every copy of the cancel function, so the hook is removed once.
  auto registration = std::make_shared<Context::State::Registration>(
      parent.state_->OnEnd([weakChild](const Error& reason) {
        if (auto c = weakChild.lock()) c->Cancel(reason);
      }));
  std::weak_ptr<Context::State> weakParent = parent.state_;
  auto cancel = [child, weakParent, registration] {
    child->Cancel(ErrCanceled);
    // Detach from the parent so a long-lived parent does not collect hooks.
    if (auto p = weakParent.lock()) p->Forget(*registration);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard<std::mutex> lock(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    ctx.state_->Cancel(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Instance().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

namespace {

struct AfterFuncState {
  std::mutex mu;
  std::condition_variable cv;
  enum { kWaiting, kRunning, kFinished, kStopped } phase = kWaiting;
};

}  // namespace

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> callback) {
  auto shared = std::make_shared<AfterFuncState>();
  auto run = [shared, callback = std::move(callback)](const Error&) {
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->phase != AfterFuncState::kWaiting) return;
      shared->phase = AfterFuncState::kRunning;
    }
    std::thread([shared, callback] {
      callback();
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->phase = AfterFuncState::kFinished;
      }
      shared->cv.notify_all();
    }).detach();
  };
  auto registration = std::make_shared<Context::State::Registration>(ctx.state_->OnEnd(run));
  std::weak_ptr<Context::State> weakCtx = ctx.state_;
  return [shared, weakCtx, registration] {
    std::unique_lock<std::mutex> lock(shared->mu);
    if (shared->phase == AfterFuncState::kWaiting) {
      shared->phase = AfterFuncState::kStopped;
      lock.unlock();
      if (auto c = weakCtx.lock()) c->Forget(*registration);
      return true;
    }
    shared->cv.wait(lock, [&] { return shared->phase != AfterFuncState::kRunning; });
    return false;
  };
}

}  // namespace base
