/*
 * Exercises base::ChildProcess against real programs, often small /bin/sh scripts whose exit
 * status reports what the child saw. The usual path is to fill SpawnOptions, call Spawn, check the
 * result before dereferencing it, and compare the status from Wait or WaitFor. Tests that change
 * this process's signals, environment or descriptors put them back at the end, because children
 * inherit that state and later tests spawn children too. Cleanup is judged by asking the kernel
 * whether the pid is still a child of this process.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "base/system_error.h"

namespace base {

// Failure messages say "killed by signal 9" rather than the bytes.
void PrintTo(const ExitStatus& status, std::ostream* os) { *os << status.Describe(); }

}  // namespace base

namespace {

using namespace std::chrono_literals;

base::SpawnOptions shell(std::string script) {
  return base::SpawnOptions{.path = "/bin/sh", .args = {"sh", "-c", std::move(script)}};
}

// Whether `pid` is gone for good: neither running nor left as a zombie.
bool fullyGone(pid_t pid) {
  int status;
  // waitpid returns 0 for a running child and the pid for a zombie, which this very call then
  // reaps; ECHILD means there is no such child left. The pid must have been a direct child, or
  // ECHILD would prove nothing.
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Reads until end of file, so on a pipe every write end must be closed first or this blocks.
std::string readAll(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    base::SpawnOptions options;
    base::ExitStatus want;
    std::string_view describe;
  } cases[] = {
      {{.path = "/bin/true"}, {.code = 0}, "exited with status 0"},
      {shell("exit 7"), {.code = 7}, "exited with status 7"},
      {shell("kill -KILL $$"), {.code = -1, .signal = SIGKILL}, "killed by signal 9"},
      {{.path = "/bin/sh", .args = {"custom-name", "-c", "test \"$0\" = custom-name || exit 9"}},
       {.code = 0},
       "exited with status 0"},
  };
  for (auto& c : cases) {
    auto child = base::ChildProcess::Spawn(c.options);
    ASSERT_TRUE(child.Ok()) << child.Err().Message();
    auto status = child->Wait();
    ASSERT_TRUE(status.Ok()) << status.Err().Message();
    EXPECT_EQ(*status, c.want) << c.describe;
    EXPECT_EQ(status->Describe(), c.describe);
    EXPECT_EQ(status->Exited(), c.want.signal == 0) << c.describe;
    // Asking again gives the same answer without touching the reaped id.
    auto again = child->Wait();
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(*again, c.want);
    EXPECT_TRUE(fullyGone(child->Pid()));
  }
}

TEST(ChildProcess, AProgramThatCannotRunIsAnErrorNamingIt) {
  struct Case {
    std::string path;
    std::string want;
    int errnum;
  } cases[] = {
      {"/nonexistent/quorbit", "start /nonexistent/quorbit: No such file or directory", ENOENT},
      {"true", "start true: No such file or directory", ENOENT},  // $PATH is not searched
      {"/etc/passwd", "start /etc/passwd: Permission denied", EACCES},
  };
  for (const auto& c : cases) {
    // A program that can't be executed has to surface as a failed Spawn, not as a child with an
    // exit status such as 127.
    auto child = base::ChildProcess::Spawn({.path = c.path});
    ASSERT_FALSE(child.Ok()) << c.path;
    EXPECT_EQ(child.Err().Message(), c.want);
    EXPECT_EQ(base::ErrnoOf(child.Err()), c.errnum) << c.path;
  }
}

TEST(ChildProcess, ASetupStepThatFailsIsNamed) {
  struct Case {
    base::SpawnOptions options;
    std::string want;
  } cases[] = {
      {{.path = "/bin/true", .fds = {{.parentFd = -1, .childFd = 3}}},
       "posix_spawn_file_actions_adddup2: Bad file descriptor"},
      {{.path = "/bin/true", .closeFrom = -1},
       "posix_spawn_file_actions_addclosefrom_np: "
       "Bad file descriptor"},
      {{.path = "/bin/true", .fds = {{.parentFd = 0, .childFd = -2}}},
       "spawn /bin/true: negative child descriptor -2"},
      {{.path = "/bin/true", .fds = {{.parentFd = 0, .childFd = 7}, {.parentFd = 1, .childFd = 7}}},
       "spawn /bin/true: child descriptor 7 given twice"},
      {{.path = "/bin/true", .socketChildFd = 3, .closeFrom = 3},
       "spawn /bin/true: child descriptor 3 would be closed from 3 on"},
  };
  // The first two cases fail while the spawn actions are being built, the rest on conflicts within
  // the options, such as 3 lying in the range closed from 3 on.
  for (const auto& c : cases) {
    auto child = base::ChildProcess::Spawn(c.options);
    ASSERT_FALSE(child.Ok()) << c.want;
    EXPECT_EQ(child.Err().Message(), c.want);
  }
}

TEST(ChildProcess, TheChildGetsItsSocketEndAtTheAskedNumber) {
  // The child exits with the number it reads back, so a status of 5 proves the socket carried data
  // both ways.
  base::SpawnOptions options = shell("printf hello >&3; read n <&3; exit \"$n\"");
  options.socketChildFd = 3;
  options.closeFrom = 4;
  auto child = base::ChildProcess::Spawn(options);
  ASSERT_TRUE(child.Ok()) << child.Err().Message();
  const int fd = child->Socket().Get();
  ASSERT_GE(fd, 0);
  // Close-on-exec keeps this end out of other children, where a copy would delay end of file for
  // the peer.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  char hello[5];
  ASSERT_EQ(read(fd, hello, sizeof hello), 5);
  EXPECT_EQ(std::string_view(hello, 5), "hello");
  ASSERT_EQ(write(fd, "5\n", 2), 2);
  auto status = child->Wait();
  ASSERT_TRUE(status.Ok());
  EXPECT_EQ(*status, base::ExitStatus{.code = 5});
}

TEST(ChildProcess, TheSocketEndCanBeNonBlocking) {
  base::SpawnOptions options = shell("read n <&3");
  options.socketChildFd = 3;
  options.socketNonBlocking = true;
  auto child = base::ChildProcess::Spawn(options);
  ASSERT_TRUE(child.Ok()) << child.Err().Message();
  char byte;
  // The child sends nothing and waits in its own read, so a blocking socket would hang here. A
  // closed peer would give 0, not -1.
  EXPECT_EQ(read(child->Socket().Get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// Descriptors that are each other's targets: the child must still get each at
// its number, and nothing else beyond closeFrom.
TEST(ChildProcess, MappingsMaySwapDescriptors) {
  // The shell redirects single-digit descriptors only.
  constexpr int kFirst = 7;
  constexpr int kSecond = 8;
  constexpr int kStray = 60;  // not close-on-exec, and must not reach the child
  int one[2];
  int two[2];
  ASSERT_EQ(pipe2(one, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(two, O_CLOEXEC), 0);
  // The pipes may have been given the very numbers the test maps; they move
  // out of the way first.
  for (int* fd : {&one[0], &one[1], &two[0], &two[1]}) {
    const int high = fcntl(*fd, F_DUPFD_CLOEXEC, 20);
    ASSERT_GE(high, 20);
    close(*fd);
    *fd = high;
  }
  // dup2 silently closes whatever holds its target number, so these must be free beforehand.
  for (int fd : {kFirst, kSecond, kStray}) ASSERT_EQ(fcntl(fd, F_GETFD), -1) << fd << " in use";
  // From here 7 writes to pipe one and 8 to pipe two. dup2 leaves the copies without
  // close-on-exec.
  ASSERT_EQ(dup2(one[1], kFirst), kFirst);
  ASSERT_EQ(dup2(two[1], kSecond), kSecond);
  ASSERT_EQ(dup2(one[0], kStray), kStray);
  close(one[1]);
  close(two[1]);

  // After the swap the child's 8 is pipe one and its 7 is pipe two. Descriptor 60 lies past
  // closeFrom, so finding it open makes the script exit 1.
  base::SpawnOptions options = shell(
      "echo to-8 >&8; echo to-7 >&7; "
      "if [ -e /proc/self/fd/60 ]; then exit 1; fi");
  // Done naively in turn, the first copy would overwrite 8 before it was read, and both numbers
  // would end at pipe one.
  options.fds = {{.parentFd = kFirst, .childFd = kSecond},
                 {.parentFd = kSecond, .childFd = kFirst}};
  options.closeFrom = 9;
  auto child = base::ChildProcess::Spawn(options);
  // The parent's write ends have to go before readAll, which would otherwise never see end of
  // file.
  close(kFirst);
  close(kSecond);
  close(kStray);
  ASSERT_TRUE(child.Ok()) << child.Err().Message();
  auto status = child->Wait();
  ASSERT_TRUE(status.Ok());
  EXPECT_EQ(*status, base::ExitStatus{.code = 0});
  EXPECT_EQ(readAll(one[0]), "to-8\n");
  EXPECT_EQ(readAll(two[0]), "to-7\n");
  close(one[0]);
  close(two[0]);
}

TEST(ChildProcess, SignalsAreResetOnlyWhenAsked) {
  // This process ignores SIGTERM and blocks SIGUSR1; a child inherits both
  // unless the handle resets them.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldTerm;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &oldTerm), 0);
  sigset_t usr1;
  sigset_t oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);

  struct Case {
    const char* script;
    bool resetSignals;
    base::ExitStatus want;
  } cases[] = {
      {"kill -TERM $$; exit 3", false, {.code = 3}},
      {"kill -TERM $$; exit 3", true, {.code = -1, .signal = SIGTERM}},
      {"kill -USR1 $$; exit 3", false, {.code = 3}},
      {"kill -USR1 $$; exit 3", true, {.code = -1, .signal = SIGUSR1}},
  };
  // An ignored signal and a blocked mask both survive exec, so without a reset the script outlives
  // its own kill and reaches exit 3. With a reset the default action ends it first.
  for (const auto& c : cases) {
    base::SpawnOptions options = shell(c.script);
    options.resetSignals = c.resetSignals;
    auto child = base::ChildProcess::Spawn(options);
    ASSERT_TRUE(child.Ok()) << child.Err().Message();
    auto status = child->Wait();
    ASSERT_TRUE(status.Ok());
    EXPECT_EQ(*status, c.want) << c.script << (c.resetSignals ? " with reset" : "");
  }

  // A SIGTERM still ignored here would be inherited by the sleep in the kill test, which would
  // then not die from it.
  sigaction(SIGTERM, &oldTerm, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

TEST(ChildProcess, EnvironmentIsThisProcessesUnlessGiven) {
  ASSERT_EQ(setenv("QUORBIT_CHILD_TEST", "inherited", 1), 0);
  struct Case {
    // No value means inherit, while an empty list means an empty environment, where the variable
    // expands to nothing.
    std::optional<std::vector<std::string>> environment;
    const char* want;
  } cases[] = {
      {std::nullopt, "inherited"},
      {std::vector<std::string>{"QUORBIT_CHILD_TEST=given"}, "given"},
      {std::vector<std::string>{}, ""},
  };
  for (const auto& c : cases) {
    base::SpawnOptions options =
        shell(std::string("test \"$QUORBIT_CHILD_TEST\" = '") + c.want + "'");
    options.environment = c.environment;
    auto child = base::ChildProcess::Spawn(options);
    ASSERT_TRUE(child.Ok()) << child.Err().Message();
    auto status = child->Wait();
    ASSERT_TRUE(status.Ok());
    EXPECT_EQ(*status, base::ExitStatus{.code = 0}) << c.want;
  }
  unsetenv("QUORBIT_CHILD_TEST");
}

TEST(ChildProcess, KillWaitForAndProcessGroup) {
  for (bool ownGroup : {false, true}) {
    auto child = base::ChildProcess::Spawn(
        {.path = "/bin/sleep", .args = {"sleep", "30"}, .ownProcessGroup = ownGroup});
    ASSERT_TRUE(child.Ok()) << child.Err().Message();
    EXPECT_EQ(getpgid(child->Pid()), ownGroup ? child->Pid() : getpgrp());

    // Running out of time is not an error: the result is Ok and holds an empty optional. That is
    // why the final status below takes two dereferences.
    auto early = child->WaitFor(20ms);
    ASSERT_TRUE(early.Ok()) << early.Err().Message();
    EXPECT_FALSE(early->has_value());

    EXPECT_FALSE(child->Kill(SIGTERM));
    auto ended = child->WaitFor(10s);
    ASSERT_TRUE(ended.Ok()) << ended.Err().Message();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ(**ended, (base::ExitStatus{.code = -1, .signal = SIGTERM}));
    EXPECT_TRUE(fullyGone(child->Pid()));

    // WaitFor has reaped the pid and the kernel may give it to another process, so the handle has
    // to refuse rather than signal it.
    const base::Error late = child->Kill(SIGTERM);
    EXPECT_EQ(late.Message(), "kill: No such process");
  }
}

TEST(ChildProcess, DroppingAHandleLeavesNoProcessBehind) {
  struct Case {
    const char* name;
    base::SpawnOptions options;
  } cases[] = {
      {"still running", {.path = "/bin/sleep", .args = {"sleep", "30"}}},
      {"already ended", {.path = "/bin/true"}},
  };
  for (const auto& c : cases) {
    pid_t pid;
    {
      auto child = base::ChildProcess::Spawn(c.options);
      ASSERT_TRUE(child.Ok()) << child.Err().Message();
      pid = child->Pid();
      if (c.options.path == "/bin/true") {
        // Let it end and stay a zombie until the handle goes.
        siginfo_t info;
        // WNOWAIT waits for the exit without reaping, leaving the zombie for the handle's
        // destructor to collect.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
      }
      // Moving hands the pid over and leaves -1 behind, so just one of the two destructors has a
      // process to end and reap.
      base::ChildProcess moved = std::move(*child);
      EXPECT_EQ(child->Pid(), -1);
      EXPECT_EQ(moved.Pid(), pid);
    }
    EXPECT_TRUE(fullyGone(pid)) << c.name;
  }
}

TEST(ChildProcess, AnEmptyHandleHasNothingToWaitFor) {
  // A default handle has the same pid, -1, as a moved-from one. Kill must not pass that number on,
  // since kill(-1, sig) signals every process the caller may signal.
  base::ChildProcess none;
  EXPECT_EQ(none.Pid(), -1);
  EXPECT_EQ(none.Wait().Err().Message(), "waitpid: No child processes");
  EXPECT_EQ(none.Kill(SIGKILL).Message(), "kill: No such process");
}

}  // namespace
