/*
 * Runs an OAuth provider as a Node.js child process for tests and steers it over a control socket,
 * with one line of JSON for each request and each answer. Starting it creates a temporary
 * directory, a listening socket and a config file, spawns the script and waits for its ready line;
 * only then can clients and users be registered. The later operations build a request, pass it
 * through control() and let answerOf() turn the reply into JSON or an error. A mutex keeps each
 * request together with its answer. Stopping ends the child, and destruction also removes the
 * directory.
 */
#include "oauth_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "base/ignore.h"
#include "base/unique_fd.h"
#include "imap_server.h"
#include "loopback_listener.h"
#include "tls_files.h"

namespace testsupport {

namespace {

using JSON = nlohmann::json;

// The descriptors the server script finds its sockets on.
constexpr int kControlFd = 3;
// The highest descriptor given to the child: everything from the next number up is closed at
// spawn, so a further one has to move that limit too.
constexpr int kListenFd = 4;
// Applies to the ready line alone, which includes the time Node.js takes to load the script; later
// answers get the shorter limit.
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kAnswerLimit = std::chrono::seconds(10);

std::string randomText(size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // sizeof counts the terminating zero: 36 characters make 37 bytes, so the last valid index is
  // 35. The bounds of the distribution are inclusive.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string text;
  for (size_t i = 0; i < length; ++i) text += kAlphabet[pick(random)];
  return text;
}

// Walks back one newline per line wanted. With "a\nb\nc\n" and 2, the final newline is skipped,
// the search stops at the one after "a", and "b\nc\n" is returned. A text with fewer lines comes
// back whole.
std::string lastLines(const std::string& text, size_t count) {
  size_t from = text.size();
  if (from > 0 && text[from - 1] == '\n') --from;
  for (size_t n = 0; n < count; ++n) {
    // At 0 there is nothing left to search, and from - 1 would wrap round to npos and search the
    // whole text again.
    const size_t newline = from == 0 ? std::string::npos : text.rfind('\n', from - 1);
    if (newline == std::string::npos) return text;
    from = newline;
  }
  return text.substr(from + 1);
}

// JSON text, which AddClient parses so that it is sent as an array and not as a string.
const char* grantTypes(OAuthServer::ClientKind kind) {
  return kind == OAuthServer::ClientKind::kService
             ? R"(["client_credentials"])"
             : R"(["refresh_token", "urn:ietf:params:oauth:grant-type:device_code"])";
}

}  // namespace

// On failure the half-started server is destroyed on return, which stops the child and removes its
// directory. The error therefore has to carry the log's text and not just its path.
std::unique_ptr<OAuthServer> OAuthServer::Launch(const Options& options, std::string& error) {
  std::unique_ptr<OAuthServer> server(new OAuthServer());
  error = server->start(options);
  if (!error.empty()) return nullptr;
  return server;
}

std::string OAuthServer::start(const Options& options) {
  const TLSFiles& tls = SharedTLSFiles();
  // This error and the next are returned directly: failure() quotes a log file in root_, which
  // does not exist yet.
  if (tls.dir.empty()) return "OAuth server: no test certificate";
  caFile_ = tls.caFile;
  std::string pattern = "/tmp/quorbit-oauth-XXXXXX";
  // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    return "OAuth server: mkdtemp " + pattern + ": " + std::strerror(errno);
  }
  root_ = pattern;
  if (std::string(QUORBIT_NODE).empty()) {
    return failure(
        "no node program was found when the build was configured (scripts/setup test "
        "installs Node.js)");
  }
  if (!std::filesystem::exists(std::string(QUORBIT_OAUTH_SERVER_DIR) + "/installed.lock")) {
    return failure("oidc-provider is not installed in " QUORBIT_OAUTH_SERVER_DIR
                   "; see npm.log there");
  }

  base::UniqueFd listener;
  try {
    // The port is taken before the child exists because the config file needs it as part of the
    // issuer. The child inherits the socket, and this copy closes when start() returns.
    listener = base::UniqueFd(ListenOnLoopback("OAuth server", 64, &port_));
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  issuer_ = fmt::format("https://127.0.0.1:{}", port_);

  const std::string configFile = root_ + "/config.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it.
  std::ofstream(configFile) << JSON{
      {"listen_fd", kListenFd},
      {"control_fd", kControlFd},
      {"cert_file", tls.certFile},
      {"key_file", tls.keyFile},
      {"issuer", issuer_},
      {"access_token_seconds", options.accessTokenLifetime.count()},
      {"refresh_token_seconds", options.refreshTokenLifetime.count()},
      {"rotate_refresh_tokens", options.rotateRefreshTokens},
  }.dump(2);

  const std::string logFile = LogFile();
  const base::UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // stdout and stderr get copies of this one descriptor and so share a file position; two separate
  // opens would overwrite each other's lines.
  const base::UniqueFd log(open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!input || !log) return failure("cannot open /dev/null or " + logFile);
  const std::string script = std::string(QUORBIT_OAUTH_SERVER_DIR) + "/server.mjs";
  // The child sees the control socket on 3, the listener on 4 and nothing above. Its own process
  // group lets Stop() reach processes it has started as well.
  auto child = base::ChildProcess::Spawn({
      .path = QUORBIT_NODE,
      .args = {QUORBIT_NODE, script, configFile},
      .socketChildFd = kControlFd,
      .fds = {{input.Get(), STDIN_FILENO},
              {log.Get(), STDOUT_FILENO},
              {log.Get(), STDERR_FILENO},
              {listener.Get(), kListenFd}},
      .closeFrom = kListenFd + 1,
      .resetSignals = true,
      .ownProcessGroup = true,
  });
  if (!child.Ok()) return failure("cannot run " QUORBIT_NODE ": " + child.Err().Message());
  // Stored before the first wait, so that failure() can stop the child if it never becomes ready.
  main_ = std::move(child.Value());

  // The first line says it listens, with its endpoints.
  auto ready = control("");
  if (!ready.Ok()) return failure(ready.Err().Message());
  // Parsing without exceptions: invalid text gives a discarded value, which is not an object and
  // so ends in the error below.
  const JSON endpoints = JSON::parse(*ready, nullptr, false);
  if (!endpoints.is_object() || !endpoints.value("ready", false)) {
    return failure("it said " + *ready);
  }
  tokenURL_ = endpoints.value("token_url", "");
  introspectionURL_ = endpoints.value("introspection_url", "");
  revocationURL_ = endpoints.value("revocation_url", "");
  deviceAuthorizationURL_ = endpoints.value("device_authorization_url", "");

  // This client exists for introspection alone. It uses basic authentication because its ID and
  // secret are handed out inside a URL.
  auto introspection = AddClient(ClientKind::kService, "", "client_secret_basic");
  if (!introspection.Ok()) return failure(introspection.Err().Message());
  introspection_ = *introspection;
  // Without a mailbox user the server is complete here and user_ keeps its default value.
  if (options.mailboxUser.empty()) return "";
  auto user = NewUser(options.mailboxUser, options.clientAuthMethod);
  if (!user.Ok()) return failure(user.Err().Message());
  user_ = *user;
  return "";
}

OAuthServer::~OAuthServer() {
  // The child has the log open in root_, so it must end before the directory goes.
  // QUORBIT_KEEP_SERVERS keeps the directory when set to any value, even an empty one.
  Stop();
  if (!root_.empty() && std::getenv("QUORBIT_KEEP_SERVERS") == nullptr) {
    std::error_code ignored;  // a leftover in /tmp harms no later run
    std::filesystem::remove_all(root_, ignored);
  }
}

void OAuthServer::Stop() {
  // Makes a second call harmless: failure(), a test and the destructor may each stop the same
  // server.
  if (main_.Pid() <= 0) return;
  base::Ignore(main_.Kill(SIGTERM), "it may have ended already; the wait below tells");
  auto ended = main_.WaitFor(std::chrono::seconds(5));
  // Reached when the child has not ended within five seconds of SIGTERM. The negative number
  // addresses its whole process group.
  if (ended.Ok() && !*ended) kill(-main_.Pid(), SIGKILL);
  main_ = base::ChildProcess();  // reaps it, whatever happened above
}

std::string OAuthServer::failure(const std::string& reason) {
  // Stopping first lets the child write its last output before the log is read.
  Stop();
  std::string text = "OAuth server in " + root_ + " did not come up: " + reason;
  const std::string tail = lastLines(ReadTextFile(LogFile()), 30);
  text += "\n--- " + LogFile() + (tail.empty() ? " (empty) ---" : " ---\n" + tail);
  return text;
}

// Sends one request line and returns one answer line without its newline. An empty request sends
// nothing and only waits, which is how start() reads the ready line.
base::Result<std::string> OAuthServer::control(const std::string& request) {
  std::lock_guard<std::mutex> lock(mu_);
  if (main_.Pid() <= 0) return base::Error::New("the OAuth server is not running");
  const int fd = main_.Socket().Get();
  const std::string line = request.empty() ? "" : request + "\n";
  // send may take only part of the line, so the rest follows in further rounds. MSG_NOSIGNAL turns
  // a closed peer into an error instead of a SIGPIPE that would end the test program.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::New(std::string("control socket: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  const auto limit = request.empty() ? kStartLimit : kAnswerLimit;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is checked before the socket, since an earlier read may have brought in a whole
    // line already. Whatever follows the newline stays in pending_ for the next call.
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string answer = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return answer;
    }
    // Worked out anew each round from a fixed end time, so interruptions and partial lines do not
    // extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error::New(fmt::format("no answer within {} s", limit.count()));
    }
    pollfd readable{fd, POLLIN, 0};
    const int polled = poll(&readable, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the check of the remaining time produces the error.
    if (polled <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Its end closed: it ended, and its status tells how.
      auto ended = main_.WaitFor(std::chrono::seconds(2));
      std::string how = "its process closed the control socket";
      if (ended.Ok() && *ended) how = "its process " + ended->value().Describe();
      return base::Error::New(how);
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// The answer to a control request: its JSON, or the server's error.
base::Result<JSON> answerOf(const base::Result<std::string>& text) {
  // A failure of the control socket is passed on as it is; errors the server itself reports get a
  // prefix below.
  if (!text.Ok()) return text.Err();
  JSON answer = JSON::parse(*text, nullptr, false);
  if (!answer.is_object()) return base::Error::New("OAuth server answered " + *text);
  if (answer.contains("error")) {
    return base::Error::New("OAuth server: " + answer["error"].get<std::string>());
  }
  return answer;
}

}  // namespace

std::string OAuthServer::IntrospectionURLWithCredentials() const {
  const std::string scheme = "https://";
  // IDs and secrets consist of lower-case letters, digits and hyphens, so they need no escaping in
  // a URL. The introspection URL must start with the same scheme, as that many characters are cut
  // from it.
  return scheme + introspection_.id + ":" + introspection_.secret + "@" +
         introspectionURL_.substr(scheme.size());
}

base::Result<OAuthUser> OAuthServer::NewUser(const std::string& name,
                                             const std::string& authMethod) {
  // A public client cannot use client credentials: the service client keeps a secret.
  const std::string serviceAuth = authMethod == "none" ? "client_secret_post" : authMethod;
  // A failure further down leaves the clients registered so far on the server.
  auto service = AddClient(ClientKind::kService, name, serviceAuth);
  if (!service.Ok()) return service.Err();
  auto device = AddClient(ClientKind::kDevice, name, authMethod);
  if (!device.Ok()) return device.Err();
  // The token goes to the device client, since the service client is not registered for the
  // refresh_token grant.
  auto refreshToken = MintRefreshToken(*device, name);
  if (!refreshToken.Ok()) return refreshToken.Err();
  return OAuthUser{
      .name = name, .service = *service, .device = *device, .refreshToken = *refreshToken};
}

base::Result<OAuthClient> OAuthServer::AddClient(ClientKind kind, const std::string& user,
                                                 const std::string& authMethod) {
  // fetch_add returns the value before the increment, hence the + 1. The counter is atomic because
  // IDs are made outside the lock in control(). The result looks like "device-2-k3x9qa".
  OAuthClient client{
      .id = fmt::format("{}-{}-{}", kind == ClientKind::kService ? "service" : "device",
                        nextClient_.fetch_add(1) + 1, randomText(6)),
      .secret = authMethod == "none" ? "" : randomText(32),
      .user = user,
  };
  const JSON request{
      {"op", "add_client"},
      {"client_id", client.id},
      {"client_secret", client.secret},
      {"grant_types", JSON::parse(grantTypes(kind))},
      {"auth_method", authMethod},
      {"user", user},
  };
  // dump() without an indent writes a single line and escapes newlines inside strings, as the
  // line-based control socket requires.
  auto answer = answerOf(control(request.dump()));
  if (!answer.Ok()) return answer.Err();
  return client;
}

base::Result<std::string> OAuthServer::MintRefreshToken(const OAuthClient& client,
                                                        const std::string& user,
                                                        const std::string& scope) {
  const JSON request{
      {"op", "mint_refresh_token"}, {"client_id", client.id}, {"user", user}, {"scope", scope}};
  auto answer = answerOf(control(request.dump()));
  if (!answer.Ok()) return answer.Err();
  // An answer without the field gives an empty token and not an error.
  return answer->value("refresh_token", "");
}

base::Error OAuthServer::RevokeClient(const OAuthClient& client) {
  auto answer = answerOf(control(JSON{{"op", "revoke_client"}, {"client_id", client.id}}.dump()));
  // A default Error means success; the answer's content is not used.
  return answer.Ok() ? base::Error() : answer.Err();
}

base::Error OAuthServer::ApproveDevice(const std::string& userCode, const std::string& user) {
  auto answer = answerOf(
      control(JSON{{"op", "approve_device"}, {"user_code", userCode}, {"user", user}}.dump()));
  return answer.Ok() ? base::Error() : answer.Err();
}

base::Error OAuthServer::DenyDevice(const std::string& userCode) {
  auto answer = answerOf(control(JSON{{"op", "deny_device"}, {"user_code", userCode}}.dump()));
  return answer.Ok() ? base::Error() : answer.Err();
}

base::Error OAuthServer::SetLifetimes(std::chrono::seconds accessToken,
                                      std::chrono::seconds refreshToken) {
  // Both values are sent as whole seconds, as in the config file.
  auto answer = answerOf(control(JSON{
      {"op", "set_lifetimes"},
      {"access_token_seconds", accessToken.count()},
      {"refresh_token_seconds",
       refreshToken.count()}}.dump()));
  return answer.Ok() ? base::Error() : answer.Err();
}

base::Result<OAuthStats> OAuthServer::Stats() {
  auto answer = answerOf(control(JSON{{"op", "stats"}}.dump()));
  if (!answer.Ok()) return answer.Err();
  OAuthStats stats;
  // Named, so that they outlive the loops over their items.
  const JSON granted = answer->value("granted", JSON::object());
  const JSON refused = answer->value("refused", JSON::object());
  // The keys are taken over from the server's answer. If it leaves out either object, that map
  // stays empty.
  for (const auto& [type, count] : granted.items()) stats.granted[type] = count.get<int>();
  for (const auto& [type, count] : refused.items()) stats.refused[type] = count.get<int>();
  return stats;
}

}  // namespace testsupport
