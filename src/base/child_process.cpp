/*
 * Starts a child with posix_spawn and owns it until it is reaped. Spawn settles the descriptor
 * mappings, turns them and the options into file actions and attributes, and returns an object
 * holding the pid and the parent's end of an optional socket pair. Kill, Wait and WaitFor share
 * pid_, reaped_ and status_: once reaped_ is set, no signal goes to that pid and later waits
 * answer from status_. An object destroyed or assigned over before that kills its child and waits
 * for it.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/system_error.h"

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn_file_actions_t that is destroyed on every return.
class FileActions {
 public:
  FileActions() = default;
  ~FileActions() {
    if (initialised_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  [[nodiscard]] Error Init() {
    if (const int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
      return SystemError("posix_spawn_file_actions_init", rc);
    }
    initialised_ = true;
    return {};
  }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  // Set only after a successful init, because destroying an uninitialised object is undefined.
  bool initialised_ = false;
};

// posix_spawnattr_t that is destroyed on every return.
class SpawnAttributes {
 public:
  SpawnAttributes() = default;
  ~SpawnAttributes() {
    if (initialised_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  [[nodiscard]] Error Init() {
    if (const int rc = posix_spawnattr_init(&attr_); rc != 0) {
      return SystemError("posix_spawnattr_init", rc);
    }
    initialised_ = true;
    return {};
  }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool initialised_ = false;
};

// An error naming `call` when a posix_spawn setup function returned non-zero.
[[nodiscard]] Error checked(const char* call, int rc) {
  return rc == 0 ? Error() : SystemError(call, rc);
}

// Refuses mappings that could not all hold in the child. With closeFrom 3, a mapping to child
// descriptor 5 fails here, since the close runs after the dup2 calls and would undo it.
[[nodiscard]] Error checkMappings(const SpawnOptions& options,
                                  const std::vector<FdMapping>& mappings) {
  std::set<int> targets;
  for (const FdMapping& m : mappings) {
    if (m.childFd < 0)
      return Errorf("spawn {}: negative child descriptor {}", options.path, m.childFd);
    if (!targets.insert(m.childFd).second) {
      return Errorf("spawn {}: child descriptor {} given twice", options.path, m.childFd);
    }
    if (options.closeFrom && m.childFd >= *options.closeFrom) {
      return Errorf("spawn {}: child descriptor {} would be closed from {} on", options.path,
                    m.childFd, *options.closeFrom);
    }
  }
  return {};
}

// The child's dup2 calls run in order, so a source that is also some
// mapping's target could be overwritten before it is copied; and some C
// libraries leave close-on-exec set when a descriptor is mapped onto its own
// number. Such sources are first copied above every target (close-on-exec,
// kept open in `copies` until the spawn is done).
[[nodiscard]] Error moveCollidingSources(std::vector<FdMapping>& mappings,
                                         std::vector<UniqueFd>& copies) {
  // One past the highest target, so a copy can never land on a number that a later dup2
  // overwrites. For 5 to 3 and 3 to 4, it is 5: source 3 is copied to 5 or higher before the first
  // dup2 replaces it.
  int above = 0;
  std::set<int> targets;
  for (const FdMapping& m : mappings) {
    targets.insert(m.childFd);
    above = std::max(above, m.childFd + 1);
  }
  for (FdMapping& m : mappings) {
    if (!targets.contains(m.parentFd)) continue;
    UniqueFd copy(fcntl(m.parentFd, F_DUPFD_CLOEXEC, above));
    if (!copy) return SystemError("fcntl F_DUPFD_CLOEXEC");
    // The number stays valid when the owner moves into `copies`, which closes it only after the
    // spawn.
    m.parentFd = copy.Get();
    copies.push_back(std::move(copy));
  }
  return {};
}

[[nodiscard]] Error setUpActions(const SpawnOptions& options,
                                 const std::vector<FdMapping>& mappings, FileActions& actions) {
  if (Error err = actions.Init()) return err;
  for (const FdMapping& m : mappings) {
    if (Error err =
            checked("posix_spawn_file_actions_adddup2",
                    posix_spawn_file_actions_adddup2(actions.Get(), m.parentFd, m.childFd))) {
      return err;
    }
  }
  // Added last, as the actions run in order: sources at or above closeFrom must still be open when
  // they are copied.
  if (options.closeFrom) {
    return checked("posix_spawn_file_actions_addclosefrom_np",
                   posix_spawn_file_actions_addclosefrom_np(actions.Get(), *options.closeFrom));
  }
  return {};
}

[[nodiscard]] Error setUpAttributes(const SpawnOptions& options, SpawnAttributes& attr) {
  if (Error err = attr.Init()) return err;
  short flags = 0;
  // Blocked and ignored signals survive exec, so without this a child of a parent that blocks
  // SIGTERM would not react to it.
  if (options.resetSignals) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (Error err =
            checked("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(attr.Get(), &none))) {
      return err;
    }
    if (Error err = checked("posix_spawnattr_setsigdefault",
                            posix_spawnattr_setsigdefault(attr.Get(), &all))) {
      return err;
    }
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  // Group 0 means a new group whose id is the child's own pid.
  if (options.ownProcessGroup) {
    if (Error err =
            checked("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(attr.Get(), 0))) {
      return err;
    }
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // posix_spawn ignores the mask, defaults and group set above unless their flags are set here.
  return checked("posix_spawnattr_setflags", posix_spawnattr_setflags(attr.Get(), flags));
}

// Pointers into `strings` ending with a null pointer, as exec wants them.
std::vector<char*> pointerList(std::vector<std::string>& strings) {
  std::vector<char*> list;
  list.reserve(strings.size() + 1);
  for (std::string& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

// waitpid for `pid`, repeated when interrupted.
pid_t waitFor(pid_t pid, int* status, int flags) {
  pid_t rc;
  do {
    rc = ::waitpid(pid, status, flags);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

// A child that exits with 3 gives code 3 and signal 0; one killed by SIGKILL gives code -1 and
// signal 9.
ExitStatus ExitStatus::FromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
}

std::string ExitStatus::Describe() const {
  if (!Exited()) return "killed by signal " + std::to_string(signal);
  return "exited with status " + std::to_string(code);
}

Result<ChildProcess> ChildProcess::Spawn(const SpawnOptions& options) {
  std::vector<FdMapping> mappings;
  UniqueFd parentEnd;
  UniqueFd childEnd;
  if (options.socketChildFd) {
    int sv[2];
    // Close-on-exec on both ends keeps them out of other children; the dup2 onto the child's
    // number yields a descriptor without that flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return SystemError("socketpair");
    }
    parentEnd.Reset(sv[0]);
    // The parent's copy of this end closes when Spawn returns, so the parent can see end of file
    // once the child's side is closed.
    childEnd.Reset(sv[1]);
    mappings.push_back({childEnd.Get(), *options.socketChildFd});
  }
  mappings.insert(mappings.end(), options.fds.begin(), options.fds.end());
  if (Error err = checkMappings(options, mappings)) return err;
  // Must outlive the posix_spawn call, as the mappings now refer to these descriptors by number.
  std::vector<UniqueFd> copies;
  if (Error err = moveCollidingSources(mappings, copies)) return err;

  FileActions actions;
  if (Error err = setUpActions(options, mappings, actions)) return err;
  SpawnAttributes attr;
  if (Error err = setUpAttributes(options, attr)) return err;

  std::vector<std::string> args = options.args;
  if (args.empty()) args.push_back(options.path);
  std::vector<char*> argv = pointerList(args);
  std::vector<std::string> env;
  std::vector<char*> envp;
  // An environment that is given but empty starts the child with no variables; one not given
  // passes on the parent's.
  if (options.environment) {
    env = *options.environment;
    envp = pointerList(env);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.path.c_str(), actions.Get(), attr.Get(), argv.data(),
                               options.environment ? envp.data() : environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return SystemError("start " + options.path, rc);
  // Owned from here on, so an fcntl failure below kills and reaps the child instead of leaking it.
  ChildProcess child(pid, std::move(parentEnd));
  if (options.socketNonBlocking) {
    const int fd = child.socket_.Get();
    // Affects the parent's end only: each end of the pair has its own status flags.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return SystemError("fcntl");
  }
  return child;
}

ChildProcess::~ChildProcess() { killAndReap(); }

// The source is left with pid_ -1, so its destructor does not kill the child that moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      socket_(std::move(other.socket_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  // The child held so far must be gone before its pid is overwritten, or nothing could reap it.
  killAndReap();
  pid_ = std::exchange(other.pid_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  status_ = std::exchange(other.status_, std::nullopt);
  socket_ = std::move(other.socket_);
  return *this;
}

// Blocks until the child is gone. Until it is reaped, even a dead child keeps its pid, so the kill
// cannot hit another process.
void ChildProcess::killAndReap() {
  if (pid_ < 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (waitFor(pid_, &status, 0) == pid_) status_ = ExitStatus::FromWaitStatus(status);
  reaped_ = true;
}

Error ChildProcess::Kill(int signal) {
  // Once reaped, the id may already belong to another process.
  if (pid_ < 0 || reaped_) return SystemError("kill", ESRCH);
  if (::kill(pid_, signal) != 0) return SystemError("kill");
  return {};
}

// Blocks until the child ends, then keeps the status, so repeated calls return the same result.
Result<ExitStatus> ChildProcess::Wait() {
  if (pid_ < 0) return SystemError("waitpid", ECHILD);
  if (!reaped_) {
    int status = 0;
    if (waitFor(pid_, &status, 0) != pid_) {
      const int errnum = errno;
      // ECHILD: someone else reaped it; the id must not be signalled again.
      if (errnum == ECHILD) reaped_ = true;
      return SystemError("waitpid", errnum);
    }
    reaped_ = true;
    status_ = ExitStatus::FromWaitStatus(status);
  }
  // Reaped without a known status, as after the ECHILD case above.
  if (!status_) return SystemError("waitpid", ECHILD);
  return *status_;
}

// Returns an empty optional on timeout and leaves the child running; a timeout of zero only
// checks.
Result<std::optional<ExitStatus>> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ < 0 || reaped_) {
    Result<ExitStatus> status = Wait();
    if (!status.Ok()) return status.Err();
    return std::optional<ExitStatus>(*status);
  }
  // A pidfd becomes readable when the process ends, without reaping it.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd) return SystemError("pidfd_open");
  // Fixed once, so interrupted polls do not extend the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of timing out early. A passed deadline is
    // clamped to 0, because a negative timeout would make poll wait forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pidfd.Get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) break;
    if (n == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return SystemError("poll");
  }
  // The child has ended, so this reaps it without a further wait.
  Result<ExitStatus> status = Wait();
  if (!status.Ok()) return status.Err();
  return std::optional<ExitStatus>(*status);
}

}  // namespace base
