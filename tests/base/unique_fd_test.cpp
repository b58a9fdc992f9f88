/*
 * Checks that a UniqueFd closes its descriptor exactly when it should. Each test opens real pipe
 * descriptors, acts on the owner and then asks the kernel whether the number is still open.
 * Release hands the duty to close back to the caller, and a move passes it to another owner.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "base/system_error.h"

namespace {

// Reading the descriptor flags changes nothing and fails for a closed number.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A fresh open descriptor (the read end of a pipe, the write end closed).
int openFd() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  close(fds[1]);
  return fds[0];
}

TEST(UniqueFd, OwnsItsDescriptorUntilClosedOrHandedBack) {
  struct Case {
    const char* name;
    std::function<void(base::UniqueFd&)> act;
    bool stillOpen;  // the first descriptor, once the owner is gone
    bool ownerValid;
  } cases[] = {
      {"nothing", [](base::UniqueFd&) {}, false, true},
      {"Reset", [](base::UniqueFd& owner) { owner.Reset(); }, false, false},
      {"Reset to the same descriptor", [](base::UniqueFd& owner) { owner.Reset(owner.Get()); },
       false, true},
      {"Close", [](base::UniqueFd& owner) { EXPECT_FALSE(owner.Close()); }, false, false},
      {"Release", [](base::UniqueFd& owner) { (void)owner.Release(); }, true, false},
      {"move out",
       [](base::UniqueFd& owner) {
         base::UniqueFd other(std::move(owner));
         EXPECT_TRUE(isOpen(other.Get()));
       },
       false, false},
      {"move onto itself",
       [](base::UniqueFd& owner) {
         // Through the reference this becomes a self-move, after which the owner must still hold
         // its descriptor, open.
         base::UniqueFd& same = owner;
         owner = std::move(same);
       },
       false, true},
  };
  for (const auto& c : cases) {
    const int fd = openFd();
    ASSERT_GE(fd, 0);
    {
      base::UniqueFd owner(fd);
      c.act(owner);
      EXPECT_EQ(owner.Valid(), c.ownerValid) << c.name;
      EXPECT_EQ(static_cast<bool>(owner), c.ownerValid) << c.name;
      EXPECT_EQ(owner.Get(), c.ownerValid ? fd : -1) << c.name;
    }
    // Asked only after the block, when the owner's destructor has run. Nothing opens a descriptor
    // in between, so the number cannot have been reused.
    EXPECT_EQ(isOpen(fd), c.stillOpen) << c.name;
    if (c.stillOpen) close(fd);
  }
}

TEST(UniqueFd, TakingAnotherDescriptorClosesTheOldOne) {
  // All three are opened before any is closed. The kernel hands out the lowest free number, so a
  // later open could reuse first and make it look still open.
  const int first = openFd();
  const int second = openFd();
  const int third = openFd();
  base::UniqueFd owner(first);
  owner.Reset(second);
  EXPECT_FALSE(isOpen(first));
  EXPECT_TRUE(isOpen(second));

  base::UniqueFd other(third);
  owner = std::move(other);
  EXPECT_FALSE(isOpen(second));
  EXPECT_EQ(owner.Get(), third);
  EXPECT_FALSE(other.Valid());  // NOLINT(bugprone-use-after-move)
}

TEST(UniqueFd, CloseReportsAFailureAndForgetsTheDescriptor) {
  base::UniqueFd empty;
  // An Error converts to true when it holds a failure, so closing an empty owner counts as
  // success.
  EXPECT_FALSE(empty.Close());

  const int fd = openFd();
  close(fd);  // closed behind the owner's back
  base::UniqueFd owner(fd);
  const base::Error err = owner.Close();
  EXPECT_EQ(err.Message(), "close: Bad file descriptor");
  EXPECT_EQ(base::ErrnoOf(err), EBADF);
  EXPECT_FALSE(owner.Valid());
  // The failed close already gave up the number, so a second call has nothing to close and reports
  // no error.
  EXPECT_FALSE(owner.Close());
}

}  // namespace
