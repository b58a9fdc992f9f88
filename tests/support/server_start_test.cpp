// How the real-server fixtures start their servers: the servers' processes
// work as other users, so what they run and read must lie where any user
// may go, never in the source or build tree (which may sit in a private
// folder); and a start that fails says why at once.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cyrus_server.h"
#include "dovecot_server.h"
#include "server_test.h"
#include "tls_files.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Why users other than the owner cannot use `path` as `need` (the first
// folder on the way they cannot enter, or the file itself), else empty.
std::string blockedForOthers(const fs::path& path, fs::perms need) {
  std::error_code err;
  const fs::path real = fs::canonical(path, err);
  if (err) return path.string() + ": " + err.message();
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    if ((fs::status(dir).permissions() & fs::perms::others_exec) == fs::perms::none) {
      return "others cannot enter " + dir.string();
    }
    if (dir == dir.root_path()) break;
  }
  if ((fs::status(real).permissions() & need) == fs::perms::none) {
    return "others cannot use " + real.string();
  }
  return "";
}

bool isUnder(const fs::path& path, const fs::path& dir) {
  const std::string text = path.string();
  const std::string prefix = fs::weakly_canonical(dir).string() + "/";
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The program and the code mapped into process `pid` and its children: what
// they run, whichever user they run as.
std::vector<std::string> filesInUse(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> files;
  std::error_code err;
  const fs::path exe = fs::read_symlink(proc + "/exe", err);
  if (!err) files.push_back(exe.string());
  std::istringstream maps(ReadTextFile(proc + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const size_t path = line.find('/');
    if (perms.find('x') == std::string::npos || path == std::string::npos ||
        line.ends_with(" (deleted)")) {
      continue;
    }
    files.push_back(line.substr(path));
  }
  std::istringstream children(ReadTextFile(proc + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; children >> child;) {
    for (auto& file : filesInUse(child)) files.push_back(std::move(file));
  }
  return files;
}

class ServerReach : public ServerTest {};

TEST_P(ServerReach, WhatItRunsAndReadsLiesWhereAnyUserMayGo) {
  ASSERT_GT(server_->MainPid(), 0);
  const std::vector<std::string> files = filesInUse(server_->MainPid());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(isUnder(file, QUORBIT_SOURCE_DIR));
    EXPECT_FALSE(isUnder(file, QUORBIT_BUILD_DIR));
    EXPECT_EQ(blockedForOthers(file, fs::perms::others_read), "");
  }
  EXPECT_EQ(blockedForOthers(server_->RootDir(), fs::perms::others_exec), "");
  const TLSFiles& tls = SharedTLSFiles();
  for (const auto& file : {tls.caFile, tls.certFile, tls.keyFile}) {
    EXPECT_EQ(blockedForOthers(file, fs::perms::others_read), "");
  }
}

QUORBIT_FOR_EVERY_SERVER(ServerReach);

// A listening socket on 127.0.0.1:port, closed when it goes.
class PortHolder {
 public:
  void Take(int port) {
    fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd_.Get(), 4), 0);
  }

 private:
  base::UniqueFd fd_;
};

enum class Fault { kTakePlainPort, kRemoveFile, kNotAProgram };

struct FailedStartCase {
  const char* name;
  ServerKind kind;
  Fault fault;
  const char* file;  // in the server's directory
  std::vector<std::string> reasons;
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class FailedStart : public ::testing::TestWithParam<FailedStartCase> {};

TEST_P(FailedStart, SaysWhyAtOnce) {
  const FailedStartCase& c = GetParam();
  PortHolder holder;
  int port = 0;
  const IMAPServer::BeforeStart breakIt = [&](const IMAPServer& server) {
    port = server.PlainPort();
    const std::string path = server.RootDir() + "/" + c.file;
    switch (c.fault) {
      case Fault::kTakePlainPort:
        holder.Take(port);
        break;
      case Fault::kRemoveFile:
        fs::remove(path);
        break;
      case Fault::kNotAProgram:
        std::ofstream(path, std::ios::trunc) << "not a program\n";
        break;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const std::unique_ptr<IMAPServer> server = c.kind == ServerKind::kDovecot
                                                 ? DovecotServer::Launch(error, breakIt)
                                                 : CyrusServer::Launch(error, breakIt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server, nullptr);
  ASSERT_NE(port, 0) << error;
  EXPECT_THAT(error, HasSubstr("port " + std::to_string(port)));
  for (const auto& reason : c.reasons) EXPECT_THAT(error, HasSubstr(reason));
  // A server that hangs is given 15 s; these fail on their own much sooner.
  EXPECT_LT(took, std::chrono::seconds(8)) << error;
}

const FailedStartCase kFailedStarts[] = {
    {"DovecotPortTaken",
     ServerKind::kDovecot,
     Fault::kTakePlainPort,
     "",
     {"exited with status", "Address already in use"}},
    {"CyrusPortTaken",
     ServerKind::kCyrus,
     Fault::kTakePlainPort,
     "",
     {"unable to create imap listener socket: Address already in use"}},
    {"DovecotConfigMissing",
     ServerKind::kDovecot,
     Fault::kRemoveFile,
     "dovecot.conf",
     {"exited with status", "dovecot.conf"}},
    {"CyrusConfigMissing",
     ServerKind::kCyrus,
     Fault::kRemoveFile,
     "imapd.conf",
     {"exited with status", "can't open configuration file"}},
    {"CyrusProgramBroken",
     ServerKind::kCyrus,
     Fault::kNotAProgram,
     "cyrus/bin/imapd",
     {"couldn't exec", "imapd: Exec format error"}},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailedStart, ::testing::ValuesIn(kFailedStarts),
                         [](const ::testing::TestParamInfo<FailedStartCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

}  // namespace
}  // namespace testsupport
