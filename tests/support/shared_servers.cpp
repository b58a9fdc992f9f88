// The servers of the end-to-end tests, each started once per test program.
#include <memory>
#include <mutex>

#include "cyrus_server.h"
#include "dovecot_server.h"
#include "imap_server.h"

namespace testsupport {

std::string ServerKindName(ServerKind kind) {
  return kind == ServerKind::kDovecot ? "Dovecot" : "Cyrus";
}

IMAPServer* SharedServer(ServerKind kind, std::string* error) {
  struct Slot {
    std::mutex mu;
    bool tried = false;
    std::string error;
    std::unique_ptr<IMAPServer> server;  // stopped at exit
  };
  static Slot slots[2];
  Slot& s = slots[kind == ServerKind::kDovecot ? 0 : 1];
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.tried) {
    s.tried = true;
    // A free port can be taken by another test program before the server
    // binds it; try again with new ports.
    for (int attempt = 0; attempt < 3 && !s.server; ++attempt) {
      s.server = kind == ServerKind::kDovecot ? DovecotServer::Launch(s.error)
                                              : CyrusServer::Launch(s.error);
    }
  }
  if (error) *error = s.error;
  return s.server.get();
}

}  // namespace testsupport
