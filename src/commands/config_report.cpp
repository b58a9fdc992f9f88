/*
 * Judges an already loaded configuration and turns the result into printable lines, without
 * connecting to anything. Faults go through one local helper that adds the line and sets the
 * failed flag together, while canLogIn is worked out separately from the credentials.
 */
#include "commands/config_report.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/quote.h"

namespace commands {

namespace {

// A relative directory as the absolute one it stood for, so that the line
// says which one was searched.
std::string shownDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  // When the absolute path cannot be computed, the directory is shown as given. Otherwise
  // "conf/../etc" under /srv becomes /srv/etc.
  return ec ? dir : absolute.lexically_normal().string();
}

}  // namespace

ConfigReport CheckConfig(const config::Config& cfg) {
  ConfigReport report;
  const auto fail = [&report](const std::string& line) {
    report.lines.push_back("✗ " + line);
    report.failed = true;
  };
  const bool needsPassword = cfg.imap.auth == config::SignIn::kPassword;
  // An empty password matters only under password sign-in. An unknown key sets failed but leaves
  // this true, so the connection test can still run.
  report.canLogIn = !cfg.imap.username.empty() && (!needsPassword || !cfg.imap.password.empty());
  if (cfg.file.empty()) {
    std::vector<std::string> dirs;
    for (const auto& dir : cfg.searchedDirs) dirs.push_back(shownDir(dir));
    const std::string none =
        fmt::format("no configuration file found (looked in: {})", fmt::join(dirs, ", "));
    // A missing file is a fault only when the credentials are missing too.
    if (report.canLogIn) {
      report.lines.push_back("✓ " + none + ": the settings come from the environment");
    } else {
      fail(none);
    }
  }
  for (const auto& unknown : cfg.unknown) {
    fail(fmt::format("unknown configuration key {} ignored (nearest known key: {})",
                     base::Escaped(unknown.key), unknown.nearest));
  }
  if (cfg.imap.username.empty())
    fail("imap.username is required: set it in the file or in QUORBIT_IMAP_USERNAME");
  if (needsPassword && cfg.imap.password.empty()) {
    fail(
        "imap.password is required: set it in the file, in QUORBIT_IMAP_PASSWORD or in a file "
        "named by imap.password_file");
  }
  return report;
}

}  // namespace commands
