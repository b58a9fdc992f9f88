/*
 * Runs a private Dovecot for the tests: it writes a configuration into a fresh directory, starts
 * the server on it and adds users as files while it runs. Both launch functions construct an
 * object and call start(), which lays out the directories, writes the settings around the ports
 * Prepare() picked, calls the hook, spawns the process and waits for its greeting. When start()
 * fails, the object is destroyed on return, and its destructor stops the process and removes the
 * directory. The introspection URL has to be set before start(), because it alone decides whether
 * the OAuth parts are written.
 */
#include "dovecot_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tls_files.h"

namespace testsupport {

namespace {

// These ids own the mail and home directories and are also written into the configuration as
// mail_uid, mail_gid and the static userdb's ids. The two uses must agree, or the mail processes
// could not create a user's folders.
constexpr int kMailUID = 65534;  // nobody
constexpr int kMailGid = 65534;  // nogroup

// Guards the counter in NewAccount; one lock serves all servers of this class.
std::mutex accountsMu;

}  // namespace

DovecotServer* DovecotServer::Shared(std::string* error) {
  // The cast is unchecked: it relies on SharedServer returning a DovecotServer for this kind. A
  // null result stays null.
  return static_cast<DovecotServer*>(SharedServer(ServerKind::kDovecot, error));
}

std::unique_ptr<IMAPServer> DovecotServer::Launch(std::string& error,
                                                  const BeforeStart& beforeStart) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<DovecotServer> server(new DovecotServer());
  error = server->start(beforeStart);
  if (!error.empty()) return nullptr;
  return server;
}

std::unique_ptr<DovecotServer> DovecotServer::LaunchWithOAuth(const OAuthServer& oauth,
                                                              std::string& error) {
  std::unique_ptr<DovecotServer> server(new DovecotServer());
  server->introspectionURL_ = oauth.IntrospectionURLWithCredentials();
  error = server->start(nullptr);
  if (!error.empty()) return nullptr;
  return server;
}

std::string DovecotServer::start(const BeforeStart& beforeStart) {
  const TLSFiles& tls = SharedTLSFiles();
  // Sets root_ and both ports, which everything below builds on. If it fails before root_ is set,
  // the destructor finds nothing to clean up.
  if (auto err = Prepare("quorbit-dovecot"); !err.empty()) return err;
  logFile_ = root_ + "/dovecot.log";
  // AwaitGreeting takes a log line containing one of these as a failed start, so they must be set
  // before it runs; a line marked as a warning does not match.
  failureMarks_ = {": Error: ", ": Fatal: ", ": Panic: "};
  for (const char* dir : {"/run", "/state", "/mail", "/home"}) {
    std::filesystem::create_directories(root_ + dir);
  }
  chmod((root_ + "/mail").c_str(), 0755);
  chown((root_ + "/mail").c_str(), kMailUID, kMailGid);
  chown((root_ + "/home").c_str(), kMailUID, kMailGid);
  // One passwd-file per user: a new file is read at its first lookup, while
  // a changed one would be noticed only within a second.
  std::filesystem::create_directories(root_ + "/users");

  const bool oauth = !introspectionURL_.empty();
  if (oauth) {
    std::ofstream(root_ + "/dovecot-oauth2.conf.ext")
        << "introspection_mode = post\n"
        << "introspection_url = " << introspectionURL_ << "\n"
        << "force_introspection = yes\n"
        << "username_attribute = email\n"
        << "active_attribute = active\n"
        << "active_value = true\n"
        << "tls_ca_cert_file = " << tls.caFile << "\n"
        << "timeout_msecs = 10000\n";
  }

  std::ofstream conf(root_ + "/dovecot.conf");
  conf << "base_dir = " << root_ << "/run\n"
       << "state_dir = " << root_ << "/state\n"
       << "instance_name = quorbit-test-" << getpid() << "\n"
       << "log_path = " << root_ << "/dovecot.log\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1, 127.0.0.2\n"
       << "ssl = yes\n"
       << "ssl_cert = <" << tls.certFile << "\n"
       << "ssl_key = <" << tls.keyFile << "\n"
       << "ssl_min_protocol = TLSv1.2\n"
       << "disable_plaintext_auth = no\n"
       << "auth_mechanisms = plain login" << (oauth ? " xoauth2 oauthbearer" : "") << "\n"
       << "auth_failure_delay = 0\n"

       << "mail_location = maildir:" << root_ << "/mail/%u\n"
       << "mail_uid = " << kMailUID << "\n"
       << "mail_gid = " << kMailGid << "\n"
       << "first_valid_uid = 1\n"
       << "first_valid_gid = 1\n"
       << "default_internal_user = dovecot\n"
       << "default_login_user = dovenull\n"
       << "mailbox_list_index = yes\n"
       << "mailbox_idle_check_interval = 1 secs\n"
       << (oauth ? "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " +
                       root_ + "/dovecot-oauth2.conf.ext\n}\n"
                 : "")
       // Passwords only for the password mechanisms: a token is never taken
       // for a password.
       << "passdb {\n  driver = passwd-file\n  mechanisms = plain login\n"
       << "  args = scheme=PLAIN username_format=%u " << root_ << "/users/%u\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << kMailUID << " gid=" << kMailGid
       << " home=" << root_ << "/home/%u\n}\n"
       << "service imap-login {\n"
       << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << plainPort_
       << "\n  }\n"
       // 127.0.0.2 is not in the certificate: a host-name mismatch on loopback.
       << "  inet_listener imaps {\n    address = 127.0.0.1, 127.0.0.2\n    port = " << tlsPort_
       << "\n    ssl = yes\n  }\n}\n"
       // Refused tokens are what the OAuth tests are about: no growing
       // penalty waits (up to 15 s) after failures from 127.0.0.1.
       << (oauth ? "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
                 : "")
       << "service stats {\n  unix_listener stats-reader {\n    mode = 0600\n  }\n"
       << "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
  // Flushes the file, so that the hook and Dovecot both see the complete configuration and not a
  // truncated one.
  conf.close();

  if (beforeStart) beforeStart(*this);
  // In the foreground (-F), so that its end is seen at once.
  if (auto err = StartMain({"/usr/sbin/dovecot", "-F", "-c", root_ + "/dovecot.conf"}, {});
      !err.empty()) {
    return err;
  }
  return AwaitGreeting(15);
}

DovecotServer::~DovecotServer() {
  if (root_.empty()) return;
  // The process goes first, so that it does not write into the directory while it is being
  // removed.
  StopMain();
  RemoveRoot();
}

DovecotServer::Account DovecotServer::NewAccount(const std::string& password) {
  std::lock_guard<std::mutex> lock(accountsMu);
  // The first call yields user1 and the file users/user1 holding "user1:{PLAIN}secret" for the
  // default password. The passdb's path users/%u leads there at login, so no reload is needed.
  Account account{"user" + std::to_string(++nextAccount_), password};
  std::string path = root_ + "/users/" + account.user;
  std::ofstream(path) << account.user << ":{PLAIN}" << password << "\n";
  chmod(path.c_str(), 0644);
  return account;
}

std::string DovecotServer::DropConnections(const Account& account) {
  // The -c option makes doveadm address this instance and not another Dovecot on the machine. Only
  // its exit status is used.
  const std::string kick =
      "doveadm -c " + root_ + "/dovecot.conf kick " + account.user + " >/dev/null 2>&1";
  return std::system(kick.c_str()) == 0 ? "" : "doveadm kick failed";
}

}  // namespace testsupport
