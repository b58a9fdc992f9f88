// Runs the built binary: exit statuses, usage, version and the start-up errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "json_output.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunBinary;

// Each test runs the program with a fresh temporary directory as both working directory and home,
// so a config.yaml written there is found without --config and no file from the user's home plays
// a part.
class StartupProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.cwd = dir_.Path().string();
    options_.env["HOME"] = dir_.Path().string();
  }

  void WriteConfig(const std::string& text, unsigned mode = 0600,
                   const std::string& name = "config.yaml") {
    // The stream closes at the end of this statement, so the text is complete before the mode is
    // set. The chmod after it gives the exact mode whatever the umask is.
    std::ofstream(dir_.PathOf(name)) << text;
    ::chmod(dir_.PathOf(name).c_str(), mode);
  }

  testsupport::ProcessResult Run(const std::vector<std::string>& args) {
    return RunBinary(QUORBIT_BINARY, args, options_);
  }

  testsupport::TempDir dir_{"quorbit-startup"};
  testsupport::RunOptions options_;
};

// Some tests append to this text. It ends inside the imap section, so a line indented by two
// spaces extends that section and an unindented one opens a new section.
const char* kConfig = "imap:\n  username: anna\n  password: geheim\n  port: 1\n";

TEST_F(StartupProcess, HelpPrintsUsageAndExitsZero) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    auto r = Run({arg});
    EXPECT_EQ(r.status, 0) << arg;
    // A backward search from position 0 can match only at the start, so this tests for a prefix.
    // The other comparisons of rfind with 0 work the same way.
    EXPECT_EQ(
        r.out.rfind(std::string("Usage: ") + QUORBIT_BINARY + " [options]\n\nOptions:\n  -apply\n",
                    0),
        0u)
        << r.out;
    EXPECT_NE(r.out.find(
                  "  -log-format string\n    \tlog output format: auto, journal, colorterm, plain, "
                  "json (default \"auto\")\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(
                  "only scan messages on or after this date (natural language, e.g. \"last week\", "
                  "\"2024-01-01\")"),
              std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

// The reason goes to standard error and the usage to standard output, so each stream can be
// compared by itself.
TEST_F(StartupProcess, OptionErrorsExitTwoWithUsage) {
  auto r = Run({"--nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -nope\n");
  EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u);

  r = Run({"--apply=maybe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "invalid boolean value \"maybe\" for -apply: parse error\n");
}

TEST_F(StartupProcess, VersionWorksWhateverElseIsWrong) {
  // Either the broken YAML or the mode 0644 would end an ordinary start with status 1. The
  // positional argument and the unknown debug channel below would end it with 2. Status 0
  // therefore shows that --version is answered before any of them counts.
  WriteConfig("broken: [", 0644);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               {"--version", "positional"},
                                               {"--debug=bogus", "--version"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("quorbit ", 0), 0u) << r.out;
    // The output must name the binary by its path with all links resolved, at the end of a line.
    EXPECT_NE(r.out.find(fs::canonical(QUORBIT_BINARY).string() + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Parsing stops at list, so --apply is reported as a positional argument too and does not take
// effect. Unlike an option error, this one prints no usage.
TEST_F(StartupProcess, PositionalArgumentsExitTwo) {
  auto r = Run({"list", "--apply"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err,
      "unexpected positional arguments: [list --apply]\n(flag parsing stops at the first non-flag "
      "argument; pass flags before any positional args)\n");
  EXPECT_EQ(r.out, "");
}

// Channel names are case-sensitive: IMAP is refused although imap is valid.
TEST_F(StartupProcess, DebugChannels) {
  WriteConfig(kConfig);
  auto r = Run({"--debug=IMAP"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "unknown --debug channel: \"IMAP\" (valid: imap, scan)\n");

  r = Run({"--debug=imap,scan,", "--since", "not a date at all"});
  EXPECT_EQ(r.status, 1) << "--since is read before --debug";

  // Empty items between the commas are skipped, so this selects imap and scan. The start record
  // shows that the list was accepted.
  r = Run({"--debug", ",,imap,,scan,", "--doctor", "--log-format=json"});
  EXPECT_NE(r.out.find("\"msg\":\"starting quorbit\""), std::string::npos) << r.out << r.err;
}

TEST_F(StartupProcess, UnreadableSinceLogsAndExitsOne) {
  WriteConfig(kConfig);
  auto r = Run({"--since", "someday"});
  EXPECT_EQ(r.status, 1);
  // The plain line of the default logger: "YYYY/MM/DD HH:MM:SS ERROR parse --since value=...
  // error=..."
  EXPECT_NE(
      r.err.find(" ERROR parse --since value=someday error=cannot understand date \"someday\"\n"),
      std::string::npos)
      << r.err;
  // The year takes the indexes 0 to 3, so a slash at index 4 shows that the line opens with the
  // date, which the search above does not check.
  EXPECT_EQ(r.err[4], '/');
}

TEST_F(StartupProcess, ConfigurationErrorsExitOne) {
  // 0644 is refused for the read permission of others; a group may read the file, as the suggested
  // 640 shows. For the broken YAML only the start of the message is compared, because the rest is
  // the parser's own wording.
  struct Case {
    const char* text;
    unsigned mode;
    const char* want;
  } cases[] = {
      {kConfig, 0644,
       "ERROR load config error=config file config.yaml has insecure permissions 0644 (must be "
       "readable by "
       "owner or group, and not by others); run: chmod 640 config.yaml\n"},
      {"imap:\n  password: x\n", 0600, "ERROR load config error=imap.username is required\n"},
      {"imap: [\n", 0600, "ERROR load config error=read config: "},
  };
  for (const auto& c : cases) {
    WriteConfig(c.text, c.mode);
    // Without arguments the program has to find config.yaml in its working directory itself.
    auto r = Run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  auto r = Run({"--config", "/nonexistent/quorbit.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("error=read config: open /nonexistent/quorbit.yaml: no such file or directory"),
      std::string::npos)
      << r.err;
}

// Watching a mailbox twice would process each message twice; systemd does
// not restart a unit that ends with status 2.
TEST_F(StartupProcess, AMailboxConfiguredTwiceExitsTwo) {
  // IMAP compares the name INBOX without regard to case, so inbox is the same mailbox. In the
  // second pair &AOQ- is modified UTF-7 for ä: its UTF-16 value 00E4 gives the bit groups 000000,
  // 001110 and 010000, which are A, O and Q in base64.
  struct Case {
    const char* mailboxes;
    const char* second;  // the later spelling, named in the message
  } cases[] = {
      {"[INBOX, Rechnungen, inbox]", "inbox"},
      {"[\"Eingänge\", \"Eing&AOQ-nge\"]", "Eingänge"},  // UTF-8 and modified UTF-7
  };
  for (const auto& c : cases) {
    // The two spaces keep mailboxes inside the imap section that kConfig has opened.
    WriteConfig(std::string(kConfig) + "  mailboxes: " + c.mailboxes + "\n");
    // The doctor refuses this configuration as well, with the same status, instead of reporting on
    // it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--doctor"}}) {
      auto r = Run(args);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("ERROR load config error=imap.mailboxes: mailbox configured twice: "),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
  }
}

TEST_F(StartupProcess, LogFormatResolution) {
  WriteConfig(kConfig);
  // The output is captured and so is no terminal, which makes json the automatic choice. systemd
  // sets INVOCATION_ID for the units it starts, and with it the lines carry a journal priority,
  // <6> for information. An unknown format falls back to json.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* starts;
  } cases[] = {
      {{"--doctor"}, {}, "{\"time\":"},  // not a terminal: json
      {{"--doctor"}, {{"INVOCATION_ID", "abc"}}, "<6>starting quorbit version="},
      {{"--doctor", "--log-format=plain"}, {}, ""},
      {{"--doctor", "--log-format=xml"}, {}, "{\"time\":"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so INVOCATION_ID from one case does not change the format
    // of the next.
    auto options = options_;
    for (const auto& [k, v] : c.env) options.env[k] = v;
    auto r = RunBinary(QUORBIT_BINARY, c.args, options);
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
  }
  // The warning about the format goes to standard error, while the records stay on standard
  // output.
  auto r = Run({"--doctor", "--log-format=xml"});
  EXPECT_EQ(r.err.rfind("unknown log format \"xml\"; using json\n", 0), 0u) << r.err;
  r = Run({"--doctor", "--log-format=plain"});
  EXPECT_NE(r.out.find(" ▸ starting quorbit version="), std::string::npos) << r.out;
}

TEST_F(StartupProcess, LogLevelFromConfiguration) {
  WriteConfig(std::string(kConfig) + "logging:\n  level: error\n");
  auto r = Run({"--doctor", "--log-format=json"});
  EXPECT_EQ(r.out.find("starting quorbit"), std::string::npos)
      << "INFO is below the configured level";

  // warning must mean the same as warn: the INFO start record is dropped while ERROR records still
  // pass. The ERROR record expected below shows that the output is not just empty.
  WriteConfig(std::string(kConfig) + "logging:\n  level: warning\n");
  r = Run({"--doctor", "--log-format=json"});
  EXPECT_EQ(r.out.find("starting quorbit"), std::string::npos) << "warning is warn, not info";
  EXPECT_NE(r.out.find("\"level\":\"ERROR\""), std::string::npos) << r.out;
}

// Settings that can be read but not meant stop the start with status 2 and
// the reason, before anything touches the mailboxes.
TEST_F(StartupProcess, RefusedSettingsExitTwoWithTheReason) {
  // The text ends inside the imap section, so the port cases extend it with an indented line,
  // while scanner and logging open sections of their own.
  const std::string account = "imap:\n  username: anna\n  password: geheim\n";
  // The port 4294968289 is 2^32 + 993. Cut to 32 bits it would become 993, a valid port, so the
  // range must be checked on the full number, and the message must repeat that number.
  struct Case {
    // The C++ text '\\Deleted' is \Deleted in the file. The message quotes the keyword and doubles
    // its backslash, which takes four backslashes in the expected C++ text.
    std::string config;
    std::vector<std::string> args;
    const char* want;  // on standard error
  } cases[] = {
      {account + "scanner:\n  keyword: '\\Deleted'\n",
       {},
       " ERROR load config error=scanner.keyword: \"\\\\Deleted\" is not one IMAP keyword: it "
       "contains a backslash (system flags such as \\Deleted are not keywords)\n"},
      {account + "scanner:\n  keyword: vemla xrechnung\n",
       {},
       " ERROR load config error=scanner.keyword: \"vemla xrechnung\" is not one IMAP keyword: it "
       "contains a space\n"},
      {account + "  port: 99999\n",
       {},
       " ERROR load config error=imap.port 99999 is out of range (1 to 65535)\n"},
      {account + "  port: 4294968289\n",
       {},
       " ERROR load config error=imap.port 4294968289 is out of range (1 to 65535)\n"},
      {account + "logging:\n  level: verbose\n",
       {},
       " ERROR load config error=logging.level \"verbose\" is not a level (debug, info, warn, "
       "error, optionally with +n or -n, at most error)\n"},
      // Above ERROR even the error that ends the service would go unwritten.
      {account + "logging:\n  level: error+1\n",
       {},
       " ERROR load config error=logging.level \"error+1\" is not a level (debug, info, warn, "
       "error, optionally with +n or -n, at most error)\n"},
      {account,
       {"--since", "2099-01-01"},
       " ERROR --since date is in the future value=2099-01-01 date=2099-01-01\n"},
      {account,
       {"--remove-keyword", "\\Seen"},
       "invalid --remove-keyword: \"\\\\Seen\" is not one IMAP keyword: it contains a backslash"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.config);
    auto r = Run(c.args);
    // A date in the future can be read and is refused with 2, whereas a date that cannot be read
    // ends with 1, as in UnreadableSinceLogsAndExitsOne.
    EXPECT_EQ(r.status, 2) << c.config << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.want << "\n" << r.err;
    // Nothing may reach standard output, not even the start record.
    EXPECT_EQ(r.out, "");
  }
}

// The errors that stop the start reach the journal as errors.
TEST_F(StartupProcess, EarlyErrorsCarryTheJournalPriority) {
  // This stays set for both runs below. The prefix <3> is the syslog priority for errors.
  options_.env["INVOCATION_ID"] = "abc";
  WriteConfig(kConfig, 0644);
  auto r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("<3>load config error=config file config.yaml has insecure permissions", 0),
            0u)
      << r.err;

  // Writing the file again restores the mode 0600, so the permissions no longer stop the run and
  // the date becomes the only error.
  WriteConfig(kConfig);
  r = Run({"--since", "someday"});
  EXPECT_EQ(r.status, 1);
  // The whole text is compared, which also shows that no date or time precedes the message in this
  // format.
  EXPECT_EQ(r.err, "<3>parse --since value=someday error=cannot understand date \"someday\"\n");
}

// With the highest level there is, the error that ends the service is written.
TEST_F(StartupProcess, FatalErrorIsWrittenAtTheHighestLevel) {
  // Nothing is expected to listen on port 1, so the service cannot connect and ends. The level
  // error is the highest the configuration accepts, and the fatal record must still pass it.
  WriteConfig(
      "imap:\n  host: 127.0.0.1\n  port: 1\n  username: anna\n  password: geheim\n"
      "logging:\n  level: error\n");
  auto r = Run({"--log-format=json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"level\":\"ERROR\",\"msg\":\"fatal\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("starting quorbit"), std::string::npos) << r.out;
}

TEST_F(StartupProcess, ConfigurationFromTheEnvironmentAlone) {
  options_.env["QUORBIT_IMAP_USERNAME"] = "anna";
  options_.env["QUORBIT_IMAP_PASSWORD"] = "geheim";
  options_.env["QUORBIT_IMAP_HOST"] = "127.0.0.1";
  options_.env["QUORBIT_IMAP_PORT"] = "1";
  auto r = Run({"--doctor", "--log-format=json"});
  EXPECT_EQ(r.err.find("load config"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("starting quorbit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("127.0.0.1:1"), std::string::npos) << r.out;
}

// The doctor says what is wrong with the configuration before it connects:
// no file where it looked, a mistyped key beside the setting it left out.
// Without a user name and password it connects nowhere; from the
// environment alone they are enough.
TEST_F(StartupProcess, DoctorNamesWhatIsWrongWithTheConfiguration) {
  // With an error code the iterator does not throw when the directory is missing; it equals the
  // end, and the loop is skipped.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/etc/quorbit", ec)) {
    if (entry.path().filename().string().rfind("config", 0) == 0)
      GTEST_SKIP() << "a configuration in /etc/quorbit/ would be found: " << entry.path();
  }
  // The temporary directory may be reached through a link, so its path is resolved to match the
  // one the program prints.
  const std::string searched =
      "no configuration file found (looked in: " + fs::canonical(dir_.Path()).string() +
      "/, /etc/quorbit/)";
  const std::map<std::string, std::string> login = {{"QUORBIT_IMAP_USERNAME", "anna"},
                                                    {"QUORBIT_IMAP_PASSWORD", "geheim"}};
  // The lines are compared as a whole list, so their order counts and an additional line fails the
  // case.
  struct Case {
    const char* config;  // nullptr: no file
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;
    bool connects;
  } cases[] = {
      {nullptr,
       {},
       {"✗ " + searched,
        "✗ imap.username is required: set it in the file or in QUORBIT_IMAP_USERNAME",
        "✗ imap.password is required: set it in the file, in QUORBIT_IMAP_PASSWORD or in a file "
        "named by imap.password_file"},
       false},
      {"imap:\n  usernme: anna\n  password: geheim\n",
       {},
       {"✗ unknown configuration key imap.usernme ignored (nearest known key: imap.username)",
        "✗ imap.username is required: set it in the file or in QUORBIT_IMAP_USERNAME"},
       false},
      {nullptr, login, {"✓ " + searched + ": the settings come from the environment"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config != nullptr ? c.config : "no file");
    // The cases share one directory, so a file left by the case before would be found by a case
    // that needs none. Removing a file that does not exist is no error here.
    fs::remove(dir_.PathOf("config.yaml"));
    if (c.config != nullptr) WriteConfig(c.config);
    auto options = options_;
    options.env["QUORBIT_IMAP_HOST"] = "127.0.0.1";
    options.env["QUORBIT_IMAP_PORT"] = "1";
    for (const auto& [k, v] : c.env) options.env[k] = v;
    auto r = RunBinary(QUORBIT_BINARY, {"--doctor", "--log-format=json"}, options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(testsupport::PrintedLines(r.out), c.lines) << r.out;
    // The status is 1 in all cases, so this count is what tells them apart: one failed connection
    // if the doctor tried, none if it stopped before.
    EXPECT_EQ(testsupport::LogRecords(r.out, "connect failed").size(), c.connects ? 1u : 0u)
        << r.out;
  }
}

TEST_F(StartupProcess, UnknownKeysAreNamedWithTheNearestKnownOne) {
  // keyword is a known key and state_file is not, so the record must name the second, with its
  // section, and suggest state_file_path.
  WriteConfig(std::string(kConfig) + "scanner:\n  state_file: x\n  keyword: vemla-xrechnung\n");
  auto r = Run({"--doctor", "--log-format=plain"});
  EXPECT_NE(r.out.find(" ▸ unknown configuration key ignored key=scanner.state_file "
                       "nearest=scanner.state_file_path\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
