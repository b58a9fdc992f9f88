/*
 * Checks errors built from a failed system call: their wording and the errno that can be got back
 * from them. SystemError joins the call's name and the system's reason, and ErrnoOf later recovers
 * the number through any wraps around it. That lookup goes by the identity of per-number
 * sentinels, never by text.
 */
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// The texts other tests of the service compare against must stay producible.
TEST(SystemError, WordsTheFailureAsTheServiceAlwaysHas) {
  struct Case {
    std::string_view call;
    int errnum;
    // Lowering touches only the first letter of the reason, not the call text before it.
    base::ReasonCase casing;
    std::string_view want;
  } cases[] = {
      {"open ./state.json", ENOENT, base::ReasonCase::kLowerFirst,
       "open ./state.json: no such file or directory"},
      {"read /var/lib/quorbit/state.json", EISDIR, base::ReasonCase::kLowerFirst,
       "read /var/lib/quorbit/state.json: is a directory"},
      {"notify systemd: send", ENOENT, base::ReasonCase::kAsSystem,
       "notify systemd: send: No such file or directory"},
      {"start /nonexistent/quorbit", ENOENT, base::ReasonCase::kAsSystem,
       "start /nonexistent/quorbit: No such file or directory"},
      {"socketpair", EMFILE, base::ReasonCase::kAsSystem, "socketpair: Too many open files"},
      {"close", 4000, base::ReasonCase::kAsSystem, "close: Unknown error 4000"},
      {"close", 4000, base::ReasonCase::kLowerFirst, "close: unknown error 4000"},
      {"", EINTR, base::ReasonCase::kAsSystem, ": Interrupted system call"},
  };
  for (const auto& c : cases) {
    const base::Error err = base::SystemError(c.call, c.errnum, c.casing);
    EXPECT_EQ(err.Message(), c.want);
    // The number must survive even where the system has no name for it, as with 4000.
    EXPECT_EQ(base::ErrnoOf(err), c.errnum) << c.want;
  }
}

TEST(SystemError, WithoutANumberTakesTheCurrentErrno) {
  // Set directly before the call, since a library call in between could overwrite errno.
  errno = EACCES;
  const base::Error err = base::SystemError("open /root/x");
  EXPECT_EQ(err.Message(), "open /root/x: Permission denied");
  EXPECT_EQ(base::ErrnoOf(err), EACCES);
}

TEST(SystemError, TheErrnoIsFoundThroughWrapsByIdentityNotText) {
  const base::Error missing = base::SystemError("open ./state.json", ENOENT);
  const base::Error wrapped = base::Wrap("read state file", missing);
  EXPECT_EQ(wrapped.Message(), "read state file: open ./state.json: No such file or directory");
  EXPECT_TRUE(base::Is(wrapped, base::ErrnoSentinel(ENOENT)));
  EXPECT_FALSE(base::Is(wrapped, base::ErrnoSentinel(EACCES)));
  EXPECT_EQ(base::ErrnoOf(wrapped), ENOENT);
  // Two requests for the same number must give the same identity; otherwise Is could not match an
  // error against a sentinel fetched later.
  EXPECT_TRUE(base::ErrnoSentinel(ENOENT).SameAs(base::ErrnoSentinel(ENOENT)));

  // An error whose text merely looks like a sentinel carries no errno.
  EXPECT_EQ(base::ErrnoOf(base::Error::New("errno 2")), 0);
  // Wrapping adds no number either. ErrnoOf answers 0 when there is none to find, and also for a
  // success Error.
  EXPECT_EQ(base::ErrnoOf(base::Wrap("x", base::Error::New("errno 2"))), 0);
  EXPECT_EQ(base::ErrnoOf(base::Errorf("open: {}", "no such file or directory")), 0);
  EXPECT_EQ(base::ErrnoOf(base::Error()), 0);
}

}  // namespace
