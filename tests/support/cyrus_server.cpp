#include "cyrus_server.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tls_files.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// The unpacked packages, made at configure time by fetch_cyrus.sh.
const std::string kPackageRoot = QUORBIT_CYRUS_ROOT;
const std::string kBin = kPackageRoot + "/usr/lib/cyrus/bin";
const std::string kAdmin = "quorbitadmin";

std::mutex accountsMu;

// Cyrus refuses to run as root and switches to its configured user; as any
// other user it must be configured to stay that user.
std::string runUserSettings() {
  if (geteuid() == 0) return "cyrus_user: nobody\ncyrus_group: nogroup\n";
  const passwd* user = getpwuid(geteuid());
  const group* primary = getgrgid(getegid());
  if (user == nullptr || primary == nullptr) return "";
  return std::string("cyrus_user: ") + user->pw_name + "\ncyrus_group: " + primary->gr_name + "\n";
}

}  // namespace

std::unique_ptr<ImapServer> CyrusServer::Launch(std::string& error) {
  std::unique_ptr<CyrusServer> server(new CyrusServer());
  error = server->start();
  if (!error.empty()) return nullptr;
  return server;
}

std::string CyrusServer::start() {
  if (access((kBin + "/master").c_str(), X_OK) != 0) {
    return "Cyrus is not unpacked in " + kPackageRoot +
           " (configure downloads it; see fetch.log beside it)";
  }
  const TLSFiles& tls = SharedTLSFiles();
  if (auto err = Prepare("quorbit-cyrus"); !err.empty()) return err;
  // idled and every imapd keep their sockets in conf/socket; without it
  // IDLE quietly falls back to polling once a minute.
  for (const char* dir : {"/conf/db", "/conf/socket", "/spool", "/run/proc", "/run/lock"}) {
    fs::create_directories(root_ + dir);
  }
  const std::string conf = root_ + "/imapd.conf";
  std::ofstream(conf) << "configdirectory: " << root_ << "/conf\n"
                      << "partition-default: " << root_ << "/spool\n"
                      << "defaultpartition: default\n"
                      << "proc_path: " << root_ << "/run/proc\n"
                      << "mboxname_lockpath: " << root_ << "/run/lock\n"
                      << runUserSettings() << "servername: 127.0.0.1\n"
                      << "syslog_prefix: quorbit-test-cyrus\n"
                      // Debian's namespace: INBOX.Rechnungen, not Rechnungen.
                      << "altnamespace: no\n"
                      << "unixhierarchysep: no\n"
                      << "admins: " << kAdmin << "\n"
                      << "allowplaintext: yes\n"
                      << "sasl_pwcheck_method: alwaystrue\n"
                      << "sasl_mech_list: PLAIN\n"
                      << "tls_server_cert: " << tls.certFile << "\n"
                      << "tls_server_key: " << tls.keyFile << "\n"
                      << "tls_versions: tls1_2 tls1_3\n";
  const std::string imapd = kBin + "/imapd -C " + conf;
  std::ofstream(root_ + "/cyrus.conf")
      << "START {\n  recover cmd=\"" << kBin << "/ctl_cyrusdb -C " << conf << " -r\"\n}\n"
      << "SERVICES {\n"
      << "  imap cmd=\"" << imapd << "\" listen=\"127.0.0.1:" << plainPort_ << "\" prefork=0\n"
      << "  imaps cmd=\"" << imapd << " -s\" listen=\"127.0.0.1:" << tlsPort_ << "\" prefork=0\n"
      << "}\n"
      << "DAEMON {\n  idled cmd=\"" << kBin << "/idled -C " << conf << "\"\n}\n";

  std::string command;
  // The directories belong to the user Cyrus switches to.
  if (geteuid() == 0) {
    command =
        "chown -R nobody:nogroup " + root_ + "/conf " + root_ + "/spool " + root_ + "/run && ";
  }
  command += "LD_LIBRARY_PATH=" + kPackageRoot + "/usr/lib/x86_64-linux-gnu " + kBin +
             "/master -C " + conf + " -M " + root_ + "/cyrus.conf -p " + root_ +
             "/run/master.pid -d -L " + root_ + "/master.log >" + root_ + "/start.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    return "cyrus did not start: " + ReadTextFile(root_ + "/start.log") +
           ReadTextFile(root_ + "/master.log");
  }
  if (!WaitForGreeting(15)) {
    StopByPidFile(root_ + "/run/master.pid");
    return "cyrus did not greet on port " + std::to_string(plainPort_) + ": " +
           ReadTextFile(root_ + "/master.log");
  }
  return "";
}

CyrusServer::~CyrusServer() {
  if (root_.empty()) return;
  StopByPidFile(root_ + "/run/master.pid");
  RemoveRoot();
}

CyrusServer::Account CyrusServer::NewAccount(const std::string& password) {
  std::lock_guard<std::mutex> lock(accountsMu);
  Account account{"user" + std::to_string(++nextAccount_), password};
  // A user exists for Cyrus once an administrator made its INBOX.
  const std::string created = Exchange({kAdmin, "x"}, {"CREATE \"user." + account.user + "\""});
  if (created.rfind("error: ", 0) == 0) {
    std::fprintf(stderr, "cyrus: no INBOX for %s: %s\n", account.user.c_str(), created.c_str());
  }
  return account;
}

std::string CyrusServer::DropConnections(const Account& account) {
  // Each imapd, a child of the master this fixture started, keeps a file
  // named by its pid: service, client, user, mailbox.
  int dropped = 0;
  std::error_code err;
  for (const auto& entry : fs::directory_iterator(root_ + "/run/proc", err)) {
    std::istringstream fields(ReadTextFile(entry.path().string()));
    std::string service, client, user;
    std::getline(fields, service, '\t');
    std::getline(fields, client, '\t');
    std::getline(fields, user, '\t');
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (user == account.user && pid > 1 && kill(pid, SIGTERM) == 0) ++dropped;
  }
  return dropped > 0 ? "" : "no session of " + account.user + " found";
}

}  // namespace testsupport
