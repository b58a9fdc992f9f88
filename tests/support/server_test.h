#pragma once

// A fixture base for tests against the real servers: TEST_P tests of a
// fixture instantiated with QUORBIT_FOR_EVERY_SERVER run against each server,
// the server's name ending the test name; TEST_F tests of the same fixture run
// against Dovecot alone.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "imap_server.h"

namespace testsupport {

class ServerTest : public ::testing::Test, public ::testing::WithParamInterface<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = SharedServer(Kind(), &error);
    // No skipping: a server that cannot start fails its tests.
    ASSERT_NE(server_, nullptr) << ServerKindName(Kind()) << ": " << error;
  }

  ServerKind Kind() const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test->value_param() == nullptr ? ServerKind::kDovecot : GetParam();
  }

  IMAPServer* server_ = nullptr;
};

// Failure messages name the server, not its number.
inline void PrintTo(ServerKind kind, std::ostream* os) { *os << ServerKindName(kind); }

}  // namespace testsupport

#define QUORBIT_FOR_EVERY_SERVER(fixture)                                                    \
  INSTANTIATE_TEST_SUITE_P(                                                                  \
      Servers, fixture,                                                                      \
      ::testing::Values(testsupport::ServerKind::kDovecot, testsupport::ServerKind::kCyrus), \
      [](const ::testing::TestParamInfo<testsupport::ServerKind>& testCase) {                \
        return testsupport::ServerKindName(testCase.param);                                  \
      })
