#pragma once

#include <string>

namespace testsupport {

// A CA and a server certificate for 127.0.0.1 and localhost, made with the
// openssl command in a directory of their own.
struct TLSFiles {
  std::string dir;
  std::string caFile;
  std::string certFile;  // server certificate, signed by the CA
  std::string keyFile;
};

// Makes a fresh set under a new temporary directory; empty dir on failure
// (the reason goes to `error`).
TLSFiles MakeTLSFiles(std::string* error);

// One set per test program, made on first use and removed at exit.
const TLSFiles& SharedTLSFiles();

// A new temporary directory (mode 0755) removed at process exit.
std::string MakeTempDir(const std::string& prefix);

}  // namespace testsupport
