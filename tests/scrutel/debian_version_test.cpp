#include "scrutel/debian_version.h"

#include <gtest/gtest.h>

namespace scrutel {
namespace {

struct Ordered {
  const char* lower;
  const char* higher;
};

// Each pair in dpkg's order, lower first; every pair is also checked reversed.
constexpr Ordered kOrdered[] = {
    {"1.0~rc1", "1.0"},                           // a tilde sorts before the end
    {"1.0~~", "1.0~"},                            // ... and before another tilde
    {"1.0~rc1-1", "1.0-1"},                       // ... also with a revision
    {"1.0", "1.0a"},                              // the end sorts before a letter
    {"1.0", "1.0+dfsg"},                          // ... and before other characters
    {"1.0a", "1.0+"},                             // letters sort before non-letters
    {"1.0-1", "1.0-1+deb12u1"},                   // a security update's revision
    {"7.88.1-10+deb12u5", "7.88.1-10+deb12u12"},  // numbers by value, not text
    {"3.0.19-1~deb12u2", "3.0.19-1~deb12u3"},     // backport revisions
    {"3.0.19-1~deb12u3", "3.0.19-1"},             // a backport below the release's
    {"1.2.13.dfsg-1", "1:1.2.13.dfsg-1"},         // any epoch wins over none
    {"1:9.9", "2:0.1"},                           // epochs by value
    {"9:1.0", "10:1.0"},                          // ... not by text
    {"1.9", "1.10"},                              // digit runs by value
    {"1.0-1", "1.0-2"},                           // the revision decides last
    {"1.0-9", "1.0.1-1"},                         // the upstream part decides first
    {"2.74.6-2+deb12u8", "2.74.6-2+deb12u9"},
    {"0.7.0+dfsg-8", "0.7.0+dfsg-8+b1"},                // a binary-only rebuild
    {"1.0-1", "1.0-1.1"},                               // a non-maintainer upload
    {"99999999999999999999", "100000000000000000000"},  // beyond 64 bits
    {"1.0-a", "1.0-b"},
};

TEST(CompareDebianVersions, OrdersAsDpkg) {
  for (const auto& [lower, higher] : kOrdered) {
    EXPECT_EQ(CompareDebianVersions(lower, higher), -1) << lower << " < " << higher;
    EXPECT_EQ(CompareDebianVersions(higher, lower), 1) << higher << " > " << lower;
  }
}

struct Same {
  const char* a;
  const char* b;
};

constexpr Same kSame[] = {
    {"1.0", "1.0"},
    {"0:1.0", "1.0"},      // epoch 0 is no epoch
    {"1.0", "1.0-0"},      // no revision is revision 0
    {"1.001", "1.1"},      // leading zeros do not count
    {"1.0-1", " 1.0-1 "},  // surrounding space
    {"1:2.1.5-2", "1:2.1.5-2"},
};

TEST(CompareDebianVersions, EqualVersions) {
  for (const auto& [a, b] : kSame) {
    EXPECT_EQ(CompareDebianVersions(a, b), 0) << a << " = " << b;
    EXPECT_EQ(CompareDebianVersions(b, a), 0) << b << " = " << a;
  }
}

}  // namespace
}  // namespace scrutel
