#pragma once

// A handle on a child process started with posix_spawn, so that starting,
// waiting for and ending a helper process is written once, every setup step
// is checked, and no child is left behind as a zombie.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace base {

// A descriptor of this process that the child gets as number childFd.
struct FdMapping {
  int parentFd = -1;
  int childFd = -1;
};

struct SpawnOptions {
  std::string path = {};               // run as given, never searched in $PATH
  std::vector<std::string> args = {};  // argv including argv[0]; empty means {Path}
  // "NAME=value" entries; none means this process's environment.
  std::optional<std::vector<std::string>> environment = {};
  // With a number: a connected Unix stream socket pair, one end kept by the
  // handle (close-on-exec), the other given to the child as this number.
  std::optional<int> socketChildFd = {};
  bool socketNonBlocking = false;   // the handle's end in non-blocking mode
  std::vector<FdMapping> fds = {};  // given after the socket; any order works
  // With a number: the child closes every descriptor from it on, after the
  // mappings; it must lie above every childFd.
  std::optional<int> closeFrom = {};
  // The child starts with no signal blocked and every signal at its default
  // action, whatever this process blocks or ignores.
  bool resetSignals = false;
  // The child leads a process group of its own, so that signals a terminal
  // sends to this process's group do not reach it.
  bool ownProcessGroup = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // its exit status, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0

  static ExitStatus FromWaitStatus(int status);
  bool Exited() const { return signal == 0; }
  // "exited with status 3" or "killed by signal 9".
  std::string Describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// Owns one child process and this process's end of its socket. Move-only.
// Destroying a handle whose child was not waited for kills the child with
// SIGKILL and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child. A failed setup step gives "<call>: <reason>"; a failure
  // to run the program gives "start <Path>: <reason>" (ErrnoOf tells which).
  [[nodiscard]] static Result<ChildProcess> Spawn(const SpawnOptions& options);

  // The child's process id (kept after it was reaped), or -1 for no child.
  pid_t Pid() const { return pid_; }
  // This process's end of the socket; empty without socketChildFd.
  UniqueFd& Socket() { return socket_; }

  // Sends `signal` to the child; "kill: No such process" once it was reaped.
  [[nodiscard]] Error Kill(int signal);

  // Waits for the child to end and reaps it; again gives the same status.
  [[nodiscard]] Result<ExitStatus> Wait();

  // Waits at most `timeout` for the child to end; none if it is still
  // running then.
  [[nodiscard]] Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

 private:
  ChildProcess(pid_t pid, UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
  void killAndReap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;  // set when reaped_ and waitpid told it
  UniqueFd socket_;
};

}  // namespace base
