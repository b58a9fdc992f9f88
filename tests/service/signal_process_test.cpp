// Signals to the running service while a silent server stalls the start of
// its connection: SIGHUP leaves it running, SIGTERM ends it at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "background_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port whose kernel completes the TCP handshake; the server then
// says nothing, neither a TLS handshake nor a greeting.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (client_ >= 0) close(client_);
    close(fd_);
  }
  int Port() const { return port_; }
  // Waits for the service to connect; keeps the connection open and silent.
  bool Accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    client_ = accept(fd_, nullptr, nullptr);
    return client_ >= 0;
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  int port_ = 0;
};

struct StallCase {
  const char* name;
  const char* tls;  // the imap settings that choose where the wait is
};

class SignalDuringStall : public ::testing::TestWithParam<StallCase> {
 protected:
  std::unique_ptr<testsupport::BackgroundProcess> StartService() {
    const fs::path config = dir_.Path() / "config.yaml";
    std::ofstream(config) << "imap:\n  host: 127.0.0.1\n  port: " << server_.Port()
                          << "\n  username: anna\n  password: geheim\n"
                          << GetParam().tls
                          << "scanner:\n  state_file_path: " << dir_.PathOf("state.json") << "\n";
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY, std::vector<std::string>{"--config", config.string(), "--log-format=plain"},
        dir_.Path().string(),
        std::map<std::string, std::string>{{"HOME", dir_.Path().string()},
                                           {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
  }

  SilentServer server_;
  testsupport::TempDir dir_{"quorbit-signal"};
};

TEST_P(SignalDuringStall, HangupIsAWarningAndTerminateEndsAtOnce) {
  auto service = StartService();
  ASSERT_TRUE(server_.Accept(30s)) << service->Out() << service->Err();
  ASSERT_TRUE(service->WaitForOutput("starting quorbit", 10s)) << service->Out();

  service->Signal(SIGHUP);
  ASSERT_TRUE(service->WaitForOutput(
      "sighup ignored: the configuration is read only at start, restart to apply changes\n", 10s))
      << service->Out() << service->Err();
  EXPECT_EQ(service->Wait(1s), -1) << "SIGHUP ended the service\n" << service->Out();

  const auto signalled = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();
  // Connect and greeting limits are 30 s and more: only the signal can have
  // ended the wait this soon.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << service->Out();
  EXPECT_NE(service->Out().find("shutdown signal received"), std::string::npos) << service->Out();
  EXPECT_EQ(service->Out().find("fatal"), std::string::npos) << service->Out();
}

INSTANTIATE_TEST_SUITE_P(Waits, SignalDuringStall,
                         ::testing::Values(StallCase{"TLSHandshake", "  tls: true\n"},
                                           StallCase{"Greeting",
                                                     "  tls: false\n  insecure_plaintext: true\n"}),
                         [](const auto& testCase) { return testCase.param.name; });

}  // namespace
