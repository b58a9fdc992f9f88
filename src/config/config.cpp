/*
 * Builds the configuration from a YAML file, environment variables and a table of defaults, and
 * refuses values that cannot be used. The file is flattened into dotted lower-case keys, from
 * which Decoder fills the typed fields one key at a time. Load drives the steps and their order
 * matters: Decoder records the keys it is asked for, and the unknown keys are whatever the file
 * holds beyond that record. Secrets still empty after decoding are then sought in files, and the
 * range checks come last, on the finished values.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/imap_keyword.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "config/duplicate_mailboxes.h"

namespace config {

namespace {

// A setting as it came from the file: a scalar text, a list, or something
// else (a mapping), which no field accepts.
struct FileValue {
  enum class Kind { kScalar, kList, kOther } kind = Kind::kScalar;
  std::string scalar;
  std::vector<FileValue> items;
  // Set for a key that is present without a value. Such a key counts as found, so the default is
  // not consulted and the field keeps its initial value: an empty imap.port stays 0, which
  // validate refuses, while an empty scanner.poll_interval_seconds stays 60.
  bool null = false;
};

using Settings = std::map<std::string, FileValue>;  // dotted lower-case key → value

// Tried in this order within one directory; the empty last entry stands for a file named just
// "config".
constexpr const char* kExtensions[] = {".json",  ".toml", ".yaml", ".yml",    ".properties",
                                       ".props", ".prop", ".hcl",  ".tfvars", ".dotenv",
                                       ".env",   ".ini",  ""};

// Defaults are kept as text so that they pass through the same conversions as values from the
// environment. The table is static because defaultOf hands out pointers into it.
const std::vector<std::pair<std::string, std::string>>& defaults() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"imap.host", "localhost"},
      {"imap.port", "993"},
      {"imap.tls", "true"},
      {"imap.mailbox", "INBOX"},
      {"imap.auth", "password"},
      {"scanner.keyword", "vemla-xrechnung"},
      {"scanner.action", "keyword"},
      {"scanner.action_folder", "XRechnung"},
      {"scanner.reconnect_delay_seconds", "30"},
      {"scanner.poll_interval_seconds", "60"},
      {"scanner.structure_prefilter", "true"},
      {"scanner.state_file_path", "./state.json"},
      {"logging.level", "info"},
  };
  return table;
}

// Aliases let a document refer to itself or repeat a part many times over;
// a configuration has two levels and a few dozen values.
constexpr int kMaxNesting = 16;
constexpr size_t kMaxValues = 10000;

// Counts one more value at `depth` against the limits.
base::Error countValue(int depth, size_t& values) {
  // Both limits are inclusive: depth 16 and the 10000th value pass, depth 17 and the 10001st value
  // fail.
  if (depth > kMaxNesting) return base::Errorf("nested deeper than {} levels", kMaxNesting);
  if (++values > kMaxValues) return base::Errorf("more than {} values", kMaxValues);
  return {};
}

// Fills `v` from one node, calling itself for list items. The node is counted before its content
// is looked at, so a document that repeats itself through aliases runs into a limit instead of
// recursing on.
base::Error fromNode(const YAML::Node& node, int depth, size_t& values, FileValue& v) {
  if (auto err = countValue(depth, values)) return err;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      v.null = true;
      break;
    case YAML::NodeType::Scalar:
      v.scalar = node.Scalar();
      break;
    case YAML::NodeType::Sequence:
      v.kind = FileValue::Kind::kList;
      for (const auto& item : node) {
        // The reference to the new item stays valid during the call, because the recursion adds to
        // that item's own list and not to this one.
        if (auto err = fromNode(item, depth + 1, values, v.items.emplace_back())) return err;
      }
      break;
    case YAML::NodeType::Map:
      // Reached for a mapping inside a list, since flatten handles mappings that are values of a
      // key. Its content is not read; the kind alone makes List refuse it.
      v.kind = FileValue::Kind::kOther;
      break;
  }
  return {};
}

// Flattens nested mappings into dotted lower-case keys.
base::Error flatten(const YAML::Node& node, const std::string& prefix, int depth, size_t& values,
                    Settings& out) {
  for (const auto& entry : node) {
    // A key that cannot be converted to text throws a YAML exception, which readFile turns into an
    // error. Two values whose keys differ only in letter case share one entry, and the later one
    // replaces the earlier.
    const std::string key = prefix + base::AsciiLower(entry.first.as<std::string>());
    if (entry.second.IsMap()) {
      if (auto err = countValue(depth, values)) return err;
      // The section gets an entry of its own beside its children: a host below imap yields "imap"
      // and "imap.host". If a mapping stands where a single value belongs, this entry is what lets
      // the readers report a type error.
      out[key] = FileValue{FileValue::Kind::kOther, {}, {}, false};
      if (auto err = flatten(entry.second, key + ".", depth + 1, values, out)) return err;
    } else {
      FileValue v;
      if (auto err = fromNode(entry.second, depth, values, v)) return err;
      out[key] = std::move(v);
    }
  }
  return {};
}

// Follows symbolic links and accepts whatever is not a directory, so a directory called "config"
// is passed over in the search.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The first hit wins, and the directory counts before the extension: config.ini in the first
// directory beats config.json in the second. A directory name must not be empty, because its last
// character is read.
std::optional<std::string> findConfigFile(const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    for (const char* ext : kExtensions) {
      const std::string name = std::string("config") + ext;
      std::string path = (dir == ".") ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
      if (isFile(path)) return path;
    }
  }
  return std::nullopt;
}

// The whole text of the file at `path`.
base::Result<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because building the message may itself change errno.
    const int errnum = errno;
    return base::SystemError("open " + path, errnum, base::ReasonCase::kLowerFirst);
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    const int errnum = errno;
    return base::SystemError("read " + path, errnum, base::ReasonCase::kLowerFirst);
  }
  return text.str();
}

// An empty document, or one with comments only, is null and yields no settings rather than an
// error. A list or a single value at the top level is refused.
base::Result<Settings> readFile(const std::string& path) {
  auto text = readText(path);
  if (!text) return text.Err();
  Settings settings;
  try {
    const YAML::Node root = YAML::Load(*text);
    if (root.IsMap()) {
      // One counter for the whole document, passed by reference through the recursion, so that
      // many small sections add up against the limit.
      size_t values = 0;
      if (auto err = flatten(root, "", 0, values, settings)) {
        return base::Errorf("{}: {}", path, err);
      }
    } else if (!root.IsNull() && root.IsDefined()) {
      return base::Errorf("{}: the top level is not a mapping", path);
    }
  } catch (const YAML::Exception& e) {
    return base::Errorf("{}: {}", path, e.what());
  }
  return settings;
}

// A lenient conversion of one setting to a field's type.
class Decoder {
 public:
  Decoder(const Settings& file, std::function<const char*(const char*)> getenv)
      : file_(file), getenv_(std::move(getenv)) {}

  // The setting for `key`: environment, then file, then default. Every key
  // has its variable, also one without a default that the file leaves out,
  // so that a configuration from the environment alone works.
  std::optional<FileValue> Lookup(const std::string& key) const {
    // Recorded before the sources are tried, so that a key counts as known even when nothing sets
    // it.
    asked_.insert(key);
    std::string var = "QUORBIT_" + key;
    // For example, imap.oauth2.token_url is read from QUORBIT_IMAP_OAUTH2_TOKEN_URL.
    for (char& c : var) c = c == '.' ? '_' : base::AsciiUpper(c);
    const char* env = getenv_(var.c_str());
    // A variable that is set but empty counts as unset, so the environment cannot blank out a
    // value from the file.
    if (env != nullptr && *env != '\0') return FileValue{FileValue::Kind::kScalar, env, {}, false};
    if (auto it = file_.find(key); it != file_.end()) return it->second;
    if (const std::string* d = defaultOf(key))
      return FileValue{FileValue::Kind::kScalar, *d, {}, false};
    return std::nullopt;
  }

  // Every key looked up so far: the keys the configuration knows.
  const std::set<std::string>& Asked() const { return asked_; }

  // An absent or null setting leaves `out` as it was and is no error; the other readers do the
  // same.
  base::Error Text(const std::string& key, std::string& out) const {
    auto v = Lookup(key);
    if (!v || v->null) return {};
    if (v->kind != FileValue::Kind::kScalar) return typeError(key, "string");
    out = v->scalar;
    return {};
  }

  // Tries the text as a boolean word, then as an integer, then as a float. A step that does not
  // consume the whole text passes it on, so "30s" fails them all and is reported.
  base::Error Integer(const std::string& key, int64_t& out) const {
    auto v = Lookup(key);
    if (!v || v->null) return {};
    if (v->kind != FileValue::Kind::kScalar) return typeError(key, "int");
    const std::string& s = v->scalar;
    if (s.empty()) {
      out = 0;
      return {};
    }
    if (s == "true" || s == "false") {  // a YAML boolean converts to 1 or 0
      out = s == "true" ? 1 : 0;
      return {};
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "0x3E1" gives 993 and "010" gives 8. An integer too
    // large for the type sets errno and falls through to the float branch, whose bounds refuse it.
    const long long n = std::strtoll(s.c_str(), &end, 0);
    if (errno == 0 && end != nullptr && *end == '\0') {
      out = n;
      return {};
    }
    // A float such as 30.0 is truncated.
    errno = 0;
    const double f = std::strtod(s.c_str(), &end);
    // The bounds lie just inside the 64-bit range (about 9.22e18), because casting a float beyond
    // that range is undefined. NaN fails both comparisons and is refused as well.
    if (errno == 0 && end != nullptr && *end == '\0' && f >= -9.2e18 && f <= 9.2e18) {
      out = static_cast<int64_t>(f);
      return {};
    }
    return base::Errorf("'{}' cannot parse '{}' as int: invalid syntax", key, s);
  }

  // Empty text means false. Words outside parseBool's two lists, such as "yes" or "on", are errors
  // and not false.
  base::Error Boolean(const std::string& key, bool& out) const {
    auto v = Lookup(key);
    if (!v || v->null) return {};
    if (v->kind != FileValue::Kind::kScalar) return typeError(key, "bool");
    if (v->scalar.empty()) {
      out = false;
      return {};
    }
    if (auto b = parseBool(v->scalar)) {
      out = *b;
      return {};
    }
    return base::Errorf("'{}' cannot parse '{}' as bool: invalid syntax", key, v->scalar);
  }

  base::Error List(const std::string& key, std::vector<std::string>& out) const {
    auto v = Lookup(key);
    if (!v || v->null) return {};
    // A given list replaces what `out` held; it does not add to it.
    out.clear();
    if (v->kind == FileValue::Kind::kScalar) {
      // Without this an empty text would be split into one empty name instead of no names.
      if (v->scalar.empty()) return {};
      size_t start = 0;
      // Splits at commas and keeps the pieces as they are, spaces and empty pieces included: "a,
      // b" gives "a" and " b", and "a,,b" gives three pieces.
      for (size_t comma; (comma = v->scalar.find(',', start)) != std::string::npos;
           start = comma + 1) {
        out.push_back(v->scalar.substr(start, comma - start));
      }
      out.push_back(v->scalar.substr(start));
      return {};
    }
    if (v->kind == FileValue::Kind::kList) {
      for (const auto& item : v->items) {
        if (item.kind != FileValue::Kind::kScalar) return typeError(key + "[]", "string");
        out.push_back(item.scalar);
      }
      return {};
    }
    return typeError(key, "slice");
  }

 private:
  static std::optional<bool> parseBool(const std::string& s) {
    static const char* truthy[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* falsy[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* t : truthy)
      if (s == t) return true;
    for (const char* f : falsy)
      if (s == f) return false;
    return std::nullopt;
  }

  static base::Error typeError(const std::string& key, const char* type) {
    return base::Errorf("'{}' expected a {}, got an incompatible value", key, type);
  }

  static const std::string* defaultOf(const std::string& key) {
    for (const auto& [k, v] : defaults()) {
      if (k == key) return &v;
    }
    return nullptr;
  }

  // Held by reference, so the settings must outlive the decoder.
  const Settings& file_;
  std::function<const char*(const char*)> getenv_;
  // Mutable because the const method Lookup adds to it; unknownKeys depends on it being complete.
  mutable std::set<std::string> asked_;
};

// Edit distance between two keys, for naming the key a typo meant.
size_t distance(std::string_view a, std::string_view b) {
  // Levenshtein distance in a single row. Before round i, row[j] is the distance from the first
  // i-1 characters of `a` to the first j of `b`. Swapped letters cost two edits: "hots" and "host"
  // are 2 apart.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal neighbour of the next column, so it is saved before being
      // overwritten.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The file's keys that no field reads, each with the known key nearest to it.
// A section (a mapping with keys below it) is not itself unknown.
std::vector<UnknownKey> unknownKeys(const Settings& file, const std::set<std::string>& known) {
  std::vector<UnknownKey> unknown;
  for (auto it = file.begin(); it != file.end(); ++it) {
    const std::string& key = it->first;
    if (known.count(key) > 0) continue;
    const auto next = std::next(it);
    // The map is sorted, so a section's children are looked for directly behind it. They are then
    // judged on their own in later rounds.
    if (next != file.end() && next->first.rfind(key + ".", 0) == 0) continue;
    bool section = false;
    // Covers a known section with nothing below it, such as an empty logging, which the look at
    // the next entry cannot recognise.
    for (const auto& k : known) section = section || k.rfind(key + ".", 0) == 0;
    if (section) continue;
    UnknownKey u{key, {}};
    size_t best = std::string::npos;
    for (const auto& k : known) {
      // The strict comparison keeps the first of several equally near keys, in alphabetical order.
      if (const size_t d = distance(key, k); d < best) best = d, u.nearest = k;
    }
    unknown.push_back(std::move(u));
  }
  return unknown;
}

// Attaches ErrInvalidValue as the cause, so that callers can tell a refused value from other
// failures whatever the message says.
base::Error invalid(std::string message) {
  return base::Error::WithCause(std::move(message), ErrInvalidValue);
}

// Refuses what cannot be meant: a port outside TCP's range, a keyword that is
// not exactly one IMAP keyword.
base::Error validate(const Config& c) {
  if (c.imap.port < 1 || c.imap.port > 65535) {
    return invalid(fmt::format("imap.port {} is out of range (1 to 65535)", c.imap.port));
  }
  if (auto err = CheckKeyword(c.scanner.keyword)) return base::Wrap("scanner.keyword", err);
  // The folder is checked only for copy and move; with the keyword action it may be empty.
  if (c.scanner.invoiceAction != Action::kKeyword) {
    if (c.scanner.actionFolder.empty()) {
      return invalid(fmt::format("scanner.action_folder is empty; scanner.action {} needs a folder",
                                 ActionName(c.scanner.invoiceAction)));
    }
    // The explicit length 3 is needed because the set begins with NUL, which would otherwise end
    // the literal at length zero.
    if (c.scanner.actionFolder.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return invalid("scanner.action_folder contains a line break or NUL");
    }
  }
  if (c.scanner.pollIntervalSeconds < 1) {
    return invalid(fmt::format("scanner.poll_interval_seconds {} is less than 1",
                               c.scanner.pollIntervalSeconds));
  }
  return {};
}

// The position of `text` (in any letter case) in `names`; an error naming
// the accepted values otherwise.
base::Result<size_t> choice(const std::string& key, const std::string& text,
                            std::initializer_list<std::string_view> names) {
  // Only `text` is lower-cased, so `names` must be given in lower case. Callers map the returned
  // index back to a value, which ties them to the order of `names`.
  const std::string lower = base::AsciiLower(text);
  size_t index = 0;
  std::string accepted;
  for (const std::string_view name : names) {
    if (lower == name) return index;
    accepted += (index++ == 0 ? "" : ", ") + std::string(name.empty() ? "(empty)" : name);
  }
  return invalid(fmt::format("{} {} is not one of: {}", key, base::Quote(text), accepted));
}

// The text of a file holding one secret, without the line end an editor adds.
base::Result<std::string> readSecretFile(const std::string& path) {
  auto text = readText(path);
  if (!text) return text.Err();
  // Strips all trailing line ends, but keeps other white space, which may belong to the secret.
  std::string secret = std::move(*text);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  return secret;
}

// Fills an empty secret from the file its `_file` key names, else from the
// systemd credential named like the key. The `_file` key is read either way,
// so that it is a known key.
base::Error resolveSecret(const Decoder& d, const std::function<const char*(const char*)>& getenv,
                          const std::string& key, std::string& secret) {
  std::string path;
  if (auto err = d.Text(key + "_file", path)) return err;
  // A secret already set by the environment or the configuration file wins over both kinds of
  // secret file.
  if (!secret.empty()) return {};
  if (path.empty()) {
    const char* credentials = getenv("CREDENTIALS_DIRECTORY");
    if (credentials == nullptr || *credentials == '\0') return {};
    path = std::string(credentials) + "/" + key;
    // A missing credential leaves the secret empty without an error. A path given explicitly skips
    // this test, so an unreadable file there fails the load.
    if (!isFile(path)) return {};
  }
  auto read = readSecretFile(path);
  if (!read) return base::Wrap(key + "_file", read.Err());
  secret = std::move(*read);
  return {};
}

}  // namespace

// The switch has no default, so compilers can warn when an action is added without a name;
// kKeyword leaves it for the final return.
std::string_view ActionName(Action action) {
  switch (action) {
    case Action::kCopy:
      return "copy";
    case Action::kMove:
      return "move";
    case Action::kKeyword:
      break;
  }
  return "keyword";
}

const base::Error ErrInvalidValue = base::Error::New("invalid configuration value");

base::Error CheckKeyword(std::string_view keyword) {
  if (keyword.empty()) return invalid("the keyword is empty");
  // An empty text means the keyword is acceptable; otherwise the text completes the message below.
  const std::string fault = base::KeywordFault(keyword);
  if (fault.empty()) return {};
  return invalid(
      fmt::format("{} is not one IMAP keyword: it contains {}", base::Quote(keyword), fault));
}

base::Error ValidateConfigPermissions(const std::string& path, unsigned mode) {
  mode &= 0777;
  // One read bit of owner or group is enough, and the read bit of others must be clear: 0640 and
  // 0400 pass, 0644 and 0200 fail.
  if ((mode & 0440) != 0 && (mode & 0004) == 0) return {};
  return base::Errorf(
      "config file {} has insecure permissions {:04o} (must be readable by owner or group, and "
      "not by others); run: chmod 640 {}",
      path, mode, path);
}

base::Result<Config> Load(const std::string& path, const LoadOptions& options) {
  // A given path is used without a search, so its absence is an error. When the search finds
  // nothing, loading goes on with the environment and the defaults.
  std::optional<std::string> file =
      path.empty() ? findConfigFile(options.searchDirs) : std::optional<std::string>(path);
  Settings settings;
  if (file) {
    auto read = readFile(*file);
    if (!read) return base::Wrap("read config", read.Err());
    settings = std::move(*read);
    struct stat st {};
    if (::stat(file->c_str(), &st) == 0) {
      if (auto err = ValidateConfigPermissions(*file, st.st_mode & 0777)) return err;
    }
  }

  auto getenv = options.getenv ? options.getenv
                               : [](const char* name) -> const char* { return std::getenv(name); };
  const Decoder d(settings, getenv);
  Config c;
  std::string auth;
  std::string action;
  // All readers run, in the order written, before a result is looked at; the loop below then
  // returns the first error in that order.
  std::vector<base::Error> errors = {
      d.Text("imap.host", c.imap.host),
      d.Integer("imap.port", c.imap.port),
      d.Text("imap.username", c.imap.username),
      d.Text("imap.password", c.imap.password),
      d.Boolean("imap.tls", c.imap.tls),
      d.Boolean("imap.insecure_plaintext", c.imap.insecurePlaintext),
      d.Text("imap.mailbox", c.imap.mailbox),
      d.List("imap.mailboxes", c.imap.mailboxes),
      d.Text("imap.oauth2.mechanism", c.imap.oauth2.mechanism),
      d.Text("imap.oauth2.token_url", c.imap.oauth2.tokenURL),
      d.Text("imap.oauth2.client_id", c.imap.oauth2.clientID),
      d.Text("imap.oauth2.client_secret", c.imap.oauth2.clientSecret),
      d.Text("imap.oauth2.scope", c.imap.oauth2.scope),
      d.Text("imap.oauth2.client_certificate_file", c.imap.oauth2.clientCertificateFile),
      d.Text("imap.oauth2.client_key_file", c.imap.oauth2.clientKeyFile),
      d.Text("imap.oauth2.refresh_token", c.imap.oauth2.refreshToken),
      d.Text("imap.oauth2.service_account_file", c.imap.oauth2.serviceAccountFile),
      d.Text("imap.oauth2.device_authorization_url", c.imap.oauth2.deviceAuthorizationURL),
      d.Text("imap.auth", auth),
      d.Text("scanner.keyword", c.scanner.keyword),
      d.Text("scanner.action", action),
      d.Text("scanner.action_folder", c.scanner.actionFolder),
      d.Integer("scanner.reconnect_delay_seconds", c.scanner.reconnectDelaySeconds),
      d.Integer("scanner.poll_interval_seconds", c.scanner.pollIntervalSeconds),
      d.Boolean("scanner.structure_prefilter", c.scanner.structurePrefilter),
      d.Text("scanner.state_file_path", c.scanner.stateFilePath),
      d.Text("logging.level", c.logging.level),
      d.Text("selfcheck.database_url", c.selfCheck.databaseURL),
  };
  for (const auto& err : errors) {
    if (err) return base::Wrap("unmarshal config", err);
  }
  // Must follow the decoding, since an empty field is what sends resolveSecret to a file, and
  // precede unknownKeys, since it looks up the `_file` keys.
  for (const auto& [key, secret] :
       {std::pair<std::string, std::string*>{"imap.password", &c.imap.password},
        {"imap.oauth2.client_secret", &c.imap.oauth2.clientSecret},
        {"imap.oauth2.refresh_token", &c.imap.oauth2.refreshToken}}) {
    if (auto err = resolveSecret(d, getenv, key, *secret)) return base::Wrap("read secret", err);
  }
  auto authIndex = choice("imap.auth", auth, {"password", "oauth2"});
  if (!authIndex) return authIndex.Err();
  c.imap.auth = *authIndex == 0 ? SignIn::kPassword : SignIn::kOAuth2;
  auto mechanism =
      choice("imap.oauth2.mechanism", c.imap.oauth2.mechanism, {"", "xoauth2", "oauthbearer"});
  if (!mechanism) return mechanism.Err();
  // Stored in lower case, so that later comparisons need not fold case again.
  c.imap.oauth2.mechanism = base::AsciiLower(c.imap.oauth2.mechanism);
  auto actionIndex = choice("scanner.action", action, {"keyword", "copy", "move"});
  if (!actionIndex) return actionIndex.Err();
  // The array must keep the order of the names given to choice: "copy" has index 1 and selects
  // kCopy.
  c.scanner.invoiceAction =
      std::array{Action::kKeyword, Action::kCopy, Action::kMove}[*actionIndex];

  // Comes after the last lookup; a key asked for later would be reported as unknown.
  c.unknown = unknownKeys(settings, d.Asked());
  c.file = file.value_or("");
  if (path.empty()) c.searchedDirs = options.searchDirs;
  if (auto err = validate(c)) return err;
  if (options.requireLogin) {
    // The user name is required for both ways of signing in, the password only when it is the way
    // chosen.
    if (c.imap.username.empty()) return base::Error::New("imap.username is required");
    if (c.imap.auth == SignIn::kPassword && c.imap.password.empty()) {
      return base::Error::New("imap.password is required");
    }
  }
  // The single mailbox counts only when the list is empty. It can be empty itself when the file
  // sets it to nothing, hence the second fallback to INBOX.
  if (c.imap.mailboxes.empty())
    c.imap.mailboxes = {c.imap.mailbox.empty() ? "INBOX" : c.imap.mailbox};
  if (auto err = CheckDuplicateMailboxes(c.imap.mailboxes)) return err;
  return c;
}

}  // namespace config
