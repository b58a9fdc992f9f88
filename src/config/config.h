#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace config {

struct IMAPConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  bool TLS = false;
  bool InsecurePlaintext = false;
  std::string Mailbox;
  std::vector<std::string> Mailboxes;  // never empty after Load
};

struct ScannerConfig {
  std::string Keyword;
  int64_t ReconnectDelaySeconds = 0;
  // How often a server without IDLE is asked for new mail.
  int64_t PollIntervalSeconds = 60;
  std::string StateFilePath;
};

struct LoggingConfig {
  std::string Level;
};

struct Config {
  IMAPConfig IMAP;
  ScannerConfig Scanner;
  LoggingConfig Logging;
};

// Where Load looks and how it reads the environment; tests replace both.
struct LoadOptions {
  std::vector<std::string> searchDirs = {".", "/etc/quorbit/"};
  std::function<const char*(const char*)> getenv;  // empty: the process environment
};

// Reads the configuration from `path` (empty: the default places), the
// QUORBIT_ environment variables and the built-in defaults, and validates it.
base::Result<Config> Load(const std::string& path, const LoadOptions& options = {});

// Accepts a file readable by its owner or group and not by others.
base::Error validateConfigPermissions(const std::string& path, unsigned mode);

}  // namespace config
