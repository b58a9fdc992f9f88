/*
 * Checks configuration loading from the written text to the finished Config or the error. The
 * fixture writes real files into a temporary directory and feeds environment variables from a map,
 * so a test fills env_, writes a file, loads it, and compares the result. A load with an empty
 * path goes through the search directories, while a load with a path reads just that file. Many
 * messages are compared word for word, so rewording one in the loader means changing it here too.
 * The mailbox duplicate check and the permission check are also called directly, without files.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "config/duplicate_mailboxes.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture for each test, so env_ starts out empty and the directories hold
// no files. Within one test both persist from load to load, and a variable set for one load also
// acts on the later ones unless it is erased.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = dir_.Path() / "local";
    etc_ = dir_.Path() / "etc";
    fs::create_directories(local_);
    fs::create_directories(etc_);
  }

  // Returns the path so that the call can sit inside Load(...). The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before the mode changes. The
  // explicit chmod is needed because the umask trims the mode of a new file, and rewriting an
  // existing one keeps its old mode. The default 0600 passes the loader's permission check.
  fs::path Write(const fs::path& path, const std::string& text, unsigned mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Searches local_ before etc_. The slash added to etc_ lets SearchOrder show that the reported
  // file path does not end up with a doubled one. The lambda holds the fixture pointer, so it sees
  // changes made to env_ after this call, and the options must not outlive the fixture.
  config::LoadOptions Options() {
    config::LoadOptions o;
    o.searchDirs = {local_.string(), etc_.string() + "/"};
    o.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      // The pointer leads into the string stored in the map and stays valid only until that entry
      // is changed or erased. An absent name gives null, as the standard getenv does, while a
      // variable set to nothing gives an empty string.
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    return o;
  }

  // Builds fresh options per call. A test that needs other options, as SearchOrder does, has to
  // call config::Load itself.
  base::Result<config::Config> Load(const std::string& path = "") {
    return config::Load(path, Options());
  }

  testsupport::TempDir dir_{"quorbit-config"};
  fs::path local_, etc_;
  // Replaces the process environment, so variables set on the machine that runs the tests cannot
  // change a result.
  std::map<std::string, std::string> env_;
};

// Holds just the two required values. It ends inside the imap block, so a test can append lines
// indented by two spaces to add imap keys, or an unindented line such as "scanner:" to open
// another block.
const char* kMinimal = "imap:\n  username: anna\n  password: geheim\n";

// The file sets only the login, so the other values here come from the loader. Changing a default
// changes what existing short configurations mean, and has to be repeated here.
TEST_F(ConfigTest, DefaultsFillWhatTheFileLeavesOut) {
  auto c = Load(Write(local_ / "config.yaml", kMinimal).string());
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  EXPECT_EQ(c->imap.host, "localhost");
  EXPECT_EQ(c->imap.port, 993);
  EXPECT_EQ(c->imap.username, "anna");
  EXPECT_EQ(c->imap.password, "geheim");
  EXPECT_TRUE(c->imap.tls);
  EXPECT_FALSE(c->imap.insecurePlaintext);
  EXPECT_EQ(c->imap.mailboxes, std::vector<std::string>{"INBOX"});
  EXPECT_EQ(c->scanner.keyword, "vemla-xrechnung");
  EXPECT_EQ(c->scanner.reconnectDelaySeconds, 30);
  EXPECT_EQ(c->scanner.stateFilePath, "./state.json");
  EXPECT_EQ(c->logging.level, "info");
}

// Numbers and booleans may be quoted, and 1 counts as true. Keys match in any case, unknown keys
// do not stop the load, and a path given explicitly may have any file name, here settings.conf.
TEST_F(ConfigTest, KeysAreCaseInsensitiveAndValuesLenient) {
  auto c = Load(Write(local_ / "settings.conf",
                      "IMAP:\n  Host: mail.example.org\n  PORT: \"1143\"\n  Username: anna\n"
                      "  password: geheim\n  tls: \"false\"\n  insecure_plaintext: 1\n"
                      "scanner:\n  reconnect_delay_seconds: \"5\"\n  unknown_key: x\nextra: 1\n")
                    .string());
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  EXPECT_EQ(c->imap.host, "mail.example.org");
  EXPECT_EQ(c->imap.port, 1143);
  EXPECT_FALSE(c->imap.tls);
  EXPECT_TRUE(c->imap.insecurePlaintext);
  EXPECT_EQ(c->scanner.reconnectDelaySeconds, 5);
}

// A mode passes when owner or group may read and others may not: 0640 has the group's read bit and
// no read bit for others, 0644 fails on the last digit, and 0200 fails because neither owner nor
// group can read.
TEST_F(ConfigTest, Permissions) {
  struct Case {
    unsigned mode;
    bool accepted;
  } cases[] = {{0600, true},  {0640, true},  {0660, true},  {0400, true},  {0040, true},
               {0644, false}, {0604, false}, {0200, false}, {0004, false}, {0000, false}};
  for (const auto& c : cases) {
    // The text has to stay the same in every round. After 0400 a user other than root can no
    // longer reopen the file for writing, so the old content remains and only the chmod takes
    // effect.
    const fs::path path = Write(local_ / "config.yaml", kMinimal, c.mode);
    auto got = Load(path.string());
    EXPECT_EQ(got.Ok(), c.accepted) << std::oct << c.mode;
    if (!c.accepted) {
      char mode[8];
      // The message shows the mode as four octal digits with leading zeros, so 0004 appears as
      // "0004" and not as "4".
      snprintf(mode, sizeof mode, "%04o", c.mode);
      EXPECT_EQ(got.Err().Message(),
                "config file " + path.string() + " has insecure permissions " + mode +
                    " (must be readable by owner or group, and not by others); run: chmod 640 " +
                    path.string());
    }
  }
}

// The file breaks two rules at once: it is readable by others and has no username. The message
// must speak of the mode, which shows that the permissions are judged before the content.
TEST_F(ConfigTest, PermissionCheckComesBeforeRequiredFields) {
  auto got = Load(Write(local_ / "config.yaml", "imap:\n  host: x\n", 0644).string());
  ASSERT_FALSE(got.Ok());
  EXPECT_NE(got.Err().Message().find("insecure permissions 0644"), std::string::npos);
}

TEST_F(ConfigTest, SearchOrder) {
  // Nothing anywhere: only the required-field check speaks.
  auto none = Load();
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Message(), "imap.username is required");
  // A caller that reports the missing login itself learns where it looked.
  config::LoadOptions reporting = Options();
  // Without the login requirement, finding no file is a success with an empty file name, and the
  // caller can read the searched directories from the Config.
  reporting.requireLogin = false;
  auto unfound = config::Load("", reporting);
  ASSERT_TRUE(unfound.Ok()) << unfound.Err().Message();
  EXPECT_EQ(unfound->file, "");
  // The directories come back exactly as they were given, including the slash at the end of etc_.
  EXPECT_EQ(unfound->searchedDirs, reporting.searchDirs);

  Write(etc_ / "config.yaml", "imap:\n  username: etc\n  password: p\n");
  auto fromEtc = Load();
  ASSERT_TRUE(fromEtc.Ok());
  EXPECT_EQ(fromEtc->imap.username, "etc");
  // The directory was given with a trailing slash, yet the path has a single one.
  EXPECT_EQ(fromEtc->file, (etc_ / "config.yaml").string());

  // The name matters: config.json is tried before config.yaml, so this directory would win if the
  // search only asked whether the name exists.
  fs::create_directories(local_ / "config.json");  // a directory is skipped
  Write(local_ / "config.yaml", "imap:\n  username: yaml\n  password: p\n");
  // The file in etc_ is still there, so this also shows that the first directory wins.
  EXPECT_EQ(Load()->imap.username, "yaml");

  // The empty directory has to go first, since a file of the same name cannot be created beside
  // it.
  fs::remove(local_ / "config.json");
  // The content is YAML under a .json name, so the loader must not choose its parser by the
  // extension.
  Write(local_ / "config.json", "imap:\n  username: json-as-yaml\n  password: p\n");
  EXPECT_EQ(Load()->imap.username, "json-as-yaml") << "config.json comes before config.yaml";
}

// A path that was asked for by name must exist. The loader reports it and does not fall back to
// the search directories.
TEST_F(ConfigTest, ExplicitMissingPathFails) {
  auto got = Load((local_ / "missing.yaml").string());
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "read config: open " + (local_ / "missing.yaml").string() +
                                     ": no such file or directory");
}

// The prefix tells two stages apart. "read config: " covers text that does not parse, a top level
// that is no mapping, and aliases that loop or multiply. "unmarshal config: " covers well-formed
// YAML whose value has the wrong kind, such as a port of abc. In the last case a stands for 10
// scalars, b for 100, c for 1000 and d for 10000, so expanding aliases without a limit would let a
// few lines grow without bound.
TEST_F(ConfigTest, ReadAndDecodeErrors) {
  struct Case {
    const char* text;
    const char* prefix;
  } cases[] = {
      {"imap: [unclosed\n", "read config: "},
      {"- a\n- b\n", "read config: "},
      {"imap:\n  username: a\n  password: b\n  port: abc\n", "unmarshal config: "},
      {"imap:\n  username: a\n  password: b\n  tls: maybe\n", "unmarshal config: "},
      {"imap:\n  username: a\n  password: b\n  mailboxes:\n    x: 1\n", "unmarshal config: "},
      {"imap:\n  username: a\n  password: b\n  host: [a, b]\n", "unmarshal config: "},
      {"imap:\n  username: a\n", "imap.password is required"},
      // Aliases: a mapping or list that holds itself, and one that multiplies.
      {"imap: &a\n  username: a\n  more:\n    <<: *a\n", "read config: "},
      {"imap:\n  username: a\n  password: b\n  mailboxes: &m [x, *m]\n", "read config: "},
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: [*c, *c, *c, *c, *c, *c, *c, *c, *c, "
       "*c]\n",
       "read config: "},
  };
  for (const auto& c : cases) {
    auto got = Load(Write(local_ / "c.yaml", c.text).string());
    ASSERT_FALSE(got.Ok()) << c.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(got.Err().Message().rfind(c.prefix, 0), 0u) << got.Err().Message();
  }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  const std::string path =
      Write(local_ / "config.yaml",
            "imap:\n  username: anna\n  password: geheim\n  port: 993\n  mailboxes: []\n")
          .string();
  // The variable is the key's path in capitals, joined by underscores after QUORBIT_. It wins over
  // the 993 in the file.
  env_["QUORBIT_IMAP_PORT"] = "1143";
  env_["QUORBIT_IMAP_MAILBOXES"] = "INBOX, Rechnungen";
  env_["QUORBIT_SCANNER_KEYWORD"] = "invoice";
  env_["QUORBIT_LOGGING_LEVEL"] = "";                // empty counts as unset
  env_["QUORBIT_IMAP_INSECURE_PLAINTEXT"] = "true";  // not in the file, without a default
  auto c = Load(path);
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  EXPECT_EQ(c->imap.port, 1143);
  // The list is split at the comma alone and the names are not trimmed, so the space after the
  // comma becomes part of the second mailbox name.
  EXPECT_EQ(c->imap.mailboxes, (std::vector<std::string>{"INBOX", " Rechnungen"}));
  EXPECT_EQ(c->scanner.keyword, "invoice");
  EXPECT_EQ(c->logging.level, "info");
  EXPECT_TRUE(c->imap.insecurePlaintext);
}

// The names match in any case, but the messages quote the value as it was written. With oauth2 no
// password is required. The copy action needs a folder, and an action_folder that is present but
// empty is refused instead of falling back to the default.
TEST_F(ConfigTest, SignInMethodAndActionAreOneOfTheirNames) {
  struct Case {
    const char* text;
    const char* error;  // empty: loads
  } cases[] = {
      {"imap:\n  username: a\n  auth: oauth2\n", ""},  // no password needed
      {"imap:\n  username: a\n  auth: OAuth2\n  oauth2:\n    mechanism: XOAUTH2\n", ""},
      {"imap:\n  username: a\n  auth: password\n", "imap.password is required"},
      {"imap:\n  username: a\n  auth: token\n",
       "imap.auth \"token\" is not one of: password, oauth2"},
      {"imap:\n  username: a\n  auth: oauth2\n  oauth2:\n    mechanism: plain\n",
       "imap.oauth2.mechanism \"plain\" is not one of: (empty), xoauth2, oauthbearer"},
      {"imap:\n  username: a\n  password: p\nscanner:\n  action: Move\n", ""},
      {"imap:\n  username: a\n  password: p\nscanner:\n  action: label\n",
       "scanner.action \"label\" is not one of: keyword, copy, move"},
      {"imap:\n  username: a\n  password: p\nscanner:\n  action: copy\n  action_folder: \"\"\n",
       "scanner.action_folder is empty; scanner.action copy needs a folder"},
  };
  for (const auto& c : cases) {
    auto got = Load(Write(local_ / "c.yaml", c.text).string());
    if (*c.error == '\0') {
      EXPECT_TRUE(got.Ok()) << c.text << got.Err().Message();
      continue;
    }
    ASSERT_FALSE(got.Ok()) << c.text;
    EXPECT_EQ(got.Err().Message(), c.error) << c.text;
    // A value that cannot be meant is the administrator's to fix (exit status 2).
    EXPECT_EQ(base::Is(got.Err(), config::ErrInvalidValue),
              std::string_view(c.error) != "imap.password is required")
        << c.text;
  }

  auto defaults = Load(Write(local_ / "c.yaml", kMinimal).string());
  ASSERT_TRUE(defaults.Ok());
  EXPECT_EQ(defaults->imap.auth, config::SignIn::kPassword);
  EXPECT_EQ(defaults->scanner.invoiceAction, config::Action::kKeyword);
  EXPECT_EQ(defaults->scanner.actionFolder, "XRechnung");
  // Set only after the table has run, because env_ stays in force for later loads and would
  // override the actions and folders given there.
  env_["QUORBIT_SCANNER_ACTION"] = "copy";
  env_["QUORBIT_SCANNER_ACTION_FOLDER"] = "Rechnungen/Eingang";
  env_["QUORBIT_IMAP_OAUTH2_TOKEN_URL"] = "https://login.example/token";
  auto fromEnv = Load(Write(local_ / "c.yaml", kMinimal).string());
  ASSERT_TRUE(fromEnv.Ok());
  EXPECT_EQ(fromEnv->scanner.invoiceAction, config::Action::kCopy);
  EXPECT_EQ(fromEnv->scanner.actionFolder, "Rechnungen/Eingang");
  EXPECT_EQ(fromEnv->imap.oauth2.tokenURL, "https://login.example/token");
}

// A secret comes from its key, else the file its _file key names, else the
// systemd credential of its name; the line end an editor adds is not part
// of it.
TEST_F(ConfigTest, SecretsFromKeyFileOrCredential) {
  // The systemd credential is looked up under the key's dotted path as its file name, in the
  // directory that CREDENTIALS_DIRECTORY names.
  const fs::path credentials = dir_.Path() / "credentials";
  fs::create_directories(credentials);
  Write(credentials / "imap.oauth2.client_secret", "from-credential\n");
  // Ends in a carriage return and a line feed, and both must be dropped. The credential above
  // covers a line feed alone.
  Write(local_ / "secret", "from-file\r\n");
  const std::string oauth = "imap:\n  username: a\n  auth: oauth2\n  oauth2:\n";
  struct Case {
    std::string text;
    bool credentialsDir;
    const char* want;
  } cases[] = {
      {oauth + "    client_secret: from-key\n    client_secret_file: " +
           (local_ / "secret").string() + "\n",
       true, "from-key"},
      {oauth + "    client_secret_file: " + (local_ / "secret").string() + "\n", true, "from-file"},
      {oauth, true, "from-credential"},
      {oauth, false, ""},
  };
  // The cases step down the order of precedence, each removing the source that won before: key,
  // then file, then credential, then nothing. The last one still loads, so a missing client secret
  // is not an error at this point.
  for (const auto& c : cases) {
    if (c.credentialsDir) {
      env_["CREDENTIALS_DIRECTORY"] = credentials.string();
    } else {
      env_.erase("CREDENTIALS_DIRECTORY");
    }
    auto got = Load(Write(local_ / "c.yaml", c.text).string());
    ASSERT_TRUE(got.Ok()) << c.text << got.Err().Message();
    EXPECT_EQ(got->imap.oauth2.clientSecret, c.want) << c.text;
    EXPECT_TRUE(got->unknown.empty()) << "the _file keys are known keys";
  }

  // A secret file that is named but cannot be opened is an error of its own and does not fall
  // through to "imap.password is required". The message gives the key's name even though the path
  // came from the variable.
  env_["QUORBIT_IMAP_PASSWORD_FILE"] = (local_ / "missing").string();
  auto missing = Load(Write(local_ / "c.yaml", "imap:\n  username: a\n").string());
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Message(), "read secret: imap.password_file: open " +
                                         (local_ / "missing").string() +
                                         ": no such file or directory");
}

// Three loads cover the sources in rising order: neither, the file, then the variable over the
// file. The URL is passed on as written, whether it begins with https or file.
TEST_F(ConfigTest, SelfCheckDatabaseFromFileOrEnvironment) {
  const std::string bare = Write(local_ / "bare.yaml", kMinimal).string();
  const std::string path =
      Write(local_ / "config.yaml",
            std::string(kMinimal) + "selfcheck:\n  database_url: https://mirror.example/osv\n")
          .string();
  auto unset = Load(bare);
  ASSERT_TRUE(unset.Ok()) << unset.Err().Message();
  EXPECT_EQ(unset->selfCheck.databaseURL, "");  // the build's default applies
  auto fromFile = Load(path);
  ASSERT_TRUE(fromFile.Ok()) << fromFile.Err().Message();
  EXPECT_EQ(fromFile->selfCheck.databaseURL, "https://mirror.example/osv");
  EXPECT_TRUE(fromFile->unknown.empty());
  env_["QUORBIT_SELFCHECK_DATABASE_URL"] = "file:///var/lib/quorbit/vulndb";
  auto fromEnv = Load(path);
  ASSERT_TRUE(fromEnv.Ok()) << fromEnv.Err().Message();
  EXPECT_EQ(fromEnv->selfCheck.databaseURL, "file:///var/lib/quorbit/vulndb");
}

// The required-field check must run after the environment has been merged in. An empty value in
// the file counts as missing, so the variable fills it just as it fills an absent key.
TEST_F(ConfigTest, RequiredFieldsFromTheEnvironmentWithOrWithoutTheirKey) {
  env_["QUORBIT_IMAP_PASSWORD"] = "secret";
  auto withoutKey = Load(Write(local_ / "config.yaml", "imap:\n  username: anna\n").string());
  ASSERT_TRUE(withoutKey.Ok()) << withoutKey.Err().Message();
  EXPECT_EQ(withoutKey->imap.password, "secret");

  auto withEmptyKey =
      Load(Write(local_ / "config.yaml", "imap:\n  username: anna\n  password: \"\"\n").string());
  ASSERT_TRUE(withEmptyKey.Ok());
  EXPECT_EQ(withEmptyKey->imap.password, "secret");
}

// A filled mailboxes list wins over the single mailbox, which wins over INBOX. Empty text counts
// as not given in either key, and text in place of a list is split at commas, so "X,Y" gives X and
// Y.
TEST_F(ConfigTest, MailboxListRule) {
  struct Case {
    const char* imapExtra;
    std::vector<std::string> want;
  } cases[] = {
      {"  mailbox: Invoices\n", {"Invoices"}},
      {"  mailbox: Invoices\n  mailboxes: [A, B]\n", {"A", "B"}},
      {"  mailbox: \"\"\n", {"INBOX"}},
      {"  mailboxes: \"X,Y\"\n", {"X", "Y"}},
      {"  mailboxes: \"\"\n", {"INBOX"}},
  };
  for (const auto& c : cases) {
    auto got = Load(Write(local_ / "c.yaml", std::string(kMinimal) + c.imapExtra).string());
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->imap.mailboxes, c.want) << c.imapExtra;
  }
}

// The error column holds only the middle of the message: the two clashing names as written, in
// list order. They need not be neighbours, as "INBOX" and "inbox" around "Rechnungen" show. INBOX
// must match as a whole name, so INBOXE, INBO and INBOX/Rechnungen do not clash with it.
TEST(CheckDuplicateMailboxes, InboxInAnyCaseOtherNamesExactly) {
  struct Case {
    std::vector<std::string> mailboxes;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"INBOX"}, ""},
      {{"INBOX", "Rechnungen", "rechnungen"}, ""},  // only INBOX ignores case
      {{"INBOX", "INBOX/Rechnungen", "INBOX.Rechnungen"}, ""},
      {{"INBOX", "INBOXE", "INBO"}, ""},
      {{"Eingänge", "eingänge"}, ""},
      {{"INBOX", "INBOX"}, R"("INBOX" and "INBOX")"},
      {{"INBOX", "Rechnungen", "inbox"}, R"("INBOX" and "inbox")"},
      {{"Inbox", "iNbOx"}, R"("Inbox" and "iNbOx")"},
      {{"A", "Rechnungen", "B", "Rechnungen"}, R"("Rechnungen" and "Rechnungen")"},
      {{"Rechnungen ", "Rechnungen"}, ""},  // a space is part of the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.mailboxes));
    const base::Error err = config::CheckDuplicateMailboxes(c.mailboxes);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, config::ErrDuplicateMailbox));
    EXPECT_EQ(err.Message(),
              "imap.mailboxes: mailbox configured twice: " + c.error + " name the same mailbox");
  }
}

TEST_F(ConfigTest, ADuplicateMailboxIsRefused) {
  // The file's list is empty and the clash exists only in the variable, so the loader has to check
  // the merged list and not the one in the file.
  env_["QUORBIT_IMAP_MAILBOXES"] = "INBOX,Rechnungen,inbox";
  auto c =
      Load(Write(local_ / "config.yaml", std::string(kMinimal) + "  mailboxes: []\n").string());
  ASSERT_FALSE(c.Ok());
  EXPECT_TRUE(base::Is(c.Err(), config::ErrDuplicateMailbox)) << c.Err().Message();
}

// No file at all: every setting from its variable, one case per kind of value.
TEST_F(ConfigTest, EnvironmentAloneConfiguresEveryKind) {
  // Supplies the login that each load below requires, since no file does.
  env_ = {{"QUORBIT_IMAP_USERNAME", "anna"}, {"QUORBIT_IMAP_PASSWORD", "geheim"}};
  struct Case {
    const char* variable;
    const char* value;
    // A predicate instead of an expected value, because the settings differ in type.
    std::function<bool(const config::Config&)> took;
  } cases[] = {
      {"QUORBIT_IMAP_HOST", "mail.example.org",
       [](const config::Config& c) { return c.imap.host == "mail.example.org"; }},
      {"QUORBIT_SCANNER_STATE_FILE_PATH", "/var/lib/q/state.json",
       [](const config::Config& c) { return c.scanner.stateFilePath == "/var/lib/q/state.json"; }},
      {"QUORBIT_IMAP_PORT", "1143", [](const config::Config& c) { return c.imap.port == 1143; }},
      {"QUORBIT_SCANNER_RECONNECT_DELAY_SECONDS", "5",
       [](const config::Config& c) { return c.scanner.reconnectDelaySeconds == 5; }},
      {"QUORBIT_IMAP_TLS", "false", [](const config::Config& c) { return !c.imap.tls; }},
      {"QUORBIT_IMAP_INSECURE_PLAINTEXT", "true",
       [](const config::Config& c) { return c.imap.insecurePlaintext; }},
      {"QUORBIT_IMAP_MAILBOXES", "INBOX,Rechnungen",
       [](const config::Config& c) {
         return c.imap.mailboxes == std::vector<std::string>{"INBOX", "Rechnungen"};
       }},
  };
  for (const auto& c : cases) {
    // Restoring the map after each round leaves one extra variable set at a time, so no case can
    // pass thanks to an earlier one.
    const auto saved = env_;
    env_[c.variable] = c.value;
    auto got = Load();
    ASSERT_TRUE(got.Ok()) << c.variable << ": " << got.Err().Message();
    EXPECT_EQ(got->imap.username, "anna");
    EXPECT_EQ(got->imap.password, "geheim");
    EXPECT_TRUE(c.took(*got)) << c.variable;
    env_ = saved;
  }
}

// The keyword is pasted into the YAML as it stands, so its quotes belong to the case. Single
// quotes keep a backslash, while in double quotes YAML turns \t into a tab and \x7f into a control
// character. Where a space comes before a backslash, the space is the one reported. An explicitly
// empty keyword is refused and not replaced by the default.
TEST_F(ConfigTest, KeywordMustBeOneIMAPKeyword) {
  struct Case {
    const char* keyword;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"vemla-xrechnung", ""},
      {"$Invoice", ""},
      {"rechnung_2026.eingang", ""},
      {"'\\Deleted'", "it contains a backslash"},
      {"'\\Seen'", "it contains a backslash"},
      {"vemla xrechnung", "it contains a space"},
      {"'vemla-xrechnung \\Seen'", "it contains a space"},
      {"\"a(b\"", "it contains the character ("},
      {"\"a)b\"", "it contains the character )"},
      {"\"a[b\"", "it contains the character ["},
      {"\"a]b\"", "it contains the character ]"},
      {"\"a{3}\"", "it contains the character {"},
      {"'a\"b'", "it contains the character \""},
      {"\"a%\"", "it contains the character %"},
      {"\"a*\"", "it contains the character *"},
      {"\"a\\tb\"", "it contains a control character"},
      {"\"a\\x7fb\"", "it contains a control character"},
      {"Rechnungsprüfung", "it contains a non-ASCII character"},
      {"\"\"", "the keyword is empty"},
  };
  for (const auto& c : cases) {
    auto got = Load(
        Write(local_ / "c.yaml", std::string(kMinimal) + "scanner:\n  keyword: " + c.keyword + "\n")
            .string());
    if (*c.reason == '\0') {
      EXPECT_TRUE(got.Ok()) << c.keyword << ": " << got.Err().Message();
      continue;
    }
    ASSERT_FALSE(got.Ok()) << c.keyword;
    EXPECT_TRUE(base::Is(got.Err(), config::ErrInvalidValue)) << c.keyword;
    EXPECT_EQ(got.Err().Message().rfind("scanner.keyword: ", 0), 0u) << got.Err().Message();
    EXPECT_NE(got.Err().Message().find(c.reason), std::string::npos) << got.Err().Message();
  }
  // The loop compares only the start and the reason. This load pins the full wording, including
  // the extra hint about system flags.
  auto got =
      Load(Write(local_ / "c.yaml", std::string(kMinimal) + "scanner:\n  keyword: '\\Deleted'\n")
               .string());
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(),
            "scanner.keyword: \"\\\\Deleted\" is not one IMAP keyword: it contains a backslash "
            "(system flags such as \\Deleted are not keywords)");
}

// 4294968289 is 4294967296 + 993, so it would turn into the valid port 993 if it were cut to 32
// bits before the range check. The message must repeat the number as written, which also rules out
// checking a shortened value.
TEST_F(ConfigTest, PortMustBeATCPPort) {
  struct Case {
    const char* port;
    bool accepted;
  } cases[] = {{"1", true},   {"993", true},    {"65535", true},  {"0", false},
               {"-1", false}, {"65536", false}, {"99999", false}, {"4294968289", false}};
  for (const auto& c : cases) {
    auto got =
        Load(Write(local_ / "c.yaml", std::string(kMinimal) + "  port: " + c.port + "\n").string());
    EXPECT_EQ(got.Ok(), c.accepted) << c.port;
    if (c.accepted) continue;
    EXPECT_TRUE(base::Is(got.Err(), config::ErrInvalidValue)) << c.port;
    EXPECT_EQ(got.Err().Message(),
              std::string("imap.port ") + c.port + " is out of range (1 to 65535)");
  }
}

TEST_F(ConfigTest, UnknownKeysNameTheNearestKnownOne) {
  auto got = Load(Write(local_ / "c.yaml", std::string(kMinimal) +
                                               "  hots: mail\nscanner:\n  state_file: x\n"
                                               "loging:\n  level: debug\n")
                      .string());
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // Collected into a map so that the comparison does not depend on the order in which the loader
  // reports the keys.
  std::map<std::string, std::string> unknown;
  for (const auto& u : got->unknown) unknown[u.key] = u.nearest;
  // A misspelt block is reported through the key inside it, with its full path: loging.level, not
  // loging. The suggestion is a full path as well.
  EXPECT_EQ(unknown,
            (std::map<std::string, std::string>{{"imap.hots", "imap.host"},
                                                {"scanner.state_file", "scanner.state_file_path"},
                                                {"loging.level", "logging.level"}}));
  auto clean = Load(Write(local_ / "c.yaml", kMinimal).string());
  ASSERT_TRUE(clean.Ok());
  EXPECT_TRUE(clean->unknown.empty());
}

// Only read bits count. 0642 passes although others may write, and 0333 fails because nobody may
// read. The function returns an error, so EXPECT_FALSE means the mode is accepted.
TEST(ValidateConfigPermissions, IgnoresWriteAndExecuteBits) {
  EXPECT_FALSE(config::ValidateConfigPermissions("c", 0770));
  EXPECT_FALSE(config::ValidateConfigPermissions("c", 0642));
  EXPECT_TRUE(config::ValidateConfigPermissions("c", 0333));
}

}  // namespace
