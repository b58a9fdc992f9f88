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
  return base::SpawnOptions{.Path = "/bin/sh", .Args = {"sh", "-c", std::move(script)}};
}

// Whether `pid` is gone for good: neither running nor left as a zombie.
bool fullyGone(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::string readAll(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    base::SpawnOptions Options;
    base::ExitStatus Want;
    std::string_view Describe;
  } cases[] = {
      {{.Path = "/bin/true"}, {.Code = 0}, "exited with status 0"},
      {shell("exit 7"), {.Code = 7}, "exited with status 7"},
      {shell("kill -KILL $$"), {.Code = -1, .Signal = SIGKILL}, "killed by signal 9"},
      {{.Path = "/bin/sh", .Args = {"custom-name", "-c", "test \"$0\" = custom-name || exit 9"}},
       {.Code = 0},
       "exited with status 0"},
  };
  for (auto& c : cases) {
    auto child = base::ChildProcess::Spawn(c.Options);
    ASSERT_TRUE(child.Ok()) << child.Err().Message();
    auto status = child->Wait();
    ASSERT_TRUE(status.Ok()) << status.Err().Message();
    EXPECT_EQ(*status, c.Want) << c.Describe;
    EXPECT_EQ(status->Describe(), c.Describe);
    EXPECT_EQ(status->Exited(), c.Want.Signal == 0) << c.Describe;
    // Asking again gives the same answer without touching the reaped id.
    auto again = child->Wait();
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(*again, c.Want);
    EXPECT_TRUE(fullyGone(child->Pid()));
  }
}

TEST(ChildProcess, AProgramThatCannotRunIsAnErrorNamingIt) {
  struct Case {
    std::string Path;
    std::string Want;
    int Errnum;
  } cases[] = {
      {"/nonexistent/quorbit", "start /nonexistent/quorbit: No such file or directory", ENOENT},
      {"true", "start true: No such file or directory", ENOENT},  // $PATH is not searched
      {"/etc/passwd", "start /etc/passwd: Permission denied", EACCES},
  };
  for (const auto& c : cases) {
    auto child = base::ChildProcess::Spawn({.Path = c.Path});
    ASSERT_FALSE(child.Ok()) << c.Path;
    EXPECT_EQ(child.Err().Message(), c.Want);
    EXPECT_EQ(base::ErrnoOf(child.Err()), c.Errnum) << c.Path;
  }
}

TEST(ChildProcess, ASetupStepThatFailsIsNamed) {
  struct Case {
    base::SpawnOptions Options;
    std::string Want;
  } cases[] = {
      {{.Path = "/bin/true", .Fds = {{.ParentFd = -1, .ChildFd = 3}}},
       "posix_spawn_file_actions_adddup2: Bad file descriptor"},
      {{.Path = "/bin/true", .CloseFrom = -1},
       "posix_spawn_file_actions_addclosefrom_np: "
       "Bad file descriptor"},
      {{.Path = "/bin/true", .Fds = {{.ParentFd = 0, .ChildFd = -2}}},
       "spawn /bin/true: negative child descriptor -2"},
      {{.Path = "/bin/true", .Fds = {{.ParentFd = 0, .ChildFd = 7}, {.ParentFd = 1, .ChildFd = 7}}},
       "spawn /bin/true: child descriptor 7 given twice"},
      {{.Path = "/bin/true", .SocketChildFd = 3, .CloseFrom = 3},
       "spawn /bin/true: child descriptor 3 would be closed from 3 on"},
  };
  for (const auto& c : cases) {
    auto child = base::ChildProcess::Spawn(c.Options);
    ASSERT_FALSE(child.Ok()) << c.Want;
    EXPECT_EQ(child.Err().Message(), c.Want);
  }
}

TEST(ChildProcess, TheChildGetsItsSocketEndAtTheAskedNumber) {
  base::SpawnOptions options = shell("printf hello >&3; read n <&3; exit \"$n\"");
  options.SocketChildFd = 3;
  options.CloseFrom = 4;
  auto child = base::ChildProcess::Spawn(options);
  ASSERT_TRUE(child.Ok()) << child.Err().Message();
  const int fd = child->Socket().Get();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  char hello[5];
  ASSERT_EQ(read(fd, hello, sizeof hello), 5);
  EXPECT_EQ(std::string_view(hello, 5), "hello");
  ASSERT_EQ(write(fd, "5\n", 2), 2);
  auto status = child->Wait();
  ASSERT_TRUE(status.Ok());
  EXPECT_EQ(*status, base::ExitStatus{.Code = 5});
}

TEST(ChildProcess, TheSocketEndCanBeNonBlocking) {
  base::SpawnOptions options = shell("read n <&3");
  options.SocketChildFd = 3;
  options.SocketNonBlocking = true;
  auto child = base::ChildProcess::Spawn(options);
  ASSERT_TRUE(child.Ok()) << child.Err().Message();
  char byte;
  EXPECT_EQ(read(child->Socket().Get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// Descriptors that are each other's targets: the child must still get each at
// its number, and nothing else beyond CloseFrom.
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
  for (int fd : {kFirst, kSecond, kStray}) ASSERT_EQ(fcntl(fd, F_GETFD), -1) << fd << " in use";
  ASSERT_EQ(dup2(one[1], kFirst), kFirst);
  ASSERT_EQ(dup2(two[1], kSecond), kSecond);
  ASSERT_EQ(dup2(one[0], kStray), kStray);
  close(one[1]);
  close(two[1]);

  base::SpawnOptions options = shell(
      "echo to-8 >&8; echo to-7 >&7; "
      "if [ -e /proc/self/fd/60 ]; then exit 1; fi");
  options.Fds = {{.ParentFd = kFirst, .ChildFd = kSecond},
                 {.ParentFd = kSecond, .ChildFd = kFirst}};
  options.CloseFrom = 9;
  auto child = base::ChildProcess::Spawn(options);
  close(kFirst);
  close(kSecond);
  close(kStray);
  ASSERT_TRUE(child.Ok()) << child.Err().Message();
  auto status = child->Wait();
  ASSERT_TRUE(status.Ok());
  EXPECT_EQ(*status, base::ExitStatus{.Code = 0});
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
    const char* Script;
    bool ResetSignals;
    base::ExitStatus Want;
  } cases[] = {
      {"kill -TERM $$; exit 3", false, {.Code = 3}},
      {"kill -TERM $$; exit 3", true, {.Code = -1, .Signal = SIGTERM}},
      {"kill -USR1 $$; exit 3", false, {.Code = 3}},
      {"kill -USR1 $$; exit 3", true, {.Code = -1, .Signal = SIGUSR1}},
  };
  for (const auto& c : cases) {
    base::SpawnOptions options = shell(c.Script);
    options.ResetSignals = c.ResetSignals;
    auto child = base::ChildProcess::Spawn(options);
    ASSERT_TRUE(child.Ok()) << child.Err().Message();
    auto status = child->Wait();
    ASSERT_TRUE(status.Ok());
    EXPECT_EQ(*status, c.Want) << c.Script << (c.ResetSignals ? " with reset" : "");
  }

  sigaction(SIGTERM, &oldTerm, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

TEST(ChildProcess, EnvironmentIsThisProcessesUnlessGiven) {
  ASSERT_EQ(setenv("QUORBIT_CHILD_TEST", "inherited", 1), 0);
  struct Case {
    std::optional<std::vector<std::string>> Environment;
    const char* Want;
  } cases[] = {
      {std::nullopt, "inherited"},
      {std::vector<std::string>{"QUORBIT_CHILD_TEST=given"}, "given"},
      {std::vector<std::string>{}, ""},
  };
  for (const auto& c : cases) {
    base::SpawnOptions options =
        shell(std::string("test \"$QUORBIT_CHILD_TEST\" = '") + c.Want + "'");
    options.Environment = c.Environment;
    auto child = base::ChildProcess::Spawn(options);
    ASSERT_TRUE(child.Ok()) << child.Err().Message();
    auto status = child->Wait();
    ASSERT_TRUE(status.Ok());
    EXPECT_EQ(*status, base::ExitStatus{.Code = 0}) << c.Want;
  }
  unsetenv("QUORBIT_CHILD_TEST");
}

TEST(ChildProcess, KillWaitForAndProcessGroup) {
  for (bool ownGroup : {false, true}) {
    auto child = base::ChildProcess::Spawn(
        {.Path = "/bin/sleep", .Args = {"sleep", "30"}, .OwnProcessGroup = ownGroup});
    ASSERT_TRUE(child.Ok()) << child.Err().Message();
    EXPECT_EQ(getpgid(child->Pid()), ownGroup ? child->Pid() : getpgrp());

    auto early = child->WaitFor(20ms);
    ASSERT_TRUE(early.Ok()) << early.Err().Message();
    EXPECT_FALSE(early->has_value());

    EXPECT_FALSE(child->Kill(SIGTERM));
    auto ended = child->WaitFor(10s);
    ASSERT_TRUE(ended.Ok()) << ended.Err().Message();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ(**ended, (base::ExitStatus{.Code = -1, .Signal = SIGTERM}));
    EXPECT_TRUE(fullyGone(child->Pid()));

    const base::Error late = child->Kill(SIGTERM);
    EXPECT_EQ(late.Message(), "kill: No such process");
  }
}

TEST(ChildProcess, DroppingAHandleLeavesNoProcessBehind) {
  struct Case {
    const char* Name;
    base::SpawnOptions Options;
  } cases[] = {
      {"still running", {.Path = "/bin/sleep", .Args = {"sleep", "30"}}},
      {"already ended", {.Path = "/bin/true"}},
  };
  for (const auto& c : cases) {
    pid_t pid;
    {
      auto child = base::ChildProcess::Spawn(c.Options);
      ASSERT_TRUE(child.Ok()) << child.Err().Message();
      pid = child->Pid();
      if (c.Options.Path == "/bin/true") {
        // Let it end and stay a zombie until the handle goes.
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
      }
      base::ChildProcess moved = std::move(*child);
      EXPECT_EQ(child->Pid(), -1);
      EXPECT_EQ(moved.Pid(), pid);
    }
    EXPECT_TRUE(fullyGone(pid)) << c.Name;
  }
}

TEST(ChildProcess, AnEmptyHandleHasNothingToWaitFor) {
  base::ChildProcess none;
  EXPECT_EQ(none.Pid(), -1);
  EXPECT_EQ(none.Wait().Err().Message(), "waitpid: No child processes");
  EXPECT_EQ(none.Kill(SIGKILL).Message(), "kill: No such process");
}

}  // namespace
