#include "base/context.h"

#include <list>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  Mutex mu;
  CondVar ended;
  Error err GUARDED_BY(mu);  // set once, when the context ends
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  // Children and AfterFunc hooks.
  std::list<std::function<void(const Error&)>> onDone GUARDED_BY(mu);

  bool Done() const REQUIRES(mu) { return static_cast<bool>(err); }

  // Ends the state and runs its hooks on this thread, without the lock.
  void Cancel(const Error& reason) EXCLUDES(mu) {
    std::list<std::function<void(const Error&)>> hooks;
    {
      MutexLock lock(mu);
      if (err) return;
      err = reason;
      hooks.swap(onDone);
    }
    ended.NotifyAll();
    for (auto& hook : hooks) hook(reason);
  }

  using Registration = std::optional<std::list<std::function<void(const Error&)>>::iterator>;

  // Registers `hook` to run when the state ends; runs it at once if it has.
  // Returns an iterator for removal, or nullopt when it ran at once.
  Registration OnEnd(std::function<void(const Error&)> hook) EXCLUDES(mu) {
    Error endedBy;
    {
      MutexLock lock(mu);
      if (!err) {
        onDone.push_back(std::move(hook));
        return std::prev(onDone.end());
      }
      endedBy = err;
    }
    hook(endedBy);
    return std::nullopt;
  }

  // Removes a hook that has not run; safe to call more than once.
  void Forget(Registration& registration) EXCLUDES(mu) {
    MutexLock lock(mu);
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

  void Add(Clock::time_point when, std::weak_ptr<Context::State> state) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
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
    changed_.NotifyOne();
  }

 private:
  void loop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        changed_.Wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // A copy: add may drop the entry while this waits.
      const Clock::time_point due = first->first;
      if (Clock::now() < due) {
        changed_.WaitUntil(lock, due);
        continue;
      }
      auto state = first->second.lock();
      pending_.erase(first);
      if (state) {
        lock.Unlock();
        state->Cancel(ErrDeadlineExceeded);
        lock.Lock();
      }
    }
  }

  Mutex mu_;
  CondVar changed_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> pending_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

bool Context::Done() const {
  MutexLock lock(state_->mu);
  return state_->Done();
}

Error Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point when) const {
  MutexLock lock(state_->mu);
  while (!state_->Done() && state_->ended.WaitUntil(lock, when)) {
  }
  return state_->Done();
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

void Context::Wait() const {
  MutexLock lock(state_->mu);
  while (!state_->Done()) state_->ended.Wait(lock);
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  {
    MutexLock parentLock(parent.state_->mu);
    MutexLock childLock(child->mu);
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
    MutexLock lock(ctx.state_->mu);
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

struct AfterFuncGuard::State {
  enum class Phase { kWaiting, kRunning, kFinished, kStopped };
  Mutex mu;
  CondVar changed;
  Phase phase GUARDED_BY(mu) = Phase::kWaiting;
  std::weak_ptr<Context::State> ctx;
  Context::State::Registration registration;  // set once, before any Stop
};

AfterFuncGuard::~AfterFuncGuard() { static_cast<void>(Stop()); }

AfterFuncGuard& AfterFuncGuard::operator=(AfterFuncGuard&& other) noexcept {
  if (this != &other) {
    static_cast<void>(Stop());
    state_ = std::move(other.state_);
  }
  return *this;
}

bool AfterFuncGuard::Stop() {
  using Phase = State::Phase;
  if (!state_) return false;
  {
    MutexLock lock(state_->mu);
    if (state_->phase != Phase::kWaiting) {
      while (state_->phase == Phase::kRunning) state_->changed.Wait(lock);
      return false;
    }
    state_->phase = Phase::kStopped;
  }
  if (auto c = state_->ctx.lock()) c->Forget(state_->registration);
  return true;
}

AfterFuncGuard AfterFunc(const Context& ctx, std::function<void()> callback) {
  using Phase = AfterFuncGuard::State::Phase;
  auto shared = std::make_shared<AfterFuncGuard::State>();
  shared->ctx = ctx.state_;
  auto run = [shared, callback = std::move(callback)](const Error&) {
    {
      MutexLock lock(shared->mu);
      if (shared->phase != Phase::kWaiting) return;
      shared->phase = Phase::kRunning;
    }
    callback();
    {
      MutexLock lock(shared->mu);
      shared->phase = Phase::kFinished;
    }
    shared->changed.NotifyAll();
  };
  shared->registration = ctx.state_->OnEnd(std::move(run));
  return AfterFuncGuard(std::move(shared));
}

}  // namespace base
