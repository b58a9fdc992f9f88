#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace config {

// Where an OAuth 2.0 access token comes from (imap.oauth2.*). Exactly one
// way is used: a service account key, a refresh token (configured or stored
// by --oauth2-sign-in), a client certificate, or a client secret.
struct OAuth2Config {
  std::string mechanism;  // "" (by the server's AUTH= capabilities), "xoauth2" or "oauthbearer"
  std::string tokenURL;
  std::string clientID;
  std::string clientSecret;  // secret
  std::string scope;
  std::string clientCertificateFile;
  std::string clientKeyFile;
  std::string refreshToken;  // secret
  std::string serviceAccountFile;
  std::string deviceAuthorizationURL;  // for --oauth2-sign-in
};

enum class SignIn { kPassword, kOAuth2 };

struct IMAPConfig {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;  // secret
  SignIn auth = SignIn::kPassword;
  OAuth2Config oauth2;
  bool tls = false;
  bool insecurePlaintext = false;
  std::string mailbox;
  std::vector<std::string> mailboxes;  // never empty after Load
};

// What is done to a message that carries an invoice.
enum class Action { kKeyword, kCopy, kMove };

// The action's name as the configuration spells it.
std::string_view ActionName(Action action);

struct ScannerConfig {
  std::string keyword;
  Action invoiceAction = Action::kKeyword;
  std::string actionFolder;  // UTF-8; the folder of copy and move
  int64_t reconnectDelaySeconds = 0;
  // How often a server without IDLE is asked for new mail.
  int64_t pollIntervalSeconds = 60;
  // A full scan reads each message's structure first and downloads only
  // the messages that may hold an invoice.
  bool structurePrefilter = true;
  std::string stateFilePath;
};

struct LoggingConfig {
  std::string level;
};

struct SelfCheckConfig {
  // The vulnerability database's base URL (http, https or file); empty: the
  // one set at build time.
  std::string databaseURL;
};

// A key of the file that no setting reads, and the known key nearest to it.
struct UnknownKey {
  std::string key;
  std::string nearest;
};

struct Config {
  IMAPConfig imap;
  ScannerConfig scanner;
  LoggingConfig logging;
  SelfCheckConfig selfCheck;
  std::vector<UnknownKey> unknown;        // for start-up to warn about, once the log is set up
  std::string file;                       // the file read; empty: none was found
  std::vector<std::string> searchedDirs;  // where the file was looked for, when no path was given
};

// The cause of every error about a value that can be read but not meant (a
// port out of range, a keyword that is not one IMAP keyword).
extern const base::Error ErrInvalidValue;

// Accepts exactly one IMAP keyword atom: printable ASCII without space,
// backslash, parentheses, brackets, braces, double quote, % or *. Flags such
// as \Deleted or \Seen and lists of keywords are refused with the reason.
base::Error CheckKeyword(std::string_view keyword);

// Where Load looks and how it reads the environment; tests replace both.
// A secret (imap.password, imap.oauth2.client_secret,
// imap.oauth2.refresh_token) is taken from its key, else from the file its
// `_file` key names, else from the systemd credential of the same name
// ($CREDENTIALS_DIRECTORY/imap.password, ...).
struct LoadOptions {
  std::vector<std::string> searchDirs = {".", "/etc/quorbit/"};
  std::function<const char*(const char*)> getenv;  // empty: the process environment
  // false: a missing user name or password is left for the caller to report
  // (--doctor says so beside what else is wrong) rather than failing the load.
  bool requireLogin = true;
};

// Reads the configuration from `path` (empty: the default places), the
// QUORBIT_ environment variables and the built-in defaults, and validates it.
base::Result<Config> Load(const std::string& path, const LoadOptions& options = {});

// Accepts a file readable by its owner or group and not by others.
base::Error ValidateConfigPermissions(const std::string& path, unsigned mode);

}  // namespace config
