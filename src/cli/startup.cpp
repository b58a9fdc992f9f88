/*
 * Turns the command line and the configuration into one run of the program and its exit status.
 * Main prepares the process and RunStartup does the rest: it parses the options, checks them,
 * loads the configuration, installs the logger and then enters one mode, which is the sign-in, the
 * doctor, the list, the keyword removal or the service. The options are checked before the
 * configuration is read, so a bad command line is refused without it. Errors found before the
 * configured level is known go to a separate early logger.
 */
#include "cli/startup.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/build_record.h"
#include "base/context.h"
#include "base/heap.h"
#include "base/ignore.h"
#include "base/natural_date.h"
#include "base/quote.h"
#include "base/time.h"
#include "base/writer.h"
#include "cli/deferred_self_check.h"
#include "cli/flag_set.h"
#include "cli/log_level.h"
#include "cli/oauth2_sign_in.h"
#include "commands/doctor.h"
#include "commands/list_command.h"
#include "commands/remove_keyword.h"
#include "config/config.h"
#include "config/duplicate_mailboxes.h"
#include "imapclient/mailbox_name.h"
#include "log/journal_handler.h"
#include "log/new_handler.h"
#include "scrutel/source_http.h"
#include "service/options.h"
#include "service/signal_watcher.h"
#include "service/supervisor.h"
#include "service/systemd_notify.h"
#include "session/sign_in.h"

namespace cli {

namespace {

// When the startup scans have not ended by then (a mailbox that cannot be
// reached), the self-check starts anyway.
constexpr auto kSelfCheckLatestStart = std::chrono::minutes(10);

// The parsed option values. The FlagSet writes into these fields through pointers, so the object
// must stay in place until parsing is over.
struct CommandLine {
  std::string configPath;
  bool apply = false;
  std::string debug;
  bool exposeCredentials = false;
  bool doctor = false;
  bool force = false;
  bool list = false;
  bool oauth2SignIn = false;
  std::string logFormat;
  std::string since;
  std::vector<std::string> removeKeywords;
  bool verbose = false;
  bool version = false;
};

// Shared by RunStartup and UsageText, so that the help text lists exactly the options the parser
// accepts. Registering a string option also writes its default into `cl`.
void defineOptions(FlagSet& flags, CommandLine& cl) {
  flags.String("config", &cl.configPath, "",
               "path to config file (default: ./config.yaml or /etc/quorbit/config.yaml)");
  flags.Bool("apply", &cl.apply, "write the keyword to matching messages (default: preview only)");
  flags.String("debug", &cl.debug, "", "enable debug output (comma-separated: imap, scan)");
  flags.Bool("expose-credentials", &cl.exposeCredentials,
             "include raw IMAP credentials in --debug=imap output");
  flags.Bool("doctor", &cl.doctor, "test IMAP connection and exit");
  flags.Bool("force", &cl.force, "purge state and scan the full mailbox");
  flags.Bool("list", &cl.list, "list messages (date, sender, subject, flags) and exit");
  flags.Bool("oauth2-sign-in", &cl.oauth2SignIn,
             "sign in to the OAuth 2.0 server with a code entered in a browser, keep the "
             "refresh token for the service, and exit");
  flags.String("log-format", &cl.logFormat, "auto",
               "log output format: auto, journal, colorterm, plain, json");
  flags.String("since", &cl.since, "",
               "only scan messages on or after this date (natural language, e.g. \"last week\", "
               "\"2024-01-01\")");
  flags.StringList("remove-keyword", &cl.removeKeywords,
                   "remove this IMAP keyword from all messages that carry it (repeatable)");
  const std::string verboseHelp = "log every message: sender, date, subject, attachments";
  // Both names write the same variable, so the later one wins: "--verbose -v=false" leaves it off.
  flags.Bool("verbose", &cl.verbose, verboseHelp);
  flags.Bool("v", &cl.verbose, verboseHelp);
  flags.Bool("version", &cl.version, "print version and exit");
}

// A format other than "auto" is returned as it stands, without a check. For "auto", a non-empty
// INVOCATION_ID, which systemd sets for the services it starts, comes before a terminal on
// standard output; with neither the format is json.
std::string resolveLogFormat(const std::string& format) {
  if (format != "auto") return format;
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') return "journal";
  if (isatty(STDOUT_FILENO)) return "colorterm";
  return "json";
}

// The logger of the errors before the configuration is read: in the journal
// format a line with its priority on standard error, else the plain line of
// the default logger. Written whatever the configured level.
logging::Logger earlyLogger(const std::string& format) {
  if (format == "journal") {
    return logging::Logger(logging::NewJournalHandler(base::Stderr(), logging::kDebug));
  }
  return logging::Default();
}

// Turns every line of the self-check's report into one WARN record.
class WarnLogger : public scrutel::Logger {
 public:
  explicit WarnLogger(logging::Logger log) : log_(std::move(log)) {}
  void Write(std::string_view line) override {
    // Removes one trailing newline at most; a line without one is logged unchanged.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    log_.Warn(line);
  }

 private:
  logging::Logger log_;
};

}  // namespace

// Fills a throwaway FlagSet and CommandLine just to print them, so the values of a parse under way
// are not touched.
std::string UsageText(const std::string& program) {
  FlagSet flags;
  CommandLine cl;
  defineOptions(flags, cl);
  return fmt::format("Usage: {} [options]\n\nOptions:\n{}", program, flags.Defaults());
}

std::string VersionLine(const std::string& argv0) {
  char path[PATH_MAX];
  std::string executable = argv0;
  // readlink adds no terminating null, so the returned length alone bounds the text. When it fails
  // or gives nothing, the program path from the command line is shown instead.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n > 0) executable.assign(path, static_cast<size_t>(n));
  return fmt::format("quorbit {} {}\n", base::ProgramVersion(), executable);
}

int Main(int argc, char** argv, examination::ExaminerFactory newExaminer) {
  base::RetainFreedMemory();
  // Blocked before any thread starts, so that in service mode only the signal
  // watcher receives them; the other modes unblock them again.
  service::BlockShutdownSignals();
  return RunStartup(std::vector<std::string>(argv, argv + argc), std::move(newExaminer));
}

int RunStartup(const std::vector<std::string>& argv, examination::ExaminerFactory newExaminer) {
  // An empty argument vector still gets a program name for the usage text.
  const std::string program = argv.empty() ? "quorbit" : argv[0];
  FlagSet flags;
  CommandLine cl;
  defineOptions(flags, cl);
  // Leaves out the program path. With an empty vector nothing is skipped, since begin() + 1 would
  // lie past the end.
  switch (flags.Parse(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()),
                      base::Stderr())) {
    case FlagSet::Outcome::kHelp:
      base::Ignore(base::Stdout().Write(UsageText(program)),
                   "the usage text is the whole answer; when standard output fails there is "
                   "nowhere else to show it");
      return 0;
    case FlagSet::Outcome::kError:
      base::Ignore(base::Stdout().Write(UsageText(program)),
                   "the parse error went to standard error already and the exit status says "
                   "it failed; a failed write of the usage text has nowhere to be reported");
      return 2;
    case FlagSet::Outcome::kParsed:
      break;
  }

  // Comes before the check for positional arguments and before the configuration is loaded, so the
  // version is printed even when either of them would fail.
  if (cl.version) {
    base::Ignore(base::Stdout().Write(VersionLine(program)),
                 "the version line is the whole answer; when standard output fails there is "
                 "nowhere else to show it");
    return 0;
  }

  if (!flags.Args().empty()) {
    base::Ignore(base::Stderr().Write(fmt::format(
                     "unexpected positional arguments: [{}]\n(flag parsing stops at the first "
                     "non-flag argument; "
                     "pass flags before any positional args)\n",
                     fmt::join(flags.Args(), " "))),
                 "a failed write to standard error has nowhere to be reported; the exit status 2 "
                 "still tells the command line was refused");
    return 2;
  }

  // Known from the command line alone, so that the errors which stop the
  // start carry the journal's priority too.
  const std::string format = resolveLogFormat(cl.logFormat);
  const logging::Logger early = earlyLogger(format);

  service::Options opts;
  opts.newExaminer = std::move(newExaminer);
  opts.apply = cl.apply;
  opts.force = cl.force;
  opts.verbose = cl.verbose;
  opts.exposeCredentials = cl.exposeCredentials;
  if (!cl.since.empty()) {
    // One reading of the clock serves both the parse and the check below. That check compares
    // formatted dates, not instants, so a later hour of today is not refused as the future.
    const base::Time now = base::Time::Now();
    auto since = base::ParseNaturalDate(cl.since, now);
    if (!since) {
      early.Error("parse --since", {logging::String("value", cl.since), logging::Err(since.Err())});
      return 1;
    }
    // A full scan from a future day finds nothing and moves the resume point
    // past every message there is: they would never be looked at.
    if (base::FormatDate(*since) > base::FormatDate(now)) {
      early.Error(
          "--since date is in the future",
          {logging::String("value", cl.since), logging::String("date", base::FormatDate(*since))});
      return 2;
    }
    opts.since = *since;
  }

  // Walks the comma-separated list and skips empty pieces: "imap,,scan" turns on both channels,
  // and an empty text turns on none. For the last piece the text's size takes the place of the
  // comma: with "imap" that is 4, start becomes 5 and the loop ends.
  for (size_t start = 0; start <= cl.debug.size();) {
    size_t comma = cl.debug.find(',', start);
    if (comma == std::string::npos) comma = cl.debug.size();
    const std::string channel = cl.debug.substr(start, comma - start);
    start = comma + 1;
    if (channel.empty()) continue;
    if (channel == "imap") {
      opts.debugIMAP = true;
    } else if (channel == "scan") {
      opts.debugScan = true;
    } else {
      base::Ignore(base::Stderr().Write(fmt::format(
                       "unknown --debug channel: {} (valid: imap, scan)\n", base::Quote(channel))),
                   "a failed write to standard error has nowhere to be reported; the exit "
                   "status 2 still tells the command line was refused");
      return 2;
    }
  }

  // Every keyword is checked before any mode runs, so a bad one late in the list cannot stop a
  // removal halfway.
  for (const auto& keyword : cl.removeKeywords) {
    if (auto err = config::CheckKeyword(keyword)) {
      base::Ignore(base::Stderr().Write(fmt::format("invalid --remove-keyword: {}\n", err)),
                   "a failed write to standard error has nowhere to be reported; the exit "
                   "status 2 still tells the command line was refused");
      return 2;
    }
  }

  // The doctor reports a missing login beside the configuration's other faults.
  config::LoadOptions loadOptions;
  // The sign-in is exempt as well, because it is the step that obtains the refresh token.
  loadOptions.requireLogin = !cl.doctor && !cl.oauth2SignIn;
  auto cfg = config::Load(cl.configPath, loadOptions);
  // A duplicate replaces the loaded configuration with an error, so that the check below treats it
  // like a failed load.
  if (cfg) {
    // Names are shown in UTF-8 everywhere; the client encodes them for the wire.
    for (auto& mailbox : cfg->imap.mailboxes) mailbox = imapclient::MailboxDisplayName(mailbox);
    // A name written once in UTF-8 and once in modified UTF-7 is one mailbox.
    if (auto err = config::CheckDuplicateMailboxes(cfg->imap.mailboxes)) cfg = err;
  }
  if (!cfg) {
    early.Error("load config", {logging::Err(cfg.Err())});
    // A value that cannot be meant is the administrator's to fix: a restart
    // would meet it again.
    const bool refused = base::Is(cfg.Err(), config::ErrInvalidValue) ||
                         base::Is(cfg.Err(), config::ErrDuplicateMailbox);
    return refused ? 2 : 1;
  }

  const auto level = ParseLogLevel(cfg->logging.level);
  // Still reported through the early logger, because the configured one cannot be built without a
  // valid level.
  if (!level) {
    early.Error("load config",
                {logging::Err(base::Errorf(
                    "logging.level {} is not a level (debug, info, warn, error, optionally with "
                    "+n or -n, at most error)",
                    base::Quote(cfg->logging.level)))});
    return 2;
  }
  // Has to come before the default logger is fetched below, since that one is handed to each mode
  // that follows.
  logging::SetDefault(logging::Logger(logging::NewHandler(format, *level)));
  const bool color = format == "colorterm";
  const logging::Logger log = logging::Default();
  log.Info("starting quorbit", {logging::String("version", base::ProgramVersion())});
  // Unknown keys do not stop the start. They are reported only now, through the configured logger,
  // so a level of "error" hides these warnings.
  for (const auto& unknown : cfg->unknown) {
    log.Warn("unknown configuration key ignored",
             {logging::String("key", unknown.key), logging::String("nearest", unknown.nearest)});
  }

  // The context that each mode runs under. In service mode the signal watcher cancels it; the
  // one-shot modes unblock the signals instead.
  auto [root, cancelRoot] = base::WithCancel(base::Background());
  if (cl.oauth2SignIn) {
    service::UnblockShutdownSignals();  // Ctrl-C ends the wait for the browser
    return RunOAuth2SignIn(root, *cfg, log, base::Stdout());
  }

  // When several modes are asked for, the order of the checks decides: the sign-in comes first,
  // then the doctor, the list and the keyword removal. The service runs only when none of them was
  // given.
  const bool serviceMode = !cl.doctor && !cl.list && cl.removeKeywords.empty();
  if (!serviceMode)
    service::UnblockShutdownSignals();  // a signal ends a one-shot command the default way
  // The doctor's result is reduced to 0 or 1, while the other commands' results are returned as
  // the exit status unchanged.
  if (cl.doctor)
    return commands::RunDoctor(root, *cfg, log, opts.debugIMAP, opts.exposeCredentials) ? 1 : 0;
  if (cl.list)
    return commands::RunList(root, *cfg, log, opts.since, opts.debugIMAP, opts.exposeCredentials);
  if (!cl.removeKeywords.empty())
    return commands::RunRemoveKeywords(root, *cfg, log, cl.removeKeywords, opts.debugIMAP,
                                       opts.exposeCredentials);

  // Service mode. One access token serves every mailbox.
  auto tokens = session::NewTokenKeeper(*cfg, log);
  if (!tokens) {
    log.Error("oauth2 sign-in", {logging::Err(tokens.Err())});
    return 2;  // the settings name no way to a token: the administrator's to fix
  }
  opts.tokens = std::move(*tokens);
  // Started only in service mode, where the shutdown signals are still blocked. The lambda keeps
  // its own copy of the cancel function, so it does not depend on this frame. The service manager
  // is notified before the cancel, and so before the service begins to wind down.
  service::StartSignalWatcher([cancelRoot = cancelRoot] {
    base::Ignore(service::SystemdNotifier::FromEnvironment().Stopping(),
                 "the service stops either way, and the service manager sees the process end");
    cancelRoot();
  });
  scrutel::Options checkOptions;
  checkOptions.interval = std::chrono::hours(24);
  checkOptions.logger = std::make_shared<WarnLogger>(log);
  checkOptions.criticalAction = scrutel::kCriticalActionLog;
  // Without a configured address the options keep the source they came with.
  if (!cfg->selfCheck.databaseURL.empty()) {
    auto source = std::make_shared<scrutel::HTTPSource>();
    source->baseURL = cfg->selfCheck.databaseURL;
    checkOptions.source = std::move(source);
  }
  // Its thread starts waiting here, so the ten minutes count from this line and not from the
  // moment the service is ready.
  DeferredSelfCheck selfCheck(root, std::move(checkOptions), log, kSelfCheckLatestStart);
  // Captured by reference, so selfCheck has to outlive the run; it is destroyed only when this
  // function returns. If the ten minutes have passed by then, the check has started already and
  // the call changes nothing.
  opts.onReady = [&selfCheck] { selfCheck.StartNow(); };
  const base::Error err = service::Run(root, *cfg, log, color, opts);
  // When the run ends with an error and no signal came, root is not cancelled yet, so this call is
  // what ends a self-check that is still waiting or running.
  selfCheck.Stop();
  if (err) {
    log.Error("fatal", {logging::Err(err)});
    // Tested apart from the other error with status 2, because this one also tells the
    // administrator what to correct.
    if (base::Is(err, oauth::ErrCredentialRejected)) {
      log.Error(
          "the authorization server refuses the configured credential for good; a restart "
          "cannot cure this: correct the imap.oauth2 settings (or sign in again with "
          "--oauth2-sign-in)");
      return 2;
    }
    // Nothing the service could watch: a restart would change nothing.
    return base::Is(err, service::ErrMailboxNotWatched) ? 2 : 1;
  }
  cancelRoot();
  return 0;
}

}  // namespace cli
