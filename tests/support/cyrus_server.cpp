#include "cyrus_server.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
const std::string kPackageBin = kPackageRoot + "/usr/lib/cyrus/bin";
const std::string kPackageLib = kPackageRoot + "/usr/lib/x86_64-linux-gnu";
// Preloaded into every Cyrus process: Cyrus logs only through syslog.
const std::string kSyslogShim = QUORBIT_SYSLOG_SHIM;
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

// Gives `path` to the user Cyrus switches to when run as root.
std::string giveToCyrus(const std::string& path) {
  if (geteuid() != 0) return "";
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (nobody == nullptr || nogroup == nullptr) return "no user nobody or group nogroup";
  if (chown(path.c_str(), nobody->pw_uid, nogroup->gr_gid) != 0) {
    return "chown " + path + ": " + std::strerror(errno);
  }
  return "";
}

// Copies the programs the configuration runs, the libraries they load and
// the syslog stand-in into `dir`, readable by all: the unpacked packages may
// lie in a folder that the user Cyrus switches to cannot enter.
std::string copyPrograms(const std::string& dir) {
  std::error_code err;
  fs::create_directories(dir + "/bin", err);
  if (!err) fs::create_directories(dir + "/lib", err);
  for (const char* program : {"master", "ctl_cyrusdb", "imapd", "idled"}) {
    if (!err) fs::copy_file(kPackageBin + "/" + program, dir + "/bin/" + program, err);
  }
  if (!err) {
    fs::copy(kPackageLib, dir + "/lib",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, err);
  }
  if (!err) fs::copy_file(kSyslogShim, dir + "/lib/syslog_to_file.so", err);
  if (err) return "copying Cyrus into " + dir + ": " + err.message();
  const auto all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec;
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;
  fs::permissions(dir, all, err);
  for (auto it = fs::recursive_directory_iterator(dir, err); !err && it != fs::end(it);
       it.increment(err)) {
    if (it->is_symlink()) continue;
    const bool program = it->is_directory() || it->path().parent_path() == dir + "/bin";
    fs::permissions(it->path(), program ? all : readable, err);
  }
  if (err) return "making " + dir + " readable: " + err.message();
  return "";
}

}  // namespace

std::unique_ptr<IMAPServer> CyrusServer::Launch(std::string& error,
                                                const BeforeStart& beforeStart) {
  std::unique_ptr<CyrusServer> server(new CyrusServer());
  error = server->start(beforeStart);
  if (!error.empty()) return nullptr;
  return server;
}

std::string CyrusServer::start(const BeforeStart& beforeStart) {
  if (access((kPackageBin + "/master").c_str(), X_OK) != 0) {
    return "Cyrus is not unpacked in " + kPackageRoot +
           " (configure downloads it; see fetch.log beside it)";
  }
  const TLSFiles& tls = SharedTLSFiles();
  if (auto err = Prepare("quorbit-cyrus"); !err.empty()) return err;
  const std::string bin = root_ + "/cyrus/bin";
  const std::string lib = root_ + "/cyrus/lib";
  if (auto err = copyPrograms(root_ + "/cyrus"); !err.empty()) return err;
  logFile_ = root_ + "/cyrus.log";
  failureMarks_ = {"]: err: ", "]: crit: ", "]: alert: ", "]: emerg: "};
  // idled and every imapd keep their sockets in conf/socket; without it
  // IDLE quietly falls back to polling once a minute.
  for (const char* dir : {"/conf/db", "/conf/socket", "/spool", "/run/proc", "/run/lock"}) {
    fs::create_directories(root_ + dir);
  }
  for (const char* dir :
       {"/conf", "/conf/db", "/conf/socket", "/spool", "/run", "/run/proc", "/run/lock"}) {
    if (auto err = giveToCyrus(root_ + dir); !err.empty()) return err;
  }
  std::ofstream(logFile_).close();
  if (auto err = giveToCyrus(logFile_); !err.empty()) return err;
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
  const std::string imapd = bin + "/imapd -C " + conf;
  std::ofstream(root_ + "/cyrus.conf")
      << "START {\n  recover cmd=\"" << bin << "/ctl_cyrusdb -C " << conf << " -r\"\n}\n"
      << "SERVICES {\n"
      << "  imap cmd=\"" << imapd << "\" listen=\"127.0.0.1:" << plainPort_ << "\" prefork=0\n"
      << "  imaps cmd=\"" << imapd << " -s\" listen=\"127.0.0.1:" << tlsPort_ << "\" prefork=0\n"
      << "}\n"
      << "DAEMON {\n  idled cmd=\"" << bin << "/idled -C " << conf << "\"\n}\n";
  // Read by the processes that have switched users, whatever the umask.
  chmod(conf.c_str(), 0644);
  chmod((root_ + "/cyrus.conf").c_str(), 0644);

  if (beforeStart) beforeStart(*this);
  // In the foreground (no -d), so that its end is seen at once.
  const std::vector<std::string> argv{
      bin + "/master", "-C", conf, "-M", root_ + "/cyrus.conf", "-p", root_ + "/run/master.pid"};
  if (auto err =
          StartMain(argv, {"LD_LIBRARY_PATH=" + lib, "LD_PRELOAD=" + lib + "/syslog_to_file.so",
                           "QUORBIT_SYSLOG_FILE=" + logFile_});
      !err.empty()) {
    return err;
  }
  return AwaitGreeting(15);
}

CyrusServer::~CyrusServer() {
  if (root_.empty()) return;
  StopMain();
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
