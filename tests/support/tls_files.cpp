/*
 * Builds a throwaway certificate authority and a server certificate signed by it, by running the
 * openssl command line tool in a fresh directory under /tmp. The shared accessor does this on
 * first use and hands the same paths to later callers in the process. Directories are recorded in
 * one mutex-guarded list, whose destructor deletes them at normal process exit, so the paths must
 * not be used after that.
 */
#include "tls_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

struct TempDirs {
  std::mutex mu;
  std::vector<std::string> dirs;
  ~TempDirs() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which in a destructor
    // would end the process.
    for (const auto& dir : dirs) std::filesystem::remove_all(dir, ignored);
  }
};

TempDirs& allTempDirs() {
  static TempDirs dirs;
  return dirs;
}

bool run(const std::string& command, std::string* error) {
  std::string full = command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) {
    // The tool's output is discarded, so the command text is all the caller learns.
    if (error) *error = "failed: " + command;
    return false;
  }
  return true;
}

}  // namespace

std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  std::string dir(buf.data());
  // mkdtemp creates the directory with mode 0700; servers running as other users need the execute
  // bit to reach the files inside.
  chmod(dir.c_str(), 0755);
  auto& dirs = allTempDirs();
  std::lock_guard<std::mutex> lock(dirs.mu);
  dirs.dirs.push_back(dir);
  return dir;
}

TLSFiles MakeTLSFiles(std::string* error) {
  TLSFiles files;
  std::string dir = MakeTempDir("quorbit-tls");
  if (dir.empty()) {
    if (error) *error = "mkdtemp failed";
    return files;
  }
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  {
    // The inner scope closes the stream, so the extensions are flushed to disk before openssl
    // reads them.
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // Order matters: signing needs both the CA pair and the request. && stops at the first failure,
  // so error names that command.
  bool ok = run("openssl req -x509 " + key + " -keyout " + dir + "/ca.key -out " + dir +
                    "/ca.crt -days 3650 -subj '/CN=quorbit test CA'"
                    " -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign",
                error) &&
            run("openssl req " + key + " -keyout " + dir + "/server.key -out " + dir +
                    "/server.csr -subj /CN=127.0.0.1",
                error) &&
            run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.crt -CAkey " +
                    dir + "/ca.key -CAcreateserial -out " + dir +
                    "/server.crt -days 3650 -extfile " + dir + "/server.ext",
                error);
  if (!ok) return files;
  // The servers' processes read the files under their own users, whatever
  // the umask.
  for (const char* file : {"/ca.crt", "/server.crt", "/server.key"}) {
    chmod((dir + file).c_str(), 0644);
  }
  // Set only after success, so an empty dir tells callers that generation failed.
  files.dir = dir;
  files.caFile = dir + "/ca.crt";
  files.certFile = dir + "/server.crt";
  files.keyFile = dir + "/server.key";
  return files;
}

const TLSFiles& SharedTLSFiles() {
  // If the initializer throws, the static stays uninitialized and the next call tries again.
  static const TLSFiles files = [] {
    std::string error;
    TLSFiles made = MakeTLSFiles(&error);
    if (made.dir.empty()) throw std::runtime_error("test TLS files: " + error);
    return made;
  }();
  return files;
}

}  // namespace testsupport
