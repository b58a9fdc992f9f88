/*
 * Runs the self-check from local facts to remote ones, printing verdicts to standard output and
 * sending dial, login, select and search failures to the logger. RunDoctor prints the component
 * and configuration lines, stops there without credentials, then signs in, selects the mailboxes
 * and compares the announced capabilities with the configured action. A failure to connect, sign
 * in or select ends the run at once. Findings that only rule out the configured action are
 * remembered instead, so that the later checks still print, and they take precedence over a
 * configuration fault in the returned error.
 */
#include "commands/doctor.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/ignore.h"
#include "base/quote.h"
#include "base/writer.h"
#include "commands/config_report.h"
#include "commands/doctor_components.h"
#include "commands/sign_in_report.h"
#include "commands/structure_report.h"
#include "imapclient/capability.h"
#include "session/connect_mailbox.h"
#include "session/sign_in.h"

namespace commands {

namespace {

struct CapabilityReport {
  const char* name;
  const char* supported;
  // A run-time format string, unlike the supported text, which is printed as it stands. A literal
  // brace in it must be doubled.
  const char* missing;
};

constexpr CapabilityReport kReports[] = {
    {"CONDSTORE", "✓ CONDSTORE (RFC 7162) supported",
     "– CONDSTORE (RFC 7162) not supported — not needed: new mail is found by UID"},
    {"NOTIFY", "✓ NOTIFY (RFC 5465) supported — not used by the service",
     "– NOTIFY (RFC 5465) not supported — not used by the service"},
    // What the mailbox loops do: IDLE where offered, else a poll.
    {"IDLE", "✓ IDLE (RFC 2177) supported — the service uses it: new mail is noticed at once",
     "– IDLE (RFC 2177) not supported — the service asks for new mail every {}s"},
};

void println(std::string_view line) {
  base::Ignore(base::Stdout().Write(fmt::format("{}\n", line)),
               "the report goes to standard output; a failed write there has nowhere to be "
               "reported, and the exit status still tells the outcome");
}

// Of copy and move: the action and whether its folder is there; the
// service creates a missing one with --apply.
base::Error folderReport(const base::Context& ctx, const config::Config& cfg,
                         imapclient::Client& client) {
  const std::string folder = base::Quote(cfg.scanner.actionFolder);
  const std::string_view action = config::ActionName(cfg.scanner.invoiceAction);
  auto exists = client.MailboxExists(ctx, cfg.scanner.actionFolder);
  if (!exists) {
    println(fmt::format("✗ scanner.action {}: cannot look for the folder {}: {}", action, folder,
                        exists.Err().Message()));
    return exists.Err();
  }
  // A missing folder gets a dash and no error, since its absence does not stop the service. Only a
  // failed lookup is returned as an error.
  println(*exists
              ? fmt::format("✓ scanner.action {}: into the folder {}, which exists", action, folder)
              : fmt::format("– scanner.action {}: the folder {} does not exist yet — the "
                            "service creates it at its first start with --apply",
                            action, folder));
  return {};
}

// Of copy and move: what MOVE and UIDPLUS mean for the action. A move needs
// one of them.
base::Error transferReport(const config::Config& cfg, const std::vector<std::string>& announced) {
  const bool move = cfg.scanner.invoiceAction == config::Action::kMove;
  const bool hasMove = imapclient::HasCapability(announced, "MOVE");
  const bool hasUIDPlus = imapclient::HasCapability(announced, "UIDPLUS");
  // Only a move can fail here; a copy passes with neither extension. A move with UIDPLUS alone
  // passes too and is described below as a copy followed by a removal.
  if (move && !hasMove && !hasUIDPlus) {
    println(
        "✗ MOVE (RFC 6851) and UIDPLUS (RFC 4315) not supported — the service cannot move; "
        "set scanner.action to copy");
    return base::Error::New("the server can move no message");
  }
  if (hasMove) {
    println(move ? "✓ MOVE (RFC 6851) supported — the service moves with it"
                 : "✓ MOVE (RFC 6851) supported — not needed to copy");
  } else {
    println(move ? "– MOVE (RFC 6851) not supported — the service copies, then removes just "
                   "those messages (UIDPLUS)"
                 : "– MOVE (RFC 6851) not supported — not needed to copy");
  }
  println(hasUIDPlus ? "✓ UIDPLUS (RFC 4315) supported — the log names each copy's UID"
                     : "– UIDPLUS (RFC 4315) not supported — the log names no copy's UID");
  return {};
}

}  // namespace

base::Error RunDoctor(const base::Context& ctx, const config::Config& cfg,
                      const logging::Logger& logger, bool debugIMAP, bool exposeCredentials) {
  for (const auto& line : ComponentReportLines(ctx, cfg)) println(line);
  const ConfigReport config = CheckConfig(cfg);
  for (const auto& line : config.lines) println(line);
  // Kept aside because a faulty configuration, such as one with an unknown key, does not stop the
  // connection test.
  const base::Error configFault =
      config.failed ? base::Error::New("the configuration is faulty") : base::Error();
  // This returns an error whenever it is taken: the conditions that clear canLogIn are also
  // reported as faults by CheckConfig.
  if (!config.canLogIn) return configFault;
  logger.Info("testing IMAP login",
              {logging::String("host", cfg.imap.host), logging::Int("port", cfg.imap.port)});

  auto tokens = session::NewTokenKeeper(cfg, logger);
  if (!tokens) {
    println(fmt::format("✗ sign-in: OAuth 2.0: {}", tokens.Err()));
    return tokens.Err();
  }
  // Passed by reference into the client's configuration. It is declared before the client, as the
  // token keeper is, so both are destroyed after it.
  std::unique_ptr<imapclient::TruncWriter> transcript;
  auto dialed = imapclient::Client::Dial(
      ctx, session::IMAPConfigFor(cfg, "", debugIMAP, exposeCredentials, transcript, *tokens));
  if (!dialed) {
    logger.Error("connect failed", {logging::Err(dialed.Err())});
    return dialed.Err();
  }
  imapclient::Client& client = *dialed;
  // The server's own words: shown, but not able to drive the terminal.
  if (!client.Greeting().empty()) println("Server: " + base::Escaped(client.Greeting()));
  // The token is fetched before the login, so that a failing token endpoint is told apart from a
  // mail server that refuses the login. A null keeper means password sign-in, for which this only
  // prints a line.
  if (auto err = SignInReport(ctx, cfg, tokens->get(), println)) {
    base::Ignore(client.Close(), "no token to sign in with; the connection is given up either way");
    return err;
  }

  if (auto err = client.SignIn(ctx)) {
    logger.Error("login failed", {logging::Err(err)});
    base::Ignore(client.Close(),
                 "the login's error is the one reported; the connection is given up either way");
    return err;
  }
  println("✓ IMAP login OK");

  const bool copiesOrMoves = cfg.scanner.invoiceAction != config::Action::kKeyword;
  // Holds the finding that rules out the configured action. A problem in a later mailbox replaces
  // an earlier one, and an empty value means that none was found.
  base::Error unusable;
  // One lookup serves all mailboxes, as they share the folder. Its error does not end the run, so
  // the mailboxes are still checked.
  if (copiesOrMoves) unusable = folderReport(ctx, cfg, client);
  for (const auto& mailbox : cfg.imap.mailboxes) {
    auto selected = client.Select(ctx, mailbox, false);
    // A failed select ends the whole run: the mailboxes after this one are not tried and no
    // capability report is printed.
    if (!selected) {
      logger.Error("select mailbox failed",
                   {logging::String("mailbox", mailbox), logging::Err(selected.Err())});
      base::Ignore(client.Close(),
                   "the select's error is the one reported; the connection is given up either way");
      return selected.Err();
    }
    println(fmt::format("✓ mailbox {} selected", base::Quote(mailbox)));
    // The service refuses to watch such a mailbox in apply mode; a copy
    // leaves the mailbox as it is.
    std::string problem;
    // A read-only mailbox rules out the keyword and move actions, which both change it. Keyword
    // support is asked about only for the keyword action, so a writable mailbox that keeps no
    // custom keywords still passes for copy and move.
    if (selected->readOnly && cfg.scanner.invoiceAction != config::Action::kCopy) {
      problem = "mailbox is read-only";
    } else if (!copiesOrMoves && !selected->KeepsKeyword(cfg.scanner.keyword)) {
      problem = "server does not keep custom keywords; set scanner.action to copy or move";
    }
    if (!problem.empty()) {
      // The first wording can speak of moving alone: a copy skips the read-only test, and the
      // keyword test does not apply to it, so it never has a problem here.
      println(copiesOrMoves ? fmt::format("✗ mailbox {} cannot be watched to move invoices: {}",
                                          base::Quote(mailbox), problem)
                            : fmt::format("✗ mailbox {} cannot keep the keyword {}: {}",
                                          base::Quote(mailbox), cfg.scanner.keyword, problem));
      unusable = base::Errorf("mailbox {}: {}", base::Quote(mailbox), problem);
    }
    auto structures = StructureReport(ctx, client, mailbox, cfg.scanner.structurePrefilter);
    if (structures) {
      println(*structures);
    } else {
      // A failed structure search is logged without changing the returned result, and the loop
      // goes on to the next mailbox.
      logger.Error("search mailbox failed",
                   {logging::String("mailbox", mailbox), logging::Err(structures.Err())});
    }
  }

  std::vector<std::string> announced;
  if (auto caps = client.Capability(ctx); caps) {
    announced = std::move(*caps);
  } else {
    // A failed query does not end the run; the list stays empty for the reports below.
    logger.Error("capability query failed", {logging::Err(caps.Err())});
  }
  for (const auto& report : kReports) {
    // The poll interval is passed to each missing text, and those without a placeholder ignore it.
    // With an interval of 60 the IDLE text ends in "every 60s".
    println(imapclient::HasCapability(announced, report.name)
                ? std::string(report.supported)
                : fmt::format(fmt::runtime(report.missing), cfg.scanner.pollIntervalSeconds));
  }
  if (copiesOrMoves) {
    // The transfer lines are printed in either case, but their error is kept only when no folder
    // or mailbox problem came first.
    if (auto err = transferReport(cfg, announced); err && !unusable) unusable = err;
  }

  base::Ignore(client.Close(),
               "every check is done; a failed logout or close changes none of their results");
  // A configuration fault is returned only when the server checks found nothing unusable. When
  // both are empty the result is success.
  return unusable ? unusable : configFault;
}

}  // namespace commands
